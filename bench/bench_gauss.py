"""A 3-component P1 field on tetrahedra at the Gauss points: the C++ core (interpolation and
gradient, 1 and N threads) against numpy's einsum over the same shape tables, in the same run.

Runs build/<dir>/bench/bench_gauss (PYMAVLOR_BUILD, default build/release) on a cube of about
10^6 tetrahedra (PYMAVLOR_BENCH_N cubes per edge, default 55) and compares both results before
reporting times."""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)

ROOT, BUILD = timing.ROOT, timing.BUILD


def cube(n):
    x = np.linspace(0.0, 1.0, n + 1)
    k, j, i = np.meshgrid(x, x, x, indexing="ij")
    p = np.stack([i.ravel(), j.ravel(), k.ravel()], axis=1)
    idx = np.arange((n + 1) ** 3).reshape(n + 1, n + 1, n + 1)
    c = idx[:-1, :-1, :-1].ravel()
    v = [c, c + 1, c + (n + 1) + 1, c + (n + 1), c + (n + 1) ** 2, c + (n + 1) ** 2 + 1,
         c + (n + 1) ** 2 + (n + 1) + 1, c + (n + 1) ** 2 + (n + 1)]
    tets = [(0, 1, 2, 6), (0, 2, 3, 6), (0, 3, 7, 6), (0, 7, 4, 6), (0, 4, 5, 6), (0, 5, 1, 6)]
    t = np.concatenate([np.stack([v[a] for a in tet], axis=1) for tet in tets])
    return p, t


best = timing.best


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
            N = np.fromfile(f, dtype=np.float64, count=g * m).reshape(g, m)
            dN = np.fromfile(f, dtype=np.float64, count=g * m * 3).reshape(g, m, 3)
            U = np.fromfile(f, dtype=np.float64, count=len(p) * 3).reshape(len(p), 3)
            ours_i = np.fromfile(f, dtype=np.float64, count=len(t) * g * 3).reshape(len(t), g, 3)
            ours_g = np.fromfile(f, dtype=np.float64, count=len(t) * g * 9).reshape(len(t), g, 3, 3)
    # The support lists the nodes in order of first appearance: map the node values back by id.
    first = np.unique(t.ravel(), return_index=True)[1]
    order = t.ravel()[np.sort(first)]
    values = np.empty_like(U)
    values[order] = U

    def interpolate():
        return np.einsum("ga,eac->egc", N, values[t])

    def gradient():
        X = p[t]                                             # e, a, i
        J = np.einsum("eai,gaj->egij", X, dN)                # ∂x_i/∂ξ_j
        dNdx = np.einsum("gaj,egji->egai", dN, np.linalg.inv(J))
        return np.einsum("egai,eac->egci", dNdx, values[t])

    ref_i, ref_g = interpolate(), gradient()
    di, dg = abs(ours_i - ref_i).max(), abs(ours_g - ref_g).max()
    if not (di <= 1e-12 and dg <= 1e-9):
        sys.exit(f"results differ: interpolation {di}, gradient {dg}")
    t_i, t_g = best(interpolate), best(gradient)
    points = len(t) * g
    print(f"{len(t)} tetrahedra, {g} Gauss points each; results agree (max |diff| {di:.1e}, {dg:.1e})")
    print(f"numpy einsum: interpolation {t_i:.3f} s, gradient {t_g:.3f} s")
    print(f"{'operation':<15}{'threads':>8}{'s':>9}{'points/s':>12}{'ratio':>8}   (ratio = numpy time / ours)")
    for line in out.splitlines():
        mm = re.match(r"(interpolation|gradient)\s+(\d+)\s+([\d.]+)", line)
        if mm:
            op, th, s = mm.group(1), int(mm.group(2)), float(mm.group(3))
            ref = t_i if op == "interpolation" else t_g
            print(f"{op:<15}{th:>8}{s:>9.3f}{points / s:>12.3e}{ref / s:>8.2f}")


if __name__ == "__main__":
    main()
