"""Cholesky against LU on the eliminated 3-D heat system: the P1 Laplacian of a structured
tetrahedral cube (scikit-fem's MeshTet.init_tensor), its boundary DOFs eliminated, so the matrix
is symmetric positive definite.

Each method runs in its own process (build/<dir>/bench/bench_solve <folder> <method>, with
PYMAVLOR_BUILD, default build/release), so that the factorization time it reports and the peak
resident memory of the process (its VmHWM) belong to that method alone. Printed: both
figures per method and Cholesky's as a ratio of the LU's in the same run (the goal: at most 0.7
each), the relative residuals, and the largest difference between the two answers and to scipy's
spsolve, relative to the largest entry.

Usage: bench_cholesky.py [points per edge] (default 69: 67³ = 300,763 unknowns). spsolve (SuperLU)
takes minutes and several GB on the full cube, so it is checked on a 42-point cube (64,000
unknowns) unless BENCH_CHOLESKY_SPSOLVE=full."""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse.linalg as spla
from skfem import Basis, ElementTetP1, MeshTet, asm
from skfem.models.poisson import laplace

from bench_solve import write_system

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PYMAVLOR_BUILD", os.path.join(ROOT, "build", "release"))


def eliminated_heat_system(points):
    axis = np.linspace(0.0, 1.0, points)
    basis = Basis(MeshTet.init_tensor(axis, axis, axis), ElementTetP1())
    k = asm(laplace, basis).tocsr()
    interior = basis.complement_dofs(basis.get_dofs())
    a = k[interior][:, interior].tocsr()
    a.sort_indices()
    return a


def run(exe, folder, method):
    """(factorization seconds, peak resident MB, relative residual, x) of one method in a fresh process."""
    lines = subprocess.run([exe, folder, method], capture_output=True, text=True, check=True).stdout.split("\n")
    rest = lines[0].split()[1:]
    if rest[0] == "refused":
        sys.exit(f"{method} refused: {' '.join(rest[1:])}")
    factor_s, _, _, residual = (float(v) for v in rest)
    peak_mb = float(lines[1].split()[1]) / 1024.0
    return factor_s, peak_mb, residual, np.fromfile(os.path.join(folder, f"x_{method}.f64"))


def solve_both(exe, a, b):
    with tempfile.TemporaryDirectory() as d:
        write_system(d, a, b)
        return {method: run(exe, d, method) for method in ("lu", "cholesky")}


def main():
    exe = os.path.join(BUILD, "bench", "bench_solve")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    points = int(sys.argv[1]) if len(sys.argv) > 1 else 69
    a = eliminated_heat_system(points)
    n = a.shape[0]
    b = np.random.default_rng(1).random(n)
    print(f"eliminated 3-D heat system: {points}³ points, {n} unknowns, {a.nnz} stored entries", flush=True)
    got = solve_both(exe, a, b)
    lu, ch = got["lu"], got["cholesky"]
    print(f"{'method':>9} {'factorize s':>11} {'peak MB':>9} {'residual':>9}")
    for method, (t, mb, r, _) in got.items():
        print(f"{method:>9} {t:11.2f} {mb:9.0f} {r:9.1e}")
    print(f"cholesky / lu: time {ch[0] / lu[0]:.2f}, peak memory {ch[1] / lu[1]:.2f}")
    scale = np.abs(lu[3]).max()
    print(f"largest difference cholesky - lu: {np.abs(ch[3] - lu[3]).max() / scale:.1e} of the largest entry")

    full = os.environ.get("BENCH_CHOLESKY_SPSOLVE") == "full"
    if not full:
        points = min(points, 42)
        a = eliminated_heat_system(points)
        b = np.random.default_rng(1).random(a.shape[0])
        got = solve_both(exe, a, b)
    t0 = time.perf_counter()
    ref = spla.spsolve(a.tocsc(), b)
    t_ref = time.perf_counter() - t0
    scale = np.abs(ref).max()
    for method, (_, _, _, x) in got.items():
        print(f"{method} against spsolve on {a.shape[0]} unknowns: largest difference "
              f"{np.abs(x - ref).max() / scale:.1e} of the largest entry (spsolve {t_ref:.1f} s)")


if __name__ == "__main__":
    main()
