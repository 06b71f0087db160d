"""triangulate_volume on thin walls turned: the same surface under seeded rotations, against TetGen.

The cases: walls 0.05 thick with facets at size 0.5 (gmsh's surface meshes at that size, the walls
cut no finer than their own edges ask; `WALLS` of tests/test_triangulate_volume_refine.py): a thin
L bracket (two 2 x 1 legs at a right angle), a 2 x 2 plate and a disc of radius 1. Each is meshed
unturned and under 20 seeded rotations (the tests' `rotation` of numpy's default_rng(seed)), at
size 0.5. Printed per case and mesher:
the unturned cells and smallest dihedral angle, the range of both over the rotations, how many
rotations come more than 10 % off the unturned count and more than 1 degree off its smallest angle,
and the seconds of all 21 meshes. TetGen's quality mesher (`pq1.2a<vol>Y`, the skin kept) on the
same surfaces when the tetgen package is installed.

    PYTHONPATH=build/release/pkg python3 bench/bench_triangulate_volume_turned.py [--rotations N] [--only WORD]

With `--old DIR` the same cases run on another build's package (DIR/pkg) in a child process, its
lines printed under ours: the two builds in one run.
"""
import argparse
import os
import subprocess
import sys

import numpy as np

from bench_triangulate_volume import dihedral_angles, ours  # noqa: E402  (bench/ is the script folder)
from bench_triangulate_volume_flat import tetgen_quiet  # noqa: E402
import timing  # noqa: E402

sys.path.insert(0, os.path.join(timing.ROOT, "tests"))
from test_triangulate_volume import rotation as turn  # noqa: E402
from test_triangulate_volume_refine import WALLS as CASES  # noqa: E402

SIZE = 0.5


def rotation(seed):
    return turn(np.random.default_rng(seed))


def tetgen_run(points, facets, h):
    m, secs, x = tetgen_quiet(points, facets, f"pq1.2a{h ** 3 / (6 * np.sqrt(2)):.6g}YQ")
    return m, secs, x


def ours_run(points, facets, h):
    return ours(points, facets, h)


def sweep(run, points, facets, rotations):
    """Cells, smallest dihedral angle and seconds, unturned first, then per rotation."""
    out = []
    for seed in [None] + list(range(rotations)):
        q = np.eye(3) if seed is None else rotation(seed)
        n, secs, x = run(points @ q.T, facets, SIZE)
        out.append((n, float(dihedral_angles(x).min()), secs))
    return out


def summary(who, rows):
    n0, a0, _ = rows[0]
    counts = [n for n, _, _ in rows]
    angles = [a for _, a, _ in rows]
    off = sum(abs(n - n0) > 0.1 * n0 for n in counts[1:])
    bent = sum(abs(a - a0) > 1.0 for a in angles[1:])
    secs = sum(s for _, _, s in rows)
    return (f"  {who:7} unturned {n0:5d} {a0:6.2f} | cells {min(counts):5d}-{max(counts):<5d} {off:3d} off 10 % | "
            f"min angle {min(angles):6.2f}-{max(angles):<6.2f} {bent:3d} off 1 deg | {secs:7.2f} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rotations", type=int, default=20)
    ap.add_argument("--only", help="the cases whose name holds this text")
    ap.add_argument("--old", help="another build's folder holding pkg/, run in a child process")
    ap.add_argument("--ours-only", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    for name, build in CASES.items():
        if a.only and a.only not in name:
            continue
        p, t = build()
        print(f"{name} ({len(t)} facets, {a.rotations} rotations)", flush=True)
        print(summary("ours", sweep(ours_run, p, t, a.rotations)), flush=True)
        if a.ours_only:
            continue
        if a.old:
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(a.old, "pkg"), os.path.dirname(__file__)]))
            child = subprocess.run([sys.executable, __file__, "--ours-only", "--only", name, "--rotations",
                                    str(a.rotations)], env=env, check=True, capture_output=True, text=True)
            print("\n".join(line.replace("ours   ", "old    ") for line in child.stdout.splitlines()[1:]), flush=True)
        try:
            print(summary("TetGen", sweep(tetgen_run, p, t, a.rotations)), flush=True)
        except ImportError:
            print("  (no tetgen)")


if __name__ == "__main__":
    main()
