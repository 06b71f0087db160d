"""Sparse direct solves: the core's "lu" (UMFPACK) and "cholesky" (CHOLMOD) against scipy's spsolve
(SuperLU, COLAMD) on the same systems: 2-D and 3-D Laplacians (SPD) built with scipy.sparse, and
elasticity saddle points (plane-strain QUA4 and HEX8 cantilevers, E = 1, nu = 0.3, clamped at x = 0
through multiplier rows) assembled by scikit-fem.

Each matrix is handed to build/<dir>/bench/bench_solve (PYMAVLOR_BUILD, default build/release) as
compressed-row arrays, declared symmetric. Our times are factorization, one solve and the residual
check the library runs after every solve; spsolve's is one call. Printed per method: the relative
residual max|A·x − b| / (‖A‖∞ max|x| + max|b|), the time, the speed-up over spsolve (its time
divided by ours) and the largest difference to spsolve's solution relative to its largest entry.

Sizes from 10⁴ to 10⁶ unknowns; spsolve needs minutes on the 3-D cases beyond 10⁵, which are left
out. Usage: bench_solve.py [largest unknown count], or the variable BENCH_SOLVE_LARGEST; the
default, 200000, skips the 10⁶ cases (a few minutes); 1000000 runs them too."""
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
    return a.tocsr()


def elasticity_saddle(shape):
    """[[K, Cᵀ], [C, 0]] of a cantilever of unit cells clamped on its face x = 0."""
    from skfem import Basis, ElementHex1, ElementQuad1, ElementVector, MeshHex, MeshQuad, asm
    from skfem.models.elasticity import lame_parameters, linear_elasticity
    axes = [np.linspace(0.0, float(s), s + 1) for s in shape]
    mesh, element = (MeshQuad, ElementQuad1) if len(shape) == 2 else (MeshHex, ElementHex1)
    basis = Basis(mesh.init_tensor(*axes), ElementVector(element()))
    k = asm(linear_elasticity(*lame_parameters(1.0, 0.3)), basis)
    held = basis.get_dofs(lambda x: x[0] < 1e-9).all()
    c = sp.csr_matrix((np.ones(len(held)), (np.arange(len(held)), held)), shape=(len(held), k.shape[0]))
    return sp.bmat([[k, c.T], [c, None]]).tocsr()


def residual(a, x, b):
    return np.abs(a @ x - b).max() / (abs(a).sum(axis=1).max() * np.abs(x).max() + np.abs(b).max())


def write_system(folder, a, b):
    """The CSR matrix and the right-hand side as the files bench_solve reads."""
    a.indptr.astype(np.uint64).tofile(os.path.join(folder, "offsets.u64"))
    a.indices.astype(np.uint64).tofile(os.path.join(folder, "cols.u64"))
    a.data.astype(np.float64).tofile(os.path.join(folder, "values.f64"))
    b.tofile(os.path.join(folder, "b.f64"))


def ours(exe, a, b):
    with tempfile.TemporaryDirectory() as d:
        write_system(d, a, b)
        out = subprocess.run([exe, d], capture_output=True, text=True, check=True).stdout
        results = {}
        for line in out.split("\n"):
            if not line:
                continue
            word, rest = line.split(" ", 1)
            if rest.startswith("refused"):
                results[word] = None
                continue
            f, s, check, r = (float(v) for v in rest.split())
            results[word] = (f + s + check, check, float(r), np.fromfile(os.path.join(d, f"x_{word}.f64")))
    return results


CASES = [("2-D Laplacian", (100, 100)), ("2-D Laplacian", (316, 316)), ("2-D Laplacian", (1000, 1000)),
         ("3-D Laplacian", (22, 22, 22)), ("3-D Laplacian", (46, 46, 46)),
         ("2-D elasticity saddle", (140, 35)), ("2-D elasticity saddle", (446, 111)),
         ("2-D elasticity saddle", (1414, 353)),
         ("3-D elasticity saddle", (30, 10, 10)), ("3-D elasticity saddle", (48, 16, 16))]


def unknowns(name, shape):
    if "Laplacian" in name:
        return int(np.prod(shape))
    nodes = np.prod([s + 1 for s in shape])
    return int(len(shape) * (nodes + nodes // (shape[0] + 1)))


def main():
    exe = os.path.join(BUILD, "bench", "bench_solve")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else int(os.environ.get("BENCH_SOLVE_LARGEST", 200_000))
    print(f"{'system':>22} {'n':>9} {'method':>8} {'residual':>9} {'time s':>8} {'check %':>7} {'speed-up':>8} "
          f"{'diff':>8}")
    for name, shape in CASES:
        if unknowns(name, shape) > largest:
            continue
        a = laplacian(shape) if "Laplacian" in name else elasticity_saddle(shape)
        a.sort_indices()
        n = a.shape[0]
        b = np.random.default_rng(1).random(n)
        mine = ours(exe, a, b)
        t0 = time.perf_counter()
        ref = spla.spsolve(a.tocsc(), b, permc_spec="COLAMD")
        t_sps = time.perf_counter() - t0
        scale = np.abs(ref).max()
        print(f"{name:>22} {n:>9} {'spsolve':>8} {residual(a, ref, b):9.1e} {t_sps:8.3f}", flush=True)
        for word in ("lu", "cholesky"):
            if mine.get(word) is None:
                print(f"{'':>22} {'':>9} {word:>8}   refused (not positive definite)")
                continue
            t, check, r, x = mine[word]
            print(f"{'':>22} {'':>9} {word:>8} {r:9.1e} {t:8.3f} {100 * check / t:7.2f} {t_sps / t:8.1f} "
                  f"{np.abs(x - ref).max() / scale:8.1e}", flush=True)


if __name__ == "__main__":
    main()
