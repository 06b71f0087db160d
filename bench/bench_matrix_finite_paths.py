"""The matrix paths that refuse values past the largest double, on finite values: the time of each
against another build of the module, in the same run, the two builds alternating.

Each path scans its results once they are computed, so the finite path should cost what it did.
Workloads: add_entry in a loop (Python calls), finalize of a sum of literal blocks, the block's
dense view and product, the assembled product (mul_dense), lump, a scaling, and assemble of a
scaled sum of stiffness matrices on a HEX8 box. Each workload runs in a fresh interpreter per build
and round, the best of REPEAT runs in each of ROUNDS rounds kept.

Usage: python3 bench/bench_matrix_finite_paths.py [reference pkg dir] (default
/work/main/build/release/pkg); the build under test is build/release/pkg (PYMAVLOR_BUILD to
change). PYMAVLOR_BENCH_N sets the HEX8 cells per edge (default 30), ROUNDS the rounds (default 5).
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NEW = os.path.join(os.environ.get("PYMAVLOR_BUILD", os.path.join(ROOT, "build", "release")), "pkg")
OLD = sys.argv[1] if len(sys.argv) > 1 else "/work/main/build/release/pkg"
N = int(os.environ.get("PYMAVLOR_BENCH_N", "30"))
REPEAT = int(os.environ.get("REPEAT", "9"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))

# One script per run: it builds the case untimed, then prints "name seconds" per workload.
SCRIPT = r"""
import sys, time
import numpy as np
sys.path.insert(0, TESTS)
import pymavlor as pm
from test_constrained_solves import structured_block

def best(f, repeat=REPEAT):
    out = []
    for _ in range(repeat):
        t0 = time.perf_counter(); f(); out.append(time.perf_counter() - t0)
    return min(out)

c = pm.Coords(1)
nodes = [c.add_node([float(i)]) for i in range(2000)]
cloud = pm.Mesh(c, "POI1")
for n in nodes:
    cloud[0].add_cell([n])
rng = np.random.default_rng(1)
pairs = [(nodes[i], nodes[j], float(v)) for i, j, v in
         zip(rng.integers(0, 2000, 100000), rng.integers(0, 2000, 100000), rng.random(100000))]

def adds():
    m = pm.Matrix.block(cloud, cloud, ["f"], ["u"])
    b = m[0]
    for r, k, v in pairs:
        b.add_entry(r, "f", k, "u", v)
    return m

lit = adds()
print("add_entry", best(adds))
small = pm.Matrix.block(cloud, cloud, ["f"], ["u"])
for r, k, v in pairs[:20000]:
    small[0].add_entry(r, "f", k, "u", v)
x = [1.0] * 2000
print("block_dense", best(lambda: small[0].dense()))
print("block_mul_dense", best(lambda: lit[0].mul_dense(x)))

def fin():
    s = lit + lit * 2.0 - lit
    s.finalize()
    return s
summed = fin()
print("finalize", best(fin))

_, groups, _, _ = structured_block((N, N, N), (1.0, 1.0, 1.0), "HEX8")
heat = pm.heat_conduction(pm.FiniteElementSpace(groups["body"]))
mat = pm.material_field(heat, [("k", 1.0), ("rho", 1.0), ("cp", 1.0)])
k = pm.stiffness(heat, mat)
mass = pm.mass(heat, mat)
xs = [1.0] * k.n_cols()
print("mul_dense", best(lambda: [k.mul_dense(xs) for _ in range(5)]))
print("lump", best(lambda: [mass.lump() for _ in range(5)]))
print("scale", best(lambda: [k * 2.5 for _ in range(5)]))
def asm():
    s = k * 2.0 + mass * 3.0
    s.assemble()
print("assemble", best(asm))
"""


def run(pkg):
    env = dict(os.environ, PYTHONPATH=pkg, OPENBLAS_NUM_THREADS="1")
    code = "TESTS = %r\nN = %d\nREPEAT = %d\n" % (os.path.join(ROOT, "tests"), N, REPEAT) + SCRIPT
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    return {name: float(t) for name, t in (line.split() for line in out.splitlines())}


def main():
    old, new = {}, {}
    for _ in range(ROUNDS):
        for pkg, times in ((OLD, old), (NEW, new)):
            for name, t in run(pkg).items():
                times[name] = min(times.get(name, t), t)
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    print("%-16s %12s %12s %8s" % ("path", "reference s", "this s", "ratio"))
    for name in old:
        print("%-16s %12.4f %12.4f %8.3f" % (name, old[name], new[name], new[name] / old[name]))


if __name__ == "__main__":
    main()
