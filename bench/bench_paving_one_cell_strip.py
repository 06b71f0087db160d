"""The three pavers on strips one cell wide, the size left to the contour (1): the straight strip of n
unit squares (matching nodes on both long sides), the annulus of n nodes on each loop (inner radius
n / 2π, one wider outside) and the same annulus with an eighth fewer nodes on the hole (one row of
quadrangles with the triangles the counts need). Time must grow linearly in n: printed per shape,
mesher and n are the seconds, the microseconds per cell, the seconds per cell over those at the
smallest n (the same-run reference; near 1 when linear), the quadrangle and triangle counts (n cells
in all, n quadrangles on the straight strip and the even annulus) and the corner range, exact and
under seeded 1e-10 noise.

    PYTHONPATH=build/release/pkg python3 bench/bench_paving_one_cell_strip.py [--ns 1000,4000] [--runs 3]
"""
import argparse
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quad_angles  # noqa: E402
from bench_pave_surface import mesh_cells, seg2_contour  # noqa: E402

import pymavlor as pm  # noqa: E402

MESHERS = ("pave_surface", "grid_surface", "grid_surface2")


def strip(n):
    return [np.array([(i, 0.0) for i in range(n + 1)] + [(i, 1.0) for i in range(n, -1, -1)])]


def circle(r, n, reverse=False):
    t = 2.0 * math.pi * np.arange(n) / n
    p = np.column_stack([r * np.cos(t), r * np.sin(t)])
    return p[::-1] if reverse else p


def annulus(n, hole_nodes):
    r = n / (2.0 * math.pi)
    return [circle(r + 1.0, n), circle(r, hole_nodes, reverse=True)]


SHAPES = {
    "straight": strip,
    "annulus": lambda n: annulus(n, n),
    "annulus 7/8": lambda n: annulus(n, n - n // 8),
}


def noisy(loops, n, noise):
    rng = np.random.default_rng(n)
    return [p + rng.uniform(-noise, noise, p.shape) if noise else p for p in loops]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ns", default="1000,4000")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    ns = [int(x) for x in args.ns.split(",")]
    print(f"{'shape':12} {'mesher':14} {'noise':>6} {'n':>6} {'seconds':>8} {'us/cell':>8} {'per n':>6}"
          f" {'quads':>6} {'tris':>5} {'corners':>12}")
    for shape, make in SHAPES.items():
        for mesher in MESHERS:
            for noise in (0.0, 1e-10):
                base = None
                for n in ns:
                    contour = seg2_contour(noisy(make(n), n, noise))
                    best, mesh = math.inf, None
                    for _ in range(args.runs):
                        t0 = time.perf_counter()
                        mesh = getattr(pm, mesher)(contour, "QUA4", 1.0)
                        best = min(best, time.perf_counter() - t0)
                    xy, quads, tris = mesh_cells(mesh)
                    corners = [quad_angles.corner_angles(xy, c) for c in (quads, tris) if len(c)]
                    lo, hi = min(float(a.min()) for a in corners), max(float(a.max()) for a in corners)
                    cells = len(quads) + len(tris)
                    base = base or best / cells
                    print(f"{shape:12} {mesher:14} {noise:6g} {n:6d} {best:8.4f} {1e6 * best / cells:8.2f}"
                          f" {best / cells / base:6.2f} {len(quads):6d} {len(tris):5d} {lo:5.1f}-{hi:5.1f}", flush=True)


if __name__ == "__main__":
    main()
