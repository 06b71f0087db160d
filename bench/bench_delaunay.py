"""Bowyer-Watson tetrahedralization beside scipy.spatial.Delaunay (Qhull) on the same points.

Random points in a cube (10^5 and 10^6) and the nodes of gmsh sphere and torus surfaces: cells
per second of each and their ratio (ours / scipy), and the minimum dihedral angle of each result.
Our time is the construction alone, measured inside build/<dir>/tools/delaunay_cells
(PYMAVLOR_BUILD, default build/release), which the test build makes."""
import os
import subprocess
import sys

import numpy as np
from scipy.spatial import Delaunay

import timing  # noqa: E402

sys.path.insert(0, os.path.join(timing.ROOT, "tests"))
from meshes import gmsh_triangulation  # noqa: E402

TOOL = os.path.join(timing.BUILD, "tools", "delaunay_cells")


def ours(points):
    run = subprocess.run([TOOL], input=np.ascontiguousarray(points, dtype=np.float64).tobytes(),
                         capture_output=True, check=True)
    seconds = float(run.stderr.decode().split()[1])
    return np.frombuffer(run.stdout, dtype=np.uint32).reshape(-1, 4).astype(np.int64), seconds


def min_dihedral_deg(points, cells):
    p = points[cells]
    best = np.pi
    pairs = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    for i, j in pairs:  # the dihedral angle at edge (k, l) is between faces opposite i and j
        k, l = [m for m in range(4) if m not in (i, j)]
        e = p[:, l] - p[:, k]
        ni = np.cross(p[:, j] - p[:, k], e)
        nj = np.cross(p[:, i] - p[:, k], e)
        c = np.einsum("ij,ij->i", ni, nj) / (np.linalg.norm(ni, axis=1) * np.linalg.norm(nj, axis=1))
        best = min(best, float(np.arccos(np.clip(c, -1, 1)).min()))
    return np.degrees(best)


def surface_nodes(shape, size):
    return np.unique(gmsh_triangulation(shape, size)[0], axis=0)


def main():
    rng = np.random.default_rng(1)
    sets = [("random 1e5", rng.uniform(-1, 1, (100_000, 3)))]
    if "--quick" not in sys.argv:
        sets.append(("random 1e6", rng.uniform(-1, 1, (1_000_000, 3))))
    for shape, size in (("sphere", 0.06), ("torus", 0.03)):
        try:
            sets.append((f"gmsh {shape}", surface_nodes(shape, size)))
        except ImportError:
            pass
    print(f"{'points':<14}{'n':>9}{'ours cells/s':>14}{'scipy cells/s':>15}{'ratio':>8}{'min dih ours':>14}{'scipy':>10}")
    for name, pts in sets:
        cells, t_ours = ours(pts)
        ref = [None]
        t_ref = timing.best(lambda: ref.__setitem__(0, Delaunay(pts)), runs=1)
        simplices = ref[0].simplices
        r_ours, r_ref = len(cells) / t_ours, len(simplices) / t_ref
        print(f"{name:<14}{len(pts):>9}{r_ours:>14.3g}{r_ref:>15.3g}{r_ours / r_ref:>8.2f}"
              f"{min_dihedral_deg(pts, cells):>14.3g}{min_dihedral_deg(pts, simplices):>10.3g}")


if __name__ == "__main__":
    main()
