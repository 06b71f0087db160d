"""The simply supported DKT plate of bench_shell (build/<dir>/bench/bench_shell, PYMAVLOR_BUILD, default
build/release) against scikit-fem's Morley plate on the same triangulation, in the same run: stiffness
assembly, then the solve, both as wall time, and the centre deflection of each (w·D/(q·a⁴); the
Navier value is 0.00406235). Size: PYMAVLOR_BENCH_N squares per edge (default 128)."""
import os
import subprocess
import sys
import time

import numpy as np

from timing import BUILD


def morley(n, e=1.0, nu=0.3, h=0.01):
    from skfem import Basis, BilinearForm, ElementTriMorley, LinearForm, MeshTri, asm, condense, solve
    from skfem.helpers import dd, ddot, trace

    d = e * h ** 3 / (12 * (1 - nu ** 2))
    row = n + 1
    x, y = np.meshgrid(np.arange(row) / n, np.arange(row) / n)
    p = np.vstack([x.ravel(), y.ravel()])
    v = (np.arange(n)[None, :] + row * np.arange(n)[:, None]).ravel()
    t = np.hstack([np.vstack([v, v + 1, v + row + 1]), np.vstack([v, v + row + 1, v + row])])
    mesh = MeshTri(p, t)
    basis = Basis(mesh, ElementTriMorley())

    @BilinearForm
    def plate(u, w, _):
        return d * ((1 - nu) * ddot(dd(u), dd(w)) + nu * trace(dd(u)) * trace(dd(w)))

    @LinearForm
    def load(w, _):
        return 1.0 * w

    t0 = time.perf_counter()
    k = asm(plate, basis)
    f = asm(load, basis)
    t_assemble = time.perf_counter() - t0
    t0 = time.perf_counter()
    fixed = basis.get_dofs().nodal["u"]
    u = solve(*condense(k, f, D=fixed))
    t_solve = time.perf_counter() - t0
    centre = int(np.argmin((p[0] - 0.5) ** 2 + (p[1] - 0.5) ** 2))
    return t_assemble, t_solve, u[basis.nodal_dofs[0, centre]] * d


def main():
    exe = os.path.join(BUILD, "bench", "bench_shell")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    n = int(os.environ.get("PYMAVLOR_BENCH_N", "128"))
    out = subprocess.run([exe, str(n)], capture_output=True, text=True, check=True).stdout
    ours = {k: float(v) for k, v in (line.split() for line in out.splitlines())}
    a, s, w = morley(n)
    print(f"{n} x {n} squares, {2 * n * n} triangles")
    print(f"DKT (ours):      assemble {ours['assemble']:.4f} s  solve {ours['solve']:.4f} s  "
          f"({int(ours['unknowns'])} unknowns)  centre {ours['centre']:.7f}")
    print(f"Morley (skfem):  assemble {a:.4f} s  solve {s:.4f} s  centre {w:.7f}")
    print(f"skfem / ours: assemble {a / ours['assemble']:.2f}, assemble + solve "
          f"{(a + s) / (ours['assemble'] + ours['solve']):.2f}")


if __name__ == "__main__":
    main()
