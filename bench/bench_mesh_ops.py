"""Mesh conversions on 10^6 HEX8 cells: the C++ core (1 and N threads) against numpy doing the
same work on the same block, in the same run.

Runs build/<dir>/bench/bench_mesh_ops (PYMAVLOR_BUILD, default build/release). numpy's versions:
- to_quadratic: the 12 edges of every cell as sorted id pairs, np.unique with the inverse, the
  midpoints of the distinct edges and the 20-node connectivity;
- convert (HEX8 → TET4): fancy indexing of the connectivity by the six-tetrahedra table;
- translate: np.unique of the used ids, a renumbering table, shifted positions and the renumbered
  connectivity."""
import os
import re
import subprocess
import sys

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)

N = 100
ROOT, BUILD = timing.ROOT, timing.BUILD
EDGES = np.array([(0, 1), (1, 2), (2, 3), (3, 0), (4, 5), (5, 6), (6, 7), (7, 4), (0, 4), (1, 5), (2, 6), (3, 7)])
TETS = np.array([0, 1, 2, 6, 0, 2, 3, 6, 0, 3, 7, 6, 0, 7, 4, 6, 0, 4, 5, 6, 0, 5, 1, 6])


def best(f, runs=3):
    return timing.best(f, runs, scale=1e3)


def block():
    g = np.stack(np.meshgrid(np.arange(N + 1), np.arange(N + 1), np.arange(N + 1), indexing="ij"), -1)
    xyz = g.transpose(2, 1, 0, 3).reshape(-1, 3).astype(np.float64)  # x fastest
    i, j, k = np.meshgrid(np.arange(N), np.arange(N), np.arange(N), indexing="ij")
    i, j, k = (a.transpose(2, 1, 0).ravel() for a in (i, j, k))
    ident = lambda a, b, c: ((c * (N + 1) + b) * (N + 1) + a).astype(np.uint32)
    hexes = np.stack([ident(i, j, k), ident(i + 1, j, k), ident(i + 1, j + 1, k), ident(i, j + 1, k),
                      ident(i, j, k + 1), ident(i + 1, j, k + 1), ident(i + 1, j + 1, k + 1), ident(i, j + 1, k + 1)], 1)
    return xyz, hexes


def to_quadratic(xyz, hexes):
    pairs = np.sort(hexes[:, EDGES], axis=2).reshape(-1, 2).astype(np.uint64)
    keys = pairs[:, 0] << np.uint64(32) | pairs[:, 1]
    distinct, inverse = np.unique(keys, return_inverse=True)
    a = (distinct >> np.uint64(32)).astype(np.int64)
    b = (distinct & np.uint64(0xFFFFFFFF)).astype(np.int64)
    mids = (xyz[a] + xyz[b]) * 0.5
    first = len(xyz)
    conn = np.concatenate([hexes, (inverse.reshape(-1, 12) + first).astype(np.uint32)], 1)
    return mids, conn


def convert(hexes):
    return hexes[:, TETS].reshape(-1, 4)


def translate(xyz, hexes):
    used, inverse = np.unique(hexes, return_inverse=True)
    positions = xyz[used] + np.array([0.5, -1.0, 2.0])
    conn = (inverse.reshape(hexes.shape) + len(xyz)).astype(np.uint32)
    return positions, conn


def main():
    exe = os.path.join(BUILD, "bench", "bench_mesh_ops")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout
    ours = {}
    for line in out.splitlines():
        m = re.match(r"(to_quadratic|convert|translate)\s+([\d.]+) ms\s+([\d.]+) ms", line)
        if m:
            ours[m.group(1)] = (float(m.group(2)), float(m.group(3)))
    xyz, hexes = block()
    mids, _ = to_quadratic(xyz, hexes)
    assert len(mids) == 3 * N * (N + 1) ** 2  # distinct edges of the block
    ref = {
        "to_quadratic": best(lambda: to_quadratic(xyz, hexes)),
        "convert": best(lambda: convert(hexes)),
        "translate": best(lambda: translate(xyz, hexes)),
    }
    print(f"{N}^3 HEX8 cells; ratio = numpy time / our time (above 1: we are faster)")
    print(f"{'operation':<14}{'numpy ms':>10}{'1 thread':>10}{'ratio':>8}{'N threads':>11}{'ratio':>8}")
    for k, t in ref.items():
        one, many = ours.get(k, (float("nan"), float("nan")))
        print(f"{k:<14}{t:>10.2f}{one:>10.2f}{t / one:>8.2f}{many:>11.2f}{t / many:>8.2f}")


if __name__ == "__main__":
    main()
