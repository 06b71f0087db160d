"""Steady heat end to end on a cube of P1 tetrahedra, against scikit-fem on the identical mesh.

The unit cube cut into n^3 small cubes of 6 tetrahedra each (n = 40: 384,000 cells, 68,921 nodes),
conductivity 1, a unit source (consistent load M·1), T = 0 on the skin.
  ours: mesh from arrays -> heat_conduction + dirichlet on the skin nodes (multipliers) ->
        stiffness and the load -> solve (LU, the default);
  scikit-fem: mesh -> basis -> asm of the Laplacian and of the unit load -> condense -> solve.
Prints the stage times, the total ratio and the largest difference of the two temperature fields
relative to the largest temperature.

Run from the build tree ("detailed" prints our factorization time):
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_heat_end_to_end.py [n] [silent|brief|detailed]
"""
import sys
import time

import numpy as np

import pymavlor as pm

VERBOSITY = "silent"


def cube(n):
    """Node coordinates (in tag order, tags 1..) and TET4 connectivity (tags) of the unit cube."""
    i, j, k = np.meshgrid(np.arange(n + 1), np.arange(n + 1), np.arange(n + 1), indexing="ij")
    xyz = np.stack([i.ravel(), j.ravel(), k.ravel()], axis=1).astype(float) / n
    tag = lambda a, b, c: 1 + (a * (n + 1) + b) * (n + 1) + c  # noqa: E731
    a, b, c = [x.ravel() for x in np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")]
    v = [tag(a + (q >> 0 & 1), b + (q >> 1 & 1), c + (q >> 2 & 1)) for q in range(8)]
    tets = [(0, 1, 3, 7), (0, 1, 7, 5), (0, 5, 7, 4), (0, 3, 2, 7), (0, 2, 6, 7), (0, 6, 4, 7)]
    conn = np.stack([np.stack([v[p] for p in t], axis=1) for t in tets], axis=1).reshape(-1, 4)
    return xyz, conn.astype(np.int64)


class Stages:
    def __init__(self):
        self.times = {}
        self.t = time.perf_counter()

    def mark(self, name):
        now = time.perf_counter()
        self.times[name] = now - self.t
        self.t = now

    def total(self):
        return sum(self.times.values())


def ours(xyz, conn):
    s = Stages()
    coords = pm.Coords(3)
    tags = np.arange(1, len(xyz) + 1, dtype=np.int64)
    skin = tags[(np.abs(xyz - 0.5) > 0.5 - 1e-12).any(axis=1)]
    groups, _, _ = pm.from_arrays(coords, tags, xyz.ravel(), [("TET4", conn.ravel(), ["solid"]),
                                                              ("POI1", tags, ["nodes"]), ("POI1", skin, ["skin"])])
    mtags = np.arange(1, len(skin) + 1, dtype=np.int64)
    mults, _, _ = pm.from_arrays(coords, mtags, xyz[skin - 1].ravel(), [("POI1", mtags, ["m"])])
    s.mark("mesh from arrays")
    heat = pm.heat_conduction(pm.FiniteElementSpace(groups["solid"]))
    model = heat | pm.dirichlet(heat, "T", groups["skin"], mults["m"])
    materials = pm.material_field(model, [("k", 1.0), ("rho", 1.0), ("cp", 1.0)])
    s.mark("model")
    k = pm.stiffness(model, materials)
    s.mark("stiffness")
    load = pm.mass(model, materials) * (pm.NodeField(groups["solid"], ["T"]) + 1.0)
    s.mark("load")
    t = pm.solve(k, load, verbosity=VERBOSITY)
    s.mark("solve")
    return np.array(t.values(groups["nodes"], "T")), s, k.n_rows()


def skfem(xyz, conn):
    from skfem import Basis, BilinearForm, ElementTetP1, LinearForm, MeshTet, asm, condense, solve
    from skfem.helpers import dot, grad

    @BilinearForm
    def laplace(u, v, _):
        return dot(grad(u), grad(v))

    @LinearForm
    def unit(v, _):
        return 1.0 * v

    s = Stages()
    mesh = MeshTet(np.ascontiguousarray(xyz.T), np.ascontiguousarray((conn - 1).T))
    s.mark("mesh")
    basis = Basis(mesh, ElementTetP1())
    s.mark("basis")
    a = asm(laplace, basis)
    f = asm(unit, basis)
    s.mark("asm")
    system = condense(a, f, D=basis.get_dofs())
    s.mark("condense")
    t = solve(*system)
    s.mark("solve")
    return t, s


def main():
    global VERBOSITY
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    VERBOSITY = sys.argv[2] if len(sys.argv) > 2 else "silent"
    xyz, conn = cube(n)
    print(f"P1 heat on a {n}^3 cube of tetrahedra: {len(conn)} cells, {len(xyz)} nodes")
    t_ours, s_ours, rows = ours(xyz, conn)
    t_ref, s_ref = skfem(xyz, conn)
    print(f"  ours ({rows} unknowns with the skin multipliers)")
    for name, t in s_ours.times.items():
        print(f"    {name:<18} {t:8.3f} s")
    print(f"    {'total':<18} {s_ours.total():8.3f} s")
    print("  scikit-fem")
    for name, t in s_ref.times.items():
        print(f"    {name:<18} {t:8.3f} s")
    print(f"    {'total':<18} {s_ref.total():8.3f} s")
    print(f"  total ratio scikit-fem / ours: {s_ref.total() / s_ours.total():.1f}")
    print(f"  largest field difference: {np.abs(t_ours - t_ref).max() / np.abs(t_ref).max():.1e} "
          f"(relative to max T = {np.abs(t_ref).max():.6g})")


if __name__ == "__main__":
    main()
