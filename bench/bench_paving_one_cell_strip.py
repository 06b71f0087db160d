"""The three pavers on a strip one cell wide: n unit squares, matching nodes on both long sides, the
size left to the contour (1). Time must grow linearly in n: printed per mesher and n are the seconds,
the seconds per square over those at the smallest n (the same-run reference; near 1 when linear),
the cell count (n expected) and the corner range, exact and under seeded 1e-10 noise.

    PYTHONPATH=build/release/pkg python3 bench/bench_paving_one_cell_strip.py [--ns 1000,2000,4000] [--runs 3]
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


def strip(n, noise):
    p = np.array([(i, 0.0) for i in range(n + 1)] + [(i, 1.0) for i in range(n, -1, -1)])
    if noise:
        p = p + np.random.default_rng(n).uniform(-noise, noise, p.shape)
    return p


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ns", default="1000,2000,4000")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    ns = [int(x) for x in args.ns.split(",")]
    print(f"{'mesher':14} {'noise':>6} {'n':>6} {'seconds':>8} {'per n':>6} {'cells':>6} {'corners':>14}")
    for mesher in MESHERS:
        for noise in (0.0, 1e-10):
            base = None
            for n in ns:
                contour = seg2_contour([strip(n, noise)])
                best, mesh = math.inf, None
                for _ in range(args.runs):
                    t0 = time.perf_counter()
                    mesh = getattr(pm, mesher)(contour, "QUA4")
                    best = min(best, time.perf_counter() - t0)
                xy, quads, tris = mesh_cells(mesh)
                a = quad_angles.corner_angles(xy, quads)
                base = base or best / n
                print(f"{mesher:14} {noise:6g} {n:6d} {best:8.3f} {best / n / base:6.2f} {len(quads) + len(tris):6d}"
                      f" {a.min():6.1f}-{a.max():5.1f}", flush=True)


if __name__ == "__main__":
    main()
