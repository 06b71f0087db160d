"""Query and topology functions and their Mesh twins."""
import pytest

import pymavlor as pm


def cells(mesh):
    return [[[mesh.node(s, c, j).id for j in range(len(mesh.cell(s, c)))] for c in range(mesh[s].cell_count())]
            for s in range(len(mesh))]


def test_invert_reverses_every_cell_and_twice_gives_the_input():
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0, 0], [1, 0], [1, 1], [0, 1])]
    q, s, p = pm.Mesh(c, "QUA4"), pm.Mesh(c, "SEG2"), pm.Mesh(c, "POI1")
    q[0].add_cell(n)
    s[0].add_cell(n[:2])
    p[0].add_cell(n[2:3])
    q[0].face_color = (1, 2, 3)
    m = q | s | p
    a, b, ids = pm.invert(m), m.invert(), [x.id for x in n]
    assert cells(a) == cells(b) == [[[ids[0], ids[3], ids[2], ids[1]]], [[ids[1], ids[0]]], [[ids[2]]]]
    assert a[0].face_color == (1, 2, 3) and not a[0].is_sealed
    assert cells(pm.invert(a)) == cells(m)
    assert cells(m) == [[ids], [ids[:2]], [ids[2:3]]]
    with pytest.raises(RuntimeError, match="^coords: mesh has no submeshes$"):
        pm.invert(pm.Mesh(c))
    with pytest.raises(TypeError, match="^argument 'mesh'"):
        pm.invert(m[0])
    with pytest.raises(TypeError):
        m.invert(1)


def line_mesh(c, kind, conn):
    m = pm.Mesh(c, kind)
    for cell in conn:
        m[0].add_cell([c.acquire(i) for i in cell])
    return m


def registry(n, dim=2):
    c = pm.Coords(dim)
    keep = [c.add_node([float(i)] + [0.0] * (dim - 1)) for i in range(n)]
    return c, keep


@pytest.mark.parametrize("kind,conn,expected", [
    ("SEG2", [[1, 2], [3, 2], [3, 4]], [[1, 2], [2, 3], [3, 4]]),
    ("TRI3", [[1, 2, 3], [2, 3, 4]], [[1, 2, 3], [2, 4, 3]]),
    ("TRI3", [[2, 3, 4], [1, 2, 3], [7, 8, 9], [9, 8, 6]], [[2, 3, 4], [1, 3, 2], [7, 8, 9], [9, 8, 6]]),
    # three cells on one edge link nothing through it
    ("TRI3", [[1, 2, 3], [2, 3, 4], [2, 3, 5]], [[1, 2, 3], [2, 3, 4], [2, 3, 5]]),
    ("POI1", [[1], [2]], [[1], [2]]),
])
def test_orient_examples(kind, conn, expected):
    c, keep = registry(10)
    m = line_mesh(c, kind, conn)
    assert cells(pm.orient(m)) == [expected]
    assert cells(m.orient()) == [expected]
    assert cells(m) == [conn]


def test_orient_across_zones_and_degrees_not_across_dimensions():
    c, keep = registry(10)
    t3 = line_mesh(c, "TRI3", [[1, 2, 3]])
    t6 = line_mesh(c, "TRI6", [[2, 3, 4, 5, 6, 7]])  # edge 2-3 traversed like the TRI3
    seg = line_mesh(c, "SEG2", [[3, 2]])
    sealed = t3 | t6 | seg
    r = pm.orient(sealed)
    assert cells(r) == [[[1, 2, 3]], [[2, 4, 3, 7, 6, 5]], [[3, 2]]]
    assert not any(r[i].is_sealed for i in range(3))


def jacobians(m, kind_centre):
    import numpy as np
    out = []
    for ci in range(m[0].cell_count()):
        x = np.array([m.node(0, ci, j).position() for j in range(len(m.cell(0, ci)))])
        out.append(kind_centre(x))
    return np.array(out)


def test_orient_blocks_with_random_inversions():
    import numpy as np
    rng = np.random.default_rng(3)
    n = 3
    c = pm.Coords(3)
    nodes = {}
    for k in range(n + 1):
        for j in range(n + 1):
            for i in range(n + 1):
                nodes[i, j, k] = c.add_node([i + 0.1 * rng.random(), j, k])
    hexes = []
    for k in range(n):
        for j in range(n):
            for i in range(n):
                hexes.append([nodes[p] for p in [(i, j, k), (i + 1, j, k), (i + 1, j + 1, k), (i, j + 1, k),
                                                 (i, j, k + 1), (i + 1, j, k + 1), (i + 1, j + 1, k + 1),
                                                 (i, j + 1, k + 1)]])
    m = pm.Mesh(c, "HEX8")
    for h in hexes:
        m[0].add_cell(h)
    tets = pm.convert(m, "TET4")

    def hex_j(x):  # Jacobian at the centre: d/dxi = mean of edge vectors
        a = (x[1] - x[0] + x[2] - x[3] + x[5] - x[4] + x[6] - x[7])
        b = (x[3] - x[0] + x[2] - x[1] + x[7] - x[4] + x[6] - x[5])
        d = (x[4:] - x[:4]).sum(0)
        return np.linalg.det(np.array([a, b, d]))

    def tet_j(x):
        return np.linalg.det(np.array([x[1] - x[0], x[2] - x[0], x[3] - x[0]]))

    for mesh, jac in ((m, hex_j), (tets, tet_j)):
        assert (jacobians(mesh, jac) > 0).all()
        flips = rng.random(mesh[0].cell_count()) < 0.5
        flips[0] = False
        shuffled = pm.Mesh(c, mesh.element_types()[0])
        inv = pm.invert(mesh)
        for ci in range(mesh[0].cell_count()):
            src = inv if flips[ci] else mesh
            shuffled[0].add_cell([src.node(0, ci, j) for j in range(len(src.cell(0, ci)))])
        assert (jacobians(shuffled, jac) < 0).any()
        assert (jacobians(pm.orient(shuffled), jac) > 0).all()
        assert cells(shuffled.orient()) == cells(pm.orient(shuffled))


def quads():
    c = pm.Coords(2)
    n = [c.add_node([i, j]) for j in range(3) for i in range(3)]
    m = pm.Mesh(c, "QUA4")
    for j in range(2):
        for i in range(2):
            a = 3 * j + i
            m[0].add_cell([n[a], n[a + 1], n[a + 4], n[a + 3]])
    return c, n, m


def test_elements_on():
    c, n, m = quads()
    edge = pm.poi1_from_nodes(n[:3])  # the bottom edge
    tri = pm.Mesh(c, "TRI3")
    tri[0].add_cell([n[0], n[1], n[3]])
    m2 = m | pm.Mesh(c, "SEG2")
    for f in (lambda *a, **k: pm.elements_on(m2, *a, **k), m2.elements_on):
        assert f(edge).cell_counts() == [0, 0]
        assert f(edge, False).cell_counts() == [2, 0]
        assert f(edge, strict=False).element_types() == ["QUA4", "SEG2"]
        assert f(m).cell_counts() == [4, 0] and f(m, False).cell_counts() == [4, 0]
        assert f(tri, False).cell_counts() == [3, 0]
        assert f(tri, strict=True).cell_counts() == [0, 0]
        assert f(pm.Mesh(c)).cell_counts() == [0, 0]
        for bad in (1, 0, None):
            with pytest.raises(TypeError):
                f(edge, strict=bad)
        with pytest.raises(TypeError):
            f(edge[0])
    assert pm.elements_on(m, m).cell_counts() == [4]
    assert len(pm.elements_on(pm.Mesh(c), edge)) == 0
    other = pm.poi1_from_nodes([pm.Coords(2).add_node([0, 0])])
    with pytest.raises(RuntimeError, match="^elements_on: mesh and points are not attached to the same Coords$"):
        pm.elements_on(m, other)
    with pytest.raises(TypeError, match="^argument 'points'"):
        pm.elements_on(m, m[0])
    with pytest.raises(TypeError, match="^argument 'strict'"):
        pm.elements_on(m, m, 1)


def test_consolidate():
    c, keep = registry(10)
    t1 = line_mesh(c, "TRI3", [[1, 2, 3], [1, 2, 3], [4, 5, 6]])
    q = line_mesh(c, "QUA4", [[1, 2, 3, 4]])
    t2 = line_mesh(c, "TRI3", [[2, 3, 1], [1, 2, 3], [7, 8, 9], [4, 5, 6]])
    t1[0].face_color = (1, 1, 1)
    t2[0].face_color = (2, 2, 2)
    m = t1 | q | t2
    a, b = pm.consolidate_mesh(m), m.consolidate()
    assert cells(a) == cells(b) == [[[1, 2, 3], [4, 5, 6], [2, 3, 1], [7, 8, 9]], [[1, 2, 3, 4]]]
    assert a.element_types() == ["TRI3", "QUA4"]
    assert a[0].face_color == (1, 1, 1) and not a[0].is_sealed
    assert cells(m)[0] == [[1, 2, 3], [1, 2, 3], [4, 5, 6]]
    assert cells(pm.consolidate_mesh(q | line_mesh(c, "SEG2", [[1, 2]]))) == [[[1, 2, 3, 4]], [[1, 2]]]
    with pytest.raises(RuntimeError, match="^coords: mesh has no submeshes$"):
        pm.consolidate_mesh(pm.Mesh(c))
    with pytest.raises(RuntimeError, match="^coords: mesh has no submeshes$"):
        pm.Mesh(c).consolidate()
    with pytest.raises(TypeError, match="^argument 'mesh'"):
        pm.consolidate_mesh(q[0])
