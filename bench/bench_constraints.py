"""Constrained solves against scipy, in the same run.

Elimination: P1 heat on a unit square of n × n × 2 TRI3 cells (scikit-fem's mesh) (about 10^5 unknowns at the largest size),
clamped on its boundary by `dirichlet`: `solve_eliminate` (first call: condensation and factorization;
again: cached) against scipy's `spsolve` of the same reduced system (the free rows and columns of
scikit-fem's Laplace matrix, with its consistent unit load). The solutions are compared first.

Active set: a bar of SEG2 cells clamped at both ends and pushed by a strong source onto lower bounds T >= g at
10, 100 and 1000 inner nodes: `solve_unilateral` with the Schur and the refactorizing strategy (cache off)
against one `spsolve` of the converged status system; the number of status solves is printed too.
Usage: bench_constraints.py [largest unknown count, default 100000]."""
import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import pymavlor as pm

MAT = [("k", 1.0), ("rho", 1.0), ("cp", 1.0)]


def timed(f):
    t0 = time.perf_counter()
    r = f()
    return r, time.perf_counter() - t0


def clamp(model, coords, targets, sense="="):
    imposed, mults = pm.Mesh(coords, "POI1"), pm.Mesh(coords, "POI1")
    for n in targets:
        imposed[0].add_cell([n])
        mults[0].add_cell([coords.add_node(list(n.position()))])
    return pm.dirichlet(model, "T", imposed, mults, sense), mults


def imposed(mults, values):
    f = pm.NodeField(mults, ["imposed_T"])
    for i, v in enumerate(values):
        f[0].set(i, 0, float(v))
    return f


def elimination(largest):
    import skfem
    from skfem.models.poisson import laplace, unit_load
    print(f"{'unknowns':>9} {'first':>8} {'again':>8} {'spsolve':>8} {'first/sp':>9} {'again/sp':>9}")
    for n in (70, 223, 315):
        if (n + 1) ** 2 > largest:
            continue
        ref = skfem.MeshTri.init_tensor(np.linspace(0, 1, n + 1), np.linspace(0, 1, n + 1))
        c = pm.Coords(2)
        nodes = [c.add_node([float(x), float(y)]) for x, y in ref.p.T]
        mesh = pm.Mesh(c, "TRI3")
        for t in ref.t.T:
            mesh[0].add_cell([nodes[i] for i in t])
        boundary = [nodes[i] for i in ref.boundary_nodes()]
        heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
        d, mults = clamp(heat, c, boundary)
        model = heat | d
        mat = pm.material_field(model, MAT)
        k = pm.stiffness(model, mat)
        load = pm.mass(model, mat) * (pm.NodeField(mesh, ["T"]) + 1.0)
        rhs = load | imposed(mults, [0.0] * len(boundary))
        x, first = timed(lambda: k.solve_eliminate(model, rhs))
        _, again = timed(lambda: k.solve_eliminate(model, rhs))
        basis = skfem.Basis(ref, skfem.ElementTriP1())
        a = skfem.asm(laplace, basis).tocsr()
        f = skfem.asm(unit_load, basis)
        free = basis.complement_dofs(ref.boundary_nodes())
        af = a[free][:, free].tocsc()
        u, t_sp = timed(lambda: spla.spsolve(af, f[free]))
        ours = np.array(x.values([nodes[i] for i in free], "T"))
        assert np.allclose(ours, u, atol=1e-10), "solutions differ"
        print(f"{len(nodes):>9} {first:8.3f} {again:8.3f} {t_sp:8.3f} {first / t_sp:9.2f} {again / t_sp:9.2f}",
              flush=True)


def status_solves(k, model, rhs, strategy):
    """The smallest max_iter that converges, by bisection."""
    def ok(m):
        try:
            k.solve_unilateral(model, rhs, active_set=strategy, cache=False, max_iter=m)
            return True
        except RuntimeError:
            return False
    hi = 1
    while not ok(hi):
        hi *= 2
    lo = hi // 2
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if ok(mid) else (mid, hi)
    return hi


def active_set():
    print(f"{'relations':>9} {'strategy':>12} {'time':>8} {'solves':>6} {'spsolve':>8} {'ratio':>7}")
    for count in (10, 100, 1000):
        c = pm.Coords(1)
        nodes = [c.add_node([2.0 * i / (count + 1)]) for i in range(count + 2)]
        mesh = pm.Mesh(c, "SEG2")
        for a, b in zip(nodes, nodes[1:]):
            mesh[0].add_cell([a, b])
        heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
        eq, eq_mults = clamp(heat, c, [nodes[0], nodes[-1]])
        inner = nodes[1:-1]
        ge, ge_mults = clamp(heat, c, inner, ">=")
        model = heat | eq | ge
        mat = pm.material_field(model, MAT)
        k = pm.stiffness(model, mat)
        load = pm.mass(model, mat) * (pm.NodeField(mesh, ["T"]) - 10.0)
        g = [-0.6 + 0.4 * np.sin(3.0 * n.position()[0]) for n in inner]
        rhs = load | imposed(eq_mults, [0.0, 0.0]) | imposed(ge_mults, g)
        # The converged status system, solved once by scipy on the DOFs left free.
        x = k.solve_unilateral(model, rhs, cache=False, max_iter=100_000)
        # The bar's matrix (k = 1, uniform cells) in node order.
        m = len(nodes)
        h = 2.0 / (count + 1)
        diag = np.full(m, 2.0 / h)
        diag[[0, -1]] = 1.0 / h
        a = sp.diags([np.full(m - 1, -1.0 / h), diag, np.full(m - 1, -1.0 / h)], [-1, 0, 1]).tocsr()
        u = np.array(x.values(nodes, "T"))
        bounds = np.array([np.nan] + g + [np.nan])
        held = [0, m - 1] + [p for p in range(1, m - 1) if abs(u[p] - bounds[p]) < 1e-12]
        free = np.array(sorted(set(range(m)) - set(held)), dtype=int)
        uh = np.zeros(m)
        uh[held] = [0.0 if p in (0, m - 1) else bounds[p] for p in held]
        f = np.array(load.values(nodes, "q"))
        af = a[free][:, free].tocsc()
        bf = f[free] - a[free][:, held] @ uh[held]
        ref, t_sp = timed(lambda: spla.spsolve(af, bf))
        assert np.allclose(u[free], ref, atol=1e-9), "solutions differ"
        # Both strategies solve the same status systems, so they take the same number of solves.
        solves = status_solves(k, model, rhs, "refactorize")
        for strategy in ("schur", "refactorize"):
            _, t = timed(lambda: k.solve_unilateral(model, rhs, active_set=strategy, cache=False, max_iter=100_000))
            print(f"{count:>9} {strategy:>12} {t:8.4f} {solves:>6} {t_sp:8.4f} {t / t_sp:7.1f}", flush=True)


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    elimination(largest)
    active_set()


if __name__ == "__main__":
    main()
