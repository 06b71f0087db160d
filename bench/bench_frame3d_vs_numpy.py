"""Space-frame (frame_3d) Timoshenko stiffness of 10^6 cells: the C++ element kernels on the worker
pool (build/<dir>/bench/bench_frame3d, PYMAVLOR_BUILD, default build/release) against a batched
numpy evaluation of the same matrices (local K, axes T, einsum of Tᵀ·K·T) in chunks of 10^5
cells, on the same chain geometry. The checksums Σ K_ij² are compared before any time is reported.
Size: PYMAVLOR_BENCH_CELLS (default 1000000)."""
import os
import re
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PYMAVLOR_BUILD", os.path.join(ROOT, "build", "release"))
E, A, IY, IZ, J, G, ASY, ASZ = 210.0, 5.0, 2.0, 3.0, 1.5, 80.0, 4.0, 3.5


def nodes(first, count):
    t = np.arange(first, first + count, dtype=np.float64)
    return np.stack([0.01 * t + 0.3 * np.sin(0.1 * t), 0.2 * np.cos(0.07 * t), 0.013 * t], axis=1)


def plane(ei, phi, L, k, rows, cols, flip):
    c = ei / ((1 + phi) * L**3)
    tab = np.stack([
        12 * c, 6 * L * c, -12 * c, 6 * L * c,
        6 * L * c, (4 + phi) * L**2 * c, -6 * L * c, (2 - phi) * L**2 * c,
        -12 * c, -6 * L * c, 12 * c, -6 * L * c,
        6 * L * c, (2 - phi) * L**2 * c, -6 * L * c, (4 + phi) * L**2 * c], axis=1).reshape(-1, 4, 4)
    if flip:
        sign = np.array([[1, -1, 1, -1], [-1, 1, -1, 1], [1, -1, 1, -1], [-1, 1, -1, 1]])
        tab = tab * sign
    k[:, rows[:, None], cols[None, :]] += tab


def matrices(first, count):
    x = nodes(first, count + 1)
    d = x[1:] - x[:-1]
    L = np.linalg.norm(d, axis=1)
    e1 = d / L[:, None]
    ref = np.where((np.abs(e1[:, 2]) > 0.999)[:, None], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0])
    e2 = np.cross(ref, e1)
    e2 /= np.linalg.norm(e2, axis=1)[:, None]
    e3 = np.cross(e1, e2)
    R = np.stack([e1, e2, e3], axis=1)
    T = np.zeros((count, 12, 12))
    for b in range(4):
        T[:, 3 * b:3 * b + 3, 3 * b:3 * b + 3] = R
    K = np.zeros((count, 12, 12))
    for i, j, v in ((0, 6, E * A / L), (3, 9, G * J / L)):
        K[:, i, i] += v
        K[:, j, j] += v
        K[:, i, j] -= v
        K[:, j, i] -= v
    phi_y = 12 * E * IZ / (G * ASY * L**2)
    phi_z = 12 * E * IY / (G * ASZ * L**2)
    plane(E * IZ, phi_y, L, K, np.array([1, 5, 7, 11]), np.array([1, 5, 7, 11]), False)
    plane(E * IY, phi_z, L, K, np.array([2, 4, 8, 10]), np.array([2, 4, 8, 10]), True)
    return np.einsum("nki,nkl,nlj->nij", T, K, T, optimize=True)


def main():
    exe = os.path.join(BUILD, "bench", "bench_frame3d")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    cells = int(os.environ.get("PYMAVLOR_BENCH_CELLS", "1000000"))
    out = subprocess.run([exe, str(cells)], capture_output=True, text=True, check=True).stdout
    ours = float(re.search(r"elements_ms ([\d.]+)", out).group(1)) / 1000
    checksum = float(re.search(r"checksum ([\d.e+-]+)", out).group(1))
    best, ref_sum = 1e300, 0.0
    for _ in range(2):
        t0 = time.perf_counter()
        total = 0.0
        for first in range(0, cells, 100000):
            k = matrices(first, min(100000, cells - first))
            total += float(np.sum(k * k))
        best = min(best, time.perf_counter() - t0)
        ref_sum = total
    if not abs(ref_sum - checksum) <= 1e-9 * abs(ref_sum):
        sys.exit(f"checksums differ: ours {checksum!r}, numpy {ref_sum!r}")
    print(f"frame_3d stiffness, {cells} cells; checksums agree ({checksum:.6e})")
    print(f"numpy batched: {best:.3f} s   ours: {ours:.3f} s   ratio (numpy / ours): {best / ours:.1f}")
    print(out.strip().splitlines()[-1])


if __name__ == "__main__":
    main()
