"""Mesh.positions, the twin of the module function positions."""
import pytest


def content(field):
    """(components, [(node id, values)]) of every zone, in order."""
    out = []
    for z in (field[i] for i in range(len(field))):
        support = z.support_submesh()
        ids = [support[k][0].id for k in range(len(support))]
        out.append((z.components(), [(n, z.node_values(k)) for k, n in enumerate(ids)]))
    return out


@pytest.fixture
def mesh(pm):
    c = pm.Coords(3)
    nodes = [c.add_node(p) for p in ([0, 0, 0], [1, 0, 0.5], [1, 2, 0.25], [0, 3, 1])]
    tri = pm.Mesh(c, "TRI3")
    tri[0].add_cell(nodes[:3])
    seg = pm.Mesh(c, "SEG2")
    seg[0].add_cell([nodes[2], nodes[3]])
    return tri | seg


@pytest.mark.parametrize("args", [(), (None,), (["Y"],), (["Z", "X"],)])
def test_method_equals_the_function(pm, mesh, args):
    by_method = mesh.positions(*args)
    assert isinstance(by_method, pm.NodeField)
    assert content(by_method) == content(pm.positions(mesh, *args))


def test_components(pm, mesh):
    every = content(mesh.positions())
    assert [z[0] for z in every] == [["X", "Y", "Z"]] * 2
    assert every[1][1] == [(2, [1.0, 2.0, 0.25]), (3, [0.0, 3.0, 1.0])]
    assert content(mesh.positions(components=["Y"]))[0] == (["Y"], [(0, [0.0]), (1, [0.0]), (2, [2.0])])


def test_refusals(pm, mesh):
    with pytest.raises(TypeError, match="cannot be read as a sequence") as e:
        mesh.positions("Y")
    assert "while processing 'components'" in e.value.__notes__
    with pytest.raises(RuntimeError, match=r"^positions: unknown component .*\(expected X, Y or Z\)$"):
        mesh.positions(["W"])
    flat = pm.Mesh(pm.Coords(2), "POI1")
    with pytest.raises(RuntimeError, match="^positions: component"):
        flat.positions(["Z"])
    with pytest.raises(TypeError):
        mesh.positions(["Y"], 1)
