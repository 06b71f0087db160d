import gc
import math
import re

import numpy as np
import pytest

import pymavlor as pm


@pytest.fixture
def grid():
    """A 2x2 QUA4 mesh on a 3x3 grid of nodes."""
    c = pm.Coords(2)
    nodes = [c.add_node([float(x), float(y)]) for y in range(3) for x in range(3)]
    m = pm.Mesh(c, "QUA4")
    s = m[0]
    for j in range(2):
        for i in range(2):
            k = 3 * j + i
            assert s.add_cell([nodes[k], nodes[k + 1], nodes[k + 4], nodes[k + 3]]) == 2 * j + i
    return c, nodes, m


def test_coords_construction_and_errors():
    c = pm.Coords(3)
    assert (c.dim, c.is_axisymmetric, c.node_count(), c.capacity(), c.active) == (3, False, 0, 0, 0)
    assert c.names() == ["default"] and c.permutation() is None
    a = pm.Coords.axisymmetric()
    assert a.dim == 2 and a.is_axisymmetric
    for arg, exc, msg in [(0, RuntimeError, "dim must be ≥ 1"), (256, OverflowError, None),
                          (-1, OverflowError, None), (2.0, TypeError, None)]:
        with pytest.raises(exc) as e:
            pm.Coords(arg)
        if msg:
            assert str(e.value) == msg
    with pytest.raises(AttributeError):
        c.dim = 2
    with pytest.raises(RuntimeError, match="^add_node: expected 3 coordinates, got 1$"):
        c.add_node([1.0])
    with pytest.raises(RuntimeError, match="negative radius"):
        a.add_node([-1.0, 0.0])
    with pytest.raises(TypeError) as e:
        c.add_node("abc")
    assert e.value.__notes__ == ["while processing 'coords'"]


RADIUS_TAIL = " in an axisymmetric Coords (x = r ≥ 0, y = z along the axis of revolution)"


@pytest.mark.parametrize("x, shown", [(-1.0, "-1"), (float("nan"), "NaN"), (-float("nan"), "NaN")],
                         ids=["negative", "nan", "negative nan"])
def test_axisymmetric_coords_refuse_a_negative_or_nan_radius(x, shown):
    a = pm.Coords.axisymmetric()
    n = a.add_node([1.0, 2.0])
    with pytest.raises(RuntimeError) as e:
        a.add_node([x, 0.0])
    assert str(e.value) == "add_node: negative radius x = " + shown + RADIUS_TAIL
    with pytest.raises(RuntimeError) as e:
        n.set_position([x, 0.0])
    assert str(e.value) == "set_position: negative radius x = " + shown + RADIUS_TAIL
    assert a.capacity() == 1 and n.position() == [1.0, 2.0]
    a.select(a.add_config("copy"))
    assert n.position() == [1.0, 2.0]


def test_reference_count_lifecycle():
    c = pm.Coords(2)
    n = c.add_node([0.0, 0.0])
    i = n.id
    assert c.refcount(i) == 1 and c.is_alive(i)
    a = c.acquire(i)
    assert c.refcount(i) == 2 and a.id == i
    del n, a
    gc.collect()
    assert c.refcount(i) == 0 and c.is_alive(i) and c.node_count() == 1
    assert c.gc() == 1
    assert not c.is_alive(i) and c.refcount(i) == 0 and c.capacity() == 1 and c.gc() == 0
    for bad in (i, c.capacity()):
        with pytest.raises(RuntimeError, match=f"^node {bad} not found or collected$"):
            c.acquire(bad)
    assert not c.is_alive(10**6) and c.refcount(10**6) == 0
    with pytest.raises(OverflowError):
        c.is_alive(-1)
    # Ids are never reused.
    assert c.add_node([1.0, 1.0]).id == 1


def test_configurations_and_permutation():
    c = pm.Coords(2)
    n = c.add_node([1.0, 2.0])
    assert c.add_config("moved") == 1 and c.active == 0
    c.select(1)
    n.set_position([5.0, 6.0])
    assert n.position() == [5.0, 6.0]
    c.select(0)
    assert n.position() == [1.0, 2.0]
    with pytest.raises(RuntimeError, match=r"^select: index 2 ≥ configuration count \(2\)$"):
        c.select(2)
    with pytest.raises(RuntimeError, match="^set_position: expected 2 coordinates, got 1$"):
        n.set_position([3.0])
    assert n.position() == [1.0, 2.0]
    c.add_config("moved")
    assert c.names() == ["default", "moved", "moved"]
    e = pm.Coords(1)
    e.set_permutation([])
    assert e.permutation() == []
    c2 = pm.Coords(1)
    keep = [c2.add_node([0.0]), c2.add_node([1.0])]
    with pytest.raises(RuntimeError, match="^set_permutation: duplicate value 0$"):
        c2.set_permutation([0, 0])
    c2.set_permutation(np.array([1, 0]))
    assert c2.permutation() == [1, 0]
    assert c2.clear_permutation() is None and c2.permutation() is None
    assert len(keep) == 2


def test_node_and_cell(grid):
    c, nodes, m = grid
    n = nodes[4]
    assert n.id == 4 and n.position() == [1.0, 1.0] and str(n) == "<Node #4>"
    other = n.coords()
    assert other is not n.coords() and other.node_count() == c.node_count()
    t = m.cell(0, 3)
    assert len(t) == 4 and t.element_type == "QUA4" and t.index == 3 and str(t).startswith("Cell #3 @ <SubMesh #")
    assert [x.id for x in t] == [4, 5, 8, 7] and [x.id for x in t.nodes()] == [4, 5, 8, 7]
    assert t[-1].id == t[3].id
    for bad in (4, -5):
        with pytest.raises(IndexError) as e:
            t[bad]
        assert str(e.value) == f"cell index {bad} out of range (len=4)"
    with pytest.raises(TypeError):
        t["a"]
    with pytest.raises(OverflowError):
        t[2**70]
    before = c.refcount(8)
    held = list(t)
    assert c.refcount(8) == before + 1
    del held
    assert c.refcount(8) == before


def test_submesh_accessors(grid):
    c, nodes, m = grid
    s = m[0]
    assert s.cell_count() == len(s) == 4 and s.element_type == "QUA4" and not s.is_sealed
    assert s.face_color == (180, 200, 230)
    s.face_color = (255, 0, 0)
    assert m[0].face_color == (255, 0, 0)
    for value, exc in [((256, 0, 0), OverflowError), ((-1, 0, 0), OverflowError), ((1.0, 0, 0), TypeError),
                       ([1, 2, 3], TypeError), ((1, 2), ValueError)]:
        with pytest.raises(exc):
            s.face_color = value
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del s.face_color
    with pytest.raises(RuntimeError, match=r"^add_cell\(QUA4\): expected 4 nodes, got 2$"):
        s.add_cell(nodes[:2])
    with pytest.raises(TypeError) as e:
        s.add_cell("abcd")
    assert e.value.__notes__ == ["while processing 'nodes'"]
    assert [x.index for x in s] == [0, 1, 2, 3] and s[-1].index == 3
    with pytest.raises(IndexError, match=r"^submesh index 4 out of range \(len=4\)$"):
        s[4]
    d = s.duplicate()
    assert d.cell_count() == 4 and c.refcount(4) == 1 + 4 + 4


def test_node_of_another_registry_refused(grid):
    c, nodes, m = grid
    twin = pm.Coords(2)
    strangers = [twin.add_node([float(i), 0.0]) for i in range(9)]
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        m[0].add_cell(strangers[:4])
    assert m.cell_count() == 4
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        nodes[0] | strangers[1]
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        (nodes[0] | nodes[1]) | strangers[2]
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        m.add_sub(pm.Mesh(twin, "TRI3")[0])


def test_mesh_indexing_and_slicing(grid):
    c, nodes, m = grid
    tri = pm.Mesh(c, "tRi3")
    seg = pm.Mesh(c, "SEG2")
    three = m | tri | seg
    assert len(three) == 3 and three.element_types() == ["QUA4", "TRI3", "SEG2"]
    assert three[::-1].element_types() == ["SEG2", "TRI3", "QUA4"]
    assert three[::2].element_types() == ["QUA4", "SEG2"]
    assert len(three[5:]) == 0 and len(list(three)) == 3
    with pytest.raises(ValueError):
        three[::0]
    for key in ("0", 1.0, None):
        with pytest.raises(TypeError, match="^Mesh indices must be integers or slices$"):
            three[key]
    for key in (2**63, 2**70, -2**63 - 1):
        with pytest.raises(IndexError, match=rf"^Mesh index {key} out of range \(len=3\)$"):
            three[key]
    with pytest.raises(IndexError, match=r"^Mesh index 3 out of range \(len=3\)$"):
        three[3]
    with pytest.raises(IndexError, match=r"^Mesh index -4 out of range \(len=3\)$"):
        three[-4]
    assert three[-1].element_type == "SEG2"
    assert three.cell_counts() == [4, 0, 0] and three.cell_count() == 4
    empty = pm.Mesh(c)
    assert len(empty) == 0 and not empty and empty.element_types() == [] and pm.Mesh(c, None).cell_counts() == []
    with pytest.raises(RuntimeError, match="^coords: mesh has no submeshes$"):
        empty.coords()
    with pytest.raises(ValueError, match="unknown element type 'QUAD'"):
        pm.Mesh(c, "QUAD")
    with pytest.raises(TypeError) as e:
        pm.Mesh(3, "TRI3")
    assert e.value.__notes__ == ["while processing 'coords'"]


def test_composition_rules(grid):
    c, nodes, m = grid
    s0 = m[0]
    t = pm.Mesh(c, "TRI3")[0]
    assert len(m | m) == 1
    assert (s0 | m).element_types() == ["QUA4"]
    assert (t | m).element_types() == ["TRI3", "QUA4"]
    assert (m | t).element_types() == ["QUA4", "TRI3"]
    assert (m | s0).element_types() == ["QUA4"]
    assert (t | s0).element_types() == ["TRI3", "QUA4"]
    pair = nodes[0] | nodes[1]
    assert pair.element_types() == ["POI1"] and pair[0].cell_count() == 2
    three = pair | nodes[2]
    assert [x.id for x in three.cell(0, 2)] == [2]
    with pytest.raises(TypeError):
        nodes[2] | pair
    with pytest.raises(RuntimeError, match=r"^expected a unitary Mesh \(exactly one submesh\(es\)\), found 2$"):
        (pair | t) | nodes[3]
    with pytest.raises(RuntimeError, match="^Mesh | Node: expected a unitary POI1 mesh$"):
        pm.Mesh(c, "SEG2") | nodes[3]
    with pytest.raises(TypeError):
        m | 1


def test_mesh_accessors(grid):
    c, nodes, m = grid
    with pytest.raises(RuntimeError, match=r"^index 1 out of bounds \(len=1\)$"):
        m.cell(1, 0)
    with pytest.raises(RuntimeError, match=r"^cell index 5 out of range \(cell_count=4\)$"):
        m.cell(0, 5)
    with pytest.raises(RuntimeError, match="^node: node index 4 ≥ nodes_per_cell 4$"):
        m.node(0, 0, 4)
    before = c.refcount(0)
    n = m.node(0, 0, 0)
    assert n.id == 0 and c.refcount(0) == before + 1
    assert m.nearest_node([0.9, 0.9]).id == 4
    assert m.nearest_node([0.5, 0.0]).id == 0  # tie between 0 and 1: the smaller id
    lonely = c.add_node([100.0, 100.0])
    assert m.nearest_node([100.0, 100.0]).id != lonely.id
    with pytest.raises(RuntimeError, match="^nearest_node: point has 1 coordinates, mesh is 2-D$"):
        m.nearest_node([1.0])
    for point, message in (([math.nan, 0.0], "coordinate 0 is NaN"), ([0.0, -math.inf], "coordinate 1 is -inf")):
        with pytest.raises(ValueError, match=f"^nearest_node: point {message}; the point must be finite$"):
            m.nearest_node(point)
    with pytest.raises(RuntimeError, match="^nearest_node: mesh references no nodes$"):
        pm.Mesh(c, "TRI3").nearest_node([0.0, 0.0])
    r = m.set_face_color((220, 60, 60))
    assert r is not m and r[0].face_color == m[0].face_color == (220, 60, 60)
    m.add_sub(pm.Mesh(c, "SEG2")[0])
    assert len(r) == 1 and len(m) == 2
    with pytest.raises(RuntimeError) as e:
        m.add_subs(m)
    assert str(e.value).startswith("Already mutably borrowed: ") and e.value.__notes__ == ["while processing 'other'"]
    assert len(m) == 2
    m.add_subs(r)
    assert len(m) == 3  # repeats kept
    with pytest.raises(RuntimeError, match=r"^expected a unitary Mesh \(exactly one submesh\(es\)\), found 3$"):
        m.unit()
    assert r.unit().cell_count() == 4
    dup = r.duplicate()
    assert dup.cell_count() == 4 and dup[0].face_color == (220, 60, 60)
    assert m.coords().node_count() == c.node_count()
    assert type(m).__module__ == "builtins" and type(m).__name__ == "Mesh"
    with pytest.raises(TypeError):
        pm.Mesh.cell_count(c)


def test_gc_through_del():
    c = pm.Coords(2)
    a, b, d = (c.add_node([float(i), 0.0]) for i in range(3))
    m = pm.Mesh(c, "SEG2")
    m[0].add_cell([a, b])
    ids = (a.id, b.id, d.id)
    del a, b, d
    assert [c.refcount(i) for i in ids] == [1, 1, 0]
    assert c.gc() == 1 and not c.is_alive(ids[2])
    del m
    assert c.gc() == 2 and c.node_count() == 0


def test_add_cell_holds_nodes_a_sequence_hands_out_fresh():
    # Each item is a new Node object that only the call holds: the cell still gets its nodes.
    c = pm.Coords(2)
    ids = [c.add_node([float(i), 0.0]).id for i in range(3)]
    keep = [c.acquire(i) for i in ids]

    class Fresh:
        def __len__(self):
            return 3

        def __getitem__(self, k):
            if k >= 3:
                raise IndexError(k)
            return c.acquire(ids[k])

    m = pm.Mesh(c, "TRI3")
    assert m[0].add_cell(Fresh()) == 0
    assert [n.id for n in m[0][0].nodes()] == ids
    assert keep
