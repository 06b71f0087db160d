"""The meshers' geometry kernel through the test probe: exact signs against rational arithmetic,
expansions that sum exactly, point location and projection against numpy brute force."""
import itertools
from fractions import Fraction as F

import numpy as np
import pytest

SCALES = [10.0**k for k in range(-10, 11, 2)]


# ---------------------------------------------------------------------------------------------
# Rational oracles

def det(m):
    """Exact determinant of a small square matrix of Fractions (Laplace expansion)."""
    if len(m) == 1:
        return m[0][0]
    return sum((-1) ** j * m[0][j] * det([row[:j] + row[j + 1:] for row in m[1:]]) for j in range(len(m)))


def exact_orient2d(a, b, c):
    a, b, c = ([F(v) for v in p] for p in (a, b, c))
    return (a[0] - c[0]) * (b[1] - c[1]) - (a[1] - c[1]) * (b[0] - c[0])


def exact_orient3d(a, b, c, d):
    a, b, c, d = ([F(v) for v in p] for p in (a, b, c, d))
    return det([[b[k] - a[k] for k in range(3)], [c[k] - a[k] for k in range(3)], [d[k] - a[k] for k in range(3)]])


def exact_insphere(a, b, c, d, e):
    e = [F(v) for v in e]
    rows = []
    for p in (a, b, c, d):
        r = [F(v) - e[k] for k, v in enumerate(p)]
        rows.append(r + [sum(x * x for x in r)])
    return -det(rows)


def exact_incircle(a, b, c, d):
    d = [F(v) for v in d]
    rows = []
    for p in (a, b, c):
        r = [F(v) - d[k] for k, v in enumerate(p)]
        rows.append(r + [r[0] * r[0] + r[1] * r[1]])
    return det(rows)


def sign(x):
    return (x > 0) - (x < 0)


def check_expansion(components, value):
    """Ordered, non-overlapping, zero-free but the lone [0], and summing exactly to value."""
    assert components, "an exact result is never empty"
    if components == [0.0]:
        assert value == 0
        return
    assert all(c != 0.0 for c in components)
    for lo, hi in zip(components, components[1:]):
        # the highest bit of lo lies below the lowest set bit of hi
        num, den = F(abs(hi)).as_integer_ratio()
        lowest = (num & -num) / den  # value of hi's lowest set bit
        assert abs(lo) < lowest, (lo, hi)
    assert sum(F(c) for c in components) == value


def ulp_moves(x):
    return [np.nextafter(x, -np.inf), x, np.nextafter(x, np.inf)]


# ---------------------------------------------------------------------------------------------
# Near-degenerate inputs at every scale

def collinear_triples(rng, s):
    """Exactly collinear triples (on y = x, y = 2x, an axis, through a coinciding point) and
    nearly collinear ones, then the third point moved one ulp each way."""
    out = []
    for _ in range(6):
        u, v, w = (s * rng.random(3)).tolist()
        t = s * rng.random()
        base = [
            ((u, u), (v, v), (w, w)),
            ((u, 2 * u), (v, 2 * v), (w, 2 * w)),
            ((u, t), (v, t), (w, t)),
            ((u, v), (u, v), (w, t)),
            ((u, v), (w, t), (u + (w - u) * 0.3, v + (t - v) * 0.3)),
        ]
        for a, b, c in base:
            for cx in ulp_moves(c[0]):
                for cy in ulp_moves(c[1]):
                    out.append((a, b, (float(cx), float(cy))))
    return out


def test_orient2d_sign_is_the_rational_sign(probe):
    rng = np.random.default_rng(1)
    for s in SCALES:
        for a, b, c in collinear_triples(rng, s):
            want = exact_orient2d(a, b, c)
            got = probe.predicate("orient2d", a, b, c)
            assert sign(got) == sign(want), (a, b, c, got)
            check_expansion(probe.predicate("orient2d_exact", a, b, c), want)


def coplanar_quads(rng, s):
    out = []
    for _ in range(4):
        p = (s * rng.random((4, 2))).tolist()
        alpha, beta = rng.random(2)
        exact = [(x, y, x) for x, y in p]                                   # on z = x
        near = [(x, y, float(alpha * x + beta * y)) for x, y in p]          # z rounded
        doubled = [(x, y, 2 * y) for x, y in p]                             # on z = 2y
        for pts in (exact, near, doubled):
            a, b, c, d = pts
            for dz in ulp_moves(d[2]):
                out.append((a, b, c, (d[0], d[1], float(dz))))
    return out


def test_orient3d_sign_is_the_rational_sign(probe):
    rng = np.random.default_rng(2)
    for s in SCALES:
        for a, b, c, d in coplanar_quads(rng, s):
            want = exact_orient3d(a, b, c, d)
            assert sign(probe.predicate("orient3d", a, b, c, d)) == sign(want), (a, b, c, d)
            # orient3d_exact is det[a − d; b − d; c − d], the negation.
            check_expansion(probe.predicate("orient3d_exact", a, b, c, d), -want)


def cospherical_sets(rng, s):
    """Points s·(small integers) on spheres of integer radius (exact), the fifth moved by an ulp."""
    dirs = [v for v in itertools.product((-2, -1, 1, 2), repeat=3) if sorted(map(abs, v)) == [1, 2, 2]]
    out = []
    for _ in range(6):
        centre = rng.integers(-3, 4, 3)
        pick = rng.choice(len(dirs), 5, replace=False)
        pts = [tuple(float(s * (centre[k] + dirs[i][k])) for k in range(3)) for i in pick]
        a, b, c, d, e = pts
        k = int(np.argmax(np.abs(e)))  # a non-zero coordinate: an ulp of 0 would underflow
        for moved in ulp_moves(e[k]):
            out.append((a, b, c, d, tuple(float(moved) if j == k else v for j, v in enumerate(e))))
        # coplanar: all five on one face plane of the cube through the centre
        flat = [tuple(float(s * (centre[k] + v)) for k, v in enumerate((x, y, 0))) for x, y in
                ((1, 2), (2, -1), (-1, 3), (0, 1), (2, 2))]
        out.append(tuple(flat))
    return out


def test_insphere_sign_is_the_rational_sign(probe):
    rng = np.random.default_rng(3)
    for s in SCALES:
        for pts in cospherical_sets(rng, s):
            want = exact_insphere(*pts)
            got = probe.predicate("insphere", *pts)
            assert sign(got) == sign(want), (pts, got)
            check_expansion(probe.predicate("insphere_exact", *pts), -want)


def test_insphere_on_random_near_cospherical_points(probe):
    rng = np.random.default_rng(4)
    for s in (1e-6, 1.0, 1e6):
        for _ in range(40):
            v = rng.normal(size=(5, 3))
            v /= np.linalg.norm(v, axis=1)[:, None]
            pts = [tuple((s * p).tolist()) for p in v]  # rounded onto the sphere: nearly cospherical
            assert sign(probe.predicate("insphere", *pts)) == sign(exact_insphere(*pts))


def test_incircle_built_from_the_expansions_agrees_with_fractions(probe):
    rng = np.random.default_rng(5)
    # (±5, 0), (0, ±5), (±3, ±4), (±4, ±3) lie on the circle of radius 5.
    ring = [(5, 0), (0, 5), (-5, 0), (0, -5), (3, 4), (-3, 4), (4, -3), (-4, -3)]
    for s in SCALES:
        for _ in range(5):
            pick = rng.choice(len(ring), 4, replace=False)
            a, b, c, d = ([float(s * v) for v in ring[i]] for i in pick)
            k = int(np.argmax(np.abs(d)))
            for moved in ulp_moves(d[k]):
                dd = tuple(float(moved) if j == k else v for j, v in enumerate(d))
                want = exact_incircle(a, b, c, dd)
                assert sign(probe.predicate("incircle", a, b, c, dd)) == sign(want)
                check_expansion(probe.predicate("incircle_exact", a, b, c, dd), want)


# ---------------------------------------------------------------------------------------------
# Expansion operations

def random_expansion(probe, rng):
    """An expansion built exactly from random products, so that it has several components."""
    x, y, z = rng.normal(size=3) * 10.0 ** rng.integers(-8, 8, 3)
    return probe.expansion("sum", probe.expansion("product", [x], [y]), probe.expansion("difference", z, x))


def value(e):
    return sum(F(c) for c in e)


def test_expansion_operations_are_exact(probe):
    rng = np.random.default_rng(6)
    for _ in range(200):
        e, f, g, h = (random_expansion(probe, rng) for _ in range(4))
        b = float(rng.normal() * 10.0 ** rng.integers(-5, 5))
        check_expansion(probe.expansion("sum", e, f), value(e) + value(f))
        check_expansion(probe.expansion("product", e, f), value(e) * value(f))
        check_expansion(probe.expansion("scale", e, b), value(e) * F(b))
        check_expansion(probe.expansion("det2", e, f, g, h), value(e) * value(f) - value(g) * value(h))
        check_expansion(probe.expansion("norm2", e, f, g), value(e) ** 2 + value(f) ** 2 + value(g) ** 2)
        check_expansion(probe.expansion("sum", e, [-c for c in e]), 0)


# ---------------------------------------------------------------------------------------------
# Ear clipping and planar helpers

@pytest.mark.parametrize(
    "points, triangles",
    [
        ([(0, 0), (0, 1), (1, 0)], [[2, 1, 0]]),
        ([(0, 0), (1, 0), (0, 1)], [[0, 1, 2]]),
        ([(0, 0), (1, 0), (1, 1), (0, 1)], [[3, 0, 1], [1, 2, 3]]),
    ],
)
def test_ear_clip_table(probe, points, triangles):
    assert probe.ear_clip_2d(points) == triangles


def test_ear_clip_covers_random_star_polygons(probe):
    rng = np.random.default_rng(7)
    for n in (5, 12, 40):
        for orientation in (1, -1):
            ang = np.sort(rng.random(n)) * 2 * np.pi
            r = 0.5 + rng.random(n)
            pts = np.c_[r * np.cos(ang), r * np.sin(ang)][::orientation].tolist()
            tris = probe.ear_clip_2d(pts)
            assert len(tris) == n - 2
            area = sum(exact_orient2d(*(pts[i] for i in t)) for t in tris)
            assert all(exact_orient2d(*(pts[i] for i in t)) > 0 for t in tris)
            polygon = sum(F(x0) * F(y1) - F(x1) * F(y0) for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1]))
            assert area == abs(polygon)  # the triangles tile the polygon


@pytest.mark.parametrize(
    "name, points, want",
    [
        ("quad_quality", [(0, 0), (1, 0), (1, 1), (0, 1)], 1.0),
        ("quad_quality", [(0, 0), (2, 0), (2, 1), (0, 1)], 0.8),
        ("quad_quality", [(0, 0), (0, 1), (1, 1), (1, 0)], -1.0),
        ("quad_quality", [(0, 0), (2, 0), (1, 0.2), (0, 2)], -20 / 33),
        ("quad_quality", [(0, 0), (0, 0), (1, 1), (0, 1)], 0.0),
        ("quad_is_convex", [(0, 0), (1, 0), (1, 1), (0, 1)], True),
        ("quad_is_convex", [(0, 0), (0, 1), (1, 1), (1, 0)], False),
        ("quad_is_convex", [(0, 0), (1, 0), (2, 0), (0, 1)], False),
        ("quad_is_convex", [(0, 0), (2, 0), (1, 0.2), (0, 2)], False),
        ("segments_intersect", [(0, 0), (1, 0), (1, 0), (2, 3)], True),
        ("segments_intersect", [(0, 0), (2, 0), (1, 0), (1, 5)], True),
        ("segments_intersect", [(0, 0), (2, 0), (1, 0), (3, 0)], True),
        ("segments_intersect", [(0, 0), (4, 0), (1, 0), (2, 0)], True),
        ("segments_intersect", [(0, 0), (1, 0), (2, 0), (3, 0)], False),
        ("segments_intersect", [(0, 0), (1, 0), (0, 1), (1, 1)], False),
    ],
)
def test_planar_helper_table(probe, name, points, want):
    assert probe.planar(name, *points) == pytest.approx(want, abs=1e-15)


def test_segments_intersect_is_exact_on_nearly_touching_segments(probe):
    rng = np.random.default_rng(8)
    for s in SCALES[::2]:
        for _ in range(30):
            a, b = (s * rng.random((2, 2))).tolist()
            t = 0.37
            on = [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t]  # rounded: on, left or right
            c = [on[0], on[1]]
            d = [on[0] + s * rng.normal(), on[1] + s * rng.normal()]
            o1, o2 = exact_orient2d(a, b, c), exact_orient2d(a, b, d)
            o3, o4 = exact_orient2d(c, d, a), exact_orient2d(c, d, b)
            apart = (o1 != 0 and o2 != 0 and (o1 > 0) == (o2 > 0)) or (o3 != 0 and o4 != 0 and (o3 > 0) == (o4 > 0))
            assert probe.planar("segments_intersect", a, b, c, d) == (not apart)


def test_inverted_check_message(probe):
    pts = [(0, 0), (1, 0), (1, 1), (0, 1), (2, 0)]
    probe.check_not_inverted(pts, [(4, [0, 1, 2, 3])], "pave_surface")
    with pytest.raises(RuntimeError, match=r"^pave_surface: 1 cell\(s\) came out turned inside out or flat, "
                                           r"the worst of them near \(0\.750000, 0\.250000\) in the meshing plane\."):
        probe.check_not_inverted(pts, [(4, [0, 1, 4, 3])], "pave_surface")


# ---------------------------------------------------------------------------------------------
# Point location against a brute force over all cells

def grid_2d(n, distort, rng):
    x, y = np.meshgrid(np.linspace(0, 1, n + 1), np.linspace(0, 1, n + 1))
    xy = np.c_[x.ravel(), y.ravel()]
    inner = (xy[:, 0] > 0) & (xy[:, 0] < 1) & (xy[:, 1] > 0) & (xy[:, 1] < 1)
    xy[inner] += distort / n * (rng.random((inner.sum(), 2)) - 0.5)
    idx = np.arange((n + 1) ** 2).reshape(n + 1, n + 1)
    quads = np.c_[idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, 1:].ravel(), idx[1:, :-1].ravel()]
    return xy, quads


def grid_3d(n, distort, rng):
    g = np.linspace(0, 1, n + 1)
    z, y, x = np.meshgrid(g, g, g, indexing="ij")
    xyz = np.c_[x.ravel(), y.ravel(), z.ravel()]
    inner = np.all((xyz > 0) & (xyz < 1), axis=1)
    xyz[inner] += distort / n * (rng.random((inner.sum(), 3)) - 0.5)
    i = np.arange((n + 1) ** 3).reshape(n + 1, n + 1, n + 1)
    c = [i[:-1, :-1, :-1], i[:-1, :-1, 1:], i[:-1, 1:, 1:], i[:-1, 1:, :-1],
         i[1:, :-1, :-1], i[1:, :-1, 1:], i[1:, 1:, 1:], i[1:, 1:, :-1]]
    return xyz, np.stack([a.ravel() for a in c], axis=1)


HEX_TETS = [(0, 1, 3, 4), (1, 2, 3, 6), (1, 3, 4, 6), (1, 4, 5, 6), (3, 4, 6, 7)]


def simplex_brute_force(xyz, cells, pts, tol):
    """Lowest cell containing each point (barycentric coordinates ≥ −tol), or −1."""
    d = xyz.shape[1]
    best = np.full(len(pts), -1)
    for k, cell in enumerate(cells):
        v = xyz[cell]
        t = np.linalg.solve((v[1:] - v[0]).T, (pts - v[0]).T).T
        lam = np.c_[1 - t.sum(axis=1), t]
        inside = np.all(lam >= -tol, axis=1) & (best < 0)
        best[inside] = k
    assert d == len(cells[0]) - 1
    return best


def multilinear_brute_force(xyz, cells, pts, tol):
    """Lowest QUA4 or HEX8 cell whose inverse mapping (Newton) lands in the reference square or
    cube with a vanishing residual, or −1. Every cell is tried on the points of its bounding box."""
    d = xyz.shape[1]
    if d == 2:
        ref = np.array([[-1, -1], [1, -1], [1, 1], [-1, 1]], float)
    else:
        ref = np.array([[-1, -1, -1], [1, -1, -1], [1, 1, -1], [-1, 1, -1],
                        [-1, -1, 1], [1, -1, 1], [1, 1, 1], [-1, 1, 1]], float)
    best = np.full(len(pts), -1)
    for k, cell in enumerate(cells):
        X = xyz[cell]
        lo, hi = X.min(axis=0), X.max(axis=0)
        sel = np.flatnonzero(np.all((pts >= lo - 1e-9) & (pts <= hi + 1e-9), axis=1) & (best < 0))
        if sel.size == 0:
            continue
        P = pts[sel]
        xi = np.zeros((len(sel), d))
        for _ in range(40):
            factors = 1 + xi[:, None, :] * ref                                   # p × nodes × d
            f = np.prod(factors, axis=-1) / 2**d
            dn = np.stack([ref[:, c] * np.prod(np.delete(factors, c, axis=-1), axis=-1) / 2**d
                           for c in range(d)], axis=-1)                           # p × nodes × d
            J = np.einsum("ni,pnj->pij", X, dn)
            xi = xi + np.linalg.solve(J, (P - f @ X)[..., None])[..., 0]
        f = np.prod(1 + xi[:, None, :] * ref, axis=-1) / 2**d
        ok = np.all(np.abs(xi) <= 1 + tol, axis=1) & (np.linalg.norm(P - f @ X, axis=1) < 1e-9)
        best[sel[ok]] = k
    return best


def located_cells(found):
    return np.array([-1 if f is None else f[4] for f in found])


@pytest.mark.parametrize("kind", ["TRI3", "QUA4", "TET4", "HEX8"])
def test_locate_points_matches_a_brute_force(probe, kind):
    rng = np.random.default_rng(9)
    if kind in ("TRI3", "QUA4"):
        xy, quads = grid_2d(6, 0.5, rng)
        cells = quads if kind == "QUA4" else np.r_[quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]]
        npts, dim = 100_000, 2
    else:
        xy, hexes = grid_3d(3, 0.4, rng)
        cells = hexes if kind == "HEX8" else np.concatenate([hexes[:, list(t)] for t in HEX_TETS])
        npts, dim = 100_000, 3
    pts = rng.random((npts, dim)) * 1.2 - 0.1
    tol = 1e-10
    found = probe.locate_points(dim, xy.ravel().tolist(), [(kind, cells.ravel().tolist())], pts.ravel().tolist(), tol)
    got = located_cells(found)
    if kind in ("TRI3", "TET4"):
        want = simplex_brute_force(xy, cells, pts, tol)
    else:
        want = multilinear_brute_force(xy, cells, pts, tol)
    assert np.array_equal(got, want)
    # Reference coordinates map back onto the point.
    for p, f in zip(pts[:200], found[:200]):
        if f is not None:
            assert np.allclose(np.asarray(f[1]) @ xy[f[2]], p, atol=1e-12)


# ---------------------------------------------------------------------------------------------
# Projection against a brute-force closest point

def closest_on_triangles(p, a, b, c):
    """Closest points of p (P × 3) on triangles (T × 3 each): P × T × 3 (Ericson's regions)."""
    p = p[:, None, :]
    ab, ac, ap = b - a, c - a, p - a
    d1, d2 = (ab * ap).sum(-1), (ac * ap).sum(-1)
    bp = p - b
    d3, d4 = (ab * bp).sum(-1), (ac * bp).sum(-1)
    cp = p - c
    d5, d6 = (ab * cp).sum(-1), (ac * cp).sum(-1)
    va, vb, vc = d3 * d6 - d5 * d4, d5 * d2 - d1 * d6, d1 * d4 - d3 * d2
    with np.errstate(divide="ignore", invalid="ignore"):
        den = 1 / (va + vb + vc)
        v, w = vb * den, vc * den
        res = a + ab * v[..., None] + ac * w[..., None]
        # edge regions
        t_ab = d1 / (d1 - d3)
        m = (vc <= 0) & (d1 >= 0) & (d3 <= 0)
        res = np.where(m[..., None], a + ab * t_ab[..., None], res)
        t_ac = d2 / (d2 - d6)
        m = (vb <= 0) & (d2 >= 0) & (d6 <= 0)
        res = np.where(m[..., None], a + ac * t_ac[..., None], res)
        t_bc = (d4 - d3) / ((d4 - d3) + (d5 - d6))
        m = (va <= 0) & ((d4 - d3) >= 0) & ((d5 - d6) >= 0)
        res = np.where(m[..., None], b + (c - b) * t_bc[..., None], res)
    # vertex regions
    res = np.where(((d1 <= 0) & (d2 <= 0))[..., None], a + 0 * res, res)
    res = np.where(((d3 >= 0) & (d4 <= d3))[..., None], b + 0 * res, res)
    res = np.where(((d6 >= 0) & (d5 <= d6))[..., None], c + 0 * res, res)
    return res


def roof(n, rng):
    """A folded surface: ridges and valleys, the heights of a zig-zag in x and a bump in y."""
    g = np.linspace(0, 1, n + 1)
    x, y = np.meshgrid(g, g)
    z = np.abs((x * n) % 2 - 1) * 0.3 / n * 4 + 0.1 * np.sin(3 * y)
    xyz = np.c_[x.ravel(), y.ravel(), z.ravel()]
    idx = np.arange((n + 1) ** 2).reshape(n + 1, n + 1)
    q = np.c_[idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, 1:].ravel(), idx[1:, :-1].ravel()]
    tris = np.r_[q[:, [0, 1, 2]], q[:, [0, 2, 3]]]
    return xyz, tris


def test_project_points_matches_a_brute_force_closest_point(probe):
    rng = np.random.default_rng(10)
    xyz, tris = roof(6, rng)
    pts = np.c_[rng.random(3000) * 1.6 - 0.3, rng.random(3000) * 1.6 - 0.3, rng.random(3000) * 1.0 - 0.4]
    out = probe.project_points(3, xyz.ravel().tolist(), [("TRI3", tris.ravel().tolist())], pts.ravel().tolist(), 3)
    a, b, c = xyz[tris[:, 0]], xyz[tris[:, 1]], xyz[tris[:, 2]]
    foot = closest_on_triangles(pts, a, b, c)
    dist = np.linalg.norm(pts[:, None, :] - foot, axis=-1)
    best = dist.min(axis=1)
    for i, r in enumerate(out):
        k = r[6]
        y = np.array(r[3])
        assert np.linalg.norm(pts[i] - y) == pytest.approx(best[i], abs=1e-12)
        assert dist[i, k] == pytest.approx(best[i], abs=1e-12)
        # the first facet among those at the least distance (up to round-off)
        assert not np.any(dist[i, :k] < best[i] - 1e-12)
        assert np.allclose(y, foot[i, k], atol=1e-12)
        n = np.array(r[4])
        assert np.linalg.norm(n) == pytest.approx(1.0)
        assert r[7] == pytest.approx(float(np.dot(pts[i] - y, n)), abs=1e-12)
        assert np.allclose(np.asarray(r[1]) @ xyz[r[2]], y, atol=1e-12)


def test_project_points_ties_go_to_the_first_facet(probe):
    # Two facets meeting at a ridge, mirror images: a point above the ridge line is equidistant.
    xyz = [0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 2, 0, 0, 2, 1, 0]
    blocks = [("TRI3", [1, 3, 4, 4, 3, 5]), ("TRI3", [0, 1, 2, 2, 1, 3])]
    out = probe.project_points(3, xyz, blocks, [1.0, 0.5, 2.0], 3)
    assert (out[0][5], out[0][6]) == (0, 0)
    assert out[0][3] == pytest.approx([1.0, 0.5, 1.0])
    # The other order: the ridge facet of the first submesh is now its second cell.
    flipped = [blocks[1], blocks[0]]
    out = probe.project_points(3, xyz, flipped, [1.0, 0.5, 2.0], 3)
    assert (out[0][5], out[0][6]) == (0, 1)


def test_project_points_on_a_2d_contour(probe):
    rng = np.random.default_rng(11)
    n = 40
    ang = np.linspace(0, 2 * np.pi, n, endpoint=False)
    xy = np.c_[np.cos(ang), 0.6 * np.sin(ang)]
    segs = np.c_[np.arange(n), (np.arange(n) + 1) % n]
    pts = rng.random((2000, 2)) * 3 - 1.5
    out = probe.project_points(2, xy.ravel().tolist(), [("SEG2", segs.ravel().tolist())], pts.ravel().tolist(), 2)
    a, b = xy[segs[:, 0]], xy[segs[:, 1]]
    ab = b - a
    t = np.clip(((pts[:, None, :] - a) * ab).sum(-1) / (ab * ab).sum(-1), 0, 1)
    foot = a + ab * t[..., None]
    dist = np.linalg.norm(pts[:, None, :] - foot, axis=-1)
    # crossing number of a horizontal ray against the polygon
    y0, y1 = a[:, 1], b[:, 1]
    with np.errstate(divide="ignore", invalid="ignore"):
        xc = a[:, 0] + (pts[:, 1:2] - y0) * (b[:, 0] - a[:, 0]) / (y1 - y0)
    crosses = ((y0 > pts[:, 1:2]) != (y1 > pts[:, 1:2])) & (pts[:, 0:1] < xc)
    inside = crosses.sum(axis=1) % 2 == 1
    for i, r in enumerate(out):
        assert np.linalg.norm(pts[i] - np.array(r[3])) == pytest.approx(dist[i].min(), abs=1e-12)
        # counter-clockwise contour: the normal points outwards, so outside points have s > 0
        if abs(r[7]) > 1e-9:
            assert (r[7] < 0) == inside[i]
