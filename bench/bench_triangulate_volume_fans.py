"""triangulate_volume on a 1 x 1 x 0.5 box whose top and x = 1 side are fans of thin coplanar facets
from opposite corners, turned by many seeded rotations, against the same box unturned.

Its own nodes do not tetrahedralize the box; turned, its faces are flat only up to rounding. Each
rotation prints its seconds, their ratio to the unturned box's (measured in the same run), the cell
count, and the refusal when there is one; a summary line closes the sweep.

    PYTHONPATH=build/release/pkg python3 bench/bench_triangulate_volume_fans.py [--rotations 100] [--segments 132]
"""
import argparse
import time

import numpy as np

import pymavlor as pm


def fan_box(segments, seed):
    p = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, .5], [1, 0, .5], [1, 1, .5], [0, 1, .5]]
    t = [(0, 2, 1), (0, 3, 2), (2, 3, 7), (2, 7, 6), (3, 0, 4), (3, 4, 7), (0, 1, 5), (0, 5, 4), (4, 6, 7), (1, 2, 6)]
    fan = [5] + list(range(8, 8 + segments - 1)) + [6]
    p += [[1, k / segments, .5] for k in range(1, segments)]
    for a, b in zip(fan[:-1], fan[1:]):
        t += [(4, a, b), (1, b, a)]
    p = np.array(p, float)
    if seed is not None:
        q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
        p = p @ (q * np.linalg.det(q)).T
    c = pm.Coords(3)
    return pm.from_arrays(c, np.arange(len(p)), p.ravel(), [("TRI3", np.ravel(t), ["s"])])[0]["s"]


def run(segments, seed, size):
    env = fan_box(segments, seed)
    t0 = time.perf_counter()
    try:
        cells = pm.triangulate_volume(env, size=size)[0].cell_count()
        refusal = None
    except RuntimeError as e:
        cells, refusal = 0, str(e)
    return time.perf_counter() - t0, cells, refusal


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rotations", type=int, default=100)
    ap.add_argument("--segments", type=int, default=132)
    ap.add_argument("--size", type=float, default=0.2)
    a = ap.parse_args()
    base, base_cells, refusal = run(a.segments, None, a.size)
    print(f"unturned, {a.segments} facets per fan: {base:.3f} s, {base_cells} cells" + (f", {refusal}" if refusal else ""))
    times, refused = [], 0
    for seed in range(1, a.rotations + 1):
        t, cells, refusal = run(a.segments, seed, a.size)
        times.append(t)
        refused += refusal is not None
        print(f"rotation {seed:3d}: {t:8.3f} s  {t / base:7.1f} x unturned  {cells:6d} cells" +
              (f"  REFUSED: {refusal[:160]}" if refusal else ""), flush=True)
    times = np.array(times)
    print(f"{a.rotations} rotations: median {np.median(times):.3f} s ({np.median(times) / base:.1f} x), "
          f"worst {times.max():.3f} s ({times.max() / base:.1f} x), {refused} refused")


if __name__ == "__main__":
    main()
