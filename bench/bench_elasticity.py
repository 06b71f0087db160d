"""Elasticity stiffness assembly: the C++ core (1 and N threads) against scikit-fem's asm of its
linear-elasticity form on the same mesh, in the same run: plane strain on triangles and 3-D on
tetrahedra, meshes made by scikit-fem (init_tensor) and written to a file that
build/<dir>/bench/bench_elasticity reads (PYMAVLOR_BUILD, default build/release). The matrices are
compared by the tests (tests/test_elasticity_skfem.py); here only times are reported.
Sizes: PYMAVLOR_BENCH_N2 (squares per edge, default 400) and PYMAVLOR_BENCH_N3 (cubes per edge,
default 40)."""
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
from skfem import Basis, ElementTetP1, ElementTriP1, ElementVector, MeshTet, MeshTri, asm
from skfem.models.elasticity import lame_parameters, linear_elasticity

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PYMAVLOR_BUILD", os.path.join(ROOT, "build", "release"))


def run(mesh, exe, tmp):
    p, t = mesh.p, mesh.t
    path = os.path.join(tmp, "mesh.bin")
    with open(path, "wb") as f:
        np.array([p.shape[0], t.shape[0], p.shape[1], t.shape[1]], dtype=np.uint64).tofile(f)
        np.ascontiguousarray(p.T, dtype=np.float64).tofile(f)
        np.ascontiguousarray(t.T, dtype=np.uint32).tofile(f)
    out = subprocess.run([exe, path], capture_output=True, text=True, check=True).stdout
    element = ElementTriP1() if p.shape[0] == 2 else ElementTetP1()
    form = linear_elasticity(*lame_parameters(210.0, 0.3))
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        basis = Basis(mesh, ElementVector(element))
        asm(form, basis)
        times.append(time.perf_counter() - t0)
    ref = min(times)
    cells = t.shape[1]
    print(out.splitlines()[0])
    print(f"scikit-fem basis + asm: {ref:.3f} s ({cells / ref:.3e} cells/s)")
    print(f"{'threads':<9}{'first s':>9}{'ratio':>8}{'repeat s':>10}{'ratio':>8}   (ratio = scikit-fem time / ours)")
    for line in out.splitlines():
        m = re.match(r"(\d+)\s+([\d.]+)\s+\S+\s+([\d.]+)", line)
        if m:
            th, first, repeat = int(m.group(1)), float(m.group(2)), float(m.group(3))
            print(f"{th:<9}{first:>9.3f}{ref / first:>8.2f}{repeat:>10.3f}{ref / repeat:>8.2f}")
    print()


def main():
    exe = os.path.join(BUILD, "bench", "bench_elasticity")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    n2 = int(os.environ.get("PYMAVLOR_BENCH_N2", "400"))
    n3 = int(os.environ.get("PYMAVLOR_BENCH_N3", "40"))
    x2 = np.linspace(0.0, 1.0, n2 + 1)
    x3 = np.linspace(0.0, 1.0, n3 + 1)
    with tempfile.TemporaryDirectory() as tmp:
        run(MeshTri.init_tensor(x2, x2), exe, tmp)
        run(MeshTet.init_tensor(x3, x3, x3), exe, tmp)


if __name__ == "__main__":
    main()
