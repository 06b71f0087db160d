"""Plasticity point updates: the C++ core (build/<dir>/bench/bench_plasticity, PYMAVLOR_BUILD, default
build/release) against a vectorised numpy radial return of the "perfect" law on the same strains, in
the same run. Both use the strains 2e-3·sin(0.37k + 1.1i) at point k, entry i, from a zero state.
Size: PYMAVLOR_BENCH_N cells per edge of the 3-D grid (default 24, 8 points per cell)."""
import os
import re
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PYMAVLOR_BUILD", os.path.join(ROOT, "build", "release"))


def radial_return(eps, e=210000.0, nu=0.3, sy=250.0):
    lam = e * nu / ((1 + nu) * (1 - 2 * nu))
    mu = e / (2 * (1 + nu))
    tr = eps[:, :3].sum(axis=1)
    sig = 2 * mu * eps
    sig[:, :3] += (lam * tr)[:, None]
    mean = sig[:, :3].mean(axis=1)
    s = sig.copy()
    s[:, :3] -= mean[:, None]
    q = np.sqrt(1.5 * ((s[:, :3] ** 2).sum(axis=1) + 2 * (s[:, 3:] ** 2).sum(axis=1)))
    f = q - sy
    plastic = f > 0
    c = np.where(plastic, sy / np.where(q > 0, q, 1.0), 1.0)
    out = s * c[:, None]
    out[:, :3] += mean[:, None]
    dp = np.where(plastic, f / (3 * mu), 0.0)
    return out, dp


def main():
    exe = os.path.join(BUILD, "bench", "bench_plasticity")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    n = int(os.environ.get("PYMAVLOR_BENCH_N", "24"))
    points = 8 * n ** 3
    k = np.arange(points, dtype=float)[:, None]
    eps = 2e-3 * np.sin(0.37 * k + 1.1 * np.arange(6)[None, :])
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        radial_return(eps)
        times.append(time.perf_counter() - t0)
    ref = min(times)
    out = subprocess.run([exe, str(n)], capture_output=True, text=True, check=True).stdout
    print(out)
    print(f"numpy radial return (perfect, 3-D): {points} points in {ref:.4f} s ({points / ref:.3e} points/s)")
    for line in out.splitlines():
        m = re.match(r"perfect\s+3-D\s+(\d+)\s+([\d.]+)", line)
        if m:
            th, s = int(m.group(1)), float(m.group(2))
            print(f"perfect 3-D, {th} thread(s): integrate_behavior {s:.4f} s, numpy / ours = {ref / s:.2f}")


if __name__ == "__main__":
    main()
