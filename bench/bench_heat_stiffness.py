"""P1 heat stiffness (conductivity) of a unit square cut into n × n × 2 TRI3 cells: `stiffness` of the module
(first call, which builds the pattern, and a repeated call, which only scatters values) against
scikit-fem's `asm(laplace, basis)` on the same mesh, in the same run. The matrices are compared first.
Usage: bench_heat_stiffness.py [largest cell count, default 1000000]."""
import sys
import time

import numpy as np

import pymavlor as pm


def timed(f):
    t0 = time.perf_counter()
    r = f()
    return r, time.perf_counter() - t0


def main():
    import skfem
    from skfem.models.poisson import laplace
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    print(f"{'cells':>9} {'first':>8} {'again':>8} {'skfem':>8} {'first/sk':>9} {'again/sk':>9}")
    for n in (71, 224, 708):
        if 2 * n * n > largest:
            continue
        ref = skfem.MeshTri.init_tensor(np.linspace(0, 1, n + 1), np.linspace(0, 1, n + 1))
        c = pm.Coords(2)
        nodes = [c.add_node([float(x), float(y)]) for x, y in ref.p.T]
        mesh = pm.Mesh(c, "TRI3")
        for t in ref.t.T:
            mesh[0].add_cell([nodes[i] for i in t])
        heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
        mat = pm.material_field(heat, [("k", 1.0)])
        k, first = timed(lambda: pm.stiffness(heat, mat))
        _, again = timed(lambda: pm.stiffness(heat, mat))
        basis = skfem.Basis(ref, skfem.ElementTriP1())
        a, t_sk = timed(lambda: skfem.asm(laplace, basis))
        # Same matrix, our rows and columns being the nodes in first-appearance order.
        order = np.array([node for node, _ in k.row_dofs()])
        x = np.sin(np.arange(len(nodes)))
        y = np.array(k.mul_dense(x[order].tolist()))
        assert np.allclose(y, (a @ x)[order], atol=1e-10), "matrices differ"
        cells = ref.t.shape[1]
        print(f"{cells:>9} {first:8.3f} {again:8.3f} {t_sk:8.3f} {first / t_sk:9.2f} {again / t_sk:9.2f}", flush=True)


if __name__ == "__main__":
    main()
