"""internal_forces and external_forces of a plane-strain QUA4 grid against scipy's K @ u on the same data.

The grid is one elasticity sub-model (1 zone) or 100 of them over strips of rows (100 zones); the
load is a uniform traction on the top edge, one flux sub-model over the whole edge or over 100 pieces
of it. The reference K is the assembled stiffness of the same model, copied once into a scipy CSR
matrix (not timed); K @ u is the work a matrix-based residual does per Newton step.

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_forces.py [cells_per_side]
"""
import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import best, unit_grid  # noqa: E402

import pymavlor as pm  # noqa: E402


def grid(n, zones):
    """The model, its materials, u and the state of an n × n grid split into `zones` strips."""
    xy, quads, tag, b = unit_grid(n)
    top = np.stack([tag(np.arange(n), n), tag(np.arange(n) + 1, n)], axis=1)
    blocks = []
    for k, rows in enumerate(np.array_split(np.arange(n), zones)):
        blocks.append(("QUA4", quads[np.isin(b, rows)].reshape(-1).astype(np.int64), [f"s{k}"]))
    for k, part in enumerate(np.array_split(top, zones)):
        blocks.append(("SEG2", part.reshape(-1).astype(np.int64), [f"e{k}"]))
    tags = np.arange(1, len(xy) + 1, dtype=np.int64)
    rng = np.random.default_rng(5)
    values = rng.normal(size=2 * len(tags)) * 1e-3
    groups, fields, _ = pm.from_arrays(pm.Coords(2), tags, xy.ravel(), blocks,
                                       node_fields=[(["u_x", "u_y"], tags, values)])
    body_mesh, edge_mesh = groups["s0"], groups["e0"]
    for k in range(1, zones):
        body_mesh, edge_mesh = body_mesh | groups[f"s{k}"], edge_mesh | groups[f"e{k}"]
    fes = pm.FiniteElementSpace(body_mesh)
    body = pm.elasticity(fes, "plane_strain")
    model = body | pm.flux(pm.FiniteElementSpace(edge_mesh), body, "f_y")
    mat = pm.material_field(model, [("E", 210.0), ("nu", 0.3), ("phi_f_y", -1.0)])
    u = fields[0]
    state = pm.integrate_behavior(model, pm.deformation(u, fes), mat)
    return (model, mat, u, state), (quads, values)


def element_stiffness(h):
    """The 8 × 8 stiffness of one h × h QUA4 cell, DOFs node-major (u_x, u_y per node)."""
    c = pm.Coords(2)
    nodes = [c.add_node([x, y]) for x, y in ((0, 0), (h, 0), (h, h), (0, h))]
    m = pm.Mesh(c, "QUA4")
    m[0].add_cell(nodes)
    body = pm.elasticity(pm.FiniteElementSpace(m), "plane_strain")
    k = pm.stiffness(body, pm.material_field(body, [("E", 210.0), ("nu", 0.3)]))
    local = {n.id: i for i, n in enumerate(nodes)}
    index = lambda node, name: 2 * local[node] + (name[-1] == "y")  # noqa: E731
    dense = np.array(k.dense()).reshape(k.n_rows(), k.n_cols())
    out = np.zeros((8, 8))
    for r, row in enumerate(k.row_dofs()):
        for q, col in enumerate(k.col_dofs()):
            out[index(*row), index(*col)] = dense[r, q]
    return out


def scipy_stiffness(n, quads, values):
    """K of the grid as a scipy CSR matrix, DOF 2·(tag − 1) + component, and u in that numbering."""
    ke = element_stiffness(1.0 / n)
    dofs = (2 * (quads - 1))[:, :, None] + np.arange(2)[None, None, :]
    dofs = dofs.reshape(len(quads), 8)
    rows = np.repeat(dofs, 8, axis=1).ravel()
    cols = np.tile(dofs, (1, 8)).ravel()
    size = 2 * (n + 1) ** 2
    matrix = sp.csr_matrix((np.tile(ke.ravel(), len(quads)), (rows, cols)), shape=(size, size))
    return matrix, values


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    print(f"plane-strain QUA4 grid, {n * n} cells, {2 * (n + 1) ** 2} DOFs")
    reference = None
    print(f"{'zones':>6}{'internal ms':>13}{'external ms':>13}{'K@u ms':>9}{'int/K@u':>9}{'ext/K@u':>9}")
    for zones in (1, 100):
        (model, mat, u, state), (quads, values) = grid(n, zones)
        if reference is None:
            matrix, x = scipy_stiffness(n, quads, values)
            reference = best(lambda: matrix @ x, runs=20, scale=1e3)
            print(f"K: {matrix.shape[0]} rows, {matrix.nnz} stored entries")
        internal = best(lambda: pm.internal_forces(model, state, u, mat), runs=5, scale=1e3)
        external = best(lambda: pm.external_forces(model, mat), runs=5, scale=1e3)
        print(f"{zones:>6}{internal:>13.2f}{external:>13.2f}{reference:>9.2f}"
              f"{internal / reference:>9.2f}{external / reference:>9.2f}")


if __name__ == "__main__":
    main()
