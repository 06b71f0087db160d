"""Seeded sweep of the 2-D meshers over contour families, with merge_triangles on their meshes.

Families: stars, edge-length ratios up to 4e6 (a long side cut by one tiny edge, a corner cut off
by a tiny chamfer), spikes with holes, polyominoes (with holes), combs, jittered shapes and
graded squares (one side cut from an edge of 1e-7 to 1e-5 of the side, growing by 1.2 to 2). Each
shape is meshed at the scales 1e-6, 1 and 1e6, each turned by its own random angle about a random
offset (so collinear runs of contour nodes are collinear only up to rounding), and by --turns − 1
more turns evenly spread from there. Every contour is simple in exact arithmetic, so every
refusal is one of a valid contour.

Every result is checked by `check_mesh` of bench_mesher_robustness (exact signs, strictly convex
quadrangles, no corner within 1e-4 of 180°, conformity, every segment kept, area sum), and so is
merge_triangles on every valid QUA4 result of triangulate_surface, pave_surface, grid_surface and
grid_surface2. Triangle runs on the same contours (no node added on them), and the runs with an
angle below 1° are counted for it and for triangulate_surface (TRI3).

Prints per run kind: valid / refused / invalid / hung / crashed and the refusal rate (that of valid
contours under rotation, 0 expected), the runs below 1°, the largest quadrangle corner of
merge_triangles beside that of the mesher it ran on (triangulate_surface's pairing keeps every
corner within 170°), then the first few invalid and refused cases (rerun one with --case K).

--graded instead runs triangulate_surface (TRI3 and QUA4) on the unit square with one side graded
from an edge of 1e-7 growing by 1.5 (other sides in 5 parts, or whole) and from 4.6e-7 growing by
2, at 720 turns and the three scales, and prints the refusals and invalid results of each.

Run with the built package on PYTHONPATH:
  PYTHONPATH=build/release/pkg python3 bench/bench_mesher_sweep.py [--count 100] [--seed 7]
      [--meshers triangulate_surface,...] [--workers 2] [--timeout 60] [--case K] [--show 5]
      [--turns 3] [--graded]
"""
import argparse
import math
import random
import sys
import time

import numpy as np

sys.path.insert(0, __file__.rsplit("/", 1)[0])
sys.path.insert(0, __file__.rsplit("/", 1)[0] + "/../tests")
from bench_mesher_robustness import _area, _hole, _star, domain_is_simple, run_all  # noqa: E402
from meshes import comb_loop, graded_square, plain_loop, turned, with_tiny_edge  # noqa: E402

MESHERS = ("triangulate_surface", "triangulate_surface/QUA4", "pave_surface", "grid_surface", "grid_surface2")
MERGED = ("triangulate_surface/QUA4", "pave_surface", "grid_surface", "grid_surface2")
SCALES = (1e-6, 1.0, 1e6)
SHARP = 1.0  # degrees


def _subdivide(loop, pieces):
    """Each edge cut into `pieces(k, length)` equal parts."""
    out = []
    n = len(loop)
    for k in range(n):
        a, b = loop[k], loop[(k + 1) % n]
        m = max(1, pieces(k, math.dist(a, b)))
        out += [(a[0] + (b[0] - a[0]) * j / m, a[1] + (b[1] - a[1]) * j / m) for j in range(m)]
    return out


def _even(loop, h):
    return _subdivide(loop, lambda k, length: round(length / h))


def star(rng):
    return [_star(rng, (0.0, 0.0), 1.0, rng.randint(8, 60), rng.choice([0, 1, 2]), rng.uniform(0.3, 1.5),
                  rng.uniform(0.0, 0.6))]


def edge_ratio(rng):
    """A square, long rectangle, regular polygon or star, sides cut evenly or not, with one tiny
    edge: in line with a side at a random place, across a corner (a chamfer) or as a notch; the
    longest edge over the tiny one from 1e3 to 4e6, half of them above 3e5."""
    ratio = 10 ** rng.uniform(3 if rng.random() < 0.5 else 5.5, math.log10(4e6))
    shape = rng.choice(["square", "rectangle", "polygon", "star"])
    if shape == "star":
        pts = _star(rng, (0.0, 0.0), 1.0, rng.randint(5, 30), 0, 0.5, rng.uniform(0.0, 0.5))
    else:
        pts = plain_loop(rng, shape, rng.uniform(0.05, 0.5) if rng.random() < 0.6 else None)
    return [with_tiny_edge(rng, pts, ratio, rng.choice(["in line", "chamfer", "notch"]))]


def spikes_with_holes(rng):
    outer = _star(rng, (0.0, 0.0), 1.0, rng.randint(10, 50), rng.randint(2, 5), rng.uniform(1.0, 3.0),
                  rng.uniform(0.0, 0.5))
    if not domain_is_simple([outer]) or _area(outer) <= 0:
        return None
    holes = []
    for _ in range(rng.randint(1, 3)):
        h = _hole(rng, outer, holes, 1.0)
        if h is not None:
            holes.append(h)
    return [outer] + holes


def polyomino(rng):
    """A random union of grid cells grown from one, its boundary (holes included) with a node at
    every grid step or every half step."""
    cells = {(0, 0)}
    for _ in range(rng.randint(4, 40)):
        x, y = rng.choice(sorted(cells))
        dx, dy = rng.choice([(1, 0), (-1, 0), (0, 1), (0, -1)])
        cells.add((x + dx, y + dy))
    nxt = {}
    for x, y in cells:
        for a, b, nb in (((x, y), (x + 1, y), (x, y - 1)), ((x + 1, y), (x + 1, y + 1), (x + 1, y)),
                         ((x + 1, y + 1), (x, y + 1), (x, y + 1)), ((x, y + 1), (x, y), (x - 1, y))):
            if nb not in cells:
                if a in nxt:
                    return None  # two loops touching at a corner
                nxt[a] = b
    loops = []
    while nxt:
        start = min(nxt)
        loop = [start]
        at = nxt.pop(start)
        while at != start:
            loop.append(at)
            at = nxt.pop(at)
        # drop the nodes inside straight runs, then cut the runs again
        straight = [loop[k] for k in range(len(loop))
                    if (loop[k - 1][0] - loop[k][0]) * (loop[(k + 1) % len(loop)][1] - loop[k][1]) !=
                    (loop[k - 1][1] - loop[k][1]) * (loop[(k + 1) % len(loop)][0] - loop[k][0])]
        loops.append([(float(x), float(y)) for x, y in straight])
    halves = rng.choice([1, 2])
    loops = [_subdivide(lp, lambda k, length: round(length * halves)) for lp in loops]
    loops.sort(key=lambda lp: -_area(lp))
    if _area(loops[0]) <= 0 or any(_area(lp) >= 0 for lp in loops[1:]):
        return None
    return loops


def comb(rng):
    """A base with teeth of random widths, gaps and heights, sides cut evenly."""
    return [comb_loop(rng)]


def jittered(rng):
    """A regular polygon or rectangle cut evenly, each node moved by a small relative amount."""
    if rng.random() < 0.5:
        n = rng.randint(3, 12)
        loop = [(math.cos(2 * math.pi * j / n), math.sin(2 * math.pi * j / n)) for j in range(n)]
    else:
        w = rng.uniform(1, 5)
        loop = [(0.0, 0.0), (w, 0.0), (w, 1.0), (0.0, 1.0)]
    loop = _even(loop, rng.uniform(0.05, 0.3))
    amp = 10 ** rng.uniform(-12, -3)
    return [[(x + amp * rng.uniform(-1, 1), y + amp * rng.uniform(-1, 1)) for x, y in loop]]


def graded(rng):
    """The unit square, one side cut from a tiny edge growing geometrically, the others evenly."""
    return [graded_square(10 ** rng.uniform(-7, -5), rng.uniform(1.2, 2.0), rng.randint(1, 6))]


FAMILIES = {"star": star, "edge ratio": edge_ratio, "spikes+holes": spikes_with_holes, "polyomino": polyomino,
            "comb": comb, "jittered": jittered, "graded": graded}


def placed(loops, scale, angle, shift):
    c, s = math.cos(angle), math.sin(angle)
    return [[(shift[0] + scale * (c * x - s * y), shift[1] + scale * (s * x + c * y)) for x, y in lp] for lp in loops]


def sweep(count, seed, turns=1):
    """[(family, scale, loops)]: `count` shapes per family, each at every scale and `turns` turns."""
    rng = random.Random(seed)
    out = []
    for family, make in FAMILIES.items():
        made = 0
        while made < count:
            loops = make(rng)
            if not loops or not domain_is_simple(loops) or any(len(set(lp)) != len(lp) for lp in loops):
                continue
            angle = rng.uniform(0, 2 * math.pi)
            shift = (rng.uniform(-5, 5), rng.uniform(-5, 5))
            cases = [(scale, placed(loops, scale, angle + 2 * math.pi * j / turns, (shift[0] * scale, shift[1] * scale)))
                     for j in range(turns) for scale in SCALES]
            if not all(domain_is_simple(c) and all(len(set(lp)) == len(lp) for lp in c) for _, c in cases):
                continue
            out += [(family, scale, c) for scale, c in cases]
            made += 1
    return out


GRADED = ((1e-7, 1.5, 5), (1e-7, 1.5, 1), (4.6e-7, 2.0, 5))


def graded_turns(workers, timeout):
    """The graded squares at 720 turns and every scale, meshed and checked."""
    cases = [(g, scale, k) for g in GRADED for scale in SCALES for k in range(720)]
    domains = [[turned(graded_square(*g), 2 * math.pi * k / 720, scale)] for g, scale, k in cases]
    runs = ("triangulate_surface", "triangulate_surface/QUA4")
    t0 = time.monotonic()
    results = run_all(domains, runs, workers, timeout)
    print(f"{'graded side (first, growth, parts)':<36}{'scale':>7}" + "".join(f"{m:>34}" for m in runs))
    for g in GRADED:
        for scale in SCALES:
            ks = [k for k, c in enumerate(cases) if c[0] == g and c[1] == scale]
            line = ""
            for m in runs:
                counts = {s: sum(1 for k in ks if results[(m, k)][0] == s) for s in ("refused", "invalid", "hung", "crashed")}
                failed = counts["invalid"] + counts["hung"] + counts["crashed"]
                text = f"refused {counts['refused']}, invalid {failed} of {len(ks)}"
                line += f"{text:>34}"
            print(f"{str(g):<36}{scale:>7g}{line}")
    for m in runs:
        bad = [(cases[k], results[(m, k)]) for k in range(len(cases)) if results[(m, k)][0] != "valid"]
        for (g, scale, k), r in bad[:5]:
            print(f"  {m} {r[0]}: {g}, scale {scale:g}, turn {k}/720: {r[1][:160]}")
    print(f"({time.monotonic() - t0:.1f} s)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--count", type=int, default=17, help="shapes per family (each at 3 scales)")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--meshers", default=",".join(MESHERS))
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--case", type=int, default=None)
    ap.add_argument("--show", type=int, default=5)
    ap.add_argument("--no-reference", action="store_true")
    ap.add_argument("--turns", type=int, default=3, help="turns of each shape at each scale")
    ap.add_argument("--graded", action="store_true", help="the 720-turn sweep of graded squares instead")
    args = ap.parse_args()
    if args.graded:
        graded_turns(args.workers, args.timeout)
        return

    cases = sweep(args.count, args.seed, args.turns)
    picked = list(range(len(cases))) if args.case is None else [args.case]
    domains = [cases[k][2] for k in picked]
    meshers = [m for m in args.meshers.split(",") if m]
    runs = meshers + [f"merge_triangles:{m}" for m in meshers if m in MERGED]
    if not args.no_reference:
        runs.append("triangle")
    print(f"{len(picked)} contours ({args.count} per family × {len(SCALES)} scales × {args.turns} turns, "
          f"seed {args.seed})")
    t0 = time.monotonic()
    results = run_all(domains, runs, args.workers, args.timeout, keep_angles=True)
    statuses = ("valid", "refused", "invalid", "hung", "crashed")
    print(f"{'run':<40}" + "".join(f"{s:>9}" for s in statuses) + f"{'refused %':>11}")
    for m in runs:
        counts = [sum(1 for k in range(len(picked)) if results[(m, k)][0] == s) for s in statuses]
        print(f"{m:<40}" + "".join(f"{c:>9}" for c in counts) + f"{100 * counts[1] / len(picked):>11.1f}")
    if "triangle" in runs and "triangulate_surface" in runs:
        both = [k for k in range(len(picked))
                if results[("triangle", k)][0] == "valid" and results[("triangulate_surface", k)][0] == "valid"]
        ours = sum(1 for k in both if results[("triangulate_surface", k)][2] < SHARP)
        theirs = sum(1 for k in both if results[("triangle", k)][2] < SHARP)
        print(f"runs with an angle below {SHARP:g}° (of {len(both)} meshed by both): "
              f"triangulate_surface {ours}, Triangle {theirs}")
    for m in MERGED:
        merged = f"merge_triangles:{m}"
        if m not in runs or merged not in runs:
            continue
        both = [k for k in range(len(picked)) if results[(m, k)][0] == "valid" and results[(merged, k)][0] == "valid"]
        if not both:
            continue
        before = [results[(m, k)][3] for k in both]
        after = [results[(merged, k)][3] for k in both]
        print(f"largest quadrangle corner (of {len(both)} valid): {m} {max(before):.3f}°, "
              f"merge_triangles on it {max(after):.3f}°; runs above 170°: {sum(a > 170 for a in before)} and "
              f"{sum(a > 170 for a in after)}, made worse by merging above 170°: "
              f"{sum(a > max(b, 170) for a, b in zip(after, before))}")
    for family in FAMILIES:
        ks = [k for k, c in enumerate(picked) if cases[c][0] == family]
        if not ks:
            continue
        line = ", ".join(f"{m} {sum(1 for k in ks if results[(m, k)][0] != 'valid')}" for m in runs)
        print(f"  not valid, {family} ({len(ks)}): {line}")
    for m in runs:
        for s in ("invalid", "hung", "crashed", "refused"):
            shown = [(k, results[(m, k)][1]) for k in range(len(picked)) if results[(m, k)][0] == s]
            for k, detail in shown[:args.show]:
                print(f"  {m} {s} case {picked[k]} ({cases[picked[k]][0]}, scale {cases[picked[k]][1]:g}): "
                      f"{detail[:160]}")
    print(f"({time.monotonic() - t0:.1f} s)")


if __name__ == "__main__":
    main()
