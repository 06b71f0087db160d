"""Selection by value band: select on the four field classes and the module function."""
import math

import pytest

import pymavlor as pm
from meshes import quad_and_triangles, two_segments

NAN = math.nan


def cells(mesh):
    return [[[mesh.node(s, c, j).id for j in range(len(mesh.cell(s, c)))] for c in range(mesh[s].cell_count())]
            for s in range(len(mesh))]


def node_field():
    """Two SEG2 zones on nodes 0-2 and 2-4: zone 0 carries T and u_x, zone 1 only T."""
    c, n, a, b = two_segments()
    f = pm.NodeField.with_components_per_submesh(a | b, [["T", "u_x"], ["T"]])
    z0, z1 = f[0], f[1]
    for node, t, u in zip(n[:3], [-1.0, 0.0, 2.0], [1.0, 5.0, 1.0]):
        z0.set_value(node, "T", t)
        z0.set_value(node, "u_x", u)
    for node, t in zip(n[2:], [1.0, NAN, 0.5]):
        z1.set_value(node, "T", t)
    return f, [x.id for x in n]


def forms(field):
    """select through the module function and through the method, same arguments."""
    return [lambda **k: pm.select(field, **k), lambda **k: field.select(**k)]


@pytest.mark.parametrize("bounds,components,expected", [
    (dict(gt=0.0), None, [[2], [2, 4]]),  # zone 0 tests u_x too: all > 0 there
    (dict(ge=0.0), None, [[1, 2], [2, 4]]),
    (dict(ge=1.0, le=1.0), None, [[], [2]]),  # nothing passes in zone 0: an empty zone stays
    (dict(ge=1.0, lt=1.0), None, [[], []]),  # accepted, selects nothing
    (dict(lt=1.0), ["T"], [[0, 1], [4]]),  # NaN never passes
    (dict(gt=-10.0), None, [[0, 1, 2], [2, 4]]),
    (dict(le=1.0), ["u_x"], [[0, 2]]),  # zone 1 lacks u_x: no submesh for it
    (dict(le=1.0), ["T", "u_x"], [[0]]),  # every tested component must pass
    (dict(le=1.0), ["u_x", "u_x"], [[0, 2]]),
    (dict(gt=100.0), [], [[0, 1, 2], [2, 3, 4]]),  # nothing tested: every node
])
def test_node_field_selection(bounds, components, expected):
    f, ids = node_field()
    for select in forms(f):
        m = select(components=components, **bounds)
        assert m.element_types() == ["POI1"] * len(expected)
        assert cells(m) == [[[ids[i]] for i in zone] for zone in expected]
        assert all(m[s].face_color == (180, 200, 230) and not m[s].is_sealed for s in range(len(m)))
    # each zone on its own: a one-zone mesh, or none when the zone is skipped
    for z in range(2):
        for select in forms(f[z]):
            got = cells(select(components=components, **bounds))
            want = [[[ids[i]] for i in expected_zone] for expected_zone in node_selection(expected, components, z)]
            assert got == want


def node_selection(expected, components, zone):
    """The expected cells of one zone selected on its own: zone 1 lacks u_x, so is skipped then."""
    if components is not None and "u_x" in components:
        return expected if zone == 0 else []
    return [expected[zone]]


def element_field():
    m, fes = quad_and_triangles()
    f = pm.ElementField.with_components_per_subspace(fes, [["E", "nu"], ["E"]])
    q, t = f[0], f[1]
    q.set_uniform("E", 2.0)
    q.set_uniform("nu", 0.3)
    t.set_uniform("E", 1.0)
    t.set(1, 2, 0, 5.0)  # one Gauss point of the second triangle out of [0, 2]
    return m, f


@pytest.mark.parametrize("bounds,components,counts", [
    (dict(ge=0.0, le=2.0), ["E"], [1, 1]),
    (dict(ge=0.0, le=2.0), None, [1, 1]),
    (dict(gt=2.0), ["E"], [0, 0]),
    (dict(ge=0.5), None, [0, 2]),  # nu = 0.3 drops the quadrangle
    (dict(ge=0.5), ["nu"], [0]),
    (dict(ge=0.5), [], [1, 2]),
])
def test_element_field_selection(bounds, components, counts):
    m, f = element_field()
    for select in forms(f):
        r = select(components=components, **bounds)
        assert r.cell_counts() == counts
        assert r.element_types() == ["QUA4", "TRI3"][:len(counts)]
        if len(counts) == 2 and counts[1] == 1:  # the triangle that keeps its cell is the first
            assert cells(r)[1] == [cells(m)[1][0]]
        assert all(r[s].face_color == (180, 200, 230) for s in range(len(r)))
    for select in forms(f[1]):
        r = select(components=components, **bounds)
        assert r.cell_counts() == ([] if components == ["nu"] else counts[1:])


def test_nan_at_one_gauss_point_drops_the_cell():
    m, f = element_field()
    f[0].set(0, 3, 0, NAN)
    assert pm.select(f, le=math.inf, components=["E"]).cell_counts() == [0, 2]
    assert pm.select(f, ge=-math.inf, components=["E"]).cell_counts() == [0, 2]


@pytest.mark.parametrize("call,exc,message", [
    (lambda f: pm.select(f, ge=0.0, gt=0.0), RuntimeError,
     r"^value band: give at most one lower bound \(`ge` or `gt`, not both\)$"),
    (lambda f: f.select(le=0.0, lt=0.0), RuntimeError,
     r"^value band: give at most one upper bound \(`le` or `lt`, not both\)$"),
    (lambda f: pm.select(f), RuntimeError, r"^value band: at least one bound \(`ge`/`gt`/`le`/`lt`\) must be given$"),
    (lambda f: f[0].select(), RuntimeError, r"^value band: at least one bound"),
    (lambda f: pm.select(f, ge=2.0, le=1.0), RuntimeError,
     r"^value band: lower bound \(2\) is greater than upper bound \(1\)$"),
    (lambda f: pm.select(f[1], gt=0.5, lt=0.25), RuntimeError,
     r"^value band: lower bound \(0.5\) is greater than upper bound \(0.25\)$"),
    (lambda f: pm.select(42, ge="x"), TypeError, "ge"),
    (lambda f: pm.select(f, lt="x"), TypeError, "lt"),
    (lambda f: pm.select(42, ge=1.0), TypeError, "^expected a NodeField, SubNodeField, ElementField or SubElementField$"),
    (lambda f: pm.select(42), TypeError, "^expected a NodeField, SubNodeField, ElementField or SubElementField$"),
    (lambda f: pm.select(f, ge=0.5, components="T"), TypeError, "components"),
    (lambda f: f.select(ge=0.5, components="T"), TypeError, None),
    (lambda f: pm.select(f, ge=0.5, components=[1]), TypeError, "components"),
])
def test_select_refusals(call, exc, message):
    f, _ = node_field()
    with pytest.raises(exc, match=message):
        call(f)


def test_a_list_of_one_name_is_accepted_and_the_field_is_unchanged():
    f, ids = node_field()
    before = [f[0].node_values(i) for i in range(3)]
    assert cells(pm.select(f, ge=0.5, components=["T"])) == [[[ids[2]]], [[ids[2]], [ids[4]]]]
    assert [f[0].node_values(i) for i in range(3)] == before
    m, e = element_field()
    assert pm.select(e[0], ge=0.0, components=["E"]).cell_counts() == [1]
