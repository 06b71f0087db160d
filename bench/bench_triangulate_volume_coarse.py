"""triangulate_volume inside coarse envelopes (facets far above the size) against TetGen.

Each envelope's facets are several times the size across, so the inside reaches the size only by
inner nodes. Printed per case: tetrahedra, the mean edge between two inner nodes as a multiple of
the size, the smallest dihedral angle and the seconds; TetGen's quality mesher (`pq1.414a<vol>`,
the volume of the regular tetrahedron of edge size) beside it, which may cut the surface where ours
may not. tetgen is a bench-only dependency (pip install tetgen); without it that column is skipped.

    PYTHONPATH=build/release/pkg python3 bench/bench_triangulate_volume_coarse.py
"""
import os
import sys
import time

import numpy as np


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from test_triangulate_volume import box_with_cavity, l_block, octahedron  # noqa: E402
from test_triangulate_volume_refine import cube_of_squares, tetrahedron, thin_prism  # noqa: E402

from bench_triangulate_volume import dihedral_angles, ours  # noqa: E402


CASES = [("cube 2x2", lambda: cube_of_squares(2), 0.1), ("octahedron", octahedron, 0.1),
         ("L-block", l_block, 0.15), ("box with cavity", box_with_cavity, 0.3),
         ("tetrahedron", tetrahedron, 0.1), ("thin prism", thin_prism, 0.2)]


def summary(points, x, h):
    """Cells, mean edge between two points that are not envelope nodes over h, smallest dihedral."""
    xyz, ids = np.unique(x.reshape(-1, 3), axis=0, return_inverse=True)
    cells = ids.reshape(-1, 4)
    given = {tuple(map(float, p)) for p in points}
    fresh = np.array([tuple(p) not in given for p in xyz.tolist()])
    e = np.unique(np.sort(cells[:, [0, 0, 0, 1, 1, 2, 1, 2, 3, 2, 3, 3]].reshape(-1, 2, 6).transpose(0, 2, 1)
                          .reshape(-1, 2), axis=1), axis=0)
    e = e[fresh[e].all(axis=1)]
    inner = np.linalg.norm(xyz[e[:, 0]] - xyz[e[:, 1]], axis=1).mean() / h if len(e) else float("nan")
    return f"{len(cells):7d} {inner:7.2f} {dihedral_angles(x).min():7.2f}"


def theirs(points, facets, h):
    import tetgen
    g = tetgen.TetGen(np.asarray(points, float), np.asarray(facets, np.int32))
    t0 = time.perf_counter()
    nodes, elems = g.tetrahedralize(switches=f"pq1.414a{h ** 3 / (6 * np.sqrt(2)):.6g}Q")[:2]
    return len(elems), time.perf_counter() - t0, np.asarray(nodes)[np.asarray(elems)[:, :4]]


def main():
    try:
        import tetgen  # noqa: F401
        refs = True
    except ImportError:
        refs = False
    print(f"{'case':16} {'size':>5} | {'tets':>7} {'inner/h':>7} {'min dih':>7} {'s':>6} |"
          f" {'tetgen':>7} {'inner/h':>7} {'min dih':>7} {'s':>6}")
    for name, shape, h in CASES:
        points, facets = shape()
        points = np.asarray(points, float)
        _, t, x = ours(points, facets, h)
        row = f"{name:16} {h:5.2f} | {summary(points, x, h)} {t:6.2f} |"
        if refs:
            _, t2, x2 = theirs(points, facets, h)
            row += f" {summary(points, x2, h)} {t2:6.2f}"
        print(row, flush=True)


if __name__ == "__main__":
    main()
