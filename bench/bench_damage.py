"""Damage point updates: the C++ core (build/<dir>/bench/bench_damage, PYMAVLOR_BUILD, default
build/release) for the three laws, and the Mazars update against a vectorised numpy Mazars
(numpy.linalg.eigvalsh) on the same strains, in the same run. Strains 2e-4·sin(0.37k + 1.1i) at point k,
entry i, from a virgin state. Size: PYMAVLOR_BENCH_N cells per edge of the 3-D grid (default 24, 8
points per cell)."""
import os
import re
import subprocess
import sys

import numpy as np

from timing import BUILD, best


def mazars(eps, e=30000.0, nu=0.2, d0=1e-4, at=1.0, bt=1e4, ac=1.2, bc=1500.0):
    lam = e * nu / ((1 + nu) * (1 - 2 * nu))
    mu = e / (2 * (1 + nu))
    m = np.empty((len(eps), 3, 3))
    m[:, 0, 0], m[:, 1, 1], m[:, 2, 2] = eps[:, 0], eps[:, 1], eps[:, 2]
    m[:, 1, 2] = m[:, 2, 1] = eps[:, 3]
    m[:, 0, 2] = m[:, 2, 0] = eps[:, 4]
    m[:, 0, 1] = m[:, 1, 0] = eps[:, 5]
    p = np.linalg.eigvalsh(m)
    pos = np.maximum(p, 0.0)
    eq2 = (pos ** 2).sum(axis=1)
    kappa = np.maximum(d0, np.sqrt(eq2))
    s = lam * p.sum(axis=1)[:, None] + 2 * mu * p
    sp, sn = np.maximum(s, 0.0), np.minimum(s, 0.0)
    et = ((1 + nu) * sp - nu * sp.sum(axis=1)[:, None]) / e
    ec = ((1 + nu) * sn - nu * sn.sum(axis=1)[:, None]) / e
    with np.errstate(invalid="ignore", divide="ignore"):
        at_w = np.where(eq2 > 0, (pos * np.maximum(et, 0)).sum(axis=1) / eq2, 0.0)
        ac_w = np.where(eq2 > 0, (pos * np.maximum(ec, 0)).sum(axis=1) / eq2, 0.0)
    dt = np.clip(1 - d0 * (1 - at) / kappa - at * np.exp(-bt * (kappa - d0)), 0, 0.999999999999)
    dc = np.clip(1 - d0 * (1 - ac) / kappa - ac * np.exp(-bc * (kappa - d0)), 0, 0.999999999999)
    d = np.where(kappa > d0, np.clip(np.minimum(at_w, 1) * dt + np.minimum(ac_w, 1) * dc, 0, 0.999999999999), 0.0)
    sig = 2 * mu * eps
    sig[:, :3] += (lam * eps[:, :3].sum(axis=1))[:, None]
    return sig * (1 - d)[:, None], kappa, d


def main():
    exe = os.path.join(BUILD, "bench", "bench_damage")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    n = int(os.environ.get("PYMAVLOR_BENCH_N", "24"))
    points = 8 * n ** 3
    k = np.arange(points, dtype=float)[:, None]
    eps = 2e-4 * np.sin(0.37 * k + 1.1 * np.arange(6)[None, :])
    ref = best(lambda: mazars(eps))
    out = subprocess.run([exe, str(n)], capture_output=True, text=True, check=True).stdout
    print(out)
    print(f"numpy Mazars (eigvalsh): {points} points in {ref:.4f} s ({points / ref:.3e} points/s)")
    for line in out.splitlines():
        m = re.match(r"mazars\s+(\d+)\s+([\d.]+)", line)
        if m:
            th, s = int(m.group(1)), float(m.group(2))
            print(f"mazars, {th} thread(s): integrate_behavior {s:.4f} s, numpy / ours = {ref / s:.2f}")


if __name__ == "__main__":
    main()
