"""regularize, cleanup and merge_triangles: 2-D TRI3/QUA4 meshes improved without touching their boundary."""
import math
import random

import numpy as np
import pytest

import pymavlor as pm
from meshes import comb_loop


def build(points, cells, coords=None, dim=2):
    """A mesh with one submesh per cell size (QUA4 first), on new or given Coords; returns (c, mesh, node ids)."""
    c = coords or pm.Coords(dim)
    nodes = [c.add_node(list(p)) for p in points]
    m = pm.Mesh(c, "QUA4") if any(len(x) == 4 for x in cells) else pm.Mesh(c, "TRI3")
    if any(len(x) == 4 for x in cells) and any(len(x) == 3 for x in cells):
        m.add_sub(pm.Mesh(c, "TRI3")[0])
    for cell in cells:
        s = 0 if len(cell) == 4 or not any(len(x) == 4 for x in cells) else 1
        m[s].add_cell([nodes[i] for i in cell])
    return c, m, [n.id for n in nodes]


def grid(nx, ny, jitter=0.0, triangles=False, seed=0, clockwise=False):
    rng = np.random.default_rng(seed)
    pts = []
    for j in range(ny + 1):
        for i in range(nx + 1):
            inner = 0 < i < nx and 0 < j < ny
            d = rng.uniform(-jitter, jitter, 2) if inner else np.zeros(2)
            pts.append([i + d[0], j + d[1]])
    cells = []
    for j in range(ny):
        for i in range(nx):
            a, b, c, d = j * (nx + 1) + i, j * (nx + 1) + i + 1, (j + 1) * (nx + 1) + i + 1, (j + 1) * (nx + 1) + i
            if triangles:
                cells += [[a, b, c], [a, c, d]] if (i + j) % 2 == 0 else [[a, b, d], [b, c, d]]
            else:
                cells.append([a, b, c, d])
    if clockwise:
        cells = [x[::-1] for x in cells]
    return pts, cells


def mesh_cells(mesh):
    """(node ids, positions) of every cell, submesh by submesh."""
    out = []
    for s in range(len(mesh)):
        if mesh[s].element_type not in ("TRI3", "QUA4"):
            continue
        for k in range(mesh[s].cell_count()):
            nodes = [mesh.node(s, k, j) for j in range(len(mesh.cell(s, k)))]
            out.append(([n.id for n in nodes], np.array([n.position() for n in nodes])))
    return out


def signed_areas(mesh):
    areas = []
    for _, p in mesh_cells(mesh):
        x, y = p[:, 0], p[:, 1]
        areas.append(0.5 * float(np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y)))
    return np.array(areas)


def corner_cross(p):
    e, f = np.roll(p, -1, axis=0) - p, np.roll(p, 1, axis=0) - p
    return e[:, 0] * f[:, 1] - e[:, 1] * f[:, 0]


def min_triangle_angle(mesh):
    worst = 180.0
    for _, p in mesh_cells(mesh):
        if len(p) != 3:
            continue
        e, f = np.roll(p, -1, axis=0) - p, np.roll(p, 1, axis=0) - p
        cos = (e * f).sum(1) / np.linalg.norm(e, axis=1) / np.linalg.norm(f, axis=1)
        worst = min(worst, float(np.degrees(np.arccos(np.clip(cos, -1, 1))).min()))
    return worst


def min_quad_quality(mesh):
    worst = math.inf
    for _, p in mesh_cells(mesh):
        if len(p) != 4:
            continue
        e, f = np.roll(p, -1, axis=0) - p, np.roll(p, 1, axis=0) - p
        q = 2 * (e[:, 0] * f[:, 1] - e[:, 1] * f[:, 0]) / ((e * e).sum(1) + (f * f).sum(1))
        worst = min(worst, float(q.min()))
    return worst


def boundary_ids(mesh):
    count = {}
    for ids, _ in mesh_cells(mesh):
        for k in range(len(ids)):
            key = tuple(sorted((ids[k], ids[(k + 1) % len(ids)])))
            count[key] = count.get(key, 0) + 1
    return {v for key, n in count.items() if n == 1 for v in key}


def positions(c, ids):
    return [tuple(c.acquire(i).position()) for i in ids]


def expect_unfolded(mesh, sign=1.0):
    for _, p in mesh_cells(mesh):
        assert (sign * corner_cross(p) > 0).all() if len(p) == 4 else sign * corner_cross(p)[0] > 0


# ---------------------------------------------------------------------------------------------
# regularize

@pytest.mark.parametrize("triangles", [False, True])
def test_regularize_improves_jittered_grids_and_keeps_the_boundary(triangles):
    pts, cells = grid(9, 7, 0.3, triangles, seed=3)
    c, m, ids = build(pts, cells)
    bnd = sorted(boundary_ids(m))
    before_b = positions(c, bnd)
    before_q = min_triangle_angle(m) if triangles else min_quad_quality(m)
    area = signed_areas(m).sum()
    count = c.node_count()
    out = pm.regularize(m)
    expect_unfolded(out)
    assert positions(c, bnd) == before_b
    assert boundary_ids(out) == set(bnd)
    after_q = min_triangle_angle(out) if triangles else min_quad_quality(out)
    assert after_q > before_q
    assert signed_areas(out).sum() == pytest.approx(area, rel=1e-12)
    # Moved interior nodes are fresh; the input keeps its nodes and positions.
    moved = c.node_count() - count
    assert 0 < moved <= len(pts) - len(bnd)
    assert positions(c, ids) == [tuple(p) for p in pts]
    assert [x for x, _ in mesh_cells(m)] == [list(x) for x in [[ids[i] for i in cell] for cell in cells]]
    # Twin method, same defaults, same positions.
    twin = m.regularize()
    assert [p.tolist() for _, p in mesh_cells(twin)] == [p.tolist() for _, p in mesh_cells(out)]


def test_regularize_in_place_moves_the_input_nodes():
    pts, cells = grid(6, 5, 0.3, seed=5)
    c, m, ids = build(pts, cells)
    seg = pm.Mesh(c, "SEG2")
    m.add_sub(seg[0])
    fresh = pm.regularize(m)
    count = c.node_count()
    out = pm.regularize(m, in_place=True)
    assert c.node_count() == count
    assert out is not m and len(out) == len(m) == 2
    # The result holds the input's own submeshes: a cell added through it shows in the input.
    a, b = c.acquire(ids[0]), c.acquire(ids[1])
    out[1].add_cell([a, b])
    assert m[1].cell_count() == 1
    # The same positions as the copy, now on the input's own nodes.
    assert [p.tolist() for _, p in mesh_cells(m)] == [p.tolist() for _, p in mesh_cells(fresh)]
    expect_unfolded(m)


def test_regularize_sweeps_zero_and_the_one_cell_deep_refusal():
    pts, cells = grid(4, 4, 0.2, seed=1)
    c, m, ids = build(pts, cells)
    count = c.node_count()
    out = pm.regularize(m, sweeps=0)
    assert c.node_count() == count
    assert [x for x, _ in mesh_cells(out)] == [x for x, _ in mesh_cells(m)]
    for p, cl in ((grid(1, 1)), (grid(5, 1))):
        _, strip, _ = build(p, cl)
        with pytest.raises(RuntimeError, match="^regularize: every node is on the boundary \u2014 there is nothing to "
                                               "move. A mesh one cell deep has no interior; refine it first.$"):
            pm.regularize(strip, sweeps=5)


def test_regularize_a_triangulated_disc_with_displaced_nodes():
    c = pm.Coords(2)
    n = 40
    nodes = [c.add_node([math.cos(2 * math.pi * k / n), math.sin(2 * math.pi * k / n)]) for k in range(n)]
    contour = pm.Mesh(c, "SEG2")
    for k in range(n):
        contour[0].add_cell([nodes[k], nodes[(k + 1) % n]])
    disc = pm.triangulate_surface(contour, "TRI3", 0.12)
    inner = sorted({i for ids, _ in mesh_cells(disc) for i in ids} - boundary_ids(disc))
    rng = np.random.default_rng(2)
    for i in inner:  # small moves; one that would fold a triangle is not made
        node = c.acquire(i)
        was = node.position()
        node.set_position(list(np.array(was) + rng.uniform(-0.02, 0.02, 2)))
        if any(i in ids and corner_cross(p)[0] <= 0 for ids, p in mesh_cells(disc)):
            node.set_position(was)
    expect_unfolded(disc)
    before = min_triangle_angle(disc)
    bnd = sorted(boundary_ids(disc))
    start = positions(c, bnd)
    for angular in (True, False):
        out = pm.regularize(disc, angular=angular)
        expect_unfolded(out)
        assert min_triangle_angle(out) > before
        assert positions(c, bnd) == start


# ---------------------------------------------------------------------------------------------
# cleanup

def test_cleanup_removes_doublets_and_keeps_winding():
    # A 4 x 4 grid whose cell (1, 1) is split through an extra node into two quadrangles (a doublet).
    for clockwise in (False, True):
        pts, cells = grid(4, 4, 0.0)
        pts.append([1.4, 1.6])
        k = cells.index([6, 7, 12, 11])
        cells[k:k + 1] = [[25, 6, 7, 12], [25, 12, 11, 6]]
        if clockwise:
            cells = [x[::-1] for x in cells]
        c, m, ids = build(pts, cells)
        bnd = sorted(boundary_ids(m))
        start = positions(c, bnd)
        area = signed_areas(m).sum()
        out = pm.cleanup(m)
        assert out[0].cell_count() == 16
        assert ids[25] not in {i for x, _ in mesh_cells(out) for i in x}
        expect_unfolded(out, -1.0 if clockwise else 1.0)
        assert signed_areas(out).sum() == pytest.approx(area, rel=1e-12)
        assert positions(c, bnd) == start
        assert boundary_ids(out) == set(bnd)
        assert [x for x, _ in mesh_cells(m.cleanup())] == [x for x, _ in mesh_cells(out)]


def test_cleanup_of_a_clean_grid_adds_no_node():
    pts, cells = grid(5, 4, 0.1, seed=4)
    c, m, ids = build(pts, cells)
    count = c.node_count()
    out = pm.cleanup(m)
    assert c.node_count() == count
    assert [x for x, _ in mesh_cells(out)] == [x for x, _ in mesh_cells(m)]


# ---------------------------------------------------------------------------------------------
# merge_triangles

def test_merge_triangles_cases():
    # The unit square as two triangles: one quadrangle (2, 3, 0, 1); clockwise comes back clockwise.
    sq = [[0, 0], [1, 0], [1, 1], [0, 1]]
    c, m, ids = build(sq, [[0, 1, 2], [0, 2, 3]])
    out = pm.merge_triangles(m)
    assert len(out) == 1 and out[0].element_type == "QUA4"
    assert mesh_cells(out)[0][0] == [ids[i] for i in (2, 3, 0, 1)]
    c, m, ids = build(sq, [[2, 1, 0], [3, 2, 0]])
    assert mesh_cells(pm.merge_triangles(m))[0][0] == [ids[i] for i in (1, 0, 3, 2)]
    # One triangle, or only quadrangles: unchanged.
    c, m, ids = build(sq + [[2, 0.5]], [[0, 1, 2, 3], [1, 4, 2]])
    assert [x for x, _ in mesh_cells(pm.merge_triangles(m))] == [x for x, _ in mesh_cells(m)]
    pts, cells = grid(3, 2)
    c, m, ids = build(pts, cells)
    out = m.merge_triangles()
    assert len(out) == 1 and [x for x, _ in mesh_cells(out)] == [x for x, _ in mesh_cells(m)]
    # A dart (two triangles, reflex) beside a quadrangle: the hexagon becomes two quadrangles.
    pts = [[0, 0], [2, 0], [1, 0.6], [1, 2], [0, -1], [2, -1]]
    c, m, ids = build(pts, [[0, 4, 5, 1], [0, 1, 2], [0, 2, 3]])
    out = pm.merge_triangles(m)
    assert [len(x) for x, _ in mesh_cells(out)] == [4, 4]
    expect_unfolded(out)
    assert signed_areas(out).sum() == pytest.approx(signed_areas(m).sum())


@pytest.mark.parametrize("angle,scale", [(0.0, 1.0), (0.7, 1.0), (2.1, 1e-6), (4.0, 1e6)])
@pytest.mark.parametrize("points,cells", [
    # a node 1e-9 off the line of its two neighbours: merged, a corner 1e-9 short of 180°
    ([[0, 0], [1, -1e-9], [2, 0], [1, 1]], [[0, 1, 3], [1, 2, 3]]),
    # four nodes nearly on one line: merged, a quadrangle of almost no area
    ([[0, 0], [1, -1e-9], [2, -1e-9], [3, 0]], [[0, 1, 2], [0, 2, 3]]),
], ids=["straight corner", "flat quadrangle"])
def test_merge_triangles_leaves_pairs_along_a_line(points, cells, angle, scale):
    # Strictly convex by the exact signs, yet not a usable quadrangle: the triangles stay.
    rot = np.array([[math.cos(angle), -math.sin(angle)], [math.sin(angle), math.cos(angle)]])
    pts = [list(scale * (rot @ np.array(p, float) + [3.0, -1.0])) for p in points]
    c, m, ids = build(pts, cells)
    out = pm.merge_triangles(m)
    assert out.element_types() == ["TRI3"]
    assert [x for x, _ in mesh_cells(out)] == [x for x, _ in mesh_cells(m)]


def test_merge_triangles_on_triangulator_output():
    c = pm.Coords(2)
    n = 48
    nodes = [c.add_node([math.cos(2 * math.pi * k / n), 0.6 * math.sin(2 * math.pi * k / n)]) for k in range(n)]
    contour = pm.Mesh(c, "SEG2")
    for k in range(n):
        contour[0].add_cell([nodes[k], nodes[(k + 1) % n]])
    mesh = pm.triangulate_surface(contour, "QUA4", 0.07)
    count = c.node_count()
    before = mesh.cell_counts()
    assert before[1] >= 2
    out = pm.merge_triangles(mesh)
    after = out.cell_counts()
    assert (after[1] if len(after) > 1 else 0) < before[1]
    expect_unfolded(out)
    assert c.node_count() == count
    # No node moves or is added; a hexagon re-split with two quadrangles drops the node they
    # enclosed, and 2 q + t falls by two for each such node.
    used, used_before = ({i for x, _ in mesh_cells(r) for i in x} for r in (out, mesh))
    assert used <= used_before
    assert 2 * before[0] + before[1] - (2 * after[0] + (after[1] if len(after) > 1 else 0)) == \
        2 * len(used_before - used)
    assert all(tuple(p) == tuple(c.acquire(i).position()) for x, q in mesh_cells(out) for i, p in zip(x, q))
    assert signed_areas(out).sum() == pytest.approx(signed_areas(mesh).sum(), rel=1e-12)


def largest_quad_corner(mesh):
    worst = 0.0
    for _, p in mesh_cells(mesh):
        if len(p) == 4:
            e, f = np.roll(p, -1, axis=0) - p, np.roll(p, 1, axis=0) - p
            cos = (e * f).sum(1) / np.linalg.norm(e, axis=1) / np.linalg.norm(f, axis=1)
            worst = max(worst, float(np.degrees(np.arccos(np.clip(cos, -1, 1))).max()))
    return worst


def test_merge_triangles_keeps_the_pairing_bound_on_combs():
    # triangulate_surface pairs triangles into quadrangles with no corner above 170°, leaving
    # triangles between the teeth; merging them keeps every corner within that bound too.
    rng = random.Random(5)
    merged = 0
    for _ in range(12):
        c = pm.Coords(2)
        nodes = [c.add_node(list(p)) for p in comb_loop(rng)]
        contour = pm.Mesh(c, "SEG2")
        for k in range(len(nodes)):
            contour[0].add_cell([nodes[k], nodes[(k + 1) % len(nodes)]])
        mesh = pm.triangulate_surface(contour, "QUA4")
        out = pm.merge_triangles(mesh)
        assert largest_quad_corner(mesh) < 170.0 + 1e-9
        assert largest_quad_corner(out) < 170.0 + 1e-9
        expect_unfolded(out)
        assert signed_areas(out).sum() == pytest.approx(signed_areas(mesh).sum(), rel=1e-12)
        triangles = [sum(len(p) == 3 for _, p in mesh_cells(m)) for m in (mesh, out)]
        merged += triangles[1] < triangles[0]
    assert merged >= 10  # the bound leaves merging something to do


# ---------------------------------------------------------------------------------------------
# Import and arguments

def test_import_refusals():
    c3, m3, _ = build([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], dim=3)
    cases = [("regularize", m3, "regularize: only 2-D surface meshes are supported, got dim=3")]
    c, m, ids = build([[0, 0], [1, 0], [0, 1], [float("nan"), 1]], [[0, 1, 2], [1, 3, 2]])
    cases.append(("cleanup", m, f"cleanup: node {ids[3]} has a non-finite coordinate"))
    c = pm.Coords(2)
    t6 = pm.Mesh(c, "TRI6")
    nodes = [c.add_node([x, y]) for x, y in [[0, 0], [1, 0], [0, 1], [0.5, 0], [0.5, 0.5], [0, 0.5]]]
    t6[0].add_cell(nodes)
    _, tri, _ = build([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]], coords=c)
    tri.add_sub(t6[0])
    cases.append(("merge_triangles", tri, "merge_triangles: only TRI3 and QUA4 cells can be improved, got TRI6"))
    seg = pm.Mesh(c, "SEG2")
    seg[0].add_cell(nodes[:2])
    cases.append(("merge_triangles", seg, "merge_triangles: mesh has no surface cells (TRI3/QUA4)"))
    for name, mesh, message in cases:
        with pytest.raises(RuntimeError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
            getattr(pm, name)(mesh)


def test_arguments():
    pts, cells = grid(3, 3, 0.1)
    c, m, ids = build(pts, cells)
    with pytest.raises(OverflowError):
        pm.regularize(m, sweeps=-1)
    for kwargs, name in (({"sweeps": 2.0}, "sweeps"), ({"in_place": None}, "in_place"),
                         ({"angular": None}, "angular"), ({"sweeps": None}, "sweeps")):
        with pytest.raises(TypeError, match=name):
            pm.regularize(m, **kwargs)
    for f in (pm.regularize, pm.cleanup, pm.merge_triangles):
        with pytest.raises(TypeError, match="mesh"):
            f(m[0])


def test_mixed_winding_and_shared_seam():
    # Two clockwise and two counter-clockwise quadrangles of a 2 x 2 block: counter-clockwise out.
    pts, cells = grid(2, 2, 0.0)
    pts[4] = [1.2, 1.1]
    cells[0] = cells[0][::-1]
    cells[3] = cells[3][::-1]
    c, m, ids = build(pts, cells)
    out = pm.regularize(m, sweeps=1)
    expect_unfolded(out)
    # Three clockwise of four: clockwise out.
    cells[1] = cells[1][::-1]
    c, m, ids = build(pts, cells)
    expect_unfolded(pm.regularize(m, sweeps=1), -1.0)
    # A QUA4 submesh and a TRI3 submesh sharing the seam x = 1: its middle node is interior and moves.
    pts = [[0, 0], [1, 0], [2, 0], [0, 1], [1.3, 1.2], [2, 1], [0, 2], [1, 2], [2, 2]]
    cells = [[0, 1, 4, 3], [3, 4, 7, 6], [1, 2, 5], [1, 5, 4], [4, 5, 8], [4, 8, 7]]
    c, m, ids = build(pts, cells)
    assert len(m) == 2
    out = pm.regularize(m)
    moved = {i for x, _ in mesh_cells(out) for i in x} - set(ids)
    assert len(moved) == 1
    expect_unfolded(out)


def test_an_interrupt_leaves_the_input_as_it_was(interrupted_call):
    pts, cells = grid(8, 8, 0.3, seed=9)
    c, m, ids = build(pts, cells)
    count = c.node_count()
    for f, args in ((pm.regularize, (m, 10**6, True, True)), (pm.cleanup, (m,)), (pm.merge_triangles, (m,))):
        with pytest.raises(KeyboardInterrupt, match="^computation interrupted$"):
            interrupted_call(f, *args)
    assert c.node_count() == count
    assert positions(c, ids) == [tuple(p) for p in pts]


@pytest.mark.parametrize("quads,merged", [(3, True), (23, True), (24, False)])
def test_merge_triangles_migrates_across_a_strip(quads, merged):
    # Triangle (b0, b1, t1), k unit quadrangles, triangle (b_k+1, r, t_k+1): the first is walked
    # across the strip when the path (k quadrangles and the target) holds at most 24 slots.
    k = quads
    b = list(range(k + 2))
    t = [None] + [k + 2 + i for i in range(k + 1)]
    r = 2 * k + 3
    pts = [[i, 0] for i in range(k + 2)] + [[i, 1] for i in range(1, k + 2)] + [[k + 2, 1]]
    cells = [[b[0], b[1], t[1]]] + [[b[i], b[i + 1], t[i + 1], t[i]] for i in range(1, k + 1)] + \
        [[b[k + 1], r, t[k + 1]]]
    c, m, ids = build(pts, cells)
    out = pm.merge_triangles(m)
    if merged:
        assert out.cell_counts() == [k + 1]
        expect_unfolded(out)
        assert signed_areas(out).sum() == pytest.approx(signed_areas(m).sum())
    else:
        assert [x for x, _ in mesh_cells(out)] == [x for x, _ in mesh_cells(m)]
