"""Integral and gradient of a P1 field on about 10^6 tetrahedra: the C++ core at 1 and N threads
against scikit-fem (asm of a Functional; interpolated gradients) on the same mesh, in the same run.

Runs build/<dir>/bench/bench_gauss (PYMAVLOR_BUILD, default build/release) on the cube of
bench_gauss.py (PYMAVLOR_BENCH_N cubes per edge, default 55); both sides' results are compared
before any time is reported."""
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np
from skfem import Basis, ElementTetP1, Functional, MeshTet, asm

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_gauss import BUILD, best, cube  # noqa: E402


@Functional
def total(w):
    return w["u"]


def main():
    exe = os.path.join(BUILD, "bench", "bench_gauss")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    p, t = cube(int(os.environ.get("PYMAVLOR_BENCH_N", "55")))
    with tempfile.TemporaryDirectory() as tmp:
        mesh_path, out_path = os.path.join(tmp, "mesh.bin"), os.path.join(tmp, "out.bin")
        with open(mesh_path, "wb") as f:
            np.array([len(p), len(t)], dtype=np.uint64).tofile(f)
            p.astype(np.float64).tofile(f)
            t.astype(np.uint32).tofile(f)
        out = subprocess.run([exe, mesh_path, out_path], capture_output=True, text=True, check=True).stdout
        with open(out_path, "rb") as f:
            g, m = (int(v) for v in np.fromfile(f, dtype=np.uint64, count=2))
            np.fromfile(f, dtype=np.float64, count=g * m * 4)  # the shape tables
            np.fromfile(f, dtype=np.float64, count=len(p) * 3)  # the node values
            np.fromfile(f, dtype=np.float64, count=len(t) * g * 3)  # the interpolated values
            ours_g = np.fromfile(f, dtype=np.float64, count=len(t) * g * 9).reshape(len(t), g, 3, 3)

    u = np.sin(p[:, 0] + 2 * p[:, 1])  # component "a" of the C++ program
    t0 = time.perf_counter()
    basis = Basis(MeshTet(p.T, t.T), ElementTetP1())
    t_basis = time.perf_counter() - t0
    ref_int = asm(total, basis, u=basis.interpolate(u))
    ref_grad = basis.interpolate(u).grad  # (3, cells, points), constant per cell
    ours = {}
    for line in out.splitlines():
        mm = re.match(r"(gradient|integral)\s+(\d+)\s+([\d.]+)\s+\S+(?:\s+(\S+))?", line)
        if mm:
            ours[(mm.group(1), int(mm.group(2)))] = (float(mm.group(3)), mm.group(4))
    values = [float(v) for (op, _), (_, v) in ours.items() if op == "integral"]
    if not all(abs(v - ref_int) <= 1e-12 * max(1.0, abs(ref_int)) for v in values):
        sys.exit(f"integrals differ: {values} against {ref_int}")
    dg = abs(ours_g[:, 0, 0, :] - ref_grad[:, :, 0].T).max()
    if not dg <= 1e-9:
        sys.exit(f"gradients differ by {dg}")
    t_int = best(lambda: asm(total, basis, u=basis.interpolate(u)))
    t_grad = best(lambda: basis.interpolate(u).grad)
    print(f"{len(t)} tetrahedra; integrals and gradients agree (max |diff| of gradients {dg:.1e})")
    print(f"scikit-fem: Basis {t_basis:.3f} s (not counted), Functional asm {t_int:.3f} s, "
          f"interpolated gradient {t_grad:.3f} s")
    print(f"{'operation':<11}{'threads':>8}{'ours s':>9}{'ratio':>8}   (ratio = scikit-fem time / ours)")
    for (op, th), (s, _) in sorted(ours.items()):
        ref = t_int if op == "integral" else t_grad
        print(f"{op:<11}{th:>8}{s:>9.3f}{ref / s:>8.2f}")


if __name__ == "__main__":
    main()
