"""pave_volume (one layer, a TET4 core joined by PYRA5 cells) beside gmsh's 3-D mesher on the same
solids: k x k quadrangles per cube face and gmsh sphere and torus triangulations, at sizes giving
10^4 to 10^6 cells (--large adds the largest, where gmsh alone takes minutes per row; --quick
keeps the small ones).

Printed per envelope: cells and cells per second of ours (the whole call, layers and core) and of
gmsh (its 3-D step only, one thread), minimum dihedral angle of our core and of gmsh's tetrahedra,
the ratios ours / gmsh of both, and the minimum corner scaled Jacobian of our HEX8, PENTA6 and
PYRA5 cells. A core the mesher cannot fill yet is reported as such. gmsh is a bench-only
dependency (pip install gmsh).

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_pave_volume.py [--quick | --large]
"""
import sys
import time

import numpy as np

import timing  # noqa: F401,E402  (bench/ is the script folder)
from bench_plaster_layers import gmsh_run, min_dihedral_deg

import pymavlor as pm

# Corner, then three edge neighbours whose triple product is positive in a valid cell.
CORNERS = {
    "HEX8": [(0, 1, 3, 4), (1, 2, 0, 5), (2, 3, 1, 6), (3, 0, 2, 7), (4, 7, 5, 0), (5, 4, 6, 1), (6, 5, 7, 2),
             (7, 6, 4, 3)],
    "PENTA6": [(0, 1, 2, 3), (1, 2, 0, 4), (2, 0, 1, 5), (3, 5, 4, 0), (4, 3, 5, 1), (5, 4, 3, 2)],
    "PYRA5": [(0, 1, 3, 4), (1, 2, 0, 4), (2, 3, 1, 4), (3, 0, 2, 4)],
}


def min_scaled_jacobian(points, cells, kind):
    best = np.inf
    for c, a, b, d in CORNERS[kind]:
        e = [points[cells[:, j]] - points[cells[:, c]] for j in (a, b, d)]
        det = np.einsum("ij,ij->i", np.cross(e[0], e[1]), e[2])
        best = min(best, float((det / np.prod([np.linalg.norm(x, axis=1) for x in e], axis=0)).min()))
    return best


def cube_surface(k):
    index, points, quads = {}, [], []

    def node(key):
        if key not in index:
            index[key] = len(points)
            points.append(key)
        return index[key]

    for a in range(3):
        u, v = (a + 1) % 3, (a + 2) % 3
        for side in (0, 1):
            for i in range(k):
                for j in range(k):
                    q = []
                    for di, dj in ((0, 0), (1, 0), (1, 1), (0, 1)):
                        key = [0, 0, 0]
                        key[a], key[u], key[v] = side * k, i + di, j + dj
                        q.append(node(tuple(key)))
                    quads.append(q[::-1] if side == 0 else q)
    return np.array(points, float) / k, np.array(quads), np.zeros((0, 3), np.int64)


def run(points, quads, tris):
    c = pm.Coords(3)
    blocks = [(t, cells.ravel().tolist(), ["env"]) for t, cells in (("QUA4", quads), ("TRI3", tris)) if len(cells)]
    env = pm.from_arrays(c, list(range(len(points))), points.ravel().tolist(), blocks)[0]["env"]
    t0 = time.perf_counter()
    result = pm.pave_volume(env, layers=1)
    seconds = time.perf_counter() - t0
    a = pm.to_arrays({"r": result})
    xyz = np.asarray(a["node_coords"]).reshape(-1, 3)
    out = {"cells": 0, "seconds": seconds, "sj": np.inf}
    for kind, nodes, _, _ in a["blocks"]:
        n = {"HEX8": 8, "PENTA6": 6, "PYRA5": 5, "TET4": 4}[kind]
        cells = np.asarray(nodes, dtype=np.int64).reshape(-1, n) - 1
        out["cells"] += len(cells)
        if kind == "TET4":
            out["dihedral"] = min_dihedral_deg(xyz, cells)
        else:
            out["sj"] = min(out["sj"], min_scaled_jacobian(xyz, cells, kind))
    return out


def main():
    quick, large = "--quick" in sys.argv, "--large" in sys.argv
    rows = [("cube", k) for k in (5, 10, 20, 40) if (k <= 10 or not quick) and (k <= 20 or large)]
    rows += [(shape, s) for shape in ("sphere", "torus") for s in (0.05, 0.025, 0.0125)
             if (s >= 0.025 or large) and (s == 0.025 or not quick)]
    print(f"{'envelope':<20}{'cells':>9}{'cells/s':>10}{'gmsh /s':>10}{'ratio':>7}"
          f"{'dih':>7}{'gmsh dih':>9}{'ratio':>7}{'layer SJ':>10}")
    for shape, k in rows:
        size = 1.0 / k if shape == "cube" else k
        rate_g, dih_g, pts, tris = gmsh_run(shape, size)
        name = f"cube {k}x{k}" if shape == "cube" else f"gmsh {shape} {k}"
        envelope = cube_surface(k) if shape == "cube" else (pts, np.zeros((0, 4), np.int64), tris)
        try:
            o = run(*envelope)
        except RuntimeError as e:
            print(f"{name:<20}  core not filled: {str(e).split('(', 1)[-1][:90]}")
            continue
        rate = o["cells"] / o["seconds"]
        print(f"{name:<20}{o['cells']:>9}{rate:>10.3g}{rate_g:>10.3g}{rate / rate_g:>7.2f}"
              f"{o['dihedral']:>7.2f}{dih_g:>9.2f}{o['dihedral'] / dih_g:>7.2f}{o['sj']:>10.3f}")


if __name__ == "__main__":
    main()
