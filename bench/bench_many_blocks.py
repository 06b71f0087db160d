"""First stiffness of a model with thousands of constraint blocks, against the same model with one.

scikit-fem's ball of 262,144 tetrahedra (MeshTet.init_ball(nrefs=5), turned right-handed), brought
in with from_arrays. T is imposed on the skin by `dirichlet` on to_poi1(skin(ball)) (one POI1
block per flat face: 5,312 at the default 1 degree, so 10,624 literal constraint blocks) and on
to_poi1(skin(ball, 180.0)) (one block). The first `stiffness` of `dirichlet | heat` and of
`heat | dirichlet` is timed for both (best of a few fresh models, the two interleaved) and the
ratio many / one printed; it should stay within 3.

Then end to end against scikit-fem on the same mesh, steady heat with a unit source
(consistent load M·1) and T = 0 on the skin:
  ours: mesh from arrays -> skin -> to_poi1 -> heat_conduction + dirichlet -> stiffness and the
        load -> solve;
  scikit-fem: mesh -> basis -> asm of the Laplacian and of the unit load -> condense -> solve.
The one-face skin is used there: the faces of the default skin share their edge nodes, so
imposing T face by face constrains those nodes several times (a singular saddle-point system).
Prints the totals, their ratio (should be at least 10) and the largest difference of the two
temperature fields relative to the largest temperature (should be at most 1e-10).

With --old, the four first stiffness matrices (many and one block, both orders) are hashed (DOFs,
stored size, products with fixed vectors) and compared with those another build's package folder
gives in a child process; --digests prints the hashes.

    PYTHONPATH=build/release/pkg python3 bench/bench_many_blocks.py [--nrefs 5] [--repeats 5]
    PYTHONPATH=build/release/pkg python3 bench/bench_many_blocks.py --old /work/main/build/release
"""
import argparse
import hashlib
import os
import sys
import time

import numpy as np

import pymavlor as pm

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_heat_end_to_end  # noqa: E402
import older_build  # noqa: E402


def ball(nrefs):
    """Node coordinates (3 × n) and right-handed TET4 connectivity (4 × cells) of scikit-fem's ball."""
    from skfem import MeshTet

    mesh = MeshTet.init_ball(nrefs=nrefs)
    p, t = np.asarray(mesh.p, float), np.array(mesh.t)
    e = [p[:, t[k]] - p[:, t[0]] for k in (1, 2, 3)]
    left = np.einsum("ij,ij->j", np.cross(e[0].T, e[1].T).T, e[2]) < 0
    t[1, left], t[2, left] = t[2, left].copy(), t[1, left].copy()
    return p, t


def import_ball(p, t):
    coords = pm.Coords(3)
    tags = np.arange(1, p.shape[1] + 1, dtype=np.int64)
    groups, _, _ = pm.from_arrays(coords, tags, np.ascontiguousarray(p.T).ravel(),
                                  [("TET4", np.ascontiguousarray(t.T + 1).ravel(), ["solid"]),
                                   ("POI1", tags, ["nodes"])])
    return groups["solid"], groups["nodes"]


def first_stiffness(mesh, imposed, multipliers, order, keep=None):
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    d = pm.dirichlet(heat, "T", imposed, multipliers)
    model = d | heat if order == "dirichlet | heat" else heat | d
    materials = pm.material_field(model, [("k", 1.0)])
    start = time.perf_counter()
    k = pm.stiffness(model, materials)
    if keep is not None:
        keep.append(k)
    return time.perf_counter() - start


def skin_supports(mesh):
    """{"many": (imposed, multipliers) over the default skin's faces, "one": over the one-face skin}."""
    supports = {}
    for name, skin in (("many", pm.skin(mesh)), ("one", pm.skin(mesh, 180.0))):
        imposed = pm.to_poi1(skin)
        supports[name] = (imposed, pm.barycenter(imposed))
    return supports


def digests(mesh):
    lines = []
    for name, support in skin_supports(mesh).items():
        for order in ("dirichlet | heat", "heat | dirichlet"):
            kept = []
            first_stiffness(mesh, *support, order, kept)
            m = kept[0]
            h = hashlib.sha256(repr((m.n_rows(), m.n_cols(), m.memory_bytes(), m.row_dofs(), m.col_dofs())).encode())
            i = np.arange(m.n_cols())
            for s in (1, 2, 3):
                h.update(np.asarray(m.mul_dense(list((i * 7919 * s % 101) / 13.0 - 3.0)), float).tobytes())
            lines.append(f"{name} {order}: {m.n_rows()} rows {m.memory_bytes()} bytes {h.hexdigest()[:24]}")
    return lines


def many_against_one(mesh, repeats):
    supports = skin_supports(mesh)
    print(f"  dirichlet blocks: {len(supports['many'][0])} POI1 submeshes against {len(supports['one'][0])}")
    worst = 0.0
    for order in ("dirichlet | heat", "heat | dirichlet"):
        best = {"many": float("inf"), "one": float("inf")}
        for _ in range(repeats):
            for name in best:
                best[name] = min(best[name], first_stiffness(mesh, *supports[name], order))
        ratio = best["many"] / best["one"]
        worst = max(worst, ratio)
        print(f"  {order:<17} first stiffness: many {best['many'] * 1e3:8.1f} ms, one {best['one'] * 1e3:8.1f} ms,"
              f" ratio {ratio:.2f}")
    print(f"  worst ratio many / one: {worst:.2f} ({'within' if worst <= 3.0 else 'PAST'} 3)")


def ours_end_to_end(p, t):
    start = time.perf_counter()
    mesh, nodes = import_ball(p, t)
    imposed = pm.to_poi1(pm.skin(mesh, 180.0))
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    model = heat | pm.dirichlet(heat, "T", imposed, pm.barycenter(imposed))
    materials = pm.material_field(model, [("k", 1.0), ("rho", 1.0), ("cp", 1.0)])
    k = pm.stiffness(model, materials)
    load = pm.mass(model, materials) * (pm.NodeField(mesh, ["T"]) + 1.0)
    temperature = pm.solve(k, load)
    values = np.array(temperature.values(nodes, "T"))
    return values, time.perf_counter() - start


def skfem_end_to_end(p, t):
    values, stages = bench_heat_end_to_end.skfem(p.T, t.T + 1)
    return values, stages.total()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nrefs", type=int, default=5, help="refinements of the ball (5: 262,144 cells)")
    parser.add_argument("--repeats", type=int, default=5, help="fresh models timed per case")
    parser.add_argument("--old", help="another build's folder holding pkg/: compare the matrices with it")
    parser.add_argument("--digests", action="store_true", help="print the matrices' hashes only")
    args = parser.parse_args()
    p, t = ball(args.nrefs)
    mesh, _ = import_ball(p, t)
    if args.digests or args.old:
        lines = digests(mesh)
        if args.digests:
            print("\n".join(lines))
        else:
            older_build.compare(lines, args.old, os.path.abspath(__file__), ["--digests", "--nrefs", str(args.nrefs)],
                                "matrices")
        return
    print(f"ball: {t.shape[1]} right-handed tetrahedra, {p.shape[1]} nodes")
    many_against_one(mesh, args.repeats)

    ours, t_ours = ours_end_to_end(p, t)
    ref, t_ref = skfem_end_to_end(p, t)
    diff = np.abs(ours - ref).max() / np.abs(ref).max()
    print(f"  end to end (one-face skin): ours {t_ours:.3f} s, scikit-fem {t_ref:.3f} s, "
          f"ratio scikit-fem / ours {t_ref / t_ours:.1f}")
    print(f"  largest temperature difference: {diff:.1e} of max T = {np.abs(ref).max():.6g} "
          f"({'within' if diff <= 1e-10 else 'PAST'} 1e-10)")


if __name__ == "__main__":
    main()
