"""to_arrays: the flat-array layout of meshes and fields handed to numpy without copies."""
import numpy as np
import pytest

import pymavlor as pm


def nodes(c, k):
    return [c.add_node([float(i), float(i % 3)]) for i in range(k)]


def tri_mesh(c, cells):
    m = pm.Mesh(c, "TRI3")
    for cell in cells:
        m[0].add_cell(cell)
    return m


def blocks(a):
    return [(b[0], np.asarray(b[1]).tolist(), np.asarray(b[2]).tolist(), b[3]) for b in a["blocks"]]


def test_buffers_are_shared_read_only_and_typed():
    c = pm.Coords(2)
    n = nodes(c, 3)
    m = tri_mesh(c, [n])
    f = pm.NodeField(m, ["T"])
    a = pm.to_arrays({"g": m}, node_fields=[f])
    for key, dtype in (("node_tags", "<i8"), ("node_coords", "<f8")):
        arr = a[key]
        x = np.asarray(arr)
        assert x.dtype == np.dtype(dtype) and not x.flags.writeable
        assert np.shares_memory(x, np.asarray(arr)) and np.shares_memory(x, np.frombuffer(arr, dtype=dtype))
        with pytest.raises(ValueError):
            x[0] = 0
    assert a["node_fields"][0][1] is a["node_tags"]
    assert np.asarray(a["blocks"][0][1]).dtype == np.dtype("<i8")
    assert list(a) == ["node_tags", "node_coords", "dim", "blocks", "node_fields", "cell_fields"]
    assert a["dim"] == 2 and np.asarray(a["node_coords"]).tolist() == [0, 0, 1, 1, 2, 2]


def test_shared_cells_are_exported_once_in_the_block_of_their_groups():
    c = pm.Coords(2)
    n = nodes(c, 6)
    left = tri_mesh(c, [[n[0], n[1], n[2]], [n[1], n[3], n[2]]])
    right = tri_mesh(c, [[n[3], n[2], n[1]], [n[3], n[4], n[5]]])
    a = pm.to_arrays({"left": left, "right": right})
    assert blocks(a) == [("TRI3", [1, 2, 3], [1], ["left"]), ("TRI3", [2, 4, 3], [2], ["left", "right"]),
                         ("TRI3", [4, 5, 6], [3], ["right"])]
    # One mesh under two names: every cell once, in the block of both.
    a = pm.to_arrays({"a": left, "b": left})
    assert [(b[2], b[3]) for b in blocks(a)] == [([1, 2], ["a", "b"])]
    # The same triangle twice in one group: twice, unless another group carries triangles too.
    twice = tri_mesh(c, [[n[0], n[1], n[2]], [n[2], n[0], n[1]]])
    assert [len(b[2]) for b in blocks(pm.to_arrays({"t": twice}))] == [2]
    assert [(len(b[2]), b[3]) for b in blocks(pm.to_arrays({"t": twice, "r": right}))] == [(1, ["t"]), (2, ["r"])]


def test_tags_orders_and_words():
    c = pm.Coords(3)
    ids = [c.add_node([float(i), 0.0, 0.0]) for i in range(20)]
    m = pm.Mesh(c, "HEX20")
    m[0].add_cell(ids)
    gmsh = [0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 16, 9, 17, 10, 18, 19, 12, 15, 13, 14]
    for word in ("gmsh", " Gmsh "):
        assert blocks(pm.to_arrays({"h": m}, order=word, first_tag=0))[0][1] == gmsh
    assert blocks(pm.to_arrays({"h": m}, order="VTK", first_tag=0))[0][1] == list(range(20))
    med = blocks(pm.to_arrays({"h": m}, order="MED", first_tag=0))[0][1]
    assert med[:8] == [0, 3, 2, 1, 4, 7, 6, 5]
    with pytest.raises(ValueError, match=r"^unknown node order 'abaqus' \(expected 'pymavlor', 'gmsh' or 'med'\)$"):
        pm.to_arrays({"h": m}, order=" ABAQUS ")
    # from_arrays refuses negative tags, so to_arrays does not write them; 0 round-trips.
    for bad in (-1, -5, -2**63):
        with pytest.raises(RuntimeError, match=rf"^to_arrays: first_tag is {bad}, but tags may not be negative "
                                               r"\(from_arrays refuses them\)$"):
            pm.to_arrays({"h": m}, first_tag=bad)
    a = pm.to_arrays({"h": m}, first_tag=0)
    assert np.asarray(a["node_tags"])[[0, -1]].tolist() == [0, 19] and blocks(a)[0][2] == [0]
    meshes, _, _ = pm.from_arrays(pm.Coords(3), a["node_tags"], a["node_coords"], a["blocks"])
    assert [cell.nodes()[-1].position() for cell in meshes["h"][0]] == [[19.0, 0.0, 0.0]]
    with pytest.raises(RuntimeError, match="passes the 64-bit tag range"):
        pm.to_arrays({"h": m}, first_tag=2**63 - 5)
    with pytest.raises(OverflowError):
        pm.to_arrays({"h": m}, first_tag=2**63)


def test_node_fields_first_zone_wins_and_missing_values_are_zero():
    c = pm.Coords(2)
    n = nodes(c, 5)
    m = tri_mesh(c, [[n[0], n[1], n[2]]])
    p = pm.Mesh(c, "POI1")
    for k in (2, 3, 4):
        p[0].add_cell([n[k]])
    q = pm.Mesh(c, "POI1")
    for k in (1, 2):
        q[0].add_cell([n[k]])
    f = pm.NodeField(p, ["T"]) | pm.NodeField(q, ["T", "U"])
    f[0].set_value(n[2], "T", 1.0)
    f[0].set_value(n[3], "T", 9.0)  # not an exported node
    f[1].set_value(n[2], "T", 2.0)
    f[1].set_value(n[1], "T", 3.0)
    f[1].set_value(n[1], "U", 4.0)
    a = pm.to_arrays({"m": m}, node_fields=[f])
    comps, tags, values = a["node_fields"][0]
    assert comps == ["T", "U"] and np.asarray(values).tolist() == [0, 0, 3, 4, 1, 0]
    other = pm.Coords(2)
    o = nodes(other, 3)
    with pytest.raises(RuntimeError, match="^to_arrays: node field #1 lives on another Coords"):
        pm.to_arrays({"m": m}, node_fields=[f, pm.NodeField(tri_mesh(other, [o]), ["T"])])
    # A field on none of the exported nodes would be all zeros: refused, naming it and the groups.
    outside = pm.NodeField(tri_mesh(c, [[n[3], n[4], c.add_node([5.0, 5.0])]]), ["T", "V"])
    with pytest.raises(RuntimeError, match=r'^to_arrays: node field #1 \(T, V\) defines no node of groups "m", '
                                           r'"n" \(3 nodes\): all its 3 node\(s\) lie elsewhere$'):
        pm.to_arrays({"m": m, "n": m}, node_fields=[f, outside])


def quad_and_triangle():
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0, 0], [1, 0], [1, 1], [0, 1], [2, 0])]
    q = pm.Mesh(c, "QUA4")
    q[0].add_cell(n[:4])
    t = tri_mesh(c, [[n[1], n[4], n[2]]])
    return c, n, q, t


def test_cell_fields_per_cell_and_per_gauss_point():
    c, n, q, t = quad_and_triangle()
    m = q | t
    fq = pm.FiniteElementSpace(q)
    a_field = pm.ElementField(fq, ["a"])
    b_field = pm.ElementField(fq, ["b"])
    for g in range(4):
        a_field[0].set(0, g, 0, float(g))
        b_field[0].set(0, g, 0, 10.0 * g)
    f = a_field | b_field
    mean = pm.to_arrays({"m": m}, element_fields=[f])
    comps, tags, values, layout = mean["cell_fields"][0]
    assert comps == ["a", "b"] and np.asarray(tags).tolist() == [1] and layout == "cell"
    assert np.asarray(values).tolist() == [1.5, 15.0]
    per_point = pm.to_arrays({"m": m}, element_fields=[f], gauss=True, order="gmsh")
    comps, tags, values, rules = per_point["cell_fields"][0]
    assert np.asarray(values).tolist() == [0, 0, 1, 10, 2, 20, 3, 30]
    (etype, ref, xi, w), = rules
    assert etype == "QUA4" and np.asarray(ref).tolist() == [-1, -1, 1, -1, 1, 1, -1, 1]
    assert len(xi) == 8 and np.asarray(w).tolist() == [1, 1, 1, 1]
    # A common component on one support is refused; a zone on a submesh of no group is left out.
    clash = pm.ElementField(fq, ["a"])
    clash.add_subs(pm.ElementField(fq, ["c", "a"]))
    with pytest.raises(RuntimeError, match="^to_arrays: a component is carried by two zones on the same support — "
                                           "consolidate the field first"):
        pm.to_arrays({"m": m}, element_fields=[clash])
    only_t = pm.to_arrays({"t": t}, element_fields=[f])
    assert [np.asarray(x).tolist() for x in only_t["cell_fields"][0][1:3]] == [[], []]
    # A field on another Coords is refused, as a node field is, not exported empty.
    _, _, q_other, _ = quad_and_triangle()
    stranger = pm.ElementField(pm.FiniteElementSpace(q_other), ["a"])
    with pytest.raises(RuntimeError, match="^to_arrays: element field #1 lives on another Coords than the exported "
                                           "meshes$"):
        pm.to_arrays({"m": m}, element_fields=[f, stranger])


def test_groups_on_two_coords_and_empty_exports():
    c, n, q, t = quad_and_triangle()
    other = pm.Coords(2)
    o = nodes(other, 3)
    with pytest.raises(RuntimeError, match="^to_arrays: group b lives on another Coords than the first group$"):
        pm.to_arrays({"e": pm.Mesh(other, "TRI3")[0:0], "a": q, "b": tri_mesh(other, [o])})
    f = pm.NodeField(tri_mesh(other, [o]), ["T"])
    e = pm.to_arrays({})
    assert (len(e["node_tags"]), len(e["node_coords"]), e["dim"], e["blocks"], e["node_fields"], e["cell_fields"]) \
        == (0, 0, 0, [], [], [])
    empty = pm.to_arrays({"x": pm.Mesh(other, "TRI3")}, node_fields=[f])
    assert (len(empty["node_tags"]), empty["dim"], empty["blocks"], len(empty["node_fields"])) == (0, 2, [], 1)
    assert len(empty["node_fields"][0][2]) == 0


@pytest.mark.parametrize("call,kind,text", [
    (lambda m: pm.to_arrays([m]), TypeError, None),
    (lambda m: pm.to_arrays({1: m}), TypeError, None),
    (lambda m: pm.to_arrays({"a": 1}), TypeError, None),
    (lambda m: pm.to_arrays({"a": m}, node_fields="T"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda m: pm.to_arrays({"a": m}, element_fields=[1]), TypeError, None),
    (lambda m: pm.to_arrays({"a": m}, gauss=1), TypeError, None),
    (lambda m: pm.to_arrays({"a": m}, order=1), TypeError, None),
    (lambda m: pm.to_arrays({"a": m}, first_tag=1.5), TypeError, None),
    (lambda m: pm.to_arrays({"a": m}, {}), TypeError, None),
])
def test_argument_errors(call, kind, text):
    c = pm.Coords(2)
    m = tri_mesh(c, [nodes(c, 3)])
    with pytest.raises(kind) as e:
        call(m)
    if text:
        assert str(e.value) == text
