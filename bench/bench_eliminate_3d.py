"""The default LU against Cholesky on a constrained 3-D elastic model, through the Python API: a
HEX8 cube of n³ cells (3-D isotropic elasticity), its face x = 0 held by three `dirichlet`
constraints, its face x = 1 pulled, solved by `solve` (LU of the saddle-point system with its
multipliers) and by `solve_eliminate` with "lu" and with "cholesky" (the multiplier-free reduced
system, symmetric positive definite).

Each solve runs in its own process, which builds the model and reports the solve's time and its
peak resident memory (its maximum resident set size) before and after the solve, so the figures of one method are its
own. Printed: time and peak memory per method, and Cholesky's as a ratio of the eliminated LU's in
the same run; the largest difference between the displacements of each method and those of the
first, relative to the largest.

Usage: bench_eliminate_3d.py [cells per edge] (default 31: 32³ nodes, 98,304 unknowns)."""
import os
import subprocess
import sys
import tempfile

import numpy as np

from timing import BUILD

CHILD = r"""
import resource, sys, time
import numpy as np
import pymavlor as pm

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

n, how, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
c = pm.Coords(3)
p = n + 1
nodes = [c.add_node([i / n, j / n, k / n]) for k in range(p) for j in range(p) for i in range(p)]
at = lambda i, j, k: nodes[(k * p + j) * p + i]
cube = pm.Mesh(c, "HEX8")
for k in range(n):
    for j in range(n):
        for i in range(n):
            cube[0].add_cell([at(i, j, k), at(i + 1, j, k), at(i + 1, j + 1, k), at(i, j + 1, k),
                              at(i, j, k + 1), at(i + 1, j, k + 1), at(i + 1, j + 1, k + 1), at(i, j + 1, k + 1)])
body = pm.elasticity(pm.FiniteElementSpace(cube), "full_3d")
held = [at(0, j, k) for k in range(p) for j in range(p)]
model = body
for v in ("u_x", "u_y", "u_z"):
    imposed, multipliers = pm.Mesh(c, "POI1"), pm.Mesh(c, "POI1")
    for m in held:
        imposed[0].add_cell([m])
        multipliers[0].add_cell([c.add_node(m.position())])
    model = model | pm.dirichlet(body, v, imposed, multipliers)
materials = pm.material_field(model, [("E", 1.0), ("nu", 0.3)])
k = pm.stiffness(model, materials)
pulled = pm.Mesh(c, "POI1")
for kk in range(p):
    for j in range(p):
        pulled[0].add_cell([at(n, j, kk)])
rhs = pm.NodeField(pulled, ["f_x"]) + 1.0 / (p * p)
before = peak_mb()
t0 = time.perf_counter()
if how == "solve":
    x = pm.solve(k, rhs)
else:
    x = pm.solve_eliminate(k, model, rhs, method=how)
seconds = time.perf_counter() - t0
ux = np.array(x.values(nodes, "u_x"))
np.save(out, ux)
print(seconds, before, peak_mb(), k.n_rows())
"""


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 31
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "pkg"))
    rows = {}
    with tempfile.TemporaryDirectory() as d:
        for how in ("solve", "lu", "cholesky"):
            out = os.path.join(d, f"{how}.npy")
            done = subprocess.run([sys.executable, "-c", CHILD, str(n), how, out], env=env, capture_output=True,
                                  text=True)
            if done.returncode != 0:
                sys.exit(f"{how} failed:\n{done.stderr}")
            seconds, before, peak, rows_total = done.stdout.split()
            rows[how] = (float(seconds), float(before), float(peak), int(rows_total), np.load(out))
    unknowns = 3 * (n + 1) ** 3
    print(f"HEX8 cube, {n}³ cells, {unknowns} displacement unknowns ({rows['solve'][3]} rows with the multipliers)")
    print(f"{'method':>26} {'solve s':>8} {'peak MB before':>15} {'peak MB':>8}")
    names = {"solve": "solve (LU, multipliers)", "lu": "solve_eliminate lu", "cholesky": "solve_eliminate cholesky"}
    for how, (s, before, peak, _, _) in rows.items():
        print(f"{names[how]:>26} {s:8.2f} {before:15.0f} {peak:8.0f}")
    lu, ch = rows["lu"], rows["cholesky"]
    print(f"cholesky / eliminated lu: time {ch[0] / lu[0]:.2f}, peak memory {ch[2] / lu[2]:.2f}")
    ref = rows["solve"][4]
    for how in ("lu", "cholesky"):
        print(f"largest difference {how} - solve: {np.abs(rows[how][4] - ref).max() / np.abs(ref).max():.1e} "
              "of the largest u_x")


if __name__ == "__main__":
    main()
