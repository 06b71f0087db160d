"""Field operations over 10^7 values: the C++ core (1 and N threads) against numpy on the same sizes.

Runs build/<dir>/bench/bench_field (PYMAVLOR_BUILD, default build/release) and times numpy's
equivalents: sum, dot, x.x and a masked copy (values outside a band set to 0)."""
import os
import re
import subprocess
import sys
import time

import numpy as np

N = 10_000_000
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PYMAVLOR_BUILD", os.path.join(ROOT, "build", "release"))


def best(f, runs=5):
    t = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t) * 1e3


def main():
    exe = os.path.join(BUILD, "bench", "bench_field")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout
    ours = {}
    for line in out.splitlines():
        m = re.match(r"(sum|dot|xtx|masked copy)\b.*?([\d.]+) ms\s+([\d.]+) ms", line)
        if m:
            ours[m.group(1)] = (float(m.group(2)), float(m.group(3)))
    rng = np.random.default_rng(0)
    x, y = rng.random(N), rng.random(N)
    ref = {
        "sum": best(lambda: x.sum()),
        "dot": best(lambda: np.dot(x, y)),
        "xtx": best(lambda: np.dot(x, x)),
        "masked copy": best(lambda: np.where((x >= 0.25) & (x <= 0.75), x, 0.0)),
    }
    print(f"{N} values; ratio = numpy time / our time (above 1: we are faster)")
    print(f"{'operation':<14}{'numpy ms':>10}{'1 thread':>10}{'ratio':>8}{'N threads':>11}{'ratio':>8}")
    for k, t in ref.items():
        one, many = ours.get(k, (float("nan"), float("nan")))
        print(f"{k:<14}{t:>10.2f}{one:>10.2f}{t / one:>8.2f}{many:>11.2f}{t / many:>8.2f}")


if __name__ == "__main__":
    main()
