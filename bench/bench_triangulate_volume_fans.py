"""triangulate_volume on a 1 x 1 x 0.5 box whose top and x = 1 side are fans of thin coplanar facets
from opposite corners, turned by many seeded rotations, against the same box unturned. With
`--shape U` (or L, T, plus), on the fanned prisms of the tests instead, every flat face a fan from
its centre and some top edges cut into `--segments` times a few pieces (not star-shaped: they get a
lining layer).

Its own nodes do not tetrahedralize the box; turned, its faces are flat only up to rounding. Each
rotation prints its seconds, their ratio to the unturned box's (measured in the same run), the cell
count, and the refusal when there is one; a summary line closes the sweep.

    PYTHONPATH=build/release/pkg python3 bench/bench_triangulate_volume_fans.py [--rotations 100] [--segments 132]
    PYTHONPATH=build/release/pkg python3 bench/bench_triangulate_volume_fans.py --shape U --segments 4 --size 0.3 --rotations 20
"""
import argparse
import os
import sys
import time

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)

import pymavlor as pm

sys.path.insert(0, os.path.join(timing.ROOT, "tests"))
from test_triangulate_volume import FAN_PRISMS, fan_box, fan_prism  # noqa: E402

SHAPES = {"box": fan_box, **{k: (lambda n, seed, k=k: fan_prism(*FAN_PRISMS[k], n, seed)) for k in FAN_PRISMS}}
shape = fan_box


def fan_envelope(segments, seed):
    p, t = shape(segments, seed)
    c = pm.Coords(3)
    return pm.from_arrays(c, np.arange(len(p)), p.ravel(), [("TRI3", np.ravel(t), ["s"])])[0]["s"]


def run(segments, seed, size):
    env = fan_envelope(segments, seed)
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
    ap.add_argument("--shape", choices=sorted(SHAPES), default="box")
    a = ap.parse_args()
    global shape
    shape = SHAPES[a.shape]
    base, base_cells, refusal = run(a.segments, None, a.size)
    print(f"unturned {a.shape}, {a.segments} segments: {base:.3f} s, {base_cells} cells" + (f", {refusal}" if refusal else ""))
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
