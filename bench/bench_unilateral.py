"""The active-set solve of an obstacle problem: the default strategy against "refactorize", in the same run.

P1 heat on the unit square, (n - 1)^2 × 2 TRI3 cells, T = 0 on the boundary, a uniform sink pulling T down,
and T >= psi (a dome) at every node of a disc of radius R about the centre: one ">=" relation per node in
the disc. Both strategies run with cache off, from all relations active; their answers are compared with
each other and with an independent primal-dual active set in scipy. Printed per case: relations, active at
the solution, time of the default and of "refactorize", their ratio.
Usage: bench_unilateral.py [n, default 121 (14,641 nodes)] [radii, default 0.1,0.15,0.223,0.3]."""
import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import pymavlor as pm

MAT = [("k", 1.0), ("rho", 1.0), ("cp", 1.0)]
SINK = -20.0


def psi(x, y):
    return -0.45 - 9.0 * ((x - 0.5) ** 2 + (y - 0.5) ** 2)


def problem(n, radius):
    c = pm.Coords(2)
    xs = np.linspace(0.0, 1.0, n)
    nodes = [c.add_node([float(x), float(y)]) for y in xs for x in xs]
    mesh = pm.Mesh(c, "TRI3")
    tri = []
    for j in range(n - 1):
        for i in range(n - 1):
            a, b, d, e = j * n + i, j * n + i + 1, (j + 1) * n + i, (j + 1) * n + i + 1
            tri += [(a, b, e), (a, e, d)]
    for t in tri:
        mesh[0].add_cell([nodes[q] for q in t])
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))

    def clamp(targets, sense):
        imposed, mults = pm.Mesh(c, "POI1"), pm.Mesh(c, "POI1")
        for t in targets:
            imposed[0].add_cell([t])
            mults[0].add_cell([c.add_node(list(t.position()))])
        return pm.dirichlet(heat, "T", imposed, mults, sense), mults

    xy = np.array([[x, y] for y in xs for x in xs])
    edge = [nodes[p] for p in range(n * n) if min(xy[p]) == 0.0 or max(xy[p]) == 1.0]
    inside = [p for p in range(n * n) if np.hypot(*(xy[p] - 0.5)) < radius]
    eq, eq_mults = clamp(edge, "=")
    ge, ge_mults = clamp([nodes[p] for p in inside], ">=")
    model = heat | eq | ge
    mat = pm.material_field(model, MAT)
    k = pm.stiffness(model, mat)
    load = pm.mass(model, mat) * (pm.NodeField(mesh, ["T"]) + SINK)

    def values(mults, vals, name="imposed_T"):
        f = pm.NodeField(mults, [name])
        for i, v in enumerate(vals):
            f[0].set(i, 0, float(v))
        return f

    bounds = [psi(*xy[p]) for p in inside]
    rhs = load | values(eq_mults, [0.0] * len(edge)) | values(ge_mults, bounds)
    return dict(k=k, model=model, rhs=rhs, load=load, nodes=nodes, inside=inside, bounds=np.array(bounds),
                xy=xy, tri=np.array(tri),
                edge=[p for p in range(n * n) if min(xy[p]) == 0.0 or max(xy[p]) == 1.0], ge_mults=ge_mults)


def reference(p):
    """Primal-dual active set on the heat block alone (scipy): T = 0 on the edge, T >= psi in the disc."""
    xy, tri = p["xy"], p["tri"]
    m = len(xy)
    # P1 stiffness, k = 1: (1 / 4A) b_i·b_j with b the edge vectors turned.
    e = [xy[tri[:, (i + 2) % 3]] - xy[tri[:, (i + 1) % 3]] for i in range(3)]
    area = 0.5 * (e[0][:, 0] * e[1][:, 1] - e[0][:, 1] * e[1][:, 0])
    rows, cols, vals = [], [], []
    for i in range(3):
        for j in range(3):
            rows.append(tri[:, i])
            cols.append(tri[:, j])
            vals.append((e[i] * e[j]).sum(axis=1) / (4.0 * area))
    a = sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(m, m))
    f = np.array(p["load"].values(p["nodes"], "q"))
    edge, inside, g = np.array(p["edge"]), np.array(p["inside"]), p["bounds"]
    active = np.ones(len(inside), dtype=bool)
    for _ in range(200):
        held = np.concatenate([edge, inside[active]])
        u = np.zeros(m)
        u[inside[active]] = g[active]
        free = np.setdiff1d(np.arange(m), held)
        u[free] = spla.spsolve(a[free][:, free].tocsc(), f[free] - a[free][:, held] @ u[held])
        reaction = a @ u - f
        new = np.where(active, reaction[inside] >= -1e-12, u[inside] < g - 1e-12)
        if (new == active).all():
            return u, int(active.sum())
        active = new
    raise RuntimeError("reference active set did not converge")


def timed(f):
    t0 = time.perf_counter()
    r = f()
    return r, time.perf_counter() - t0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 121
    radii = [float(r) for r in sys.argv[2].split(",")] if len(sys.argv) > 2 else [0.1, 0.15, 0.223, 0.3]
    print(f"{n * n} nodes")
    print(f"{'relations':>9} {'active':>6} {'default':>8} {'refact.':>8} {'ratio':>6} {'vs ref':>8}")
    for radius in radii:
        p = problem(n, radius)
        solve = lambda strategy: p["k"].solve_unilateral(p["model"], p["rhs"], active_set=strategy, cache=False)
        x_d, t_d = timed(lambda: solve(None))
        x_r, t_r = timed(lambda: solve("refactorize"))
        u_ref, active = reference(p)
        u_d, u_r = (np.array(x.values(p["nodes"], "T")) for x in (x_d, x_r))
        diff = max(np.abs(u_d - u_ref).max(), np.abs(u_r - u_ref).max())
        assert diff < 1e-9, f"solutions differ by {diff}"
        print(f"{len(p['inside']):>9} {active:>6} {t_d:8.3f} {t_r:8.3f} {t_d / t_r:6.2f} {diff:8.1e}", flush=True)


if __name__ == "__main__":
    main()
