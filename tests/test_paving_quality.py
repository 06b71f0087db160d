"""Cell shape of the surface pavers: no near-flat quadrangle where rows close at a disc's centre, no
sliver fan where rows meet in a spike beside a hole; contours whose areas underflow refused."""
import math
import random

import numpy as np
import pytest

import pymavlor as pm
from test_triangulate_surface import check_fill, loop

PAVERS = ("pave_surface", "grid_surface", "grid_surface2")
EDGE = 0.01  # contour edge of the random polygons


def circle(n):
    """A unit circle of n equal edges, counter-clockwise."""
    return [[(math.cos(2 * math.pi * k / n), math.sin(2 * math.pi * k / n)) for k in range(n)]]


def _inside(poly, x, y):
    inside = False
    for i in range(len(poly)):
        (x1, y1), (x2, y2) = poly[i], poly[(i + 1) % len(poly)]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def _distance_to(poly, x, y):
    best = math.inf
    for i in range(len(poly)):
        (x1, y1), (x2, y2) = poly[i], poly[(i + 1) % len(poly)]
        dx, dy = x2 - x1, y2 - y1
        t = min(1.0, max(0.0, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)))
        best = min(best, math.hypot(x - x1 - t * dx, y - y1 - t * dy))
    return best


def _cut(poly, edge):
    """Each side cut into pieces of about `edge`."""
    out = []
    for i in range(len(poly)):
        a, b = poly[i], poly[(i + 1) % len(poly)]
        m = max(1, round(math.dist(a, b) / edge))
        out += [(a[0] + (b[0] - a[0]) * j / m, a[1] + (b[1] - a[1]) * j / m) for j in range(m)]
    return out


def random_polygon(seed, edge=EDGE):
    """A star-shaped outer loop with 1 to 3 polygonal holes, some close to the outer loop or to each
    other, every side cut into edges of about `edge`: the outer loop first (counter-clockwise),
    then the holes (clockwise)."""
    rng = random.Random(seed)
    m = rng.randint(5, 12)
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(m))
    outer = [(r * math.cos(t), r * math.sin(t)) for t in angles for r in [rng.uniform(0.55, 1.0)]]
    holes = []
    while len(holes) < rng.randint(1, 3):
        r = rng.uniform(0.08, 0.2)
        c = (rng.uniform(-0.8, 0.8), rng.uniform(-0.8, 0.8))
        gap = rng.uniform(0.02, 0.15)
        k = rng.randint(3, 8)
        phase = rng.uniform(0, 2 * math.pi)
        if not _inside(outer, *c) or _distance_to(outer, *c) < r + gap or \
                any(math.dist(c, hc) < r + hr + gap for hc, hr, _ in holes):
            continue
        holes.append((c, r, [(c[0] + r * math.cos(phase - 2 * math.pi * j / k),
                              c[1] + r * math.sin(phase - 2 * math.pi * j / k)) for j in range(k)]))
    return [_cut(outer, edge)] + [_cut(h, edge) for _, _, h in holes]


def contour_mesh(c, loops):
    out = None
    for pts in loops:
        m = loop(c, [list(p) for p in pts])
        out = m if out is None else out | m
    return out


def _corners(p):
    """Corner angles (degrees) of polygons p (cells × corners × 2), measured inside a
    counter-clockwise cell."""
    e = np.roll(p, -1, axis=-2) - p
    f = np.roll(p, 1, axis=-2) - p
    a = np.degrees(np.arctan2(e[..., 0] * f[..., 1] - e[..., 1] * f[..., 0], (e * f).sum(-1)))
    return np.where(a < 0, a + 360.0, a)


def contour_smallest_corner(loops):
    return min(float(_corners(np.array(lp, float)[None]).min()) for lp in loops)


def corner_bound(loops):
    """Smallest cell corner a mesher may leave on these loops."""
    alpha = contour_smallest_corner(loops)
    return 10.0 if alpha >= 20.0 else alpha / 2


def mesh_corners(c, mesh):
    """(smallest corner of any cell, largest quadrangle corner), degrees."""
    lo, hi = 180.0, 0.0
    for s in range(len(mesh)):
        cells = [[mesh.node(s, k, j).id for j in range(len(mesh.cell(s, k)))] for k in range(mesh[s].cell_count())]
        if not cells:
            continue
        p = np.array([[c.acquire(i).position()[:2] for i in cell] for cell in cells], float)
        a = _corners(p)
        lo = min(lo, float(a.min()))
        if p.shape[1] == 4:
            hi = max(hi, float(a.max()))
    return lo, hi


def run(fn, loops, size):
    c = pm.Coords(2)
    contour = contour_mesh(c, loops)
    mesh = getattr(pm, fn)(contour, "QUA4", size)
    check_fill(c, contour, mesh, "QUA4")
    return mesh_corners(c, mesh)


def cases(table):
    return [(fn, a, r) for fn in PAVERS for a, r in table]


@pytest.mark.parametrize("fn, n, ratio", cases([(100, 1), (200, 1), (300, 1), (300, 3), (600, 1), (600, 10), (700, 3), (1000, 3)]))
def test_circles_close_without_flat_cells(fn, n, ratio):
    loops = circle(n)
    lo, hi = run(fn, loops, ratio * 2 * math.sin(math.pi / n))
    assert lo >= 10.0 and hi <= 170.0


@pytest.mark.parametrize("fn, seed, ratio", cases([(1, 3), (3, 1), (5, 10), (8, 30), (13, 9.4), (15, 3), (17, 10), (21, 20)]))
def test_spikes_beside_holes_without_sliver_fans(fn, seed, ratio):
    loops = random_polygon(seed)
    lo, hi = run(fn, loops, ratio * EDGE)
    assert lo >= corner_bound(loops) and hi <= 170.0


@pytest.mark.parametrize("fn, kind", [(f, "QUA4") for f in PAVERS] + [("triangulate_surface", "TRI3")])
@pytest.mark.parametrize("scale, message", [
    (1e-300, "contour points are degenerate: the contour's extent 1e-300 is below 1e-135, where cell areas underflow"),
    (1e300, "the contour's extent 1e300 is beyond 1e150, where cell areas overflow"),
])
def test_contours_whose_cell_areas_cannot_be_represented_are_refused(fn, kind, scale, message):
    c = pm.Coords(2)
    contour = contour_mesh(c, [[(x * scale, y * scale) for x, y in [(0, 0), (1, 0), (1, 1), (0, 1)]]])
    with pytest.raises(RuntimeError, match="^" + fn + ": " + message):
        getattr(pm, fn)(contour, kind)


@pytest.mark.parametrize("fn", PAVERS)
def test_a_size_too_large_for_the_contour_is_named_as_given(fn):
    c = pm.Coords(2)
    contour = contour_mesh(c, [[(0, 0), (2, 0), (2, 2), (0, 2)]])
    with pytest.raises(RuntimeError, match=f"^{fn}: size = 1e308 is too large for the contour: more than 5e149 "
                                           "times its extent 2.0;"):
        getattr(pm, fn)(contour, "QUA4", 1e308)
    assert getattr(pm, fn)(contour, "QUA4", 2.0 ** 64).cell_counts()  # huge but workable
