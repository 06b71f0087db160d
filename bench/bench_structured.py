"""Structured generators at 10^6 cells and border/chain on 10^6 edges: the C++ core (1 and N threads)
against numpy building the same arrays in the same run.

Runs build/<dir>/bench/bench_structured (PYMAVLOR_BUILD, default build/release). numpy's versions:
- extrude: broadcast positions of 100 levels of a 101 × 101 grid and the HEX8 connectivity from a
  level × node id table;
- revolve: the same with Rodrigues' rotation per level, the last level being the first (a full turn);
- transfinite: the Coons blend of four straight sides of 1000 elements on a broadcast (u, v) grid and
  the QUA4 connectivity of the 1001 × 1001 node table;
- border: the 4·250 000 edges of a 500 × 500 QUA4 grid as sorted id pairs, np.unique with counts, the
  edges used once (no loop tracing);
- chain: np.unique with counts of the end nodes of 10^6 segments (the free ends; no walk)."""
import os
import re
import subprocess
import sys

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)


def best(f, runs=3):
    return timing.best(f, runs, scale=1e3)


def quad_grid(n, x0=0.0):
    i, j = np.meshgrid(np.arange(n + 1), np.arange(n + 1))
    xy = np.stack([x0 + i.ravel() / n, j.ravel() / n], 1)
    k = (np.arange(n)[None, :] + (n + 1) * np.arange(n)[:, None]).ravel()
    quads = np.stack([k, k + 1, k + n + 2, k + n + 1], 1).astype(np.uint32)
    return xy, quads


def layered(quads, m, layers, first, closed):
    level = np.empty((layers + 1, m), dtype=np.uint32)
    level[0] = np.arange(m)
    level[1:] = first + np.arange(layers)[:, None] * m + np.arange(m)[None, :]
    if closed:
        level[layers] = level[0]
    return np.concatenate([level[:-1][:, quads], level[1:][:, quads]], axis=2).reshape(-1, 8)


def extrude(src, quads, layers=100):
    step = np.array([0.0, 0.0, 1.0]) / layers
    pos = src[None, :, :] + step[None, None, :] * np.arange(1, layers + 1)[:, None, None]
    return pos.reshape(-1, 3), layered(quads, len(src), layers, len(src), False)


def revolve(src, quads, layers=100):
    theta = 2 * np.pi / layers * np.arange(1, layers)
    c, s = np.cos(theta)[:, None], np.sin(theta)[:, None]
    x, y, z = src[:, 0][None, :], src[:, 1][None, :], src[:, 2][None, :]
    pos = np.stack([c * x - s * y, s * x + c * y, np.broadcast_to(z, c.shape[:1] + z.shape[1:])], -1)
    return pos.reshape(-1, 3), layered(quads, len(src), layers, len(src), True)


def transfinite(n=1000):
    u = (np.arange(1, n) / n)[:, None, None]
    v = (np.arange(1, n) / n)[None, :, None]
    p00, p10, p11, p01 = (np.array(p, dtype=float) for p in ([0, 0], [1, 0], [1, 1], [0, 1]))
    b, t = p00 + u * (p10 - p00), p01 + u * (p11 - p01)
    l, r = p00 + v * (p01 - p00), p10 + v * (p11 - p10)
    pos = (u * r + ((1 - u) * l + (v * t + (1 - v) * b))) - (
        u * v * p11 + (v * (1 - u) * p01 + ((1 - v) * u * p10 + (1 - v) * (1 - u) * p00)))
    g = np.arange((n + 1) ** 2, dtype=np.uint32).reshape(n + 1, n + 1)
    conn = np.stack([g[:-1, :-1], g[1:, :-1], g[1:, 1:], g[:-1, 1:]], -1).reshape(-1, 4)
    return pos.reshape(-1, 2), conn


def border(quads):
    tails, heads = quads, np.roll(quads, -1, axis=1)
    lo, hi = np.minimum(tails, heads).astype(np.uint64), np.maximum(tails, heads).astype(np.uint64)
    keys = (lo << np.uint64(32) | hi).ravel()
    _, inverse, counts = np.unique(keys, return_inverse=True, return_counts=True)
    once = counts[inverse] == 1
    return tails.ravel()[once], heads.ravel()[once]


def chain_ends(segments):
    ids, counts = np.unique(segments, return_counts=True)
    return ids[counts == 1]


def main():
    exe = os.path.join(timing.BUILD, "bench", "bench_structured")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout
    ours = {}
    for line in out.splitlines():
        m = re.match(r"(extrude|revolve|transfinite|border|chain)\s+([\d.]+) ms\s+([\d.]+) ms", line)
        if m:
            ours[m.group(1)] = (float(m.group(2)), float(m.group(3)))
    xy, quads = quad_grid(100)
    flat = np.concatenate([xy, np.zeros((len(xy), 1))], 1)
    xy1, _ = quad_grid(100, 1.0)
    meridian = np.stack([xy1[:, 0], np.zeros(len(xy1)), xy1[:, 1]], 1)
    _, surface = quad_grid(500)
    assert len(border(surface)[0]) == 4 * 500
    rng = np.random.default_rng(1)
    k = rng.permutation(10**6)
    segments = np.stack([k, (k + 1) % 10**6], 1)
    assert len(extrude(flat, quads)[1]) == 10**6 and len(transfinite()[1]) == 10**6
    ref = {
        "extrude": best(lambda: extrude(flat, quads)),
        "revolve": best(lambda: revolve(meridian, quads)),
        "transfinite": best(lambda: transfinite()),
        "border": best(lambda: border(surface)),
        "chain": best(lambda: chain_ends(segments)),
    }
    print("10^6 cells or edges; ratio = numpy time / our time (above 1: we are faster)")
    print(f"{'operation':<14}{'numpy ms':>10}{'1 thread':>10}{'ratio':>8}{'N threads':>11}{'ratio':>8}")
    for name, t in ref.items():
        one, many = ours.get(name, (float("nan"), float("nan")))
        print(f"{name:<14}{t:>10.2f}{one:>10.2f}{t / one:>8.2f}{many:>11.2f}{t / many:>8.2f}")


if __name__ == "__main__":
    main()
