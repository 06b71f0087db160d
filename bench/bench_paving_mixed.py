"""The three pavers on contours of mixed edge lengths, against a uniform ring of the same node count
timed in the same run.

Inputs: the half-fine circle (a unit circle whose upper half is cut into edges of h and lower half
into edges of 0.08) at h = 3.5e-4, 2.5e-4, 1.7e-4 and 1.25e-4, and a seeded random contour of about
15,000 nodes (a wavy closed curve cut into pieces whose edges run from 1.5e-4 to 0.08); size 0.16,
QUA4. The reference for each input is the unit circle of as many equal edges, same size.

Printed per input and mesher: seconds, cells, seconds per contour node over the uniform ring's (must
stay within 3), for grid_surface2 its time over grid_surface's (within 10), and the smallest cell
corner in degrees; every mesh is
checked (positive areas, strictly convex quadrangles, conformity, every contour segment kept).

    PYTHONPATH=build/release/pkg python3 bench/bench_paving_mixed.py [--runs 1] [--hs 3.5e-4,1.7e-4]
"""
import argparse
import math
import time

import numpy as np

import os
import sys

import quad_angles  # noqa: E402  (bench/ is the script folder)
from bench_pave_surface import mesh_cells, seg2_contour  # noqa: E402

import pymavlor as pm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from test_paving_cost import half_fine_circle, mixed_contour  # noqa: E402

MESHERS = ("pave_surface", "grid_surface", "grid_surface2")
SIZE = 0.16


def ring(n):
    t = 2.0 * math.pi * np.arange(n) / n
    return np.column_stack([np.cos(t), np.sin(t)])


def check(points, xy, quads, tris):
    """Positive areas, strictly convex quadrangles, conformity and the contour's segments kept."""
    problems = []
    for cells in (quads, tris):
        if not len(cells):
            continue
        p = xy[cells]
        a, b = p, np.roll(p, -1, axis=1)
        c = np.roll(p, -2, axis=1)
        cross = (b[..., 0] - a[..., 0]) * (c[..., 1] - b[..., 1]) - (b[..., 1] - a[..., 1]) * (c[..., 0] - b[..., 0])
        if (cross <= 0).any():
            problems.append(f"{int((cross <= 0).any(axis=1).sum())} cells with a corner not strictly convex")
    edges = {}
    for cells in (quads, tris):
        for cell in cells:
            for i in range(len(cell)):
                e = (int(cell[i]), int(cell[(i + 1) % len(cell)]))
                edges[e] = edges.get(e, 0) + 1
    if any(v > 1 for v in edges.values()):
        problems.append("a directed edge used twice")
    boundary = {e for e in edges if (e[1], e[0]) not in edges}
    # Contour nodes by position: every contour segment must be a boundary edge, and nothing else.
    index = {tuple(p): i for i, p in enumerate(map(tuple, xy))}
    want = set()
    n = len(points)
    for i in range(n):
        a, b = index.get(tuple(points[i])), index.get(tuple(points[(i + 1) % n]))
        if a is None or b is None:
            problems.append("a contour node lost")
            break
        want.add((a, b))
    if boundary != want:
        problems.append(f"boundary differs from the contour ({len(boundary ^ want)} edges)")
    return "ok" if not problems else "; ".join(problems)


def timed(mesher, points, runs):
    contour = seg2_contour([points])
    best, mesh = math.inf, None
    for _ in range(runs):
        t0 = time.perf_counter()
        mesh = getattr(pm, mesher)(contour, "QUA4", size=SIZE)
        best = min(best, time.perf_counter() - t0)
    return best, mesh


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--hs", default="3.5e-4,2.5e-4,1.7e-4,1.25e-4")
    parser.add_argument("--meshers", default=",".join(MESHERS))
    parser.add_argument("--no-check", action="store_true")
    args = parser.parse_args()
    meshers = args.meshers.split(",")
    inputs = [(f"half-fine h={h}", half_fine_circle(float(h))) for h in args.hs.split(",") if h]
    inputs.append(("random mixed", mixed_contour(7, 15000)))
    print(f"size {SIZE}, QUA4, best of {args.runs}; ratio = (s per node) / (uniform ring's s per node)")
    print(f"{'input':22} {'nodes':>6} {'mesher':14} {'seconds':>8} {'cells':>8} {'ring s':>8} {'ratio':>6}"
          f" {'gs2/gs':>6} {'corner':>6}  check")
    worst = {}
    for name, points in inputs:
        n = len(points)
        took = {}
        for mesher in meshers:
            s, mesh = timed(mesher, points, args.runs)
            r, _ = timed(mesher, ring(n), args.runs)
            took[mesher] = s
            xy, quads, tris = mesh_cells(mesh)
            verdict = "-" if args.no_check else check(points, xy, quads, tris)
            corners = [quad_angles.corner_angles(xy, c) for c in (quads, tris) if len(c)]
            least = min(float(a.min()) for a in corners)
            ratio = s / r
            worst[mesher] = max(worst.get(mesher, 0), ratio)
            versus = f"{s / took['grid_surface']:6.2f}" if mesher == "grid_surface2" and "grid_surface" in took else ""
            print(f"{name:22} {n:6d} {mesher:14} {s:8.3f} {len(quads) + len(tris):8d} {r:8.3f} {ratio:6.2f}"
                  f" {versus:>6} {least:6.1f}  {verdict}", flush=True)
    print("worst ratio per mesher (bound 3): " + ", ".join(f"{m} {v:.2f}" for m, v in worst.items()))


if __name__ == "__main__":
    main()
