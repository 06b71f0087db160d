"""P1 Laplace assembly on tetrahedra: the C++ core (first and repeated assembly, 1 and N threads)
against scikit-fem's asm of a Laplace BilinearForm on the same mesh, in the same run.

The mesh is a unit cube cut into tetrahedra by scikit-fem (MeshTet.init_tensor), written to a
file that build/<dir>/bench/bench_assembly reads (PYMAVLOR_BUILD, default build/release). The
matrices are compared before any time is reported. Sizes: PYMAVLOR_BENCH_N (cubes per edge, a
comma-separated list; default 26,55, about 10^5 and 10^6 tetrahedra). numpy's OpenBLAS runs on one
thread (OPENBLAS_NUM_THREADS=1 unless set): its idle threads would otherwise spin beside ours, and
scikit-fem's asm takes the same time either way. The load average of the machine is printed with
the figures."""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp
from skfem import Basis, BilinearForm, ElementTetP1, MeshTet, asm
from skfem.helpers import dot, grad

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PYMAVLOR_BUILD", os.path.join(ROOT, "build", "release"))


@BilinearForm
def laplace(u, v, _):
    return dot(grad(u), grad(v))


def read_csr(path):
    with open(path, "rb") as f:
        n, nnz = np.fromfile(f, dtype=np.uint64, count=2)
        row_nodes = np.fromfile(f, dtype=np.uint32, count=int(n))
        offsets = np.fromfile(f, dtype=np.uint64, count=int(n) + 1)
        cols = np.fromfile(f, dtype=np.uint32, count=int(nnz))
        vals = np.fromfile(f, dtype=np.float64, count=int(nnz))
    rows = np.repeat(row_nodes, np.diff(offsets).astype(np.int64))
    return sp.csr_matrix((vals, (rows, cols)), shape=(int(n), int(n)))


def run(n, exe, tmp):
    x = np.linspace(0.0, 1.0, n + 1)
    mesh = MeshTet.init_tensor(x, x, x)
    p, t = mesh.p, mesh.t
    mesh_path, csr_path = os.path.join(tmp, "mesh.bin"), os.path.join(tmp, "csr.bin")
    with open(mesh_path, "wb") as f:
        np.array([p.shape[1], t.shape[1]], dtype=np.uint64).tofile(f)
        np.ascontiguousarray(p.T, dtype=np.float64).tofile(f)
        np.ascontiguousarray(t.T, dtype=np.uint32).tofile(f)
    out = subprocess.run([exe, mesh_path, csr_path], capture_output=True, text=True, check=True).stdout

    basis = Basis(MeshTet(p, t), ElementTetP1())
    ref_times = []
    for _ in range(3):
        t0 = time.perf_counter()
        K = asm(laplace, basis)
        ref_times.append(time.perf_counter() - t0)
    ours = read_csr(csr_path)
    diff = abs(ours - K.tocsr()).max()
    scale = abs(K).max()
    if not diff <= 1e-12 * scale:
        sys.exit(f"matrices differ: max |difference| {diff} against max |entry| {scale}")
    ref = min(ref_times)

    cells = t.shape[1]
    print(f"{cells} tetrahedra, {p.shape[1]} nodes; matrices agree (max |diff| {diff:.1e}); "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"scikit-fem asm: {ref:.3f} s ({cells / ref:.3e} cells/s)")
    print(f"{'threads':<9}{'first s':>9}{'ratio':>8}{'repeat s':>10}{'ratio':>8}   (ratio = scikit-fem time / ours)")
    for line in out.splitlines():
        m = re.match(r"(\d+)\s+([\d.]+)\s+\S+\s+([\d.]+)", line)
        if m:
            th, first, repeat = int(m.group(1)), float(m.group(2)), float(m.group(3))
            print(f"{th:<9}{first:>9.3f}{ref / first:>8.2f}{repeat:>10.3f}{ref / repeat:>8.2f}")
    print()


def main():
    exe = os.path.join(BUILD, "bench", "bench_assembly")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    sizes = [int(s) for s in os.environ.get("PYMAVLOR_BENCH_N", "26,55").split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        for n in sizes:
            run(n, exe, tmp)


if __name__ == "__main__":
    main()
