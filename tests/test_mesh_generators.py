"""Generator, conversion and transform functions and their Mesh twins."""
import math

import numpy as np
import pytest

import pymavlor as pm


def grid(n=2, dim=2):
    c = pm.Coords(dim)
    nodes = [c.add_node([i, j] + [0] * (dim - 2)) for j in range(n + 1) for i in range(n + 1)]
    m = pm.Mesh(c, "QUA4")
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            m[0].add_cell([nodes[a], nodes[a + 1], nodes[a + n + 2], nodes[a + n + 1]])
    return m, nodes


def geometry(mesh):
    """Kinds and cell node positions, zone by zone: equal for meshes built alike on nodes of their own."""
    out = []
    for s in range(len(mesh)):
        cells = []
        for ci in range(mesh[s].cell_count()):
            cell = mesh.cell(s, ci)
            cells.append([mesh.node(s, ci, j).position() for j in range(len(cell))])
        out.append((mesh[s].element_type, np.round(np.array(cells, dtype=float), 12).tolist()))
    return out


def node_ids(mesh):
    return sorted({mesh.node(s, c, j).id for s in range(len(mesh)) for c in range(mesh[s].cell_count())
                   for j in range(len(mesh.cell(s, c)))})


TWINS = [
    ("copy", ()),
    ("copy", (False,)),
    ("translate", ([1.0, 2.0],)),
    ("rotate", (math.pi / 3, [0.5, 0.5])),
    ("rotate", (math.pi / 3, (0.5, 0.5), None)),
    ("symmetry_point", ([1, 1],)),
    ("symmetry_line", ([0, 0], [1, 2])),
    ("convert", ("TRI3",)),
    ("convert", (" qua4 ",)),
    ("to_quadratic", ()),
    ("barycenter", ()),
    ("to_poi1", ()),
]


@pytest.mark.parametrize("name,args", TWINS)
def test_function_and_twin_build_equal_meshes(name, args):
    m, _ = grid()
    a = getattr(pm, name)(m, *args)
    b = getattr(m, name)(*args)
    assert a is not b and a is not m and b is not m
    assert geometry(a) == geometry(b)
    assert pm.Mesh.__dict__[name].__text_signature__.startswith("($self")
    assert getattr(pm, name).__text_signature__.startswith("(mesh")


def test_transforms_in_3d_and_orientation():
    m, _ = grid(dim=3)
    for name, args in [("rotate", (0.7, [0, 0, 0], [0, 0, 1])), ("symmetry_plane", ([0, 0, 0], [1, 0, 0], [0, 1, 0])),
                       ("symmetry_line", ([0, 0, 0], [1, 1, 0]))]:
        assert geometry(getattr(pm, name)(m, *args)) == geometry(getattr(m, name)(*args))
    hexes = pm.extrude(m, [0, 0, 1], 1) if hasattr(pm, "extrude") else None
    if hexes is not None:
        assert geometry(pm.symmetry_point(hexes, [0, 0, 0])) == geometry(hexes.symmetry_point([0, 0, 0]))


def test_copy_modes_and_empty_mesh():
    m, nodes = grid()
    fresh, same = pm.copy(m), pm.copy(m, new_nodes=False)
    assert not set(node_ids(fresh)) & set(node_ids(m))
    assert node_ids(same) == node_ids(m)
    assert geometry(fresh) == geometry(m) == geometry(same)
    empty = pm.Mesh(m.coords())
    for r in (pm.copy(empty), pm.copy(empty, False), empty.copy(), empty.copy(new_nodes=False)):
        assert len(r) == 0 and r is not empty
    for bad in (None, 1, 0):
        with pytest.raises(TypeError, match="^argument 'new_nodes'"):
            pm.copy(m, bad)
        with pytest.raises(TypeError):
            m.copy(new_nodes=bad)
    assert geometry(pm.copy(m, np.bool_(False))) == geometry(m)
    for name, args in [("translate", ([1, 0],)), ("rotate", (1.0, [0, 0])), ("symmetry_point", ([0, 0],)),
                       ("symmetry_line", ([0, 0], [1, 0])), ("symmetry_plane", ([0, 0], [1, 0], [0, 1]))]:
        with pytest.raises(RuntimeError, match="^coords: mesh has no submeshes$"):
            getattr(pm, name)(empty, *args)
        with pytest.raises(RuntimeError, match="^coords: mesh has no submeshes$"):
            getattr(empty, name)(*args)


def test_line_arc_circle_defaults_and_counts():
    c = pm.Coords(3)
    a, o, b = c.add_node([1, 0, 0]), c.add_node([0, 0, 0]), c.add_node([0, 1, 0])
    for f, args in [(pm.line, (a, b)), (pm.arc, (a, o, b)), (pm.circle, (o, [0, 0, 1], 2.0))]:
        plain = f(*args, 4)
        assert plain.element_types() == ["SEG2"] and plain.cell_counts() == [4]
        assert geometry(f(*args, 4, None)) == geometry(plain)
        assert geometry(f(*args, 4, element_type=None)) == geometry(plain)
        assert f(*args, 4, "seg3").element_types() == ["SEG3"]
        with pytest.raises(OverflowError):
            f(*args, -1)
        with pytest.raises(RuntimeError, match="n_elems"):
            f(*args, 0)
        with pytest.raises(TypeError, match="^argument 'n_elems'"):
            f(*args, 2.0)
        with pytest.raises(ValueError, match="element type"):
            f(*args, 2, "HEX99")
    with pytest.raises(TypeError, match="^argument 'a'"):
        pm.line([1, 0, 0], b, 2)
    with pytest.raises(TypeError, match="^argument 'normal'"):
        pm.circle(o, "001", 1.0, 4)
    with pytest.raises(TypeError, match="^argument 'center'"):
        pm.circle(pm.Mesh(c), [0, 0, 1], 1.0, 4)


def test_convert_has_no_default():
    m, _ = grid()
    with pytest.raises(TypeError) as e:
        pm.convert(m, None)
    assert str(e.value).startswith("argument 'element_type'")
    with pytest.raises(TypeError) as e:
        m.convert(None)
    assert e.value.__notes__ == ["while processing 'element_type'"]
    with pytest.raises(TypeError):
        pm.convert(m)
    with pytest.raises(RuntimeError, match="^convert: no QUA4 → HEX8 conversion"):
        pm.convert(m, "HEX8")
    assert pm.convert(m, "TRI3").cell_counts() == [8]


@pytest.mark.parametrize("name,args", [(n, a) for n, a in TWINS if n not in ("copy", "to_quadratic", "barycenter",
                                                                          "to_poi1")])
def test_bad_calls_on_function_and_twin(name, args):
    m, nodes = grid()
    f = getattr(pm, name)
    with pytest.raises(TypeError, match="^argument 'mesh'"):
        f(m[0], *args)
    with pytest.raises(TypeError):
        f(m, *args, bogus=1)
    with pytest.raises(TypeError):
        getattr(m, name)(*args, bogus=1)
    # a str or a Node where a point or a number is expected: the first parameter after the mesh
    for bad in ((nodes[0],) if name == "convert" else ("12", nodes[0])):
        with pytest.raises(TypeError) as e:
            f(m, bad, *args[1:])
        assert str(e.value).startswith("argument '")
        with pytest.raises(TypeError) as t:
            getattr(m, name)(bad, *args[1:])
        assert t.value.__cause__ is None and len(t.value.__notes__) == 1


def test_from_live_nodes_and_barycenter_positions():
    m, nodes = grid(1)
    r = pm.from_live_nodes(m.coords())
    assert r.element_types() == ["POI1"] and r.cell_counts() == [4]
    with pytest.raises(TypeError, match="^argument 'coords'"):
        pm.from_live_nodes(m)
    b = pm.barycenter(m)
    assert b.node(0, 0, 0).position() == [0.5, 0.5]
