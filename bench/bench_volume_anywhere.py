"""triangulate_volume and pave_volume wherever the model sits, and at sizes below a coarse envelope's facets.

1. A gmsh torus and L-bracket surface, `size` their mean edge, moved 0, 1e3, 1e6, 1e7 and 1e8 from
   the origin: cells and smallest dihedral angle of each mesher, TetGen's cells on the same moved
   surface (quality 2.05, volume bound of the regular tetrahedron of edge `size`) as the reference.
2. The unit cube whose faces are cut 2 × 2 (48 facets) at sizes 0.2, 0.1 and 0.05: cells, the mean
   edge between inner nodes as a ratio of the size, smallest dihedral angle, seconds; TetGen alike.

gmsh and tetgen are bench-only dependencies (pip install gmsh tetgen); a missing one is skipped.

    PYTHONPATH=build/<dir>/pkg python3 bench/bench_volume_anywhere.py
"""
import os
import sys
import time

import numpy as np

import pymavlor as pm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from meshes import gmsh_occ_triangles, gmsh_triangulation, outward_triangles  # noqa: E402

from bench_pave_volume import cube_surface  # noqa: E402
from bench_triangulate_volume import dihedral_angles  # noqa: E402

OFFSETS = [0.0, 1e3, 1e6, 1e7, 1e8]


def l_bracket(size):
    def build(occ):
        occ.fuse([(3, occ.addBox(0, 0, 0, 2, 1, 0.4))], [(3, occ.addBox(0, 0, 0, 0.4, 1, 2))])
    return outward_triangles(*gmsh_occ_triangles(build, size))


def cube_of_squares(k):
    points, quads, _ = cube_surface(k)
    return points, np.array([t for q in quads for t in ((q[0], q[1], q[2]), (q[0], q[2], q[3]))])


def envelope(c, points, tris):
    blocks = [("TRI3", [int(i) for f in tris for i in f], ["env"])]
    return pm.from_arrays(c, list(range(len(points))), [float(x) for p in points for x in p], blocks)[0]["env"]


def ours(mesher, points, tris, size, offset=0.0):
    c = pm.Coords(3)
    env = envelope(c, points + offset, tris)
    t0 = time.perf_counter()
    r = mesher(env, size=size)
    t = time.perf_counter() - t0
    counts, x, inner = {}, None, None
    for s in range(len(r)):
        counts[r[s].element_type] = r[s].cell_count()
        if r[s].element_type == "TET4":
            ids = np.array([[r.node(s, k, j).id for j in range(4)] for k in range(r[s].cell_count())])
            used, inv = np.unique(ids, return_inverse=True)
            pos = np.array([c.acquire(int(i)).position() for i in used]) - offset
            x = pos[inv.reshape(ids.shape)]
            e = np.unique(np.sort(np.stack([ids[:, [0, 0, 0, 1, 1, 2]], ids[:, [1, 2, 3, 2, 3, 3]]], -1).reshape(-1, 2),
                                  axis=1), axis=0)
            e = e[(e >= len(points)).all(axis=1)]
            y = pos[np.searchsorted(used, e)]
            inner = np.linalg.norm(y[:, 1] - y[:, 0], axis=1).mean() if len(e) else float("nan")
    return counts, dihedral_angles(x).min(), inner, t


def tetgen_cells(points, tris, size, offset=0.0):
    try:
        import tetgen
    except ImportError:
        return None
    g = tetgen.TetGen(np.asarray(points + offset, float), np.asarray(tris, np.int32))
    nodes, elems = g.tetrahedralize(quality=True, minratio=2.05, fixedvolume=True,
                                    maxvolume=size ** 3 / (6 * np.sqrt(2)))[:2]
    return len(elems), dihedral_angles(nodes[elems[:, :4]] - offset).min()


def main():
    try:
        shapes = {"torus": gmsh_triangulation("torus", 0.15), "L-bracket": l_bracket(0.25)}
    except ImportError:
        shapes = {}
        print("(gmsh not installed: no offset sweep)")
    for name, (points, tris) in shapes.items():
        q = points[tris]
        size = float(np.linalg.norm(q[:, [1, 2, 0]] - q, axis=2).mean())
        print(f"\n{name}, size {size:.4f} (its mean edge)")
        print("offset  triangulate_volume            pave_volume                          tetgen")
        for offset in OFFSETS:
            tv, tv_angle, _, _ = ours(pm.triangulate_volume, points, tris, size, offset)
            pv, pv_angle, _, _ = ours(pm.pave_volume, points, tris, size, offset)
            ref = tetgen_cells(points, tris, size, offset)
            line = f"{offset:<7g} {tv['TET4']:>6} TET4 {tv_angle:6.2f} deg   " + \
                   f"{' '.join(f'{v} {k}' for k, v in pv.items()):<28} {pv_angle:6.2f} deg   "
            print(line + (f"{ref[0]} TET4 {ref[1]:.2f} deg" if ref else "(tetgen not installed)"))
    points, tris = cube_of_squares(2)
    print("\nunit cube, faces cut 2 x 2")
    print("size   cells   mean inner edge / size   min dihedral   s       tetgen cells  min dihedral")
    for size in (0.2, 0.1, 0.05):
        counts, angle, inner, t = ours(pm.triangulate_volume, points, tris, size)
        ref = tetgen_cells(points, tris, size)
        print(f"{size:<6} {counts['TET4']:<7} {inner / size:<24.2f} {angle:<14.2f} {t:<7.2f} "
              + (f"{ref[0]:<13} {ref[1]:.2f}" if ref else "(tetgen not installed)"))


if __name__ == "__main__":
    main()
