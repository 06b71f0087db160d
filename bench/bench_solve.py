"""Sparse direct solves: the core's "lu" (UMFPACK) and "cholesky" (CHOLMOD) against scipy's spsolve and
splu(permc_spec="COLAMD") on 2-D and 3-D Laplacians (SPD) built with scipy.sparse.

Each matrix is handed to build/<dir>/bench/bench_solve (PYMAVLOR_BUILD, default build/release) as
compressed-row arrays; the times are compared once the solutions agree with spsolve's. Times are
factorization plus one solve. Usage: bench_solve.py [largest unknown count, default 1000000]."""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PYMAVLOR_BUILD", os.path.join(ROOT, "build", "release"))


def laplacian(shape):
    ops = [sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k)) for k in shape]
    a = None
    for d, t in enumerate(ops):
        term = t
        for e, k in enumerate(shape):
            if e < d:
                term = sp.kron(term, sp.identity(k))
            elif e > d:
                term = sp.kron(sp.identity(k), term)
        a = term if a is None else a + term
    a = a.tocsr()
    a.sort_indices()
    return a


def timed(f):
    t0 = time.perf_counter()
    r = f()
    return r, time.perf_counter() - t0


def ours(exe, a, b):
    with tempfile.TemporaryDirectory() as d:
        a.indptr.astype(np.uint64).tofile(os.path.join(d, "offsets.u64"))
        a.indices.astype(np.uint64).tofile(os.path.join(d, "cols.u64"))
        a.data.astype(np.float64).tofile(os.path.join(d, "values.f64"))
        b.tofile(os.path.join(d, "b.f64"))
        out = subprocess.run([exe, d], capture_output=True, text=True, check=True).stdout
        times, xs = {}, {}
        for line in out.split("\n"):
            if line:
                word, f, s = line.split()
                times[word] = float(f) + float(s)
                xs[word] = np.fromfile(os.path.join(d, f"x_{word}.f64"))
    return times, xs


def main():
    exe = os.path.join(BUILD, "bench", "bench_solve")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    cases = [("2-D", (100, 100)), ("2-D", (316, 316)), ("2-D", (1000, 1000)),
             ("3-D", (22, 22, 22)), ("3-D", (40, 40, 40)), ("3-D", (58, 58, 58))]
    print(f"{'matrix':>18} {'n':>8} {'lu':>8} {'chol':>8} {'spsolve':>8} {'splu':>8} "
          f"{'lu/sps':>7} {'ch/sps':>7} {'lu/splu':>7} {'ch/splu':>7}")
    for kind, shape in cases:
        a = laplacian(shape)
        n = a.shape[0]
        if n > largest:
            continue
        b = np.random.default_rng(1).random(n)
        mine, xs = ours(exe, a, b)
        csc = a.tocsc()
        ref, t_sps = timed(lambda: spla.spsolve(csc, b, permc_spec="COLAMD"))
        _, t_splu = timed(lambda: spla.splu(csc, permc_spec="COLAMD").solve(b))
        scale = np.linalg.norm(ref)
        for word, x in xs.items():
            err = np.linalg.norm(x - ref) / scale
            if not err < 1e-8:
                sys.exit(f"{kind} {shape}: {word} differs from spsolve (relative error {err:.2e})")
        lu, ch = mine["lu"], mine["cholesky"]
        name = f"{kind} {'x'.join(map(str, shape))}"
        print(f"{name:>18} {n:>8} {lu:8.3f} {ch:8.3f} {t_sps:8.3f} {t_splu:8.3f} "
              f"{lu / t_sps:7.3f} {ch / t_sps:7.3f} {lu / t_splu:7.3f} {ch / t_splu:7.3f}", flush=True)


if __name__ == "__main__":
    main()
