"""pave_surface: rows of quadrangles laid inward from closed contours."""
import math
from fractions import Fraction
import time

import numpy as np
import pytest

import pymavlor as pm
from conftest import sized_case, timed
from test_triangulate_surface import cells, check_fill, loop, plane_basis, segments, square


def ring(n, r=5.0, cx=0.0, cy=0.0, reverse=False, phase=0.0):
    pts = [[cx + r * math.cos(2 * math.pi * k / n + phase), cy + r * math.sin(2 * math.pi * k / n + phase)]
           for k in range(n)]
    return pts[::-1] if reverse else pts, False


COMB = [[0, 0], [5, 0], [5, 3], [4.5, 3], [4.5, 1], [3.5, 1], [3.5, 3], [3, 3], [3, 1], [2, 1],
        [2, 3], [1.5, 3], [1.5, 1], [0.5, 1], [0.5, 3], [0, 3]]
CONTOURS = {  # name: (loops, pieces per side, of every loop or of each)
    "square_20x20": ([square(0, 0, 20)], 20),
    "disc": ([ring(64)], 1),
    "L": ([([[0, 0], [2, 0], [2, 1], [1, 1], [1, 2], [0, 2]], False)], 8),
    "comb": ([(COMB, False)], 4),
    "plate_with_holes": ([square(0, 0, 10), square(2, 2, 2, reverse=True), square(6, 5, 2, reverse=True)], 10),
    "two_loops": ([square(0, 0, 1), square(3, 0, 2)], 6),
    # loops that close over a hole unless they are joined to it first
    "square_with_square_hole": ([square(0, 0, 3), square(1, 1, 1, reverse=True)], 1),
    "small_hexagonal_hole": ([square(0, 0, 4), ring(6, 0.5, 2, 2, reverse=True)], [4, 1]),
    "hexagonal_hole_off_centre": ([square(0, 0, 4), ring(6, 0.4, 1.3, 2.2, reverse=True)], [4, 1]),
    "hexagonal_hole_in_a_coarse_square": ([square(0, 0, 4), ring(6, 0.6, 2, 2, reverse=True)], [2, 1]),
    # seams that would drag a cell over the hole's nodes
    "tilted_square_hole": ([square(0, 0, 4), ring(4, 0.58, 1.57, 1.43, reverse=True, phase=0.08)], [3, 1]),
    "large_hexagonal_hole_near_a_side": ([square(0, 0, 6), ring(6, 0.85, 1.7, 2.32, reverse=True, phase=0.21)],
                                         [4, 1]),
    "island_with_hole_in_hole": ([square(0, 0, 10), square(2, 2, 6, reverse=True), square(3, 3, 4),
                                  square(4, 4, 2, reverse=True)], [10, 6, 4, 2]),
}


def build(c, name):
    loops, pieces = CONTOURS[name]
    pieces = pieces if isinstance(pieces, list) else [pieces] * len(loops)
    out = None
    for (pts, rev), p in zip(loops, pieces):
        m = loop(c, pts, rev, p)
        out = m if out is None else out | m
    return out


@pytest.mark.parametrize("name", sorted(CONTOURS))
@pytest.mark.parametrize("all_quad", [False, True])
@pytest.mark.parametrize("relax", ["free", "along", "none", None])
def test_pavings_keep_the_contour_and_cover_the_domain(name, relax, all_quad):
    c = pm.Coords(2)
    contour = build(c, name)
    before = {i: c.acquire(i).position() for cell in segments(contour) for i in cell}
    segs = segments(contour)
    count = c.node_count()
    r = pm.pave_surface(contour, "QUA4", None, all_quad, relax)
    fresh = check_fill(c, contour, r, "QUA4")
    assert r.element_types()[0] == "QUA4" and r[0].cell_count() > 0
    assert {i: c.acquire(i).position() for i in before} == before and segments(contour) == segs
    assert c.node_count() == count + len(fresh)
    again = contour.pave_surface("QUA4", all_quad=all_quad, relax=relax)  # the twin method: the same cells
    pos = lambda m: sorted(tuple(round(x, 12) for j in range(len(m.cell(s, k))) for x in m.node(s, k, j).position())
                           for s in range(len(m)) for k in range(m[s].cell_count()))
    assert pos(again) == pos(r)
    del r, again
    assert c.gc() == 2 * len(fresh)  # the new nodes were held by their cells only


def test_square_of_twenty_segments_a_side_is_paved_at_the_mean_edge():
    c = pm.Coords(2)
    r = pm.pave_surface(build(c, "square_20x20"), "QUA4")
    assert r.element_types()[0] == "QUA4" and r[0].cell_count() >= 0.95 * sum(r[s].cell_count() for s in range(len(r)))
    xy = np.array([[r.node(0, k, j).position() for j in range(4)] for k in range(r[0].cell_count())])
    edges = np.linalg.norm(np.roll(xy, -1, 1) - xy, axis=2)
    assert 0.4 < edges.mean() < 1.6  # the default size: the mean contour edge, 1


@pytest.mark.parametrize("hole", [False, True])
@pytest.mark.parametrize("all_quad", [False, True])
@pytest.mark.parametrize("relax", ["free", "along", "none", None])
def test_a_tilted_loop_in_3d_is_paved_in_its_plane(relax, all_quad, hole):
    c = pm.Coords(3)
    normal = np.array([1.0, 2.0, 2.0]) / 3
    u, v = plane_basis(normal)
    origin = np.array([1.0, -2.0, 0.5])
    pts = [origin + 2 * math.cos(t) * u + 2 * math.sin(t) * v for t in np.linspace(0, 2 * math.pi, 30, endpoint=False)]
    contour = loop(c, [list(p) for p in pts])
    if hole:  # a small hexagon off the centre, clockwise in the plane
        pts = [origin + (0.5 + 0.3 * math.cos(t)) * u + 0.3 * math.sin(t) * v
               for t in np.linspace(2 * math.pi, 0, 6, endpoint=False)]
        contour = contour | loop(c, [list(p) for p in pts])
    fresh = check_fill(c, contour, pm.pave_surface(contour, "QUA4", None, all_quad, relax), "QUA4", normal)
    assert fresh
    for i in fresh:
        assert (np.array(c.acquire(i).position()) - origin) @ normal == pytest.approx(0, abs=1e-12)


@pytest.mark.parametrize("kind", ["QUA8", "QUA9"])
def test_quadratic_kinds_share_mid_edge_nodes(kind):
    c = pm.Coords(2)
    contour = build(c, "plate_with_holes")
    r = pm.pave_surface(contour, kind, 1.5)
    assert r.element_types() == [kind, "TRI6"] or r.element_types() == [kind]
    check_quadratic(r)


def check_quadratic(r):
    """Mid-edge nodes at the midpoints, one per edge shared by its cells; QUA9 centres at the corner means."""
    pos = lambda s, k, j: np.array(r.node(s, k, j).position())
    mids = {}
    for s, t in enumerate(r.element_types()):
        corners = 3 if t == "TRI6" else 4
        for k in range(r[s].cell_count()):
            for j in range(corners):
                a, b = r.node(s, k, j).id, r.node(s, k, (j + 1) % corners).id
                m = r.node(s, k, corners + j)
                assert np.allclose(pos(s, k, corners + j), (pos(s, k, j) + pos(s, k, (j + 1) % corners)) / 2)
                assert mids.setdefault(frozenset((a, b)), m.id) == m.id  # one mid-edge node per edge
            if t == "QUA9":
                assert np.allclose(pos(s, k, 8), sum(pos(s, k, j) for j in range(4)) / 4)


def odd(c, outer, hole):
    return loop(c, ring(outer)[0]) | loop(c, ring(hole, 1.0)[0][::-1])


@pytest.mark.parametrize("make,args,message", [
    (lambda c: loop(c, square(0, 0, 1)[0]), ("TRI3", -1.0), "element_type must be QUA4, QUA8 or QUA9, got TRI3$"),
    (lambda c: loop(c, square(0, 0, 1)[0]), ("QUA4", 0.0), "size must be > 0, got 0$"),
    (lambda c: loop(c, square(0, 0, 1)[0]), ("QUA4", -1.0), "size must be > 0, got -1$"),
    (lambda c: loop(c, square(0, 0, 1)[0]), ("QUA4", math.nan), "size must be > 0, got NaN$"),
    (lambda c: loop(c, square(0, 0, 1)[0]), ("QUA4", math.inf), "size must be finite, got inf$"),
    (lambda c: loop(c, [[0, 0], [1, 0], [math.nan, 1]]), ("QUA4",), r"contour node \d+ has a non-finite coordinate$"),
    (lambda c: odd(c, 7, 6), ("QUA4", None, True),
     "all_quad was asked for, but the outer boundary loop has 7 segments — an odd number. "),
    (lambda c: odd(c, 8, 5), ("QUA4", None, True), "all_quad was asked for, but the hole loop has 5 segments"),
    (lambda c: loop(c, square(0, 0, 1)[0]) | loop(c, ring(5, 1.0, 5, 5)[0]), ("QUA4", None, True),
     "all_quad was asked for, but the outer boundary loop has 5 segments"),  # the second domain: no node added
    (lambda c: loop(c, square(0, 0, 1)[0]), ("QUA4", 1e-6), "the estimated cell count"),
])
def test_refusals(make, args, message):
    c = pm.Coords(2)
    contour = make(c)
    count = c.node_count()
    with pytest.raises(RuntimeError, match="^pave_surface: " + message):
        pm.pave_surface(contour, *args)
    assert c.node_count() == count


def test_a_zero_length_segment_is_named_by_every_contour_mesher():
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0, 0], [1, 0], [1, 1], [0, 1])]
    contour = pm.Mesh(c, "SEG2")
    for a, b in [(0, 1), (1, 2), (2, 2), (2, 3), (3, 0)]:
        contour[0].add_cell([n[a], n[b]])
    tail = ": a boundary submesh has a zero-length segment: segment 2 runs from node %d to itself; remove it" % n[2].id
    for name, call in (("pave_surface", lambda: pm.pave_surface(contour, "QUA4")),
                       ("triangulate_surface", lambda: pm.triangulate_surface(contour, "TRI3"))):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == name + tail


def test_a_bad_relax_word_is_refused():
    c = pm.Coords(2)
    with pytest.raises(ValueError):
        pm.pave_surface(loop(c, square(0, 0, 1)[0]), "QUA4", relax="tight")


def test_an_interrupt_pending_at_the_call_adds_nothing(interrupted_call):
    c = pm.Coords(2)
    contour = build(c, "disc")
    count = c.node_count()
    with pytest.raises(KeyboardInterrupt, match="^computation interrupted$"):
        interrupted_call(pm.pave_surface, contour, "QUA4")
    assert c.node_count() == count


@pytest.mark.serial  # aims its interrupt a third of a timed call into the next one
def test_a_timed_sigint_stops_a_long_paving(sigint_after):
    # A circle of n nodes gives about n² / 6 cells: n grows until the call lasts a second or more
    # here, and the signal comes a third of that time in.
    def attempt(size):
        n = round(math.sqrt(size))
        return timed(lambda: pm.pave_surface(loop(pm.Coords(2), ring(n, 1.0)[0]), "QUA4"))[0], n

    _, seconds, n = sized_case(attempt, 300 ** 2, 1.0)
    c = pm.Coords(2)
    contour = loop(c, ring(n, 1.0)[0])
    count = c.node_count()
    with sigint_after(seconds / 3), pytest.raises(KeyboardInterrupt, match="^computation interrupted$"):
        pm.pave_surface(contour, "QUA4")
    assert c.node_count() == count


def quad_corners(result):
    """Corner angles (degrees) of the QUA4 cells and the number of TRI3 cells."""
    angles, triangles = [], 0
    for s in range(len(result)):
        if result.element_types()[s] != "QUA4":
            triangles += result[s].cell_count()
            continue
        p = np.array([[result.node(s, k, j).position()[:2] for j in range(4)] for k in range(result[s].cell_count())])
        e, f = np.roll(p, -1, 1) - p, np.roll(p, 1, 1) - p
        angles.append(np.degrees(np.arctan2(e[..., 0] * f[..., 1] - e[..., 1] * f[..., 0], (e * f).sum(-1))))
    return np.concatenate(angles).ravel(), triangles


@pytest.mark.serial  # compares the times of two calls
@pytest.mark.parametrize("mesher", ["pave_surface", "grid_surface"])
def test_a_contour_far_finer_than_the_size_costs_about_its_node_count(mesher):
    # A circle of n nodes at size 0.3: 2000 nodes take about 8 times the time of 250, not the
    # thousands of times a front keeping every contour node row after row took; the cells are
    # quadrangles of fair shape.
    def timed(n, runs, bound=math.inf):
        c = pm.Coords(2)
        contour = loop(c, ring(n, 1.0)[0])
        best, result = math.inf, None
        for _ in range(runs):
            t0 = time.perf_counter()
            result = getattr(pm, mesher)(contour, "QUA4", size=0.3)
            best = min(best, time.perf_counter() - t0)
            if best < bound:
                break
        return best, c, contour, result

    small, *_ = timed(250, 5)
    bound = 60 * max(small, 1e-3)
    large, c, contour, result = timed(2000, 2, bound)  # a second run only when the first was slow
    check_fill(c, contour, result, "QUA4")
    assert large < bound
    angles, triangles = quad_corners(result)
    assert triangles <= 0.05 * (len(angles) // 4 + triangles)
    assert angles.min() > 10 and angles.max() < 170


@pytest.mark.parametrize("mesher", ["pave_surface", "grid_surface"])
@pytest.mark.parametrize("shape, size", [("square", 1.0), ("L", 0.5), ("plate_with_holes", 0.3)])
def test_a_fine_contour_with_corners_and_holes_is_coarsened_towards_the_size(mesher, shape, size):
    # Edges 1/15 to 1/100 of the size: the mesh keeps every contour segment and covers the domain
    # with cells in proportion to the contour's nodes, mostly quadrangles.
    c = pm.Coords(2)
    if shape == "plate_with_holes":
        contour = (loop(c, [[0, 0], [4, 0], [4, 2], [0, 2]], pieces=100)
                   | loop(c, *ring(160, 0.5, 1, 1, reverse=True)) | loop(c, *ring(160, 0.5, 3, 1, reverse=True)))
    elif shape == "L":
        contour = loop(c, [[0, 0], [2, 0], [2, 1], [1, 1], [1, 2], [0, 2]], pieces=100)
    else:
        contour = loop(c, square(0, 0, 2)[0], pieces=200)
    result = getattr(pm, mesher)(contour, "QUA4", size=size)
    check_fill(c, contour, result, "QUA4")
    nodes = len(segments(contour))
    assert sum(result[s].cell_count() for s in range(len(result))) < 4 * nodes
    angles, triangles = quad_corners(result)
    assert triangles <= 0.05 * (len(angles) // 4 + triangles)


SURFACE_MESHERS = ["pave_surface", "grid_surface", "grid_surface2"]


def sides(*corners_and_pieces):
    """A closed polygon through the corners, the side from each cut into its number of pieces."""
    corners = corners_and_pieces[0::2]
    pieces = corners_and_pieces[1::2]
    pts = []
    for k, (a, n) in enumerate(zip(corners, pieces)):
        b = corners[(k + 1) % len(corners)]
        pts += [[a[0] + (b[0] - a[0]) * t / n, a[1] + (b[1] - a[1]) * t / n] for t in range(n)]
    return pts


def gear(teeth, r_in, per_side):
    pts = []
    w = 2 * math.pi / teeth
    for t in range(teeth):
        a0 = t * w
        corners = [(r_in, a0), (1.0, a0 + 0.15 * w), (1.0, a0 + 0.35 * w), (r_in, a0 + 0.5 * w), (r_in, a0 + w)]
        for (ra, aa), (rb, ab) in zip(corners, corners[1:]):
            pa, pb = (ra * math.cos(aa), ra * math.sin(aa)), (rb * math.cos(ab), rb * math.sin(ab))
            pts += [[pa[0] + (pb[0] - pa[0]) * j / per_side, pa[1] + (pb[1] - pa[1]) * j / per_side]
                    for j in range(per_side)]
    return pts


def assert_no_flat_corner(c, result):
    """Every corner turns strictly counter-clockwise (exact), none that opens past 90° within 1e-4 (sine) of 180°."""
    for zone in cells(result):
        for cell in zone:
            p = [tuple(map(Fraction, c.acquire(i).position()[:2])) for i in cell]
            for j in range(len(p)):
                a, b, d = p[j - 1], p[j], p[(j + 1) % len(p)]
                turn = (b[0] - a[0]) * (d[1] - b[1]) - (b[1] - a[1]) * (d[0] - b[0])
                dot = (a[0] - b[0]) * (d[0] - b[0]) + (a[1] - b[1]) * (d[1] - b[1])
                assert turn > 0, cell
                sine = float(turn) / math.dist(a, b) / math.dist(b, d)
                assert dot >= 0 or sine >= 1e-4, cell


# Contours on which the cells at a run of nearly collinear contour nodes came out flat.
FLAT_CELL_CONTOURS = {
    # two triangles of collinear contour nodes on the run beside an acute spike
    "run_beside_a_spike": (sides((0.98, 0.2), 1, (0.6, 0.8), 2, (0.07, -0.04), 3, (-0.55, -0.83), 1, (0.98, -0.18), 1),
                           SURFACE_MESHERS),
    # a quadrangle of contour nodes with a 180° corner at the middle of a side
    "pentagon_with_a_side_node": (sides((0.61, 0.79), 1, (0.08, 1.0), 1, (-0.32, -0.95), 2, (0.18, -0.09), 1),
                                  SURFACE_MESHERS),
    "gear_sides_in_halves": (gear(16, 0.7, 2), SURFACE_MESHERS),
    # quadrangles of the band with a 180° corner at a new node
    "gear_sides_in_thirds": (gear(16, 0.8, 3), ["grid_surface2"]),
}


@pytest.mark.parametrize("name,mesher", [(name, m) for name, (_, ms) in sorted(FLAT_CELL_CONTOURS.items()) for m in ms])
def test_no_cell_is_flat_at_a_straight_run_of_the_contour(name, mesher):
    pts, _ = FLAT_CELL_CONTOURS[name]
    c = pm.Coords(2)
    contour = loop(c, pts)
    r = getattr(pm, mesher)(contour, "QUA4")
    check_fill(c, contour, r, "QUA4")
    assert_no_flat_corner(c, r)


@pytest.mark.parametrize("mesher", SURFACE_MESHERS)
def test_scaled_contours_give_the_same_cells(mesher):
    disc = [[math.cos(2 * math.pi * k / 40), math.sin(2 * math.pi * k / 40)] for k in range(40)]
    for pts, dim in [(square(0, 0, 1)[0], 3), (disc, 2)]:
        counts = set()
        for scale in [1e-30, 1e-12, 1.0, 1e12, 1e30]:
            c = pm.Coords(dim)
            r = getattr(pm, mesher)(loop(c, [[x * scale for x in p] + [0.0] * (dim - 2) for p in pts]), "QUA4")
            counts.add(tuple(r[s].cell_count() for s in range(len(r))))
            if scale == 1e-30:  # new nodes at the scale of the input
                assert all(abs(x) <= 2e-30 for zone in cells(r) for cell in zone for i in cell
                           for x in c.acquire(i).position())
        assert len(counts) == 1, counts


def jittered_ellipse(n=100):
    """An ellipse whose nodes are jittered along and across it: rows off it fold, and the loops
    they leave were once closed by a few cells many sizes long."""
    pts = []
    for k in range(n):
        t = 2 * math.pi * (k + 0.4 * math.sin(2.7 * k)) / n
        r = 1 + 0.03 * math.sin(5.3 * k)
        pts.append([2.0 * r * math.cos(t), 0.6 * r * math.sin(t)])
    return [pts]


def star_with_slot():
    """A star with a slot whose long sides are runs of collinear nodes: the cells between the slot
    and the rows once came out as needles."""
    rad = [1.0, 0.8, 1.3, 0.9, 1.6, 0.85, 1.1, 0.7, 1.2, 0.95, 1.4, 0.8]
    star = [[r * math.cos(2 * math.pi * k / 12), r * math.sin(2 * math.pi * k / 12)] for k, r in enumerate(rad)]
    slot = sides((0.2, -0.3), 1, (0.2, -0.2), 8, (0.7, -0.2), 1, (0.7, -0.3), 8)
    return [star, slot]


def nudged(loops, up):
    """Every coordinate moved by one ulp (x up, y down) when `up`."""
    if not up:
        return loops
    return [[[float(np.nextafter(x, np.inf)), float(np.nextafter(y, -np.inf))] for x, y in pts] for pts in loops]


def mesh_loops(c, loops):
    out = None
    for pts in loops:
        m = loop(c, pts)
        out = m if out is None else out | m
    return out


def mean_contour_edge(loops):
    lengths = [math.dist(p[k], p[(k + 1) % len(p)]) for p in loops for k in range(len(p))]
    return sum(lengths) / len(lengths)


def smallest_corner(points):
    """Smallest corner angle (degrees) of a closed polygon or cell, taken on the inside."""
    out = 180.0
    for k in range(len(points)):
        a, b, d = np.asarray(points[k - 1]), np.asarray(points[k]), np.asarray(points[(k + 1) % len(points)])
        e, f = d - b, a - b
        angle = math.degrees(math.atan2(e[0] * f[1] - e[1] * f[0], e @ f)) % 360.0
        out = min(out, angle)
    return out


def edge_measures(c, contour, result, size):
    """(mean edge / size, longest edge off the contour / size, smallest cell corner in degrees)."""
    on_contour = {frozenset(s) for s in segments(contour)}
    lengths, inner, corners = {}, 0.0, 180.0
    for zone in cells(result):
        for cell in zone:
            p = [c.acquire(i).position()[:2] for i in cell]
            corners = min(corners, smallest_corner(p))
            for k in range(len(cell)):
                e = frozenset((cell[k], cell[(k + 1) % len(cell)]))
                lengths[e] = math.dist(p[k], p[(k + 1) % len(cell)])
                if e not in on_contour:
                    inner = max(inner, lengths[e])
    return sum(lengths.values()) / len(lengths) / size, inner / size, corners


@pytest.mark.parametrize("up", [False, True])
@pytest.mark.parametrize("shape", [jittered_ellipse, star_with_slot])
@pytest.mark.parametrize("mesher", SURFACE_MESHERS)
def test_cells_keep_to_the_size_and_leave_no_needle_where_rows_give_up(mesher, shape, up):
    loops = nudged(shape(), up)
    # No contour corner forces a sharp cell.
    assert min(smallest_corner(p[::-1] if k else p) for k, p in enumerate(loops)) > 30
    c = pm.Coords(2)
    contour = mesh_loops(c, loops)
    r = getattr(pm, mesher)(contour, "QUA4")
    check_fill(c, contour, r, "QUA4")
    mean, inner, corner = edge_measures(c, contour, r, mean_contour_edge(loops))
    assert mean <= 1.5
    assert inner <= 3.0
    assert corner >= 1.0


@pytest.mark.parametrize("up", [False, True])
def test_grid_surface2_on_a_turned_contour_gives_about_the_same_cells(up):
    base = jittered_ellipse()[0]
    counts = []
    for angle in [0.0, 0.3, 1.0, 2.0]:
        cs, sn = math.cos(angle), math.sin(angle)
        loops = nudged([[[cs * x - sn * y, sn * x + cs * y] for x, y in base]], up)
        r = pm.grid_surface2(loop(pm.Coords(2), loops[0]), "QUA4")
        counts.append(sum(r[s].cell_count() for s in range(len(r))))
    assert max(counts) <= 1.1 * counts[0] and min(counts) >= counts[0] / 1.1, counts


@pytest.mark.parametrize("up", [False, True])
@pytest.mark.parametrize("mesher", SURFACE_MESHERS)
def test_a_size_finer_than_the_contour_is_kept_inside(mesher, up):
    # A 4 × 2 rectangle with nodes every 0.5, meshed at a third of that.
    loops = nudged([sides((0, 0), 8, (4, 0), 4, (4, 2), 8, (0, 2), 4)], up)
    size = mean_contour_edge(loops) / 3
    c = pm.Coords(2)
    contour = mesh_loops(c, loops)
    r = getattr(pm, mesher)(contour, "QUA4", size)
    check_fill(c, contour, r, "QUA4")
    mean, inner, corner = edge_measures(c, contour, r, size)
    assert mean <= 1.5
    assert inner <= 3.0


def one_cell_strip(n, variant):
    """The n unit squares of a strip one cell wide, as contour points: exact, under seeded 1e-10
    noise, moved 1e6 away, or turned by 30°."""
    p = np.array([(i, 0.0) for i in range(n + 1)] + [(i, 1.0) for i in range(n, -1, -1)])
    if variant == "noise":
        p = p + np.random.default_rng(n).uniform(-1e-10, 1e-10, p.shape)
    elif variant == "offset":
        p = p + 1e6
    elif variant == "rotation":
        t = math.radians(30)
        p = p @ np.array([[math.cos(t), math.sin(t)], [-math.sin(t), math.cos(t)]])
    return p


@pytest.mark.parametrize("variant", ["exact", "noise", "offset", "rotation"])
@pytest.mark.parametrize("n", [3, 4, 9, 150])
@pytest.mark.parametrize("mesher", ["pave_surface", "grid_surface", "grid_surface2"])
def test_one_cell_strip_gives_its_squares(mesher, n, variant):
    # The far end used to close with a shrunk row: n + 3 cells, corners of 31° and 149° there.
    c = pm.Coords(2)
    contour = loop(c, one_cell_strip(n, variant))
    mesh = getattr(pm, mesher)(contour, "QUA4")
    check_fill(c, contour, mesh, "QUA4")
    assert mesh.element_types() == ["QUA4"] and mesh[0].cell_count() == n
    for cell in cells(mesh)[0]:
        p = np.array([c.acquire(i).position()[:2] for i in cell])
        e, f = np.roll(p, -1, 0) - p, np.roll(p, 1, 0) - p
        angles = np.degrees(np.arccos((e * f).sum(1) / np.linalg.norm(e, axis=1) / np.linalg.norm(f, axis=1)))
        assert ((60 < angles) & (angles < 120)).all(), angles


def strip_shapes():
    """Strips one cell wide at size 1, by name: (loops, side a, side b), the sides as indices into the
    loops' points taken in order, running the same way along the strip (a with the domain on its
    left), from one end rung to the other."""
    def arc(r, t):
        return np.column_stack([r * np.cos(t), r * np.sin(t)])

    def annulus(n_out, n_in):
        outer, hole = arc(5.0, 2 * np.pi * np.arange(n_out) / n_out), arc(4.0, -2 * np.pi * np.arange(n_in) / n_in)
        a = list(range(n_out)) + [0]
        b = [n_out] + [n_out + k for k in range(n_in - 1, 0, -1)] + [n_out]
        return [outer, hole], a, b

    def one_loop(lower, upper):
        n = len(lower)
        return [np.vstack([lower, upper[::-1]])], list(range(n)), list(range(2 * n - 1, n - 1, -1))

    x = np.arange(25.0)
    t1, t2 = np.linspace(np.pi, 0, 13), np.linspace(np.pi, 2 * np.pi, 13)[1:]
    return {
        "annulus 32/32": annulus(32, 32),
        "annulus 31/25": annulus(31, 25),
        # 0.65 to 1.35 wide
        "varying width": one_loop(np.column_stack([x, 0 * x]), np.column_stack([x, 1 + 0.35 * np.sin(np.pi * x / 8)])),
        # two half turns of a centre line of radius 3, one each way, the nodes across from each other
        "S": one_loop(np.vstack([arc(2.5, t1), arc(3.5, t2) + [6, 0]]), np.vstack([arc(3.5, t1), arc(2.5, t2) + [6, 0]])),
    }


STRIPS = strip_shapes()
STRIP_VARIANTS = [(0, 1, 0), (17, 1, 0), (90, 1, 0), (133.3, 1, 0), (271, 1, 0), (30, 1e-3, 0), (30, 1e3, 0),
                  (30, 1, (1e6, -3e5)), (0, 1, (1e6, 1e6))]  # turn (degrees), scale, offset


@pytest.mark.parametrize("turn, scale, offset", STRIP_VARIANTS)
@pytest.mark.parametrize("mesher", ["pave_surface", "grid_surface", "grid_surface2"])
@pytest.mark.parametrize("shape", sorted(STRIPS))
def test_a_strip_one_cell_wide_is_one_row(shape, mesher, turn, scale, offset):
    # A curved strip was paved with slivers (an annulus at 14.7°), and with unequal counts the grid
    # meshers gave 43 cells at 21°-168°.
    loops, a, b = STRIPS[shape]
    t = math.radians(turn)
    rotation = np.array([[math.cos(t), -math.sin(t)], [math.sin(t), math.cos(t)]])
    c = pm.Coords(2)
    contour = None
    for p in loops:
        m = loop(c, (p @ rotation.T * scale + np.asarray(offset, float)).tolist())
        contour = m if contour is None else contour | m
    count = c.node_count()
    mesh = getattr(pm, mesher)(contour, "QUA4", scale)
    check_fill(c, contour, mesh, "QUA4")
    assert c.node_count() == count  # no node inside: one row
    zones = cells(mesh)
    quads, tris = zones[0], zones[1] if len(zones) > 1 else []
    ids = [i for z in cells(contour) for i, _ in z]  # node ids in the order of the loops' points
    side_a, side_b = {ids[k] for k in a}, {ids[k] for k in b}
    assert all(set(cell) & side_a and set(cell) & side_b for cell in quads + tris)  # each cell across
    if len(a) == len(b):
        rungs = list(zip(a, b))
        want = {frozenset(ids[k] for k in (i, j, k, l)) for (i, j), (l, k) in zip(rungs, rungs[1:])}
        assert not tris and {frozenset(q) for q in quads} == want
    else:
        assert (len(quads), len(tris)) == (min(len(a), len(b)) - 1, abs(len(a) - len(b)))
    for zone, (lo, hi) in ((quads, (45, 135)), (tris, (30, 120))):
        for cell in zone:
            p = np.array([c.acquire(i).position()[:2] for i in cell])
            e, f = np.roll(p, -1, 0) - p, np.roll(p, 1, 0) - p
            angles = np.degrees(np.arccos((e * f).sum(1) / np.linalg.norm(e, axis=1) / np.linalg.norm(f, axis=1)))
            assert ((lo < angles) & (angles < hi)).all(), angles


@pytest.mark.parametrize("mesher", ["pave_surface", "grid_surface", "grid_surface2"])
def test_an_annulus_two_cells_wide_gets_two_rows(mesher):
    c = pm.Coords(2)
    outer = [[5 * math.cos(2 * math.pi * k / 32), 5 * math.sin(2 * math.pi * k / 32)] for k in range(32)]
    hole = [[3 * x / 5, 3 * y / 5] for x, y in outer[::-1]]
    contour = loop(c, outer) | loop(c, hole)
    mesh = getattr(pm, mesher)(contour, "QUA4", 1.0)
    check_fill(c, contour, mesh, "QUA4")
    assert mesh.element_types() == ["QUA4"] and mesh[0].cell_count() == 64


@pytest.mark.parametrize("centre, phase, ulps", [
    ((0.0, 0.0), 0.0, 0),
    ((0.0, 0.0), 0.0, 1),
    ((0.37, -1.2), 0.0, 0),
    ((123.456, 0.0), 0.0, 2),
    ((0.0, 0.0), 0.3, 0),
])
def test_rows_converging_on_the_centre_of_a_disc_leave_no_cell_far_below_the_size(centre, phase, ulps):
    # 60 segments of about 0.52 and a size of 0.6: the rows shrink onto a point at the centre.
    pts, _ = ring(60, 5.0, *centre, phase=phase)
    if ulps:
        rng = np.random.default_rng(ulps)
        p = np.asarray(pts)
        pts = (p + np.spacing(np.abs(p)) * rng.integers(-1, 2, p.shape)).tolist()
    c = pm.Coords(2)
    result = pm.pave_surface(loop(c, pts), "QUA4", 0.6)
    for s in range(len(result)):
        for k in range(result[s].cell_count()):
            p = np.array([result.node(s, k, j).position()[:2] for j in range(len(result.cell(s, k)))])
            longest = np.linalg.norm(np.roll(p, -1, 0) - p, axis=1).max()
            assert longest > 0.4 * 0.6, (result.element_types()[s], p.round(3).tolist())
