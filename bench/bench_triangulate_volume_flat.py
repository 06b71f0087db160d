"""triangulate_volume on flat faces cut into many facets, against TetGen (`pq1.414aY` with a volume
bound) in the same run.

The cases: a unit cube whose six faces are 20 x 20 grids (4,800 facets); a 1 x 1 x 0.5 box whose top
is a 12 x 12 grid and whose bottom is a fan of 48 facets from one corner, exactly flat and with the
fan's nodes bumped off its plane by 1e-12, 1e-6 and 1e-3 (alternately up and down); 1 x 1 x 0.001
slabs whose faces are cut 10 x 10 x 1 and 20 x 20 x 1. Ours at its default size (the mean facet
edge), TetGen bounded by the volume of the regular tetrahedron of that edge. Printed per case: cells, seconds and the smallest dihedral angle of both, and our time as a
ratio of TetGen's with the target where the issue set one.

    PYTHONPATH=build/release/pkg python3 bench/bench_triangulate_volume_flat.py [--only WORD]

tetgen is a bench-only dependency (pip install tetgen); without it only our figures print.
"""
import argparse
import os
import sys
import time

import numpy as np

from bench_triangulate_volume import dihedral_angles, ours  # noqa: E402  (bench/ is the script folder)
import timing  # noqa: E402

sys.path.insert(0, os.path.join(timing.ROOT, "tests"))
from test_pave_volume import box as quad_box  # noqa: E402


def grid_box(counts, size=(1.0, 1.0, 1.0), other=False):
    """A box whose face normal to axis a is a grid of counts[b] x counts[c] squares, each cut in two
    (along the other diagonal with `other`)."""
    points, quads = quad_box(counts, size)
    cut = (lambda a, b, c, d: ((a, b, d), (b, c, d))) if other else (lambda a, b, c, d: ((a, b, c), (a, c, d)))
    return np.array(points, float), np.array([t for q in quads for t in cut(*q)])


def fan_box(grid=12, fan=48, bump=0.0):
    """A 1 x 1 x 0.5 box: top a grid x grid face, bottom a fan of `fan` facets from (0, 0, 0) over
    the x = 1 and y = 1 edges cut into fan / 2 each; the sides meet both. The fan's inner rim nodes
    go up and down by `bump` in turn."""
    pts = []

    def add(x):
        pts.append(x)
        return len(pts) - 1

    half = fan // 2
    corner = add([0, 0, 0])
    rim = [add([1, k / half, 0]) for k in range(half + 1)] + [add([1 - k / half, 1, 0]) for k in range(1, half + 1)]
    tris = [(corner, b, a) for a, b in zip(rim[:-1], rim[1:])]
    top = [[add([i / grid, j / grid, 0.5]) for j in range(grid + 1)] for i in range(grid + 1)]
    for i in range(grid):
        for j in range(grid):
            a, b, c, d = top[i][j], top[i + 1][j], top[i + 1][j + 1], top[i][j + 1]
            tris += [(a, b, c), (a, c, d)]

    def side(bottom, upper, along):
        """The strip between a bottom and a top row of nodes, both ordered along `along`."""
        i = j = 0
        while i < len(bottom) - 1 or j < len(upper) - 1:
            if i < len(bottom) - 1 and (j == len(upper) - 1 or along(bottom[i + 1]) <= along(upper[j + 1])):
                tris.append((bottom[i], bottom[i + 1], upper[j]))
                i += 1
            else:
                tris.append((bottom[i], upper[j + 1], upper[j]))
                j += 1

    side([corner, rim[0]], [top[i][0] for i in range(grid + 1)], lambda k: pts[k][0])
    side(rim[:half + 1], [top[grid][j] for j in range(grid + 1)], lambda k: pts[k][1])
    side(rim[half:], [top[i][grid] for i in range(grid, -1, -1)], lambda k: -pts[k][0])
    side([rim[-1], corner], [top[0][j] for j in range(grid, -1, -1)], lambda k: -pts[k][1])
    p = np.array(pts, float)
    for k, v in enumerate(rim[1:-1]):
        p[v, 2] += bump if k % 2 else -bump
    return p, np.array(tris)


CASES = [
    ("cube 20x20 faces", lambda: grid_box((20, 20, 20)), "2 x TetGen"),
    ("cube 20x20 faces, other diagonals", lambda: grid_box((20, 20, 20), other=True), "2 x TetGen"),
    ("fan 48 under 12x12, flat", lambda: fan_box(), "5 s"),
    ("fan 48 under 12x12, bump 1e-12", lambda: fan_box(bump=1e-12), ""),
    ("fan 48 under 12x12, bump 1e-6", lambda: fan_box(bump=1e-6), ""),
    ("fan 48 under 12x12, bump 1e-3", lambda: fan_box(bump=1e-3), ""),
    ("slab 10x10x1, 0.001 thick", lambda: grid_box((10, 10, 1), (1, 1, 0.001)), "3 s"),
    ("slab 20x20x1, 0.001 thick", lambda: grid_box((20, 20, 1), (1, 1, 0.001)), "15 s"),
]


def tetgen_quiet(points, facets, switches):
    """TetGen's mesh of the envelope under `switches`, its progress output silenced: cells, seconds
    and the corners of each cell."""
    import tetgen
    g = tetgen.TetGen(np.asarray(points, float), np.asarray(facets, np.int32))
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as null:  # the wrapper prints its progress
            os.dup2(null.fileno(), 1)
            t0 = time.perf_counter()
            nodes, elems = g.tetrahedralize(switches=switches)[:2]
            t = time.perf_counter() - t0
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    return len(elems), t, nodes[elems[:, :4]]


def tetgen_run(points, facets):
    """TetGen's quality mesh, its volume bound the regular tetrahedron on the mean facet edge (the
    size ours takes by default)."""
    p = np.asarray(points, float)
    f = np.asarray(facets)
    h = np.mean([np.linalg.norm(p[f[:, i]] - p[f[:, (i + 1) % 3]], axis=1).mean() for i in range(3)])
    return tetgen_quiet(points, facets, f"pq1.414a{h ** 3 / (6 * np.sqrt(2)):.6g}YQ")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", help="the cases whose name holds this text")
    a = ap.parse_args()
    print(f"{'case':34} {'ours: tets':>10} {'s':>8} {'min':>6}   {'TetGen: tets':>12} {'s':>7} {'min':>6}   "
          f"{'ratio':>7}  target")
    for name, build, target in CASES:
        if a.only and a.only not in name:
            continue
        p, t = build()
        n, secs, x = ours(p, t, None)
        line = f"{name:34} {n:10d} {secs:8.3f} {dihedral_angles(x).min():6.2f}"
        try:
            m, their, y = tetgen_run(p, t)
            line += f"   {m:12d} {their:7.3f} {dihedral_angles(y).min():6.2f}   {secs / their:6.1f}x"
        except ImportError:
            line += "   (no tetgen)"
        print(line + (f"  {target}" if target else ""), flush=True)


if __name__ == "__main__":
    main()
