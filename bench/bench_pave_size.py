"""Size, needles and refusals of the paving meshers over a seeded sweep of contours.

Kinds of contour (seeded, the same every run): stars, polygons with one edge far shorter than the
rest (edge-length ratios up to 4e6), stars with spikes and holes, polyominoes, combs and jittered
ellipses. Each goes to pave_surface, grid_surface and grid_surface2 (QUA4, default size: the mean
contour edge, or --size-factor times it) and to Triangle (`pip install triangle`, quality 20°, area of an equilateral triangle
of that size) at the scales 1e-6, 1 and 1e6 and, at scale 1, turned by a random angle. Every mesh is
checked here by bench_mesher_robustness.check_mesh (orientation, conformity, lost segments, area).

Printed per mesher: valid / refused / invalid / hung; the runs with mean cell edge / size above 1.5
and 2 and the largest ratio; the runs with a cell angle below 1°, and among them those whose
smallest angle is not at a contour corner at least that sharp; the refusals on contours with an
edge ratio up to 1e4; the valid meshes `regularize` refuses; the cell count of the turned contour
against scale 1 (contours off by more than 10 %, the worst first). Then the worst cases with their index (rerun one with --case K).

    PYTHONPATH=build/release/pkg python3 bench/bench_pave_size.py [--count 300] [--seed 5]
        [--meshers pave_surface,grid_surface,grid_surface2,triangle] [--workers 3] [--case K]
        [--size-factor F (the size asked, in mean contour edges; default 1)] [--turn DEGREES]
"""
import argparse
import math
import multiprocessing as mp
import random
import sys
import time

import numpy as np

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import bench_mesher_robustness as rob  # noqa: E402

MESHERS = ("pave_surface", "grid_surface", "grid_surface2", "triangle")
VARIANTS = ("1e-6", "1", "1e6", "turned")


# ---------------------------------------------------------------------------------------------
# Contours: a list of loops, the outer counter-clockwise first, then clockwise holes


def _cut(corners, h, jitter=0.0, rng=None, closed=True):
    """Points along the polygon through `corners`, each side cut into pieces of about h."""
    pts = []
    n = len(corners)
    for i in range(n if closed else n - 1):
        a, b = corners[i], corners[(i + 1) % n]
        k = max(1, int(round(math.dist(a, b) / h)))
        for j in range(k):
            t = j / k
            if j and jitter:
                t += jitter * rng.uniform(-0.4, 0.4) / k
            pts.append((a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])))
    return pts


def star(rng):
    return [rob._star(rng, (0.0, 0.0), 1.0, rng.randint(8, 80), rng.choice([0, 1, 2]), rng.uniform(0.3, 1.5),
                      rng.uniform(0.0, 0.5))]


def ratio(rng):
    """A rectangle cut at about h with one node added a tiny distance from another, along the edge
    or turned inwards."""
    w, t = rng.uniform(1, 3), rng.uniform(0.5, 1.5)
    h = rng.uniform(0.05, 0.2)
    loop = _cut([(0, 0), (w, 0), (w, t), (0, t)], h)
    r = 10 ** rng.uniform(1, math.log10(4e6))
    k = rng.randrange(len(loop))
    a, b = loop[k], loop[(k + 1) % len(loop)]
    e = h / r
    d = math.dist(a, b)
    ux, uy = (b[0] - a[0]) / d, (b[1] - a[1]) / d
    if rng.random() < 0.5:  # along the edge
        loop.insert(k + 1, (a[0] + ux * e, a[1] + uy * e))
    else:  # a step inwards at a corner or mid-side: a tiny edge at an angle
        t = rng.uniform(0.2, 1.4)
        c, s = math.cos(t), math.sin(t)
        loop.insert(k + 1, (a[0] + e * (c * ux - s * uy), a[1] + e * (s * ux + c * uy)))
    return [loop]


def spiky_holes(rng):
    outer = rob._star(rng, (0.0, 0.0), 1.0, rng.randint(20, 60), rng.randint(2, 5), rng.uniform(0.5, 2.0), 0.3)
    holes = []
    for _ in range(rng.randint(1, 3)):
        hole = rob._hole(rng, outer, holes, 1.0)
        if hole is not None:
            holes.append(hole)
    return [outer] + holes


def _boundary_of_cells(cells):
    """Counter-clockwise outer loop (corner points) of a set of unit cells, None when the union is
    not one simple loop."""
    edges = {}
    for x, y in cells:
        for a, b in (((x, y), (x + 1, y)), ((x + 1, y), (x + 1, y + 1)), ((x + 1, y + 1), (x, y + 1)),
                     ((x, y + 1), (x, y))):
            if (b, a) in edges:
                del edges[(b, a)]
            else:
                edges[(a, b)] = True
    nxt = {}
    for a, b in edges:
        if a in nxt:
            return None  # a pinch point
        nxt[a] = b
    start = min(nxt)
    loop = [start]
    while nxt[loop[-1]] != start:
        loop.append(nxt[loop[-1]])
        if len(loop) > len(nxt):
            return None
    if len(loop) != len(nxt):
        return None  # a hole or a second piece
    # drop straight nodes
    out = [p for i, p in enumerate(loop)
           if (loop[i - 1][0] - p[0]) * (loop[(i + 1) % len(loop)][1] - p[1]) !=
           (loop[i - 1][1] - p[1]) * (loop[(i + 1) % len(loop)][0] - p[0])]
    return out


def polyomino(rng):
    for _ in range(50):
        cells = {(0, 0)}
        for _ in range(rng.randint(3, 14)):
            x, y = rng.choice(sorted(cells))
            dx, dy = rng.choice([(1, 0), (-1, 0), (0, 1), (0, -1)])
            cells.add((x + dx, y + dy))
        loop = _boundary_of_cells(cells)
        if loop:
            return [_cut(loop, 1.0 / rng.choice([2, 3, 4, 5, 7]))]
    return None


def comb(rng):
    teeth = rng.randint(2, 7)
    w, g, t, base = rng.uniform(0.2, 1), rng.uniform(0.2, 1), rng.uniform(0.5, 3), rng.uniform(0.3, 1)
    corners = [(0, 0), (teeth * (w + g) - g, 0)]
    x = teeth * (w + g) - g
    for k in range(teeth):
        corners += [(x, base + t), (x - w, base + t)]
        x -= w
        if k < teeth - 1:
            corners += [(x, base), (x - g, base)]
            x -= g
    h = min(w, g) / rng.choice([2, 3, 4])
    return [_cut(corners, h, rng.choice([0.0, 0.5]), rng)]


def jittered(rng):
    n = rng.randint(24, 120)
    a, b = rng.uniform(1, 3), rng.uniform(0.3, 1)
    ts = sorted(2 * math.pi * (k + rng.uniform(-0.45, 0.45)) / n for k in range(n))
    loop = [(a * (1 + 0.05 * rng.uniform(-1, 1)) * math.cos(t), b * (1 + 0.05 * rng.uniform(-1, 1)) * math.sin(t))
            for t in ts]
    if rng.random() < 0.5:
        loop = rob._collinear_runs(rng, loop, rng.randint(1, 3), 0.0)
    return [loop]


KINDS = (("star", star), ("ratio", ratio), ("spiky holes", spiky_holes), ("polyomino", polyomino),
         ("comb", comb), ("jittered", jittered))


def contours(count, seed):
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        name, make = KINDS[len(out) % len(KINDS)]
        d = make(rng)
        if d and rob.domain_is_simple(d) and rob._area(d[0]) > 0 and all(len(set(l)) == len(l) for l in d):
            out.append((name, d, rng.uniform(0, 2 * math.pi)))
    return out


def variant(loops, which, angle):
    if which == "turned":
        quarters = angle / (math.pi / 2)
        if quarters == round(quarters):  # exact quarter turns
            out = loops
            for _ in range(int(round(quarters)) % 4):
                out = [[(-y, x) for x, y in loop] for loop in out]
            return out
        c, s = math.cos(angle), math.sin(angle)
        return [[(c * x - s * y, s * x + c * y) for x, y in loop] for loop in loops]
    f = float(which)
    return [[(f * x, f * y) for x, y in loop] for loop in loops]


def edge_ratio(loops):
    lengths = [math.dist(l[k], l[(k + 1) % len(l)]) for l in loops for k in range(len(l))]
    return max(lengths) / min(lengths)


def contour_angles(loops):
    """Smallest inside angle (degrees) at each contour node, keyed by the point."""
    out = {}
    for loop in loops:
        n = len(loop)
        for k in range(n):
            p, a, b = np.array(loop[k]), np.array(loop[k - 1]), np.array(loop[(k + 1) % n])
            u, v = b - p, a - p
            ang = math.degrees(math.atan2(u[0] * v[1] - u[1] * v[0], u @ v)) % 360.0
            out[loop[k]] = ang
    return out


# ---------------------------------------------------------------------------------------------
# Measures, in the worker


def measures(points, quads, tris, loops, size):
    """(mean edge / size, smallest angle in degrees, whether that angle is at a contour corner at
    least as sharp, cell count)."""
    edges = set()
    worst = (math.inf, None, None)
    for cells in (quads, tris):
        cells = np.asarray(cells, np.int64)
        if not len(cells):
            continue
        m = cells.shape[1]
        for k in range(m):
            a, b = cells[:, k], cells[:, (k + 1) % m]
            edges.update(zip(np.minimum(a, b).tolist(), np.maximum(a, b).tolist()))
        p = points[cells]
        e = np.roll(p, -1, axis=1) - p
        f = np.roll(p, 1, axis=1) - p
        ang = np.degrees(np.arctan2(e[..., 0] * f[..., 1] - e[..., 1] * f[..., 0], (e * f).sum(-1)))
        i, k = np.unravel_index(np.argmin(ang), ang.shape)
        if ang[i, k] < worst[0]:
            worst = (float(ang[i, k]), int(cells[i, k]), float(ang[i, k]))
    e = np.array(sorted(edges))
    mean = float(np.linalg.norm(points[e[:, 0]] - points[e[:, 1]], axis=1).mean())
    forced = False
    if worst[1] is not None:
        corner = contour_angles(loops).get(tuple(points[worst[1]]))
        forced = corner is not None and corner <= worst[0] * (1 + 1e-6) + 1e-9
    return mean / size, worst[0], forced, len(quads) + len(tris)


def _ours(name, loops, size):
    """Our mesher on the loops: (points, quads, tris, contour ids, whether regularize refuses it)."""
    import pymavlor as pm

    c, mesh, ids = rob.mesh_ours(name, loops, size)
    try:
        pm.regularize(mesh)
        refused = False
    except Exception:
        refused = True
    return rob.mesh_arrays(c, mesh, ids, loops) + (refused,)


def _work(name, loops, size):
    refused = False
    if name == "triangle":
        points, quads, tris, ids = rob._run_triangle(loops, size)
    else:
        points, quads, tris, ids, refused = _ours(name, loops, size)
    fault = rob.check_mesh(points, quads, tris, ids)
    if fault:
        return ("invalid", fault)
    return ("valid",) + measures(np.asarray(points), quads, tris, loops, size) + (refused,)


def _worker(conn):
    while True:
        task = conn.recv()
        if task is None:
            return
        try:
            conn.send(_work(*task))
        except Exception as e:  # a refusal
            conn.send(("refused", f"{type(e).__name__}: {e}"))


def run(tasks, workers, timeout):
    ctx = mp.get_context("spawn")
    return rob.drive([rob.Worker(ctx, _worker) for _ in range(max(1, workers))], tasks, timeout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--meshers", default=",".join(MESHERS))
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--case", type=int, default=None)
    ap.add_argument("--show", type=int, default=6)
    ap.add_argument("--size-factor", type=float, default=1.0, help="size asked, in mean contour edges")
    ap.add_argument("--turn", type=float, default=None,
                    help="the turn in degrees (multiples of 90 exact); default a random turn per contour")
    args = ap.parse_args()

    shapes = contours(args.count, args.seed)
    if args.turn is not None:
        t = args.turn / 90 * (math.pi / 2) if args.turn % 90 else round(args.turn / 90) * (math.pi / 2)
        shapes = [(name, loops, t) for name, loops, _ in shapes]
    cases = [args.case] if args.case is not None else range(len(shapes))
    meshers = [m for m in args.meshers.split(",") if m]
    tasks = []
    for k in cases:
        name, loops, angle = shapes[k]
        for v in VARIANTS:
            d = variant(loops, v, angle)
            size = args.size_factor * rob._size(d)
            for m in meshers:
                tasks.append(((m, k, v), (m, d, size)))
    t0 = time.monotonic()
    res = run(tasks, args.workers, args.timeout)
    print(f"{len(cases)} contours x {len(VARIANTS)} variants (seed {args.seed}); ({time.monotonic() - t0:.0f} s)")
    head = ("valid", "refused", "invalid", "hung", "ref%", ">1.5", ">2", "max", "<1°", "unforced", "ref≤1e4",
            "reg.ref")
    print(f"{'mesher':<15}" + "".join(f"{h:>9}" for h in head))
    for m in meshers:
        rows = [(k, v, res[(m, k, v)]) for k in cases for v in VARIANTS]
        st = [r[2][0] for r in rows]
        valid = [(k, v, r) for k, v, r in rows if r[0] == "valid"]
        ratios = [r[1] for _, _, r in valid]
        low = [r for _, _, r in valid if r[2] < 1.0]
        mild = [(k, v) for k, v, r in rows
                if r[0] != "valid" and edge_ratio(variant(shapes[k][1], v, shapes[k][2])) <= 1e4]
        cols = [st.count("valid"), st.count("refused"), st.count("invalid"), st.count("hung") + st.count("crashed"),
                f"{100 * (len(rows) - st.count('valid')) / max(1, len(rows)):.1f}",
                sum(r > 1.5 for r in ratios), sum(r > 2 for r in ratios), f"{max(ratios, default=0):.2f}",
                len(low), sum(not r[3] for r in low), len(mild), sum(r[5] for _, _, r in valid)]
        print(f"{m:<15}" + "".join(f"{c:>9}" for c in cols))
    for m in meshers:
        off = []
        for k in cases:
            a, b = res[(m, k, "1")], res[(m, k, "turned")]
            if a[0] == "valid" and b[0] == "valid" and abs(b[4] - a[4]) > 0.1 * a[4]:
                off.append((k, a[4], b[4]))
        off.sort(key=lambda x: -max(x[1], x[2]) / min(x[1], x[2]))
        print(f"{m} cells turned vs scale 1: {len(off)} contours off by more than 10 %, worst: "
              + ", ".join(f"case {k} {a}→{b}" for k, a, b in off[:args.show]))
    for m in meshers:
        rows = [(k, v, res[(m, k, v)]) for k in cases for v in VARIANTS]
        big = sorted(((r[1], k, v) for k, v, r in rows if r[0] == "valid" and r[1] > 1.5), reverse=True)
        for ratio_, k, v in big[:args.show]:
            print(f"  {m} size case {k} ({shapes[k][0]}, {v}): mean edge {ratio_:.2f} x size")
        needles = sorted((r[2], k, v) for k, v, r in rows if r[0] == "valid" and r[2] < 1.0 and not r[3])
        for a, k, v in needles[:args.show]:
            print(f"  {m} needle case {k} ({shapes[k][0]}, {v}): {a:.4f}°")
        for s in ("invalid", "hung", "crashed", "refused"):
            shown = [(k, v, r[1]) for k, v, r in rows if r[0] == s]
            for k, v, detail in shown[:args.show]:
                print(f"  {m} {s} case {k} ({shapes[k][0]}, {v}, ratio "
                      f"{edge_ratio(shapes[k][1]):.2g}): {detail[:150]}")


if __name__ == "__main__":
    main()
