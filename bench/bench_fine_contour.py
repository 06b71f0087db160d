"""The four 2-D meshers on a contour far finer than the size asked: a unit circle of n evenly spaced
nodes (edge 2π/n), QUA4 (TRI3 for triangulate_surface), size 0.3, n = 500, 1,000, 2,000 and 4,000,
all timed in this run (best of --runs calls).

Printed per mesher and n: seconds, cells, the triangles' share of the cells and the range of the
quadrangles' corner angles; then per mesher the time ratio n = 4,000 / n = 1,000 beside the 4 a
cost linear in n gives (pave_surface and grid_surface must stay below 8). Then, for the share of
triangles and the corners, pave_surface on the same circle at the size of its own edges (the
matched case) for n = 500 and 1,000.

    PYTHONPATH=build/release/pkg python3 bench/bench_fine_contour.py [--runs 3] [--counts 500,1000,2000,4000]
"""
import argparse
import math
import time

import numpy as np

import quad_angles  # noqa: E402  (bench/ is the script folder)
from bench_pave_surface import mesh_cells  # noqa: E402

import pymavlor as pm

MESHERS = ("triangulate_surface", "grid_surface2", "pave_surface", "grid_surface")


def circle_contour(n):
    c = pm.Coords(2)
    t = 2.0 * math.pi * np.arange(n) / n
    nodes = [c.add_node([float(math.cos(a)), float(math.sin(a))]) for a in t]
    m = pm.Mesh(c, "SEG2")
    for i in range(n):
        m[0].add_cell([nodes[i], nodes[(i + 1) % n]])
    return m


def run(mesher, n, size, runs):
    contour = circle_contour(n)
    kind = "TRI3" if mesher == "triangulate_surface" else "QUA4"
    best, mesh = math.inf, None
    for _ in range(runs):
        t0 = time.perf_counter()
        mesh = getattr(pm, mesher)(contour, kind, size=size)
        best = min(best, time.perf_counter() - t0)
    xy, quads, tris = mesh_cells(mesh)
    cells = len(quads) + len(tris)
    a = quad_angles.corner_angles(xy, quads) if len(quads) else np.zeros((0, 4))
    corners = f"{a.min():6.2f}°–{a.max():6.2f}°" if a.size else "        –       "
    return best, cells, 100.0 * len(tris) / max(cells, 1), corners


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--counts", default="500,1000,2000,4000")
    args = parser.parse_args()
    counts = [int(v) for v in args.counts.split(",")]
    size = 0.3
    print(f"unit circle of n nodes, size {size}; best of {args.runs}")
    print(f"{'mesher':20} {'n':>6} {'seconds':>9} {'cells':>8} {'triangles':>9}  quadrangle corners")
    seconds = {}
    for mesher in MESHERS:
        for n in counts:
            s, cells, share, corners = run(mesher, n, size, args.runs)
            seconds[mesher, n] = s
            print(f"{mesher:20} {n:6d} {s:9.4f} {cells:8d} {share:8.1f}%  {corners}")
    if 1000 in counts and 4000 in counts:
        print("time ratio n = 4000 / n = 1000 (linear: 4; pave_surface and grid_surface below 8):")
        for mesher in MESHERS:
            r = seconds[mesher, 4000] / seconds[mesher, 1000]
            bound = mesher in ("pave_surface", "grid_surface")
            print(f"  {mesher:20} {r:6.2f}" + (("  ok" if r < 8 else "  ABOVE 8") if bound else ""))
    print("pave_surface at the size of the contour's own edges (matched):")
    for n in (500, 1000):
        s, cells, share, corners = run("pave_surface", n, 2.0 * math.pi / n, 1)
        print(f"  {'pave_surface':18} {n:6d} {s:9.4f} {cells:8d} {share:8.1f}%  {corners}")


if __name__ == "__main__":
    main()
