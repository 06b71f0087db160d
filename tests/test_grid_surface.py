"""grid_surface and grid_surface2: a grid core inside closed contours, the band around it paved."""
import math

import numpy as np
import pytest

import pymavlor as pm
from conftest import sized_case, timed
from test_pave_surface import check_quadratic
from test_triangulate_surface import cells, check_fill, loop, plane_basis, segments

MESHERS = ["grid_surface", "grid_surface2"]


def lattice(x0, y0, nx, ny, reverse=False):
    """A rectangle with a node at every unit step: laid out for a grid of size 1."""
    p = [[x0 + i, y0] for i in range(nx)] + [[x0 + nx, y0 + j] for j in range(ny)]
    p += [[x0 + i, y0 + ny] for i in range(nx, 0, -1)] + [[x0, y0 + j] for j in range(ny, 0, -1)]
    return p[::-1] if reverse else p


def unit_steps(corners):
    """The corners in order, each side cut into unit edges."""
    out = []
    for a, b in zip(corners, corners[1:] + corners[:1]):
        n = int(round(math.dist(a, b)))
        out += [[a[0] + (b[0] - a[0]) * k / n, a[1] + (b[1] - a[1]) * k / n] for k in range(n)]
    return out


def turned(points, angle):
    c, s = math.cos(angle), math.sin(angle)
    return [[c * x - s * y, s * x + c * y] for x, y in points]


def ring(n, r=5.0):
    return [[r * math.cos(2 * math.pi * k / n), r * math.sin(2 * math.pi * k / n)] for k in range(n)]


L_SHAPE = unit_steps([[0, 0], [6, 0], [6, 3], [3, 3], [3, 6], [0, 6]])
CONTOURS = {  # name: (loops as (points, reverse), size, band)
    "rectangle": ([(lattice(0, 0, 6, 4), False)], None, 0),
    "rectangle_30": ([(turned(lattice(0, 0, 6, 4), math.pi / 6), False)], None, 0),
    "L": ([(L_SHAPE, False)], 1.0, 0),
    "disc_band_0": ([(ring(64), False)], None, 0),
    "disc_band_2": ([(ring(64), False)], None, 2),
    "holed_plate": ([(lattice(0, 0, 10, 10), False), (lattice(3, 3, 4, 4), True)], 1.0, 0),
    "four_segment_square": ([([[0, 0], [10, 0], [10, 10], [0, 10]], False)], 1.0, 0),
    "island_in_a_hole": ([(lattice(0, 0, 20, 20), False), (lattice(4, 4, 12, 12), True),
                          (lattice(7, 7, 6, 6), False), (lattice(9, 9, 2, 2), True)], 1.0, 0),
}


def build(c, name):
    loops, _, _ = CONTOURS[name]
    out = None
    for pts, rev in loops:
        m = loop(c, pts, rev)
        out = m if out is None else out | m
    return out


def positions(m):
    return sorted(tuple(round(x, 12) for j in range(len(m.cell(s, k))) for x in m.node(s, k, j).position())
                  for s in range(len(m)) for k in range(m[s].cell_count()))


@pytest.mark.parametrize("mesher,name", [(m, n) for m in MESHERS for n in CONTOURS])
def test_grids_keep_the_contour_and_cover_the_domain(mesher, name):
    c = pm.Coords(2)
    contour = build(c, name)
    _, size, band = CONTOURS[name]
    before = {i: c.acquire(i).position() for cell in segments(contour) for i in cell}
    segs = segments(contour)
    count = c.node_count()
    r = getattr(pm, mesher)(contour, "QUA4", size, band)
    fresh = check_fill(c, contour, r, "QUA4")
    assert {i: c.acquire(i).position() for i in before} == before and segments(contour) == segs
    assert c.node_count() == count + len(fresh)
    again = getattr(contour, mesher)("QUA4", size=size, band=band)  # the twin method: the same cells
    assert positions(again) == positions(r)
    del r, again
    assert c.gc() == 2 * len(fresh)  # the new nodes were held by their cells only


# Discs whose band loop, stuck next to the core, is joined to the core outline and closed whole;
# the first two once had a row's thin loop turned inside out by the free relaxation.
JOINED_DISCS = [("grid_surface", 32, 0, None), ("grid_surface", 100, 2, None),
                ("grid_surface", 100, 1, 1.0), ("grid_surface", 300, 1, 1.0), ("grid_surface", 300, 3, 0.5),
                ("grid_surface", 300, 5, 0.5), ("grid_surface2", 100, 0, 1.0), ("grid_surface2", 100, 1, None),
                ("grid_surface2", 100, 1, 0.5), ("grid_surface2", 100, 1, 1.0), ("grid_surface2", 100, 2, None),
                ("grid_surface2", 100, 2, 0.5), ("grid_surface2", 100, 2, 1.0), ("grid_surface2", 300, 1, 1.0),
                ("grid_surface2", 300, 2, 1.0), ("grid_surface2", 300, 3, 0.5), ("grid_surface2", 300, 3, 1.0),
                ("grid_surface2", 300, 4, 1.0), ("grid_surface2", 300, 5, 1.0)]


@pytest.mark.parametrize("mesher,n,band,size", JOINED_DISCS)
def test_discs_whose_band_is_joined_to_the_core_are_filled(mesher, n, band, size):
    c = pm.Coords(2)
    contour = loop(c, ring(n))
    check_fill(c, contour, getattr(pm, mesher)(contour, "QUA4", size, band), "QUA4")


@pytest.mark.parametrize("mesher", MESHERS)
@pytest.mark.parametrize("angle", [0.0, math.pi / 6])
def test_a_laid_out_rectangle_is_its_grid_without_a_band(mesher, angle):
    c = pm.Coords(2)
    r = getattr(pm, mesher)(loop(c, turned(lattice(0, 0, 6, 4), angle)), "QUA4")
    assert r.element_types() == ["QUA4"] and r[0].cell_count() == 24
    inner = {tuple(np.round(p, 9)) for p in turned([[x, y] for x in range(1, 6) for y in range(1, 4)], angle)}
    new = {tuple(np.round(c.acquire(i).position(), 9)) for i in range(20, c.node_count())}
    assert new == inner


def gmsh_transfinite_rectangle(nx, ny):
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize(readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        g = gmsh.model.geo
        p = [g.addPoint(x, y, 0) for x, y in [(0, 0), (nx, 0), (nx, ny), (0, ny)]]
        lines = [g.addLine(p[k], p[(k + 1) % 4]) for k in range(4)]
        s = g.addPlaneSurface([g.addCurveLoop(lines)])
        for k, line in enumerate(lines):
            g.mesh.setTransfiniteCurve(line, (nx if k % 2 == 0 else ny) + 1)
        g.mesh.setTransfiniteSurface(s)
        g.mesh.setRecombine(2, s)
        g.synchronize()
        gmsh.model.mesh.generate(2)
        tags, xyz, _ = gmsh.model.mesh.getNodes()
        at = dict(zip(tags, np.asarray(xyz).reshape(-1, 3)[:, :2]))
        types, _, nodes = gmsh.model.mesh.getElements(2, s)
        quads = np.asarray(nodes[list(types).index(3)]).reshape(-1, 4)
        return sorted(tuple(sorted(tuple(np.round(at[t], 9)) for t in q)) for q in quads)
    finally:
        gmsh.finalize()


@pytest.mark.parametrize("mesher", MESHERS)
def test_a_laid_out_rectangle_matches_gmsh_transfinite_node_for_node(mesher):
    c = pm.Coords(2)
    r = getattr(pm, mesher)(loop(c, lattice(0, 0, 6, 4)), "QUA4")
    ours = sorted(tuple(sorted(tuple(np.round(r.node(0, k, j).position(), 9)) for j in range(4)))
                  for k in range(r[0].cell_count()))
    assert ours == gmsh_transfinite_rectangle(6, 4)


@pytest.mark.parametrize("mesher", MESHERS)
@pytest.mark.parametrize("name,inner", [
    ("L", [[x, y] for x in range(1, 6) for y in range(1, 6) if x < 3 or y < 3]),
    ("holed_plate", [[x, y] for x in range(1, 10) for y in range(1, 10) if not (3 <= x <= 7 and 3 <= y <= 7)]),
])
def test_core_nodes_are_not_moved_by_the_finishing(mesher, name, inner):
    c = pm.Coords(2)
    _, size, band = CONTOURS[name]
    r = getattr(pm, mesher)(build(c, name), "QUA4", size, band)
    used = {i for zone in cells(r) for cell in zone for i in cell}
    at = {tuple(c.acquire(i).position()) for i in used}
    assert {tuple(map(float, p)) for p in inner} <= at  # every inner lattice point still exactly there


def test_a_disc_keeps_an_exact_grid_in_its_middle():
    c = pm.Coords(2)
    r = pm.grid_surface(loop(c, ring(64)), "QUA4")
    xy = np.array([[r.node(0, k, j).position() for j in range(4)] for k in range(r[0].cell_count())])
    square = (xy[:, 0, 1] == xy[:, 1, 1]) & (xy[:, 1, 0] == xy[:, 2, 0]) & (xy[:, 2, 1] == xy[:, 3, 1]) & \
        (xy[:, 3, 0] == xy[:, 0, 0])
    assert square.sum() > r[0].cell_count() / 2  # the core cells, exact axis-aligned rectangles


@pytest.mark.parametrize("mesher", MESHERS)
def test_a_tilted_loop_in_3d_is_meshed_in_its_plane(mesher):
    c = pm.Coords(3)
    normal = np.array([1.0, 2.0, 2.0]) / 3
    u, v = plane_basis(normal)
    origin = np.array([1.0, -2.0, 0.5])
    pts = [origin + 2 * math.cos(t) * u + 2 * math.sin(t) * v for t in np.linspace(0, 2 * math.pi, 40, endpoint=False)]
    contour = loop(c, [list(p) for p in pts])
    fresh = check_fill(c, contour, getattr(pm, mesher)(contour, "QUA4"), "QUA4", normal)
    assert fresh
    for i in fresh:
        assert (np.array(c.acquire(i).position()) - origin) @ normal == pytest.approx(0, abs=1e-12)


@pytest.mark.parametrize("mesher", MESHERS)
@pytest.mark.parametrize("kind", ["QUA8", "QUA9"])
def test_quadratic_kinds_share_mid_edge_nodes(mesher, kind):
    c = pm.Coords(2)
    r = getattr(pm, mesher)(build(c, "disc_band_0"), kind)
    assert r.element_types()[0] == kind
    check_quadratic(r)


def staircase(n):
    """A contour whose n stairs give n lines on each axis to grid_surface2: n² cells."""
    p = [[0, 0], [n, 0]]
    for k in range(n, 0, -1):
        p += [[k, n - k + 1], [k - 1, n - k + 1]]
    return p[:-1] + [[0, n]]


@pytest.mark.parametrize("mesher", MESHERS)
@pytest.mark.parametrize("make,args,message", [
    (lambda c: loop(c, lattice(0, 0, 2, 2)), ("TRI3", -1.0), "element_type must be QUA4, QUA8 or QUA9, got TRI3$"),
    (lambda c: loop(c, lattice(0, 0, 2, 2)), ("QUA4", 0.0), "size must be > 0, got 0$"),
    (lambda c: loop(c, lattice(0, 0, 2, 2)), ("QUA4", -1.0), "size must be > 0, got -1$"),
    (lambda c: loop(c, lattice(0, 0, 2, 2)), ("QUA4", math.nan), "size must be > 0, got NaN$"),
    (lambda c: loop(c, lattice(0, 0, 2, 2)), ("QUA4", math.inf), "size must be finite, got inf$"),
    (lambda c: loop(c, ring(7)) | loop(c, ring(6, 1.0)[::-1]), ("QUA4", None, 0, True),
     "all_quad was asked for, but the outer boundary loop has 7 segments"),
])
def test_refusals(mesher, make, args, message):
    c = pm.Coords(2)
    contour = make(c)
    count = c.node_count()
    with pytest.raises(RuntimeError, match=f"^{mesher}: " + message):
        getattr(pm, mesher)(contour, *args)
    assert c.node_count() == count


@pytest.mark.parametrize("mesher,make,size,message", [
    ("grid_surface", lambda c: loop(c, lattice(0, 0, 10, 10)), 1e-4,
     "grid_surface: the grid would hold about 10000000000 cells, more than 2147483648$"),
    ("grid_surface2", lambda c: loop(c, staircase(46400)), None,
     "grid_surface2: the grid would hold about 2152960000 cells, more than 2147483648$"),
    ("grid_surface2", lambda c: loop(c, lattice(0, 0, 10, 10)), 1e-4, "grid_surface2: the estimated cell count"),
])
def test_grids_past_the_working_ids_are_refused(mesher, make, size, message):
    c = pm.Coords(2)
    contour = make(c)
    count = c.node_count()
    with pytest.raises(RuntimeError, match="^" + message):
        getattr(pm, mesher)(contour, "QUA4", size)
    assert c.node_count() == count


@pytest.mark.parametrize("mesher", MESHERS)
def test_signatures_show_the_defaults(mesher):
    import inspect
    assert str(inspect.signature(getattr(pm, mesher))) == \
        "(contour, element_type, size=None, band=0, all_quad=False, relax=None)"
    assert str(inspect.signature(getattr(pm.Mesh, mesher))) == \
        "(self, /, element_type, size=None, band=0, all_quad=False, relax=None)"


@pytest.mark.parametrize("mesher", MESHERS)
def test_band_is_a_count(mesher):
    c = pm.Coords(2)
    contour = loop(c, lattice(0, 0, 2, 2))
    for call in (lambda **kw: getattr(pm, mesher)(contour, "QUA4", **kw), lambda **kw: getattr(contour, mesher)("QUA4", **kw)):
        with pytest.raises(TypeError):
            call(band=None)
        with pytest.raises(OverflowError):
            call(band=-1)
        with pytest.raises(TypeError):
            call(band=1.5)
        assert call(band=2**64 - 1)[0].cell_count() > 0  # a band wider than the grid
    with pytest.raises(ValueError):
        getattr(pm, mesher)(contour, "QUA4", relax="tight")


def test_the_same_cells_on_one_thread_and_on_all(one_thread_and_all):
    one, all_ = one_thread_and_all("import pymavlor as pm\n"
                                   "from test_grid_surface import build, positions\n"
                                   "for f in (pm.grid_surface, pm.grid_surface2):\n"
                                   "    for name in ('disc_band_2', 'holed_plate'):\n"
                                   "        print(positions(f(build(pm.Coords(2), name), 'QUA4')))\n")
    assert one == all_ and one.startswith("[(")


@pytest.mark.parametrize("mesher", MESHERS)
def test_an_interrupt_pending_at_the_call_adds_nothing(interrupted_call, mesher):
    c = pm.Coords(2)
    contour = build(c, "disc_band_0")
    count = c.node_count()
    with pytest.raises(KeyboardInterrupt, match="^computation interrupted$"):
        interrupted_call(getattr(pm, mesher), contour, "QUA4")
    assert c.node_count() == count


@pytest.mark.serial  # aims its interrupt a third of a timed call into the next one
def test_a_timed_sigint_stops_a_large_grid_surface2(sigint_after):
    # A circle of n nodes gives about n² cells: n grows until the call lasts a second or more here,
    # and the signal comes a third of that time in.
    def attempt(size):
        n = round(math.sqrt(size))
        return timed(lambda: pm.grid_surface2(loop(pm.Coords(2), ring(n, 10.0)), "QUA4"))[0], n

    _, seconds, n = sized_case(attempt, 1000 ** 2, 1.0)
    c = pm.Coords(2)
    contour = loop(c, ring(n, 10.0))
    count = c.node_count()
    with sigint_after(seconds / 3), pytest.raises(KeyboardInterrupt, match="^computation interrupted$"):
        pm.grid_surface2(contour, "QUA4")
    assert c.node_count() == count


def test_a_band_that_cannot_be_paved_gets_the_core_a_cell_further_in():
    # At band 0 the front around the hole cannot be joined to it next to the core's outline.
    outer = [[100.38, -0.88], [86.05, 47.79], [63.79, 77.42], [52.48, 78.71], [29.73, 78.0], [-6.82, 83.65],
             [-10.62, 99.87], [-7.88, 76.02], [-32.71, 75.74], [-52.09, 80.84], [-55.82, -61.62], [-57.39, -66.28],
             [-48.31, -76.1], [-37.66, -75.39], [-7.9, -86.65], [1.39, -101.96], [48.14, -81.42], [75.37, -53.47],
             [79.63, -29.69], [202.57, -25.33], [87.9, -11.28]]
    hole = [[-12.73, 19.45], [-12.88, 17.88], [-13.95, 16.84], [-14.26, 16.94], [-17.2, 15.02], [-19.59, 14.16],
            [-21.95, 18.41], [-12.71, 24.85], [-10.46, 22.41]]
    c = pm.Coords(2)
    contour = loop(c, outer) | loop(c, hole)
    r = pm.grid_surface(contour, "QUA4", 8.67)
    check_fill(c, contour, r, "QUA4")
    assert positions(r) == positions(pm.grid_surface(contour, "QUA4", 8.67, 1))


def steps_of(corners, pieces):
    """The corners in order, each side cut into pieces of 1/pieces."""
    return [[x / pieces, y / pieces] for x, y in unit_steps([[x * pieces, y * pieces] for x, y in corners])]


def with_node_after(points, k, dx, dy):
    return points[:k + 1] + [[points[k][0] + dx, points[k][1] + dy]] + points[k + 1:]


# Contours whose grid_surface2 cell count once changed by more than 10 % when turned: polyominoes
# (one with its centroid on a diagonal of its box), a jittered ellipse, and rectangles whose one odd
# node (a tooth 1.8e-7 high, a step 3.7e-6 long) breaks their symmetry and tilts one side by 1e-6.
JITTERED_ELLIPSE = [
    [1.257, 0.0047], [1.1357, 0.1809], [1.1589, 0.3024], [1.0978, 0.442], [1.052, 0.5235], [0.9929, 0.6212],
    [0.813, 0.7027], [0.723, 0.812], [0.5519, 0.9036], [0.5036, 0.9049], [0.2834, 0.9674], [0.1133, 1.0104],
    [-0.0184, 0.9787], [-0.2389, 0.961], [-0.3502, 0.9126], [-0.5712, 0.8431], [-0.6819, 0.8471], [-0.764, 0.7329],
    [-0.8527, 0.7234], [-1.0557, 0.5412], [-1.0766, 0.4868], [-1.1551, 0.2739], [-1.1694, 0.2438], [-1.1791, 0.0291],
    [-1.1426, -0.1274], [-1.2081, -0.1848], [-1.1068, -0.3723], [-1.0459, -0.4055], [-0.95, -0.5932],
    [-0.9096, -0.6635], [-0.7139, -0.7751], [-0.691, -0.8337], [-0.4845, -0.8681], [-0.318, -0.9752],
    [-0.2722, -0.9182], [0.0192, -0.9719], [0.0632, -1.0103], [0.2138, -0.9602], [0.4744, -0.9402],
    [0.5906, -0.8837], [0.7759, -0.7934], [0.7705, -0.7724], [0.9168, -0.6118], [1.0203, -0.4829],
    [1.1348, -0.4038], [1.177, -0.2939], [1.184, -0.1265]]
TURNED_CONTOURS = {
    "polyomino_on_a_diagonal": steps_of([[0, 0], [1, 0], [1, 1], [3, 1], [3, 3], [2, 3], [2, 2], [1, 2], [1, 3],
                                         [0, 3]], 2),
    "polyomino": steps_of([[-2, 0], [0, 0], [0, -1], [2, -1], [2, 0], [3, 0], [3, 1], [2, 1], [2, 2], [1, 2],
                           [1, 1], [0, 1], [0, 2], [-1, 2], [-1, 1], [-2, 1]], 2),
    "jittered_ellipse": JITTERED_ELLIPSE,
    "rectangle_with_a_tooth": with_node_after(steps_of([[0, 0], [10, 0], [10, 3], [0, 3]], 1), 6, 1.36e-7, 1.78e-7),
    "rectangle_with_a_step": with_node_after(steps_of([[0, 0], [6, 0], [6, 3], [0, 3]], 1), 8, 0.0, 3.7e-6),
}


@pytest.mark.parametrize("name", sorted(TURNED_CONTOURS))
def test_grid_surface2_turned_contours_keep_their_cell_count(name):
    def mesh(points):
        c = pm.Coords(2)
        contour = loop(c, points)
        r = pm.grid_surface2(contour, "QUA4")
        check_fill(c, contour, r, "QUA4")
        return sum(r[s].cell_count() for s in range(len(r)))

    points = TURNED_CONTOURS[name]
    at_rest = mesh(points)
    counts = [mesh([[-y, x] for x, y in points]), mesh([[-x, -y] for x, y in points])]
    counts += [mesh(turned(points, angle)) for angle in [0.3, 1.4343, 2.0522, 3.4585, 4.1627]]
    assert all(abs(n - at_rest) <= 0.1 * at_rest for n in counts), (at_rest, counts)
