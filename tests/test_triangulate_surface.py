"""triangulate_surface: constrained Delaunay filling of closed contours, in TRI3 or QUA4."""
import math
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pymavlor as pm
from meshes import graded_square, plain_loop, turned, with_tiny_edge
from conftest import sized_case, time_budget, timed


def loop(c, points, reverse=False, pieces=1):
    """One SEG2 submesh closing the points in order (reversed on request), each side cut in pieces."""
    pts = list(points)[::-1] if reverse else list(points)
    if pieces > 1:
        pts = [list(np.asarray(pts[i], float) + (np.asarray(pts[(i + 1) % len(pts)], float) -
                                                 np.asarray(pts[i], float)) * k / pieces)
               for i in range(len(pts)) for k in range(pieces)]
    nodes = [c.add_node(p) for p in pts]
    m = pm.Mesh(c, "SEG2")
    for i in range(len(nodes)):
        m[0].add_cell([nodes[i], nodes[(i + 1) % len(nodes)]])
    return m


def square(x0, y0, side, reverse=False, z=None):
    p = [[x0, y0], [x0 + side, y0], [x0 + side, y0 + side], [x0, y0 + side]]
    return [q + [z] for q in p] if z is not None else p, reverse


def cells(mesh):
    return [[[mesh.node(s, c, j).id for j in range(len(mesh.cell(s, c)))] for c in range(mesh[s].cell_count())]
            for s in range(len(mesh))]


def segments(contour):
    return [tuple(cell) for zone in cells(contour) for cell in zone]


def shoelace(p):
    x, y = p[:, 0], p[:, 1]
    return 0.5 * float(np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))


def plane_basis(normal):
    n = np.asarray(normal, float) / np.linalg.norm(normal)
    a = np.array([1.0, 0, 0]) if abs(n[0]) < 0.9 else np.array([0, 1.0, 0])
    u = a - (a @ n) * n
    u /= np.linalg.norm(u)
    return u, np.cross(n, u)


def check_fill(c, contour, result, kind, normal=None):
    """The properties every fill has; returns the new node ids."""
    pos = lambda i: np.array(c.acquire(i).position())
    segs = segments(contour)
    loop_nodes = {a for a, _ in segs}
    if normal is None:
        flat = lambda x: x[:2]
    else:
        u, v = plane_basis(normal)
        flat = lambda x: np.array([x @ u, x @ v])
    zones = cells(result)
    types = result.element_types()
    assert types in (["TRI3"], ["QUA4"], ["QUA4", "TRI3"], ["TRI3"]) and (kind == "QUA4" or types == ["TRI3"])
    used = {i for z in zones for cell in z for i in cell}
    xy = {i: flat(pos(i)) for i in used | loop_nodes}
    area = 0.0
    directed = {}
    for zone in zones:
        for cell in zone:
            p = np.array([xy[i] for i in cell])
            a = shoelace(p)
            assert a > 0  # counter-clockwise in the plane
            if len(cell) == 4:  # strictly convex
                d = np.roll(p, -1, 0) - p
                assert (d[:, 0] * np.roll(d, -1, 0)[:, 1] - d[:, 1] * np.roll(d, -1, 0)[:, 0] > 0).all()
            area += a
            for k in range(len(cell)):
                e = (cell[k], cell[(k + 1) % len(cell)])
                assert e not in directed
                directed[e] = True
    for a, b in segs:  # each contour segment: an edge of exactly one cell, in its direction
        assert (a, b) in directed and (b, a) not in directed
    seg_set = set(segs)
    for a, b in directed:  # every other edge is shared by two cells
        assert (a, b) in seg_set or (b, a) in directed
    # no node on a contour segment
    others = np.array([xy[i] for i in used])
    ids = list(used)
    for a, b in segs:
        pa, pb = xy[a], xy[b]
        d = pb - pa
        t = np.clip(((others - pa) @ d) / (d @ d), 0, 1)
        dist = np.linalg.norm(others - (pa + t[:, None] * d), axis=1)
        on = [ids[k] for k in np.nonzero(dist < 1e-9 * np.linalg.norm(d))[0]]
        assert set(on) <= {a, b}
    # area: outer loops minus holes (loops' signed areas)
    expected = 0.0
    for zone in cells(contour):
        order = [cell[0] for cell in zone]
        expected += shoelace(np.array([xy[i] for i in order]))
    assert area == pytest.approx(expected, rel=1e-12)
    return used - loop_nodes


CASES = {
    "square": lambda: [square(0, 0, 1)],
    "disc": None,  # built with circle
    "L": lambda: [([[0, 0], [2, 0], [2, 1], [1, 1], [1, 2], [0, 2]], False)],
    "comb": lambda: [([[0, 0], [5, 0], [5, 3], [4.5, 3], [4.5, 1], [3.5, 1], [3.5, 3], [3, 3], [3, 1], [2, 1],
                       [2, 3], [1.5, 3], [1.5, 1], [0.5, 1], [0.5, 3], [0, 3]], False)],
    "hole": lambda: [square(0, 0, 3), square(1, 1, 1, reverse=True)],
    "island_with_hole": lambda: [square(0, 0, 10), square(2, 2, 6, reverse=True), square(3, 3, 4),
                                 square(4, 4, 2, reverse=True)],
    "two_loops": lambda: [square(0, 0, 1), square(3, 0, 2)],
}


def build(c, name, pieces=1):
    if name == "disc":
        return pm.circle(c.add_node([0.0, 0.0]), [0, 0, 1], 1.0, 48)
    meshes = [loop(c, p, r, pieces) for p, r in CASES[name]()]
    out = meshes[0]
    for m in meshes[1:]:
        out = out | m
    return out


@pytest.mark.parametrize("kind", ["TRI3", "QUA4"])
@pytest.mark.parametrize("name,pieces,size", [("square", 5, 0.2), ("disc", 1, None), ("L", 4, 0.3), ("comb", 2, None),
                                              ("hole", 3, 0.4), ("island_with_hole", 2, 1.0), ("two_loops", 3, 0.5)])
def test_fills_keep_the_contour_and_cover_the_domain(name, pieces, size, kind):
    c = pm.Coords(2)
    contour = build(c, name, pieces)
    c.gc()  # the circle's centre
    before = {i: c.acquire(i).position() for cell in segments(contour) for i in cell}
    count = c.node_count()
    r = pm.triangulate_surface(contour, kind, size)
    fresh = check_fill(c, contour, r, kind)
    segs = segments(contour)
    assert {i: c.acquire(i).position() for i in before} == before and segments(contour) == segs
    assert c.node_count() == count + len(fresh) and all(i >= c.capacity() - len(fresh) for i in fresh)
    same = contour.triangulate_surface(kind, size)  # the twin method, same result on new nodes
    assert [len(z) for z in cells(same)] == [len(z) for z in cells(r)]
    del r, same
    assert c.gc() == 2 * len(fresh)  # the new nodes were held by their cells only


def test_island_with_a_hole_inside_the_hole_gets_the_hole_itself():
    c = pm.Coords(2)
    r = pm.triangulate_surface(build(c, "island_with_hole", 2), "TRI3", 1.0)
    xy = np.array([[r.node(0, i, j).position() for j in range(3)] for i in range(r[0].cell_count())])
    centres = xy.mean(1)
    inside = lambda lo, hi: ((centres > lo) & (centres < hi)).all(1)
    assert not inside(4, 6).any()  # the island's hole stays empty
    assert inside(3, 7).any() and not (inside(2, 8) & ~inside(3, 7)).any()  # the ring between hole and island
    assert sum(abs(shoelace(t)) for t in xy) == pytest.approx(100 - 36 + 16 - 4)


def test_unit_square_cases():
    c = pm.Coords(2)
    sq = loop(c, square(0, 0, 1)[0])
    ids = sorted(i for cell in segments(sq) for i in cell)
    r = pm.triangulate_surface(sq, "TRI3", 2.0)
    assert r.element_types() == ["TRI3"] and {i for cell in cells(r)[0] for i in cell} == set(ids)
    q = pm.triangulate_surface(sq, "QUA4", 2.0)
    assert q.element_types() == ["QUA4"] and q.cell_counts() == [1]
    for kind in ("TRI3", "QUA4"):  # the centre goes in, the edge midpoints encroach and stay out
        r = pm.triangulate_surface(sq, kind, 0.25)
        assert r.element_types() == ["TRI3"] and r.cell_counts() == [4]
        new = {i for cell in cells(r)[0] for i in cell} - set(ids)
        assert len(new) == 1 and c.acquire(new.pop()).position() == pytest.approx([0.5, 0.5], abs=1e-12)


def test_a_long_strip_of_evenly_spaced_points():
    # Long rows of evenly spaced contour points, the hard case of point insertion and of the
    # recovery of segments between nearly collinear points.
    c = pm.Coords(2)
    w, length = 6, 120
    pts = [[x, 0] for x in range(length)] + [[length, y] for y in range(w)]
    pts += [[x, w] for x in range(length, 0, -1)] + [[0, y] for y in range(w, 0, -1)]
    contour = loop(c, pts)
    for kind in ("TRI3", "QUA4"):
        check_fill(c, contour, pm.triangulate_surface(contour, kind, 1.0), kind)


def strip_contour(c, how):
    """A 10 × 0.01 strip, 1,000 segments of 0.01 a side, as `how` places it; and its corner the
    positions are measured from."""
    n = 1000
    pts = np.array([[0.01 * k, 0.0] for k in range(n + 1)] + [[10.0 - 0.01 * k, 0.01] for k in range(n + 1)])
    offset, angle = {"origin": (0.0, 0.0), "1e7": (1e7, 0.0), "noise": (0.0, 0.0), "turned": (0.0, 0.5),
                     "turned at 1e7": (1e7, 0.5)}[how]
    if how == "noise":
        pts += np.random.default_rng(7).uniform(-1e-10, 1e-10, pts.shape)
    turn = np.array([[math.cos(angle), math.sin(angle)], [-math.sin(angle), math.cos(angle)]])
    return loop(c, (pts @ turn + offset).tolist()), np.array([offset, offset])


@pytest.mark.parametrize("how", ["origin", "1e7", "noise", "turned", "turned at 1e7"])
def test_a_strip_one_size_across_is_split_to_the_size_wherever_it_sits(how):
    # Each grid square's centre lies on the diametral circles of its two contour sides: it goes in
    # whichever way the rounding of the placement falls, so no inner edge stays a diagonal.
    c = pm.Coords(2)
    contour, corner = strip_contour(c, how)
    r = pm.triangulate_surface(contour, "TRI3", 0.01)
    tri = np.array(cells(r)[0])
    used = np.unique(tri)
    xy = np.zeros((used.max() + 1, 2))
    xy[used] = [np.array(c.acquire(int(i)).position()) - corner[0] for i in used]
    p = xy[tri]
    e1, e2 = p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]
    areas = 0.5 * (e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0])
    assert (areas > 0).all() and areas.sum() == pytest.approx(0.1, rel=1e-6)
    edges = {tuple(sorted((int(t[k]), int(t[(k + 1) % 3])))) for t in tri for k in range(3)}
    segs = {tuple(sorted(s)) for s in segments(contour)}
    assert segs <= edges  # every segment kept
    inner = np.array([np.linalg.norm(xy[a] - xy[b]) for a, b in edges - segs])
    assert (inner > 0.011).mean() <= 0.01, (how, (inner > 0.011).sum(), len(inner), inner.max())
    assert len(used) - len(segs) > 900  # about one inner node per square


def test_two_domains_number_the_first_domain_first():
    c = pm.Coords(2)
    contour = build(c, "two_loops", 3)
    r = pm.triangulate_surface(contour, "TRI3", 0.3)
    new = sorted({i for cell in cells(r)[0] for i in cell} - {i for cell in segments(contour) for i in cell})
    x = [c.acquire(i).position()[0] for i in new]
    split = sum(1 for v in x if v < 1.5)
    assert all(v < 1.5 for v in x[:split]) and all(v > 1.5 for v in x[split:]) and 0 < split < len(x)


def test_a_tilted_loop_in_3d_is_meshed_in_its_plane():
    c = pm.Coords(3)
    normal = np.array([1.0, 2.0, 2.0]) / 3
    u, v = plane_basis(normal)
    origin = np.array([1.0, -2.0, 0.5])
    ring = [origin + 2 * math.cos(t) * u + 2 * math.sin(t) * v for t in np.linspace(0, 2 * math.pi, 30, endpoint=False)]
    contour = loop(c, [list(p) for p in ring])
    for kind in ("TRI3", "QUA4"):
        r = pm.triangulate_surface(contour, kind)
        fresh = check_fill(c, contour, r, kind, normal)
        assert fresh
        for i in fresh:  # new nodes lie on the plane
            assert (np.array(c.acquire(i).position()) - origin) @ normal == pytest.approx(0, abs=1e-12)


def quad_corner_sines(c, mesh):
    """Per quadrangle corner: the sine of the corner angle, negative past 180°; with the cosine."""
    out = []
    for s, kind in enumerate(mesh.element_types()):
        if kind != "QUA4":
            continue
        for k in range(mesh[s].cell_count()):
            p = np.array([mesh.node(s, k, j).position()[:2] for j in range(4)])
            e, f = np.roll(p, -1, 0) - p, np.roll(p, 1, 0) - p
            norms = np.linalg.norm(e, axis=1) * np.linalg.norm(f, axis=1)
            out += list(zip((e[:, 0] * f[:, 1] - e[:, 1] * f[:, 0]) / norms, (e * f).sum(1) / norms))
    return out


def rotated_strip(c):
    """A 100 × 1 strip turned by 0.3 rad, its sides cut every 0.5: long runs of contour nodes
    collinear up to rounding."""
    ca, sa = math.cos(0.3), math.sin(0.3)
    return loop(c, [[x * ca - y * sa, x * sa + y * ca] for x, y in [[0, 0], [100, 0], [100, 1], [0, 1]]], pieces=200)


def airfoil_in_a_box(c):
    """A NACA 0012 section (a hole, its nodes close along the thin trailing edge) in a box."""
    xs = [0.5 * (1 - math.cos(math.pi * k / 60)) for k in range(61)]
    y = lambda x: 0.6 * (0.2969 * math.sqrt(x) - 0.1260 * x - 0.3516 * x**2 + 0.2843 * x**3 - 0.1036 * x**4)
    section = [[x, y(x)] for x in xs[::-1]] + [[x, -y(x)] for x in xs[1:-1]]
    return loop(c, [[-1, -1], [2, -1], [2, 1], [-1, 1]], pieces=12) | loop(c, section, reverse=True)


@pytest.mark.parametrize("make,size", [(rotated_strip, 0.5), (airfoil_in_a_box, None), (airfoil_in_a_box, 0.05)])
def test_pairing_makes_no_quadrangle_with_a_flat_corner(make, size):
    # Two triangles on a straight run of nodes pair into a quadrangle with a 180° corner: refused.
    c = pm.Coords(2)
    contour = make(c)
    r = pm.triangulate_surface(contour, "QUA4", size)
    check_fill(c, contour, r, "QUA4")
    corners = quad_corner_sines(c, r)
    assert len(corners) > 100
    assert all(sine > 0.17 or cosine > 0 for sine, cosine in corners)  # no corner beyond 170°


def scaled_shape(name, s):
    if name == "square":
        pts = [[0, 0], [1, 0], [1, 1], [0, 1]]
        pts = [list(np.array(pts[i]) + (np.array(pts[(i + 1) % 4]) - pts[i]) * k / 8) for i in range(4) for k in range(8)]
        return [[x * s, y * s] for x, y in pts]
    ring = [[math.cos(2 * math.pi * k / 40), math.sin(2 * math.pi * k / 40)] for k in range(40)]
    if name == "disc":
        return [[(x + 3) * s, (y - 2) * s] for x, y in ring]
    u, v = plane_basis([1.0, 2.0, 2.0])  # a tilted disc in 3-D
    return [list((np.array([1.0, -2.0, 0.5]) + x * u + y * v) * s) for x, y in ring]


@pytest.mark.parametrize("kind", ["TRI3", "QUA4"])
@pytest.mark.parametrize("name,size", [("square", 0.1), ("disc", 0.12), ("tilted disc", 0.15)])
def test_a_scaled_contour_gives_the_same_cells(name, size, kind):
    # Meshing works relative to the contour's box: no absolute bound anywhere changes the result
    # (within the extents whose cell areas are normal doubles).
    first = None
    for s in (1e-130, 1e-30, 1e-12, 1.0, 1e12, 1e30, 1e140):
        pts = scaled_shape(name, s)
        c = pm.Coords(len(pts[0]))
        contour = loop(c, pts)
        r = pm.triangulate_surface(contour, kind, size * s)
        ids = sorted({i for z in cells(r) for cell in z for i in cell})
        shape = (r.cell_counts(), np.array([c.acquire(i).position() for i in ids]) / s)
        if first is None:
            first = shape
            continue
        assert shape[0] == first[0]
        assert np.allclose(shape[1], first[1], rtol=0, atol=1e-12)


def tiny_edge_contours(count, ratio=3e6, seed=11):
    """Contours whose longest edge is `ratio` times their shortest: a square, a long rectangle or a
    regular polygon, sides cut evenly or not, with a tiny edge in line with a side or across a
    corner; each rotated about a random place and scaled by 1e-6, 1 or 1e6."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        pts = plain_loop(rng, rng.choice(["square", "rectangle", "polygon"]), rng.choice([None, rng.uniform(0.1, 0.5)]))
        pts = with_tiny_edge(rng, pts, ratio, rng.choice(["in line", "in line", "chamfer"]))
        angle, scale = rng.uniform(0, 2 * math.pi), rng.choice([1e-6, 1.0, 1e6])
        shift = (rng.uniform(-5, 5), rng.uniform(-5, 5))
        c_, s_ = math.cos(angle), math.sin(angle)
        out.append([[scale * (shift[0] + c_ * x - s_ * y), scale * (shift[1] + s_ * x + c_ * y)] for x, y in pts])
    return out


@pytest.mark.parametrize("kind", ["TRI3", "QUA4"])
def test_contours_with_a_tiny_edge_mesh(kind):
    # Edge lengths 3e6 apart: the boundary edges are recovered and every cell is valid.
    for pts in tiny_edge_contours(40):
        c = pm.Coords(2)
        contour = loop(c, pts)
        check_fill(c, contour, pm.triangulate_surface(contour, kind), kind)


# Every sixth of 720 turns, and turns a walk on the jittered points once lost its way at.
GRADED_TURNS = sorted(set(range(0, 720, 6)) | {127, 137, 149, 157, 167, 189, 669})


@pytest.mark.parametrize("first,growth,pieces", [(1e-7, 1.5, 5), (1e-7, 1.5, 1), (4.6e-7, 2.0, 5)])
def test_a_graded_side_is_kept_at_every_turn_and_scale(first, growth, pieces):
    # Edges from 1e-7 of the extent up: every segment is an edge of the mesh, the cells cover the
    # square, at scales 1e-6, 1 and 1e6. bench/bench_mesher_sweep.py --graded runs all 720 turns.
    square = graded_square(first, growth, pieces)
    for scale in (1e-6, 1.0, 1e6):
        for k in GRADED_TURNS:
            c = pm.Coords(2)
            contour = loop(c, turned(square, 2 * math.pi * k / 720, scale))
            kind = "QUA4" if k % 4 == 1 else "TRI3"
            check_fill(c, contour, pm.triangulate_surface(contour, kind), kind)


def test_no_point_is_put_a_hair_from_a_long_side():
    # Beside a fan of thin triangles at the short edges, the circumcentre of one of them lies a
    # hair's breadth from the long side next to it, several triangles away: it is not inserted, so
    # no cell has an all but flat corner there.
    square = graded_square(3.5696093978550643e-06, 1.463861051063243, 1)
    for scale in (1e-6, 1.0, 1e6):
        for a in [0.3291160917715495] + [k * 2 * math.pi / 48 for k in range(48)]:
            c = pm.Coords(2)
            contour = loop(c, turned(square, a, scale))
            check_fill(c, contour, pm.triangulate_surface(contour, "TRI3"), "TRI3")


@pytest.mark.parametrize("make,args,message", [
    (lambda c: loop(c, square(0, 0, 1)[0]), ("SEG2",), "element_type must be TRI3 or QUA4, got SEG2$"),
    (lambda c: loop(c, square(0, 0, 1)[0]), ("QUA8", 0.0), "element_type must be TRI3 or QUA4, got QUA8$"),
    (lambda c: loop(c, square(0, 0, 1)[0]), ("TRI3", 0.0), "size must be > 0, got 0$"),
    (lambda c: loop(c, square(0, 0, 1)[0]), ("TRI3", -1e-7), r"size must be > 0, got -0\.0000001$"),
    (lambda c: loop(c, square(0, 0, 1)[0]), ("TRI3", math.nan), "size must be > 0, got NaN$"),
    (lambda c: loop(c, square(0, 0, 1)[0]), ("TRI3", -math.inf), "size must be > 0, got -inf$"),
    (lambda c: loop(c, square(0, 0, 1)[0]), ("TRI3", math.inf), "size must be finite, got inf$"),
    (lambda c: loop(c, square(0, 0, 1)[0]), ("TRI3", 1e-300),
     "the estimated cell count inf is beyond the 2\\^31 working ids; ask for a larger target size$"),
    (lambda c: loop(c, square(0, 0, 1)[0]), ("QUA4", 1e-5),
     "the estimated cell count 23094010767 is beyond the 2\\^31 working ids; ask for a larger target size$"),
    (lambda c: loop(c, square(0, 0, 1, reverse=True)[0][::-1][::-1], True), ("TRI3",),
     r"no counter-clockwise \(outer\) loop found$"),
    (lambda c: loop(c, square(0, 0, 1)[0]) | loop(c, square(5, 5, 1)[0], True), ("TRI3",),
     r"a hole \(clockwise\) loop is not contained in any outer loop$"),
    (lambda c: loop(c, [[0, 0], [1, 0], [0, math.inf]]), ("TRI3",), r"contour node \d+ has a non-finite coordinate$"),
    (lambda c: loop(c, [[0, 0], [1, 0], [math.nan, 1]]), ("TRI3",), r"contour node \d+ has a non-finite coordinate$"),
    (lambda c: loop(c, [[0, 0], [1, 0], [2, 0]]), ("TRI3",), "a boundary loop has zero area$"),
    (lambda c: pm.Mesh(c, "SEG2"), ("TRI3",), "a boundary loop needs at least 3 segments$"),
    (lambda c: pm.Mesh(c, "TRI3"), ("TRI3",), "contour submeshes must be SEG2, got TRI3$"),
    (lambda c: pm.Mesh(c), ("TRI3",), "^coords: mesh has no submeshes$"),
])
def test_refusals(make, args, message):
    c = pm.Coords(2)
    contour = make(c)
    count = c.node_count()
    with pytest.raises(RuntimeError, match=("" if message.startswith("^") else "^triangulate_surface: ") + message):
        pm.triangulate_surface(contour, *args)
    assert c.node_count() == count


@pytest.mark.parametrize("make,message", [
    (lambda: (pm.Coords(1), None), "contour must be 2-D or 3-D, got dim=1"),
    (lambda: (pm.Coords(3), [[0, 0, 0], [1, 1, 1], [2, 2, 2], [3, 3, 3]]), "contour points are collinear or degenerate"),
])
def test_contour_geometry_refusals(make, message):
    c, pts = make()
    contour = loop(c, pts) if pts else loop(c, [[0.0], [1.0], [2.0]])
    with pytest.raises(RuntimeError, match="^triangulate_surface: " + message + "$"):
        pm.triangulate_surface(contour, "TRI3")


def test_contour_walk_refusals():
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0, 0], [1, 0], [1, 1], [0, 1], [5, 5], [6, 5], [5, 6])]

    def seg(pairs):
        m = pm.Mesh(c, "SEG2")
        for a, b in pairs:
            m[0].add_cell([n[a], n[b]])
        return m
    for pairs, message in [
        ([(0, 1), (1, 2), (2, 3), (0, 3)], r"a boundary submesh is not a simple loop \(branching\)"),
        ([(0, 1), (1, 2), (2, 0), (4, 5), (5, 6), (6, 4)], r"a boundary submesh is not a simple loop \(repeated node\)"),
        ([(0, 1), (1, 2), (2, 3), (3, 1)], "a boundary submesh is not closed"),
    ]:
        with pytest.raises(RuntimeError, match="^triangulate_surface: " + message + "$"):
            pm.triangulate_surface(seg(pairs), "TRI3")
    shuffled = seg([(2, 3), (0, 1), (3, 0), (1, 2)])  # read from the first node of the first cell
    assert pm.triangulate_surface(shuffled, "TRI3", 2.0).cell_counts() == [2]


def test_argument_errors():
    c = pm.Coords(2)
    sq = loop(c, square(0, 0, 1)[0])
    with pytest.raises(TypeError, match="contour"):
        pm.triangulate_surface(sq[0], "TRI3")
    with pytest.raises(TypeError, match="size"):
        pm.triangulate_surface(sq, "TRI3", "x")
    with pytest.raises(ValueError):
        pm.triangulate_surface(sq, "TRIANGLE")
    assert pm.triangulate_surface(sq, "tri3", None).cell_counts() == pm.triangulate_surface(sq, "TRI3").cell_counts()


def test_an_interrupt_pending_at_the_call_adds_nothing(interrupted_call):
    c = pm.Coords(2)
    sq = loop(c, square(0, 0, 1)[0])
    count = c.node_count()
    with pytest.raises(KeyboardInterrupt, match="^computation interrupted$"):
        interrupted_call(pm.triangulate_surface, sq, "TRI3", 0.1)
    assert c.node_count() == count
    assert pm.triangulate_surface(sq, "TRI3", 2.0).cell_counts() == [2]


@pytest.mark.serial  # aims its interrupt a third of a timed call into the next one
def test_a_timed_sigint_stops_a_long_meshing(sigint_after):
    # The unit disc at size h has about 3.6 / h² cells: h shrinks until the call lasts a second or more
    # here, and the signal comes a third of that time in.
    def circle():
        c = pm.Coords(2)
        return c, pm.circle(c.add_node([0.0, 0.0]), [0, 0, 1], 1.0, 64)

    def attempt(size):
        h = 1 / math.sqrt(size)
        return timed(lambda: pm.triangulate_surface(circle()[1], "TRI3", h))[0], h

    _, seconds, h = sized_case(attempt, 100 ** 2, 1.0)
    c, contour = circle()
    count = c.node_count()
    with sigint_after(seconds / 3), pytest.raises(KeyboardInterrupt, match="^computation interrupted$"):
        pm.triangulate_surface(contour, "TRI3", h)
    assert c.node_count() == count
    assert pm.triangulate_surface(contour, "TRI3").cell_counts()[0] > 0


# ---- out of memory ----

# Run in a child: one thread (no pool thread is started under the limit), the address-space limit
# raised step by step from just above the current use until the call succeeds; after each failure
# every node the call added must have been given back.
CHILD = textwrap.dedent("""
    import math, os, resource
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    import pymavlor as pm
    H, STEP = 0.7, 2**17

    c = pm.Coords(2)
    contour = None
    for k in range(40):
        cx, cy = 30.0 * (k % 8), 30.0 * (k // 8)
        ids = [c.add_node([cx + 10 * math.cos(2 * math.pi * j / 24), cy + 10 * math.sin(2 * math.pi * j / 24)])
               for j in range(24)]
        m = pm.Mesh(c, "SEG2")
        for j in range(24):
            m[0].add_cell([ids[j], ids[(j + 1) % 24]])
        contour = m if contour is None else contour | m
    pm.triangulate_surface(contour, "TRI3", H)  # warm up the allocator and the pool

    def used():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    failures = 0
    for step in range(200):
        before = c.node_count()
        resource.setrlimit(resource.RLIMIT_AS, (used() + step * STEP, hard))
        try:
            pm.triangulate_surface(contour, "TRI3", H)
            done = True
        except MemoryError:
            done = False
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        if done:
            break
        failures += 1
        held = [i for i in range(before, c.node_count(), 101) if c.refcount(i) > 0]
        assert not held, f"{len(held)} sampled new nodes still held after a MemoryError at step {step}"
    assert done and failures > 0, (done, failures)
    print("ok", failures)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer reserves more address space")
def test_memory_error_leaves_no_new_node():
    r = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=time_budget(120))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("ok"), r.stdout
