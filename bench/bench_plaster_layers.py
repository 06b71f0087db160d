"""Boundary layers grown inside closed surfaces beside gmsh's 3-D mesher on the same shapes.

Cubes with k x k quadrangles per face (k = 25 ... 300) and gmsh sphere and torus triangulations:
layer cells per second, peak memory and minimum corner scaled Jacobian of ours (one layer, the
C++ tool build/<dir>/tools/plaster_layers, construction time only), and tetrahedra per second and
minimum dihedral angle of gmsh's volume mesh of the same solid at the same size; the ratio is
ours / gmsh in cells per second. --quick stops the cubes at k = 100."""
import os
import struct
import subprocess
import sys
import time

import numpy as np

import timing  # noqa: E402

sys.path.insert(0, os.path.join(timing.ROOT, "tests"))
from meshes import outward_triangles  # noqa: E402
from bench_delaunay import min_dihedral_deg  # noqa: E402

TOOL = os.path.join(timing.BUILD, "tools", "plaster_layers")


def ours(args, data=b""):
    done = subprocess.run([TOOL, *map(str, args)], input=data, capture_output=True, check=True)
    w = done.stdout.decode().split()
    return dict(zip(w[::2], w[1::2]))


def gmsh_run(shape, size):
    """gmsh's 3-D mesh of the shape: (tetrahedra/s, min dihedral, surface points, triangles)."""
    import gmsh
    gmsh.initialize()
    gmsh.option.setNumber("General.Verbosity", 0)
    gmsh.option.setNumber("General.NumThreads", 1)
    try:
        if shape == "cube":
            gmsh.model.occ.addBox(0, 0, 0, 1, 1, 1)
        elif shape == "sphere":
            gmsh.model.occ.addSphere(0, 0, 0, 1.0)
        else:
            gmsh.model.occ.addTorus(0, 0, 0, 1.0, 0.3)
        gmsh.model.occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMin", size)
        gmsh.option.setNumber("Mesh.MeshSizeMax", size)
        gmsh.model.mesh.generate(2)
        tags, xyz = gmsh.model.mesh.getNodes()[:2]
        _, tri = gmsh.model.mesh.getElementsByType(2)
        t0 = time.perf_counter()
        gmsh.model.mesh.generate(3)
        seconds = time.perf_counter() - t0
        tags3, xyz3 = gmsh.model.mesh.getNodes()[:2]
        _, tet = gmsh.model.mesh.getElementsByType(4)
    finally:
        gmsh.finalize()
    order = np.argsort(tags3)
    pts3 = np.asarray(xyz3).reshape(-1, 3)[order]
    cells = np.searchsorted(np.asarray(tags3)[order], np.asarray(tet)).reshape(-1, 4)
    pts, tris = outward_triangles(tags, xyz, tri)
    return len(cells) / seconds, min_dihedral_deg(pts3, cells), pts, tris


def main():
    quick = "--quick" in sys.argv
    print(f"{'envelope':<16}{'cells':>9}{'ours cells/s':>14}{'peak MB':>9}{'min SJ':>8}"
          f"{'gmsh tets/s':>13}{'min dih':>9}{'ratio':>8}")
    rows = [("cube", k) for k in (25, 50, 100, 200, 300) if not quick or k <= 100]
    rows += [("sphere", 0.05), ("torus", 0.03)]
    for shape, k in rows:
        size = 1.0 / k if shape == "cube" else k
        try:
            rate_g, dih, pts, tris = gmsh_run(shape, size)
        except ImportError:
            rate_g, dih, pts, tris = float("nan"), float("nan"), None, None
        if shape == "cube":
            out = ours(["cube", k, 1, "none", 1])
            name = f"cube {k}x{k}"
        elif pts is None:
            continue
        else:
            data = (struct.pack("<3I", len(pts), 0, len(tris)) + np.ascontiguousarray(pts, "<f8").tobytes()
                    + np.ascontiguousarray(tris, "<u4").tobytes())
            out = ours(["stdin", 1, "none", 1], data)
            name = f"gmsh {shape}"
        cells = int(out["hexes"]) + int(out["prisms"])
        rate = cells / float(out["seconds"])
        print(f"{name:<16}{cells:>9}{rate:>14.3g}{int(out['peak_kb']) / 1024:>9.0f}{float(out['min_quality']):>8.3f}"
              f"{rate_g:>13.3g}{dih:>9.3g}{rate / rate_g:>8.2f}")


if __name__ == "__main__":
    main()
