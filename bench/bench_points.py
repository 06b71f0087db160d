"""Node selections over a TET4 box of 10^7 connectivity entries against numpy.

numpy does the same test on the positions of the distinct nodes (already known, as an array), with
the tolerance given; the selections run with `tol` given and without it (then they also compute
the default tolerance from the box of the nodes). The first call builds each zone's node index,
which later calls reuse: both are shown. Ratios are selection time over numpy time (best of 5).

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_points.py [cubes_per_side]
"""
import sys
import time

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)

import pymavlor as pm

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from bench_from_arrays import box  # noqa: E402


def best(f, runs=5):
    return timing.best(f, runs)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 75
    tags, xyz, conn = box(n)
    meshes, _, _ = pm.from_arrays(pm.Coords(3), tags, xyz, [("TET4", conn, ["solid"])])
    m = meshes["solid"]
    pos = xyz.reshape(-1, 3)
    print(f"TET4 box: {len(conn)} connectivity entries, {len(pos)} distinct nodes")
    tol = 1e-6 * np.sqrt(3.0)
    c = np.array([0.5, 0.5, 0.5])
    u = np.array([0.0, 0.0, 1.0])

    t = time.perf_counter()
    m.points_in_sphere(c, 0.3, tol)
    print(f"first call (builds the node index): {time.perf_counter() - t:.4f} s")

    rows = [
        ("points_in_sphere", lambda tl: m.points_in_sphere(c, 0.3, tl),
         lambda: np.flatnonzero(np.sqrt(((pos - c) ** 2).sum(1)) <= 0.3 + tol)),
        ("points_below_plane", lambda tl: m.points_below_plane(c, u, tl),
         lambda: np.flatnonzero((pos - c) @ u <= tol)),
        ("points_in_cylinder", lambda tl: m.points_in_cylinder([0.5, 0.5, 0], [0.5, 0.5, 1], 0.3, tl),
         lambda: cylinder(pos, tol)),
    ]
    print(f"{'selection':22s} {'numpy s':>9s} {'tol s':>9s} {'ratio':>6s} {'no tol s':>9s} {'ratio':>6s}")
    for name, sel, ref in rows:
        r = best(ref)
        a = best(lambda: sel(tol))
        b = best(lambda: sel(None))
        assert sel(tol).cell_count() == len(ref())
        print(f"{name:22s} {r:9.4f} {a:9.4f} {a / r:6.2f} {b:9.4f} {b / r:6.2f}")


def cylinder(pos, tol):
    p = np.array([0.5, 0.5, 0.0])
    d = pos - p
    t = d[:, 2]
    rho = np.sqrt(d[:, 0] ** 2 + d[:, 1] ** 2)
    return np.flatnonzero((t >= -tol) & (t <= 1 + tol) & (rho <= 0.3 + tol))


if __name__ == "__main__":
    main()
