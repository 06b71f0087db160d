"""Plasticity point updates: the C++ core (build/<dir>/bench/bench_plasticity, PYMAVLOR_BUILD, default
build/release) against vectorised numpy evaluations on the same strains, in the same run: the radial
return of the "perfect" law and the closed form of "creep_norton" with n = 1 (K = 1e5, dt = 1). All use
the strains 2e-3·sin(0.37k + 1.1i) at point k, entry i, from a zero state.
Size: PYMAVLOR_BENCH_N cells per edge of the 3-D grid (default 24, 8 points per cell)."""
import os
import re
import subprocess
import sys

import numpy as np

from timing import BUILD, best

E, NU = 210000.0, 0.3
MU = E / (2 * (1 + NU))
LAM = E * NU / ((1 + NU) * (1 - 2 * NU))


def trial(eps):
    """Mean stress, deviator and von Mises stress of the elastic trial."""
    tr = eps[:, :3].sum(axis=1)
    sig = 2 * MU * eps
    sig[:, :3] += (LAM * tr)[:, None]
    mean = sig[:, :3].mean(axis=1)
    s = sig.copy()
    s[:, :3] -= mean[:, None]
    q = np.sqrt(1.5 * ((s[:, :3] ** 2).sum(axis=1) + 2 * (s[:, 3:] ** 2).sum(axis=1)))
    return mean, s, q


def scaled(mean, s, c):
    out = s * c[:, None]
    out[:, :3] += mean[:, None]
    return out


def radial_return(eps, sy=250.0):
    mean, s, q = trial(eps)
    f = q - sy
    plastic = f > 0
    c = np.where(plastic, sy / np.where(q > 0, q, 1.0), 1.0)
    return scaled(mean, s, c), np.where(plastic, f / (3 * MU), 0.0)


def norton_linear(eps, k=1e5, dt=1.0):
    mean, s, q = trial(eps)
    dp = dt * q / (k + 3 * MU * dt)
    return scaled(mean, s, 1 - 3 * MU * dp / np.where(q > 0, q, 1.0)), dp


def main():
    exe = os.path.join(BUILD, "bench", "bench_plasticity")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    n = int(os.environ.get("PYMAVLOR_BENCH_N", "24"))
    points = 8 * n ** 3
    k = np.arange(points, dtype=float)[:, None]
    eps = 2e-3 * np.sin(0.37 * k + 1.1 * np.arange(6)[None, :])
    refs = {"perfect": best(lambda: radial_return(eps)), "creep_norton": best(lambda: norton_linear(eps))}
    out = subprocess.run([exe, str(n)], capture_output=True, text=True, check=True).stdout
    print(out)
    for law, ref in refs.items():
        print(f"numpy {law} (3-D): {points} points in {ref:.4f} s ({points / ref:.3e} points/s)")
        for line in out.splitlines():
            m = re.match(law + r"\s+3-D\s+(\d+)\s+([\d.]+)", line)
            if m:
                th, s = int(m.group(1)), float(m.group(2))
                print(f"{law} 3-D, {th} thread(s): integrate_behavior {s:.4f} s, numpy / ours = {ref / s:.2f}")


if __name__ == "__main__":
    main()
