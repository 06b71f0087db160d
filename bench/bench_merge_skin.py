"""merge_nodes against scipy's cKDTree pair search, and skin and orient on a TET4 box of about 10^6 cells.

merge_nodes runs on POI1 clouds of 10^4, 10^5 and 10^6 random nodes in a unit cube of which 10 % are
near-duplicates (jitter 1e-9), at a small tol (1e-6) and at one near the spacing of the points
(0.5 N^(-1/3)); the reference is cKDTree(points).query_pairs(tol), which only finds the pairs
(no clusters, no new mesh). Time per node across the sizes shows the growth (n log n at most).
The one-line tallies of merge_nodes are sent to /dev/null while timing.

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_merge_skin.py [cubes_per_side]
"""
import contextlib
import os
import sys

import numpy as np
from scipy.spatial import cKDTree

import timing  # noqa: E402  (bench/ is the script folder)

import pymavlor as pm

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from bench_from_arrays import box  # noqa: E402

best = timing.best


@contextlib.contextmanager
def quiet_stdout():
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def cloud(n, rng):
    base = rng.random((n - n // 10, 3))
    dup = base[rng.integers(0, len(base), n // 10)] + 1e-9 * rng.random((n // 10, 3))
    return np.concatenate([base, dup])


def main():
    rng = np.random.default_rng(1)
    print(f"{'nodes':>8s} {'tol':>10s} {'merge s':>8s} {'ns/node':>8s} {'kdtree s':>9s} {'ratio':>6s}")
    for n in (10 ** 4, 10 ** 5, 10 ** 6):
        p = cloud(n, rng)
        tags = np.arange(1, n + 1, dtype=np.int64)
        c = pm.Coords(3)
        m = pm.from_arrays(c, tags, p.ravel(), [("POI1", tags, ["p"])])[0]["p"]
        for tol in (1e-6, 0.5 * n ** (-1 / 3)):
            with quiet_stdout():
                t = best(lambda: pm.merge_nodes(m, tol))
            ref = best(lambda: cKDTree(p).query_pairs(tol, output_type="ndarray"))
            print(f"{n:8d} {tol:10.2e} {t:8.3f} {1e9 * t / n:8.1f} {ref:9.3f} {t / ref:6.2f}")

    k = int(sys.argv[1]) if len(sys.argv) > 1 else 55
    tags, xyz, conn = box(k)
    box_mesh = pm.from_arrays(pm.Coords(3), tags, xyz, [("TET4", conn, ["solid"])])[0]["solid"]
    cells = box_mesh.cell_count()
    tets = (conn - 1).reshape(-1, 4)
    faces = np.sort(np.concatenate([tets[:, [1, 2, 3]], tets[:, [0, 3, 2]], tets[:, [0, 1, 3]], tets[:, [0, 2, 1]]]), 1)
    ref = best(lambda: np.unique(faces, axis=0, return_counts=True))
    print(f"\nTET4 box: {cells} cells; numpy's unique over the sorted face keys (the boundary facets by count): "
          f"{ref:.3f} s")
    print(f"{'operation':12s} {'s':>8s} {'ns/cell':>8s} {'vs unique':>9s}")
    for name, fn in [("skin", lambda: pm.skin(box_mesh)), ("orient", lambda: pm.orient(box_mesh))]:
        t = best(fn)
        print(f"{name:12s} {t:8.3f} {1e9 * t / cells:8.1f} {t / ref:9.2f}")


if __name__ == "__main__":
    main()
