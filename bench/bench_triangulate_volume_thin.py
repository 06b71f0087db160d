"""triangulate_volume on thin solids against TetGen in the same run.

The cases: gmsh's surface meshes of a 4 x 3 x 0.02 right wedge at size 0.2 and of a 5 x 3 x 0.04
plate at size 0.25, and the thin prism of two unit triangles (8 long) at size 0.2. Ours at the size,
TetGen's quality mesher (`pq1.2a<vol>Y`: the skin kept, the volume of the regular tetrahedron of
edge size). Printed per case: cells, seconds and the smallest dihedral angle of both, our time as a
ratio of TetGen's, and our seconds per stage when the C++ tool is built
(build/<dir>/bench/bench_triangulate_volume).

    PYTHONPATH=build/release/pkg python3 bench/bench_triangulate_volume_thin.py [--only WORD] [--stages]

gmsh and tetgen are bench-only dependencies (pip install gmsh tetgen); without tetgen only our
figures print.
"""
import argparse
import os
import sys

import numpy as np

from bench_triangulate_volume import dihedral_angles, ours, stages  # noqa: E402  (bench/ is the script folder)
from bench_triangulate_volume_flat import tetgen_quiet  # noqa: E402
import timing  # noqa: E402

sys.path.insert(0, os.path.join(timing.ROOT, "tests"))
from meshes import gmsh_occ_triangles, outward_triangles  # noqa: E402
from test_triangulate_volume_refine import thin_prism  # noqa: E402


def gmsh_skin(add, h):
    """gmsh's surface mesh at size h of the solid `add(occ)` makes: points and facets wound outward."""
    return outward_triangles(*gmsh_occ_triangles(add, h))


CASES = [
    ("wedge 4x3x0.02", lambda: gmsh_skin(lambda occ: occ.addWedge(0, 0, 0, 4, 3, 0.02), 0.2), 0.2),
    ("plate 5x3x0.04", lambda: gmsh_skin(lambda occ: occ.addBox(0, 0, 0, 5, 3, 0.04), 0.25), 0.25),
    ("thin prism", lambda: tuple(map(np.array, thin_prism())), 0.2),
]


def tetgen_run(points, facets, h):
    """TetGen's quality mesh with the skin kept, bounded by the regular tetrahedron of edge h."""
    return tetgen_quiet(points, facets, f"pq1.2a{h ** 3 / (6 * np.sqrt(2)):.6g}YQ")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", help="the cases whose name holds this text")
    ap.add_argument("--stages", action="store_true", help="also print our seconds per stage")
    a = ap.parse_args()
    print(f"{'case':16} {'facets':>6} {'size':>5} | {'ours: tets':>10} {'s':>7} {'min':>6} | "
          f"{'TetGen: tets':>12} {'s':>7} {'min':>6} | {'ratio':>7}")
    for name, build, h in CASES:
        if a.only and a.only not in name:
            continue
        p, t = build()
        n, secs, x = ours(p, t, h)
        line = f"{name:16} {len(t):6d} {h:5.2f} | {n:10d} {secs:7.3f} {dihedral_angles(x).min():6.2f} |"
        try:
            m, their, y = tetgen_run(p, t, h)
            line += f" {m:12d} {their:7.3f} {dihedral_angles(y).min():6.2f} | {secs / their:6.1f}x"
        except ImportError:
            line += " (no tetgen)"
        print(line, flush=True)
        if a.stages:
            print(f"  stages: {stages(p, t, h)}", flush=True)


if __name__ == "__main__":
    main()
