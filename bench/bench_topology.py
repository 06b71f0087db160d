"""orient, invert, consolidate_mesh and elements_on on a TET4 box of about 10^6 cells.

Times per call (best of 3) and per cell; numpy's lexsort of the sorted face keys (the work a facet
matching needs at least) is shown as a yardstick for orient.

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_topology.py [cubes_per_side]
"""
import sys

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)

import pymavlor as pm

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from bench_from_arrays import box  # noqa: E402


best = timing.best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 55
    tags, xyz, conn = box(n)
    meshes, _, _ = pm.from_arrays(pm.Coords(3), tags, xyz, [("TET4", conn, ["solid"])])
    m = meshes["solid"]
    cells = m.cell_count()
    tets = (conn - 1).reshape(-1, 4)
    faces = np.sort(np.concatenate([tets[:, [1, 2, 3]], tets[:, [0, 3, 2]], tets[:, [0, 1, 3]], tets[:, [0, 2, 1]]]), 1)
    ref = best(lambda: np.lexsort(faces.T[::-1]))
    points = m.points_below_plane([0.5, 0.5, 0.5], [0, 0, 1])
    print(f"TET4 box: {cells} cells")
    print(f"{'operation':18s} {'s':>8s} {'ns/cell':>8s} {'vs lexsort':>10s}")
    for name, fn in [("orient", lambda: pm.orient(m)), ("invert", lambda: pm.invert(m)),
                     ("consolidate_mesh", lambda: pm.consolidate_mesh(m)),
                     ("elements_on", lambda: pm.elements_on(m, points)),
                     ("numpy lexsort", lambda: np.lexsort(faces.T[::-1]))]:
        t = best(fn)
        print(f"{name:18s} {t:8.3f} {1e9 * t / cells:8.1f} {t / ref:10.2f}")


if __name__ == "__main__":
    main()
