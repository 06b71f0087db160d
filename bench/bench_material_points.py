"""Element matrices of a material uniform over the cells, read at every Gauss point: the time and the
bits of `stiffness` and `mass` in this build against a reference build (the one before the points were
read one by one), in the same run, alternating the two builds, each on one core (taskset -c 0).

    python3 bench/bench_material_points.py REFERENCE_PKG [THIS_PKG]

REFERENCE_PKG and THIS_PKG are the `pkg` folders of the two builds (THIS_PKG defaults to
build/release/pkg). Each case checks that both builds give the same bits (a SHA-256 of the
matrix's entries on a small mesh, of K·x for three random x on the timed one) and prints the least
processor time of a repeated assembly per build (PYMAVLOR_BENCH_REPEATS assemblies, default 5, in
each of PYMAVLOR_BENCH_ROUNDS rounds, default 5) and their ratio. Sizes:
PYMAVLOR_BENCH_N3 (hexahedra and tetrahedra per edge, default 24), PYMAVLOR_BENCH_N2 (triangles per
edge, default 200)."""
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

WORKER = r'''
import hashlib, json, sys, time
import numpy as np
import pymavlor as pm

case, n, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
kind, physics, op = case.split(":")
dim = 2 if kind == "TRI3" else 3
c = pm.Coords(dim)
xs = [i / n for i in range(n + 1)]
if dim == 2:
    at = {(i, j): c.add_node([xs[i], xs[j] + 0.1 * xs[i] * xs[i]]) for j in range(n + 1) for i in range(n + 1)}
    mesh = pm.Mesh(c, "TRI3")
    for j in range(n):
        for i in range(n):
            a, b, d, e = at[i, j], at[i + 1, j], at[i + 1, j + 1], at[i, j + 1]
            mesh[0].add_cell([a, b, d]); mesh[0].add_cell([a, d, e])
else:
    at = {(i, j, k): c.add_node([xs[i] + 0.05 * xs[k], xs[j] + 0.1 * xs[i] * xs[i], xs[k]])
          for k in range(n + 1) for j in range(n + 1) for i in range(n + 1)}
    mesh = pm.Mesh(c, kind)
    for k in range(n):
        for j in range(n):
            for i in range(n):
                v = [at[i, j, k], at[i + 1, j, k], at[i + 1, j + 1, k], at[i, j + 1, k],
                     at[i, j, k + 1], at[i + 1, j, k + 1], at[i + 1, j + 1, k + 1], at[i, j + 1, k + 1]]
                if kind == "HEX8":
                    mesh[0].add_cell(v)
                else:  # six tetrahedra around the diagonal 0-6
                    for t in ((0, 1, 2, 6), (0, 2, 3, 6), (0, 3, 7, 6), (0, 7, 4, 6), (0, 4, 5, 6), (0, 5, 1, 6)):
                        mesh[0].add_cell([v[q] for q in t])
fes = pm.FiniteElementSpace(mesh)
if physics == "elasticity":
    model = pm.elasticity(fes, "plane_strain" if dim == 2 else "full_3d")
    mat = pm.material_field(model, [("E", 210e3), ("nu", 0.3), ("rho", 7.8)])
else:
    model = pm.heat_conduction(fes)
    mat = pm.material_field(model, [("k", 45.0), ("rho", 7.8), ("cp", 460.0)])
assemble = pm.stiffness if op == "stiffness" else pm.mass
k = assemble(model, mat)
digest = hashlib.sha256()
if n <= 6:
    for e in sorted(k.entries(), key=lambda e: (e[0].id, e[1], e[2].id, e[3])):
        digest.update(np.float64(e[4]).tobytes())
else:
    rng = np.random.default_rng(1)
    for _ in range(3):
        digest.update(np.asarray(k.mul_dense(list(rng.normal(size=k.n_cols()))), dtype=np.float64).tobytes())
times = []
for _ in range(repeats):
    t0 = time.process_time()
    assemble(model, mat)
    times.append(time.process_time() - t0)
print(json.dumps({"cells": mesh[0].cell_count(), "best": min(times), "hash": digest.hexdigest()}))
'''


def run(pkg, case, n, repeats):
    env = dict(os.environ, PYTHONPATH=pkg, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", WORKER, case, str(n), str(repeats)],
                         env=env, capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    reference = os.path.abspath(sys.argv[1])
    this = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build", "release", "pkg"))
    repeats = int(os.environ.get("PYMAVLOR_BENCH_REPEATS", "5"))
    rounds = int(os.environ.get("PYMAVLOR_BENCH_ROUNDS", "5"))
    n3 = int(os.environ.get("PYMAVLOR_BENCH_N3", "24"))
    n2 = int(os.environ.get("PYMAVLOR_BENCH_N2", "200"))
    print(f"load average {os.getloadavg()[0]:.1f}; one core; processor time, best of {repeats} in each of "
          f"{rounds} rounds alternating the builds")
    print(f"{'case':<28}{'cells':>8}{'reference s':>13}{'this s':>9}{'ratio':>8}  bits")
    cases = [("HEX8:elasticity:stiffness", n3), ("HEX8:elasticity:mass", n3), ("TET4:elasticity:stiffness", n3),
             ("TRI3:elasticity:stiffness", n2), ("TET4:heat:stiffness", n3), ("HEX8:heat:mass", n3)]
    for case, n in cases:
        small = [run(pkg, case, 3, 1)["hash"] for pkg in (reference, this)]
        ref_best, this_best, same = [], [], small[0] == small[1]
        for _ in range(rounds):
            a, b = run(reference, case, n, repeats), run(this, case, n, repeats)
            ref_best.append(a["best"])
            this_best.append(b["best"])
            same = same and a["hash"] == b["hash"]
        r, t = min(ref_best), min(this_best)
        print(f"{case:<28}{a['cells']:>8}{r:>13.4f}{t:>9.4f}{t / r:>8.3f}  {'same' if same else 'DIFFER'}")


if __name__ == "__main__":
    main()
