"""Evolution queries on 10^6-value node-field samples: the C++ core (1 and N threads) against numpy.

Runs build/<dir>/bench/bench_evolution (PYMAVLOR_BUILD, default build/release) and times numpy on the
same data: 100 samples of 10^6 values (u and v at 5 * 10^5 nodes) at abscissas k^1.5.
- interpolate: numpy's np.interp of every value's series at one query, done the vectorised way
  (the bracket found once on the grid, then the two bracketing rows blended), per component;
- map: np.interp of 10^6 values through a 101-point transfer table (clamped at the ends)."""
import os
import re
import subprocess
import sys

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)

NODES = 500_000
STEPS = 100
ROOT, BUILD = timing.ROOT, timing.BUILD


def best(f, runs=5):
    return timing.best(f, runs, scale=1e3)


def interp_rows(x, xs, u, v):
    """Each component's values at x, value by value as np.interp would give them."""
    i = int(np.searchsorted(xs, x))
    t = (x - xs[i - 1]) / (xs[i] - xs[i - 1])
    return (1.0 - t) * u[i - 1] + t * u[i], (1.0 - t) * v[i - 1] + t * v[i]


def main():
    exe = os.path.join(BUILD, "bench", "bench_evolution")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout
    ours = {}
    for line in out.splitlines():
        m = re.match(r"(interpolate|map)\b.*?([\d.]+) ms\s+([\d.]+) ms", line)
        if m:
            ours[m.group(1)] = (float(m.group(2)), float(m.group(3)))

    i = np.arange(NODES)
    xs = np.arange(STEPS) ** 1.5
    u = np.stack([np.sin(0.001 * i + 0.1 * k) for k in range(STEPS)])
    v = np.stack([np.cos(0.002 * i - 0.05 * k) for k in range(STEPS)])
    queries = [0.5, 17.25, 333.3, 980.0]
    # The vectorised form agrees with np.interp of single series.
    for q in queries:
        a, _ = interp_rows(q, xs, u, v)
        for j in (0, 12345, NODES - 1):
            assert abs(a[j] - np.interp(q, xs, u[:, j])) < 1e-12
    table_x = -1.0 + 0.02 * np.arange(101)
    table_y = np.exp(-0.02 * np.arange(101))
    rows = np.sin(0.0007 * np.arange(2 * NODES))
    ref = {
        "interpolate": best(lambda: [interp_rows(q, xs, u, v) for q in queries]) / len(queries),
        "map": best(lambda: np.interp(rows, table_x, table_y)),
    }
    print(f"{2 * NODES} values per sample, {STEPS} samples; ratio = numpy time / our time (above 1: we are faster)")
    print(f"{'operation':<14}{'numpy ms':>10}{'1 thread':>10}{'ratio':>8}{'N threads':>11}{'ratio':>8}")
    for k, t in ref.items():
        one, many = ours.get(k, (float("nan"), float("nan")))
        print(f"{k:<14}{t:>10.2f}{one:>10.2f}{t / one:>8.2f}{many:>11.2f}{t / many:>8.2f}")


if __name__ == "__main__":
    main()
