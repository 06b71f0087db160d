"""Node selection by shape: the eleven selections as module functions and Mesh methods."""
import math

import numpy as np
import pytest
from scipy.spatial import cKDTree

import pymavlor as pm

N = 4  # cells per side; lattice nodes at integers 0..N


def hex_block():
    c = pm.Coords(3)
    ids = {}
    nodes = []
    for k in range(N + 1):
        for j in range(N + 1):
            for i in range(N + 1):
                ids[i, j, k] = len(nodes)
                nodes.append(c.add_node([i, j, k]))
    m = pm.Mesh(c, "HEX8")
    for k in range(N):
        for j in range(N):
            for i in range(N):
                corners = [(i, j, k), (i + 1, j, k), (i + 1, j + 1, k), (i, j + 1, k),
                           (i, j, k + 1), (i + 1, j, k + 1), (i + 1, j + 1, k + 1), (i, j + 1, k + 1)]
                m[0].add_cell([nodes[ids[p]] for p in corners])
    pos = np.array([n.position() for n in nodes])
    return m, pos


def quad_grid():
    c = pm.Coords(2)
    nodes = [c.add_node([i, j]) for j in range(N + 1) for i in range(N + 1)]
    m = pm.Mesh(c, "QUA4")
    for j in range(N):
        for i in range(N):
            a = j * (N + 1) + i
            m[0].add_cell([nodes[a], nodes[a + 1], nodes[a + N + 2], nodes[a + N + 1]])
    return m, np.array([n.position() for n in nodes])


@pytest.fixture(scope="module")
def block():
    return hex_block()


@pytest.fixture(scope="module")
def grid():
    return quad_grid()


def selected(mesh, zone=0):
    return sorted(mesh.node(zone, i, 0).id for i in range(mesh[zone].cell_count()))


def where(mask):
    return sorted(np.flatnonzero(mask).tolist())


def rho_t(pos, base, top):
    base, top = np.asarray(base, float), np.asarray(top, float)
    u = (top - base) / np.linalg.norm(top - base)
    t = (pos - base) @ u
    rho = np.linalg.norm(pos - base - np.outer(t, u), axis=1)
    return rho, t


E = 1e-9  # lattice values are exact or far from every boundary used below


def expect_block(pos):
    x, y, z = pos.T
    rho, t = rho_t(pos, [2, 2, 0], [2, 2, 4])
    h = z - 2
    delta = np.hypot(np.hypot(x - 2, y - 2) - 1.5, h)
    return {
        "on_plane": (pm.points_on_plane, ([0, 0, 2], [0, 0, 7]), np.abs(z - 2) < E),
        "below_plane": (pm.points_below_plane, ([0, 0, 2], [0, 0, 1]), z <= 2 + E),
        "below_flipped": (pm.points_below_plane, ([0, 0, 2], [0, 0, -3]), z >= 2 - E),
        "on_line": (pm.points_on_line, ([0, 0, 0], [1, 0, 0]), (np.abs(y) < E) & (np.abs(z) < E)),
        "on_line_diagonal": (pm.points_on_line, ([0, 0, 0], [1, 1, 1]), (x == y) & (y == z)),
        "on_sphere": (pm.points_on_sphere, ([2, 2, 2], 1.0), np.abs(np.linalg.norm(pos - 2, axis=1) - 1) < E),
        "in_cylinder": (pm.points_in_cylinder, ([2, 2, 0], [2, 2, 4], 1.0), rho <= 1 + E),
        "on_cylinder": (pm.points_on_cylinder, ([2, 2, 0], [2, 2, 4], 1.0), np.abs(rho - 1) < E),
        "short_cylinder": (pm.points_in_cylinder, ([2, 2, 1], [2, 2, 3], 1.0), (rho <= 1 + E) & (z >= 1) & (z <= 3)),
        "in_cone": (pm.points_in_cone, ([2, 2, 0], [2, 2, 4], 2.0), rho <= 2 - t / 2 + E),
        "on_cone": (pm.points_on_cone, ([2, 2, 0], [2, 2, 4], 2.0, 0.0), np.abs(rho - (2 - t / 2)) < E),
        "on_truncated_cone": (pm.points_on_cone, ([2, 2, 0], [2, 2, 4], 2.0, 1.0), np.abs(rho - (2 - t / 4)) < E),
        "in_torus": (pm.points_in_torus, ([2, 2, 2], [0, 0, 1], 1.5, 0.5), delta <= 0.5 + E),
        "on_torus": (pm.points_on_torus, ([2, 2, 2], [0, 0, 5], 1.5, 0.5), np.abs(delta - 0.5) < E),
    }


BLOCK_ROWS = ["on_plane", "below_plane", "below_flipped", "on_line", "on_line_diagonal", "on_sphere", "in_cylinder",
              "on_cylinder", "short_cylinder", "in_cone", "on_cone", "on_truncated_cone", "in_torus", "on_torus"]


@pytest.mark.parametrize("row", BLOCK_ROWS)
def test_block_selections_match_sets_known_by_construction(block, row):
    m, pos = block
    f, args, mask = expect_block(pos)[row]
    assert mask.any()
    got = f(m, *args)
    assert got.element_types() == ["POI1"]
    assert selected(got) == where(mask)
    twin = getattr(m, f.__name__)(*args)
    assert selected(twin) == selected(got) and twin is not got


def test_lattice_rings_have_their_counts(block):
    m, _ = block
    assert len(selected(pm.points_on_cylinder(m, [2, 2, 0], [2, 2, 4], 1.0))) == 4 * (N + 1)
    # cone of base radius 2 and apex at the top: 4 nodes at z=0, 4 at z=2, the apex
    assert len(selected(pm.points_on_cone(m, [2, 2, 0], [2, 2, 4], 2.0))) == 9
    # torus rings at z=2: rho=1 (4 nodes) and rho=2 (4 nodes)
    assert len(selected(pm.points_on_torus(m, [2, 2, 2], [0, 0, 1], 1.5, 0.5))) == 8


def test_half_spaces_cover_every_node(block):
    m, pos = block
    n = np.array([0.3, -1.2, 0.7])
    o = [1.5, 2.5, 2.0]
    a = set(selected(pm.points_below_plane(m, o, n)))
    b = set(selected(pm.points_below_plane(m, o, -n)))
    assert a | b == set(range(len(pos)))
    on = set(selected(pm.points_on_plane(m, o, n)))
    assert a & b == on


@pytest.mark.parametrize("center,radius", [([2, 2, 2], 1.7), ([0.3, 1.1, 3.9], 2.5), ([10, 10, 10], 0.5)])
def test_ball_matches_kdtree(block, center, radius):
    m, pos = block
    tol = 1e-6 * math.sqrt(3 * N * N)
    expected = sorted(cKDTree(pos).query_ball_point(center, radius + tol))
    assert selected(pm.points_in_sphere(m, center, radius)) == expected
    assert selected(m.points_in_sphere(np.array(center), radius, tol=None)) == expected


def test_grid_selections(grid):
    m, pos = grid
    x, y = pos.T
    rows = [
        (pm.points_in_sphere, ([2, 2], 1.0), np.hypot(x - 2, y - 2) <= 1 + E),
        (pm.points_on_sphere, ([2, 2], 2.0), np.abs(np.hypot(x - 2, y - 2) - 2) < E),
        (pm.points_on_plane, ([0, 1], [0, 1]), y == 1),
        (pm.points_below_plane, ([0, 1], [0, 1]), y <= 1),
        (pm.points_on_line, ([0, 0], [1, 1]), x == y),
        (pm.points_in_cylinder, ([1, 2], [3, 2], 1.0), (x >= 1) & (x <= 3) & (np.abs(y - 2) <= 1)),
        (pm.points_on_cylinder, ([1, 2], [3, 2], 1.0), (x >= 1) & (x <= 3) & (np.abs(y - 2) == 1)),
        (pm.points_in_cone, ([0, 2], [4, 2], 2.0, 0.0), np.abs(y - 2) <= 2 - x / 2),
    ]
    for f, args, mask in rows:
        assert selected(f(m, *args)) == where(mask), f.__name__
        assert selected(getattr(m, f.__name__)(*args)) == where(mask), f.__name__


def test_tolerance_edge():
    c = pm.Coords(3)
    nodes = [c.add_node(p) for p in ([0, 0, 0], [3, 4, 0])]
    m = pm.Mesh(c, "SEG2")
    m[0].add_cell(nodes)
    d = 5.0  # box diagonal and distance of the far node from the first
    tol = 1e-6 * d
    assert selected(pm.points_in_sphere(m, [0, 0, 0], d - 0.1 * tol)) == [0, 1]
    assert selected(pm.points_in_sphere(m, [0, 0, 0], d - 10 * tol)) == [0]
    # an explicit tolerance: distance exactly radius + tol kept, 0 keeps exact matches only
    assert selected(pm.points_in_sphere(m, [0, 0, 0], 4.5, 0.5)) == [0, 1]
    assert selected(pm.points_on_sphere(m, [0, 0, 0], 5.0, 0.0)) == [1]
    assert selected(pm.points_on_sphere(m, [0, 0, 0], 5.0 + 1e-12, 0.0)) == []
    assert selected(pm.points_in_sphere(m, [0, 0, 0], 0.0, math.inf)) == [0, 1]
    assert selected(pm.points_in_sphere(m, [0, 0, 0], -0.0, 0.0)) == [0]


def test_candidate_order_and_one_zone_per_input():
    c = pm.Coords(1)
    nodes = [c.add_node([100.0 + i]) for i in range(10)]
    for i in (2, 9):
        nodes[i].set_position([float(i) / 10])
    seg = pm.Mesh(c, "SEG2")
    for a, b in ((4, 2), (7, 2), (9, 4)):
        seg[0].add_cell([nodes[a], nodes[b]])
    empty = pm.Mesh(c, "TRI3")
    other = pm.Mesh(c, "SEG2")
    other[0].add_cell([nodes[9], nodes[1]])
    m = seg | empty | other
    r = pm.points_in_sphere(m, [0.0], 1.0)
    assert r.element_types() == ["POI1"] * 3
    assert [r.node(0, i, 0).id for i in range(r[0].cell_count())] == [2, 9]
    assert r.cell_counts() == [2, 0, 1]
    assert pm.to_poi1(seg).node(0, 2, 0).id == 7
    assert [pm.to_poi1(seg).node(0, i, 0).id for i in range(4)] == [4, 2, 7, 9]
    assert len(pm.points_in_sphere(pm.Mesh(c), [0.0, 1.0], 1.0)) == 0


@pytest.mark.parametrize("call,message", [
    (lambda m: pm.points_in_sphere(m, [0, 0], 1.0), "points_in_sphere: center has 2 coordinates, mesh is 3-D"),
    (lambda m: pm.points_in_sphere(m, [0, 0, 0], float("nan")), "points_in_sphere: radius must be ≥ 0, got NaN"),
    (lambda m: pm.points_in_cone(m, [0, 0, 0], [0, 0, 1], 1.0, -1), "points_in_cone: top_radius must be ≥ 0, got -1"),
    (lambda m: pm.points_on_line(m, [1, 1, 1], [1, 1, 1]), "points_on_line: a and b must not coincide (zero-length axis)"),
    (lambda m: pm.points_on_plane(m, [0, 0, 0], [0, 0, 0]), "points_on_plane: normal must not be the zero vector"),
    (lambda m: pm.points_on_plane(m, [0, 0, 0], [0, 1]), "points_on_plane: normal has 2 coordinates, mesh is 3-D"),
    (lambda m: pm.points_in_sphere(m, [0, 0, 0], 1.0, -1e-10),
     "points_in_sphere: tol must be ≥ 0, got -0.0000000001"),
    (lambda m: pm.points_on_sphere(m, [0, 0, 0], 1.0, float("nan")), "points_on_sphere: tol must be ≥ 0, got NaN"),
    (lambda m: pm.points_in_torus(m, [0, 0, 0], [0, 0, 0], 1.0, 0.5), "points_in_torus: axis must not be the zero vector"),
    (lambda m: pm.points_on_torus(m, [0, 0], [0, 0, 1], -1.0, 0.5), "points_on_torus: center has 2 coordinates, mesh is 3-D"),
    (lambda m: pm.points_in_cylinder(m, [0, 0, 0], [0, 0, 1], -0.25), "points_in_cylinder: radius must be ≥ 0, got -0.25"),
])
def test_refusals(block, call, message):
    m, _ = block
    with pytest.raises(RuntimeError) as e:
        call(m)
    assert str(e.value) == message


def test_refusals_on_a_plane_mesh_and_an_empty_mesh(grid):
    m, _ = grid
    with pytest.raises(RuntimeError, match="^points_in_torus: a torus needs a 3-D mesh, this one is 2-D$"):
        pm.points_in_torus(m, [0, 0, 0], [0, 0, 1], 1.0, 0.5)
    empty = pm.Mesh(m.coords())
    assert len(pm.points_in_torus(empty, [0], [1], 1.0, 0.5)) == 0
    for call, message in [
        (lambda: pm.points_in_sphere(empty, [0], -1.0), "points_in_sphere: radius must be ≥ 0, got -1"),
        (lambda: pm.points_on_line(empty, [1, 2], [1, 2, 3]), "points_on_line: a and b must not coincide"),
        (lambda: pm.points_on_plane(empty, [], []), "points_on_plane: normal must not be the zero vector"),
    ]:
        with pytest.raises(RuntimeError, match="^" + message.replace("(", r"\(")):
            call()


def test_a_nan_position_is_never_selected_nor_widens_the_box():
    c = pm.Coords(2)
    nodes = [c.add_node(p) for p in ([0, 0], [1, 0], [0, 0])]
    nodes[2].set_position([float("nan"), 0.0])
    m = pm.Mesh(c, "TRI3")
    m[0].add_cell(nodes)
    assert selected(pm.points_below_plane(m, [5, 0], [1, 0], math.inf)) == [0, 1]
    # default tol from the finite box [0, 1] x [0, 0]: 1e-6
    assert selected(pm.points_on_line(m, [0, 1e-6 * 0.9], [1, 1e-6 * 0.9])) == [0, 1]
    assert selected(pm.points_on_line(m, [0, 1e-6 * 1.1], [1, 1e-6 * 1.1])) == []


# ---- the frame: bad calls on each function and its twin ----

SELECTIONS = {
    "points_in_sphere": ([1, 1, 1], 1.0),
    "points_on_sphere": ([1, 1, 1], 1.0),
    "points_on_plane": ([1, 1, 1], [0, 0, 1]),
    "points_below_plane": ([1, 1, 1], [0, 0, 1]),
    "points_on_line": ([1, 1, 1], [0, 0, 1]),
    "points_in_cylinder": ([1, 1, 1], [0, 0, 1], 1.0),
    "points_on_cylinder": ([1, 1, 1], [0, 0, 1], 1.0),
    "points_in_cone": ([1, 1, 1], [0, 0, 1], 1.0, 0.5),
    "points_on_cone": ([1, 1, 1], [0, 0, 1], 1.0, 0.5),
    "points_in_torus": ([1, 1, 1], [0, 0, 1], 1.0, 0.5),
    "points_on_torus": ([1, 1, 1], [0, 0, 1], 1.0, 0.5),
}


@pytest.mark.parametrize("name", SELECTIONS)
def test_function_and_twin_agree_and_return_new_objects(block, name):
    m, _ = block
    args = SELECTIONS[name]
    f = getattr(pm, name)
    a, b = f(m, *args), getattr(m, name)(*args)
    assert a is not b and a is not m
    assert selected(a) == selected(b)
    assert selected(f(m, *[tuple(x) if isinstance(x, list) else x for x in args], tol=None)) == selected(a)
    assert f.__text_signature__.startswith("(mesh, ")
    assert getattr(pm.Mesh, name).__text_signature__.startswith("($self, ")


def refused(call, exc, param):
    with pytest.raises(exc) as e:
        call()
    return e.value


@pytest.mark.parametrize("name", SELECTIONS)
@pytest.mark.parametrize("bad", ["str", "node", "numpy_str"])
def test_bad_point_names_the_parameter(block, name, bad):
    m, _ = block
    args = list(SELECTIONS[name])
    args[0] = {"str": "1, 1, 1", "node": m.node(0, 0, 0), "numpy_str": np.str_("123")}[bad]
    param = getattr(pm, name).__text_signature__.split(", ")[1]
    e = refused(lambda: getattr(pm, name)(m, *args), TypeError, param)
    assert str(e).startswith(f"argument '{param}': ")
    assert isinstance(e.__cause__, TypeError)
    assert e.__notes__ == [f"while processing '{param}'"]
    t = refused(lambda: getattr(m, name)(*args), TypeError, param)
    assert t.__cause__ is None and t.__notes__ == [f"while processing '{param}'"]
    assert str(e) == f"argument '{param}': {t}"


@pytest.mark.parametrize("name", SELECTIONS)
def test_submesh_or_coords_as_mesh(block, name):
    m, _ = block
    for wrong in (m[0], m.coords()):
        e = refused(lambda: getattr(pm, name)(wrong, *SELECTIONS[name]), TypeError, "mesh")
        assert str(e).startswith("argument 'mesh': ")


@pytest.mark.parametrize("name", ["points_in_cone", "points_on_cone"])
def test_top_radius_default_and_none(block, name):
    m, _ = block
    f = getattr(pm, name)
    assert selected(f(m, [2, 2, 0], [2, 2, 4], 2.0)) == selected(f(m, [2, 2, 0], [2, 2, 4], 2.0, 0.0))
    e = refused(lambda: f(m, [2, 2, 0], [2, 2, 4], 2.0, None), TypeError, "top_radius")
    assert "top_radius" in str(e)
    e = refused(lambda: getattr(m, name)([2, 2, 0], [2, 2, 4], 2.0, None), TypeError, "top_radius")
    assert e.__notes__ == ["while processing 'top_radius'"]


def test_binding_errors_and_first_bad_argument_reported(block):
    m, _ = block
    with pytest.raises(TypeError, match="unexpected keyword|got an unexpected|'radius_'"):
        pm.points_in_sphere(m, [0, 0, 0], radius_=1.0)
    with pytest.raises(TypeError, match="unexpected keyword|got an unexpected|'radius_'"):
        m.points_in_sphere([0, 0, 0], radius_=1.0)
    with pytest.raises(TypeError, match="^argument 'mesh'"):
        pm.points_in_cone("m", "b", None, None, None, "t")
    with pytest.raises(TypeError, match="^argument 'top'"):
        pm.points_in_cone(m, [0, 0, 0], "t", None, None, "t")
    with pytest.raises(TypeError) as e:
        m.points_in_cone([0, 0, 0], "t", None, None, "t")
    assert e.value.__notes__ == ["while processing 'top'"]
    with pytest.raises(TypeError, match="^argument 'tol'"):
        pm.points_in_sphere(m, [0, 0, 0], 1, tol="0.1")
    with pytest.raises(OverflowError):
        pm.points_in_sphere(m, [0, 0, 0], 10 ** 400)
    assert selected(pm.points_in_sphere(m, [0, 0, 0], 1)) == selected(pm.points_in_sphere(m, [0, 0, 0], 1.0))


def test_poi1_from_nodes():
    c = pm.Coords(2)
    nodes = [c.add_node([i, 0]) for i in range(3)]
    before = [c.refcount(n.id) for n in nodes]
    r = pm.poi1_from_nodes([nodes[2], nodes[0], nodes[2]])
    assert [r.node(0, i, 0).id for i in range(3)] == [2, 0, 2]
    assert [c.refcount(n.id) for n in nodes] == [before[0] + 1, before[1], before[2] + 2]
    del r
    other = pm.Coords(2).add_node([0, 0])
    for bad, exc, text in [([], RuntimeError, "SubMesh::poi1_from_nodes: nodes must not be empty"),
                           ([nodes[0], other], RuntimeError, "mismatched Coords"),
                           ([nodes[0], "x"], TypeError, "argument 'nodes'"),
                           ("ab", TypeError, "argument 'nodes'"),
                           (nodes[0], TypeError, "argument 'nodes'")]:
        with pytest.raises(exc, match="^" + text.replace("(", r"\(")):
            pm.poi1_from_nodes(bad)
        assert [c.refcount(n.id) for n in nodes] == before


def test_to_poi1_hands_out_the_cached_sealed_supports(block):
    m, pos = block
    a, b = pm.to_poi1(m), m.to_poi1()
    assert a.cell_counts() == [len(pos)]
    assert a[0].is_sealed
    assert a.dump() == b.dump()
    with pytest.raises(TypeError, match="^argument 'mesh'"):
        pm.to_poi1(m[0])
    with pytest.raises(TypeError):
        m.to_poi1(1)


def test_node_repr_numbers():
    c = pm.Coords(3)
    n = c.add_node([1e-7, 123456.0, 1.0])
    assert repr(n).endswith("position: [1e-7, 123456.0, 1.0] }")
    assert repr(n).startswith(f"Node {{ id: {n.id}, handle: <Coords #")
