"""Film block of a boundary transfer on about 10^6 segments: our stiffness of `boundary_transfer` (first
and repeated assembly, every thread) against scikit-fem's facet mass assembly (FacetBasis + asm of
h·u·v) over the same segments: every edge of a MeshTri.init_tensor grid. The sums of the two matrices
are compared (h × total length).
Size: PYMAVLOR_BENCH_N squares per edge (default 580, about 10^6 edges)."""
import os
import time

import numpy as np
from skfem import BilinearForm, ElementTriP1, FacetBasis, MeshTri, asm

import pymavlor as pm

from timing import best

H = 2.0


def timed(f):
    t0 = time.perf_counter()
    r = f()
    return time.perf_counter() - t0, r


def main():
    n = int(os.environ.get("PYMAVLOR_BENCH_N", "580"))
    xs = np.linspace(0.0, 1.0, n + 1)
    mesh = MeshTri.init_tensor(xs, xs)
    facets = np.arange(mesh.facets.shape[1])
    print(f"{len(facets)} segments, {mesh.t.shape[1]} triangles")

    film = BilinearForm(lambda u, v, w: H * u * v)
    t_basis, basis = timed(lambda: FacetBasis(mesh, ElementTriP1(), facets=facets))
    t_asm = best(lambda: asm(film, basis))
    ref = asm(film, basis)

    tags = np.arange(1, mesh.p.shape[1] + 1, dtype=np.uint64)
    xyz = np.ascontiguousarray(mesh.p.T).ravel()
    tri = (mesh.t.T + 1).astype(np.uint64).ravel()
    seg = (mesh.facets.T + 1).astype(np.uint64).ravel()
    meshes, _, _ = pm.from_arrays(pm.Coords(2), tags, xyz, [("TRI3", tri, ["bulk"]), ("SEG2", seg, ["film"])])
    heat = pm.heat_conduction(pm.FiniteElementSpace(meshes["bulk"]))
    model = pm.boundary_transfer(pm.FiniteElementSpace(meshes["film"]), heat, [("T", "q")])
    materials = pm.material_field(model, [("h_T", H), ("a_ext_T", 0.0)])
    t_first, k = timed(lambda: pm.stiffness(model, materials))
    t_again = best(lambda: pm.stiffness(model, materials))

    total = H * np.linalg.norm(mesh.p[:, mesh.facets[0]] - mesh.p[:, mesh.facets[1]], axis=0).sum()
    ours = float(np.sum(k.mul_dense(np.ones(k.n_cols()))))
    print(f"sums: scikit-fem {ref.sum():.12g}, ours {ours:.12g}, h x length {total:.12g}")
    print(f"scikit-fem: basis {t_basis:.3f} s, asm {t_asm:.3f} s")
    print(f"ours: first {t_first:.3f} s (ratio {(t_basis + t_asm) / t_first:.2f}), repeated {t_again:.3f} s "
          f"(ratio {t_asm / t_again:.2f})   (ratio = scikit-fem time / ours)")


if __name__ == "__main__":
    main()
