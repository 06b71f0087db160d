"""The right-hand side's way into a direct solve at 10⁶ DOFs: a solve that reuses its cached
factorization (a substitution, the check that every non-zero value of the right-hand side sits at a
row, the gather, the layout of the solution) against the product of the same matrix with a field
(a gather, a sparse product and a layout), measured in the same run.

The system is M + K of heat conduction on a chain of n SEG2 cells (n + 1 DOFs, tridiagonal, so the
substitution is cheap and the gather and its check weigh the most); the right-hand side is a
Newton-sized residual, M·1, with a value at every row.

    PYTHONPATH=build/<dir>/pkg python3 bench/bench_solve_rhs.py [n]    (default 1000000)
"""
import sys

import numpy as np

import pymavlor as pm
from timing import best


def chain(n):
    coords = pm.Coords(1)
    tags = np.arange(1, n + 2, dtype=np.int64)
    conn = np.stack([tags[:-1], tags[1:]], axis=1).ravel()
    groups, _, _ = pm.from_arrays(coords, tags, np.linspace(0.0, 1.0, n + 1), [("SEG2", conn, ["bar"])])
    heat = pm.heat_conduction(pm.FiniteElementSpace(groups["bar"]))
    materials = pm.material_field(heat, [("k", 1.0), ("rho", 1.0), ("cp", 1.0)])
    mass = pm.mass(heat, materials)
    system = mass + pm.stiffness(heat, materials)
    system.assemble()
    load = mass * (pm.NodeField(groups["bar"], ["T"]) + 1.0)
    return system, load


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    system, load = chain(n)
    x = system.solve(load)  # factorizes and caches
    solve = best(lambda: system.solve(load), runs=25)
    product = best(lambda: system * x, runs=25)
    print(f"{n + 1} DOFs: cached solve {solve * 1e3:.1f} ms, product {product * 1e3:.1f} ms, "
          f"ratio {solve / product:.2f}")


if __name__ == "__main__":
    main()
