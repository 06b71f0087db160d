"""Materials read at every Gauss point: stiffness, mass, capacity and storage matrices against scikit-fem
forms integrated at the same points with the same per-point values, on TRI3, QUA4, TET4 and HEX8 cells;
the stiffness equals the tangent at zero strain; a value refused at one point names its cell and point;
and the sections (trusses, beams, shells), which hold one value per cell, refuse a material that varies
within a cell, naming the cell and the component."""
import re

import numpy as np
import pytest

import pymavlor as pm

skfem = pytest.importorskip("skfem")
from skfem import (Basis, BilinearForm, ElementHex1, ElementQuad1, ElementTetP1, ElementTriP1,  # noqa: E402
                   ElementVector, MeshHex, MeshQuad, MeshTet, MeshTri, asm)
from skfem.helpers import ddot, dot, grad, sym_grad, trace  # noqa: E402

from test_parameter_refusals import shell, structure  # noqa: E402

NU = 0.3
G = 0.5 / np.sqrt(3.0)
# Our GAUSS rules on scikit-fem's reference cells ([0, 1]^d for quadrangles and hexahedra): the
# points of a cell are checked to coincide with ours before a value is looked up.
TET_A, TET_B = 0.5854101966249685, 0.1381966011250105
RULES = {
    "TRI3": (np.array([[0.5, 0.5, 0.0], [0.0, 0.5, 0.5]]), np.full(3, 1.0 / 6.0)),
    "QUA4": (np.array([[0.5 - G, 0.5 + G, 0.5 + G, 0.5 - G], [0.5 - G, 0.5 - G, 0.5 + G, 0.5 + G]]), np.full(4, 0.25)),
    "TET4": (np.array([[TET_B, TET_A, TET_B, TET_B], [TET_B, TET_B, TET_A, TET_B], [TET_B, TET_B, TET_B, TET_A]]),
             np.full(4, 1.0 / 24.0)),
    "HEX8": (np.array([[0.5 + sx * G, 0.5 + sy * G, 0.5 + sz * G] for sz in (-1, 1) for sy in (-1, 1)
                       for sx in (-1, 1)]).T, np.full(8, 0.125)),
}
KINDS = {"TRI3": (MeshTri, ElementTriP1), "QUA4": (MeshQuad, ElementQuad1), "TET4": (MeshTet, ElementTetP1),
         "HEX8": (MeshHex, ElementHex1)}
# Corners of a unit cell in our node order.
CORNERS = {"QUA4": [(0, 0), (1, 0), (1, 1), (0, 1)],
           "HEX8": [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]}


def distort(p):
    """A smooth map that keeps the cells valid (p is dim × n)."""
    q = p.copy()
    q[0] += 0.12 * p[1] * (1 - 0.5 * p[0])
    q[1] += 0.1 * p[0] ** 2 - 0.05 * p[0]
    if p.shape[0] == 3:
        q[2] += 0.1 * p[0] * p[1]
        q[0] -= 0.05 * p[2]
    return q


class Body:
    """A small distorted mesh of one kind, built by scikit-fem and copied into ours node for node."""

    def __init__(self, kind, cells=2):
        mesh_type, element = KINDS[kind]
        dim = 3 if kind in ("TET4", "HEX8") else 2
        x = np.linspace(0.0, 1.0, cells + 1)
        ref = mesh_type.init_tensor(*([x] * dim))
        p0 = ref.p
        self.ref = mesh_type(distort(p0), ref.t)
        self.kind, self.dim, self.element = kind, dim, element
        self.coords = pm.Coords(dim)
        nodes = [self.coords.add_node(list(map(float, v))) for v in self.ref.p.T]
        self.index = {n.id: i for i, n in enumerate(nodes)}
        self.mesh = pm.Mesh(self.coords, kind)
        for t in ref.t.T:
            order = list(t)
            if kind in CORNERS:  # our corner order from the undistorted cell
                low = p0[:, t].min(axis=1)
                order = [t[int(np.argmin(np.abs(p0[:, t].T - low - c).sum(axis=1)))]
                         for c in np.array(CORNERS[kind]) / cells]
            else:  # counter-clockwise triangles, positive tetrahedra
                e = self.ref.p[:, order[1:]] - self.ref.p[:, [order[0]]]
                if np.linalg.det(e) < 0:
                    order[1], order[2] = order[2], order[1]
            self.mesh[0].add_cell([nodes[i] for i in order])
        self.fes = pm.FiniteElementSpace(self.mesh)
        points = pm.interp_to_gauss(pm.positions(self.mesh), self.fes)[0]
        self.n_cells, self.n_gauss = points.cell_count(), points.gauss_count()
        self.points = np.array([[points.point_values(c, g)[:dim] for g in range(self.n_gauss)]
                                for c in range(self.n_cells)])

    def basis(self, vector):
        element = ElementVector(self.element()) if vector else self.element()
        return Basis(self.ref, element, quadrature=RULES[self.kind])

    def at_points(self, values):
        """The per-point `values` (ours, cells then points) at scikit-fem's quadrature points w.x, cell by
        cell (a TRI3 cell's points lie on its edges, which its neighbours share)."""
        table = np.asarray(values).reshape(self.n_cells, self.n_gauss)

        def lookup(x):
            d = np.linalg.norm(x.transpose(1, 2, 0)[:, :, None, :] - self.points[:, None, :, :], axis=3)
            which = np.argmin(d, axis=2)
            assert np.take_along_axis(d, which[:, :, None], axis=2).max() < 1e-12, "other points than ours"
            return np.take_along_axis(table, which, axis=1)
        return lookup

    def set_points(self, materials, component, values):
        for k, v in enumerate(values):
            materials[0].set_value(k // self.n_gauss, k % self.n_gauss, component, float(v))

    def dense(self, matrix, vector):
        """Our matrix in scikit-fem's DOF order."""
        basis = self.basis(vector)
        order = [basis.nodal_dofs["xyz".index(var[-1]) if vector else 0, self.index[node]]
                 for node, var in matrix.row_dofs()]
        n = len(order)
        out = np.zeros((n, n))
        out[np.ix_(order, order)] = np.array(matrix.dense()).reshape(n, n)
        return out


def elastic_form(young):
    """Plane strain or 3-D isotropic elasticity with E read at each point."""
    @BilinearForm
    def form(u, v, w):
        e = young(w.x)
        lam, mu = e * NU / ((1 + NU) * (1 - 2 * NU)), e / (2 * (1 + NU))
        return 2 * mu * ddot(sym_grad(u), sym_grad(v)) + lam * trace(sym_grad(u)) * trace(sym_grad(v))
    return form


def close(ours, ref):
    assert np.abs(ours - ref).max() <= 1e-12 * np.abs(ref).max(), np.abs(ours - ref).max() / np.abs(ref).max()


def elastic(body):
    kinematics = "full_3d" if body.dim == 3 else "plane_strain"
    model = pm.elasticity(body.fes, kinematics)
    return model, pm.material_field(model, [("E", 1.0), ("nu", NU), ("rho", 1.0)])


def zero_strain(body, model):
    return pm.deformation(pm.NodeField(body.mesh, model[0].primal_vars()), body.fes)


def test_one_hex_with_one_point_apart_gives_the_tangent_and_scikit_fem():
    """E = 100 at point 0 and 300 at the seven others: the first point no longer stands for the cell."""
    body = Body("HEX8", cells=1)
    model, materials = elastic(body)
    young = np.array([100.0] + [300.0] * 7)
    body.set_points(materials, "E", young)
    k = body.dense(pm.stiffness(model, materials), True)
    t = body.dense(pm.tangent(model, materials, zero_strain(body, model)), True)
    assert np.abs(k - t).max() <= 1e-12 * np.abs(t).max()
    close(k, asm(elastic_form(body.at_points(young)), body.basis(True)).toarray())


@pytest.mark.parametrize("kind", ["TRI3", "QUA4", "TET4", "HEX8"])
def test_elastic_stiffness_mass_and_tangent_read_each_point(kind):
    body = Body(kind)
    model, materials = elastic(body)
    rng = np.random.default_rng(len(kind) + body.dim)
    young = rng.uniform(50.0, 400.0, body.n_cells * body.n_gauss)
    rho = rng.uniform(1.0, 8.0, body.n_cells * body.n_gauss)
    body.set_points(materials, "E", young)
    body.set_points(materials, "rho", rho)
    basis = body.basis(True)
    k = body.dense(pm.stiffness(model, materials), True)
    close(k, asm(elastic_form(body.at_points(young)), basis).toarray())
    assert np.array_equal(k, body.dense(pm.tangent(model, materials, zero_strain(body, model)), True))
    density = body.at_points(rho)
    mass = BilinearForm(lambda u, v, w: density(w.x) * dot(u, v))
    close(body.dense(pm.mass(model, materials), True), asm(mass, basis).toarray())
    # A law with no linear operator of its own assembles the same elastic stiffness.
    plastic = pm.plasticity_perfect(body.fes, "full_3d" if body.dim == 3 else "plane_strain")
    pmat = pm.material_field(plastic, [("E", 1.0), ("nu", NU), ("sigma_y", 1e3)])
    body.set_points(pmat, "E", young)
    close(body.dense(pm.stiffness(plastic, pmat), True), k)


@pytest.mark.parametrize("kind", ["TRI3", "QUA4", "TET4", "HEX8"])
@pytest.mark.parametrize("physics", ["heat", "heat_oriented", "fick"])
def test_transport_matrices_read_each_point(kind, physics):
    body = Body(kind)
    rng = np.random.default_rng(7 * len(physics) + body.dim)
    n = body.n_cells * body.n_gauss
    if physics == "fick":
        model = pm.fick(body.fes, "H2")
        conduct, store = ["D_H2"], ["poro"]
    elif physics == "heat":
        model = pm.heat_conduction(body.fes)
        conduct, store = ["k"], ["rho", "cp"]
    else:
        model = pm.heat_conduction(body.fes, "orthotropic")
        conduct = [c for c in model[0].material_components() if c.startswith("k_")]
        store = ["rho", "cp"]
    axes = [("V1X", 1.0), ("V1Y", 0.0), ("V1Z", 0.0), ("V2X", 0.0), ("V2Y", 1.0), ("V2Z", 0.0)]
    pairs = [(c, 1.0) for c in conduct + store] + [a for a in axes if a[0] in model[0].material_components()]
    materials = pm.material_field(model, pairs)
    values = {c: rng.uniform(0.5, 5.0, n) for c in conduct + store}
    for c, v in values.items():
        body.set_points(materials, c, v)
    basis = body.basis(False)
    k = [body.at_points(values[c]) for c in conduct]
    if len(k) == 1:
        form = BilinearForm(lambda u, v, w: k[0](w.x) * dot(grad(u), grad(v)))
    else:  # axes along x, y, z: K = diag(k_1, k_2, k_3)
        form = BilinearForm(lambda u, v, w: sum(k[i](w.x) * grad(u)[i] * grad(v)[i] for i in range(body.dim)))
    close(body.dense(pm.stiffness(model, materials), False), asm(form, basis).toarray())
    c = np.prod([values[s] for s in store], axis=0)
    storage = body.at_points(c)
    close(body.dense(pm.mass(model, materials), False),
          asm(BilinearForm(lambda u, v, w: storage(w.x) * u * v), basis).toarray())


@pytest.mark.parametrize("point", range(8))
def test_a_value_refused_at_one_point_names_the_cell_and_the_point(point):
    body = Body("HEX8", cells=1)
    model, materials = elastic(body)
    materials[0].set_value(0, point, "E", -5.0)
    nodes = ", ".join(str(n.id) for n in body.mesh[0][0].nodes())
    where = rf" — in Elasticity at cell 0 \(nodes {nodes}\)( of a \w+ submesh of \d+ cell\(s\))?, Gauss point {point}"
    for run in (lambda: pm.stiffness(model, materials),
                lambda: pm.tangent(model, materials, zero_strain(body, model))):
        with pytest.raises(RuntimeError) as refused:
            run()
        assert re.fullmatch(r"isotropic elasticity: E = -5 must be positive" + where, str(refused.value)), \
            str(refused.value)


# A section read in one cell: (case, operations, physics, component) — every component of the section.
SECTIONS = [
    (lambda: structure(pm.truss, 2), ("stiffness", "mass", "state"), "Truss", "E"),
    (lambda: structure(pm.truss, 3), ("stiffness", "mass"), "Truss", "A"),
    (lambda: structure(pm.truss, 3), ("mass",), "Truss", "rho"),
    (lambda: structure(pm.bernoulli, 1), ("stiffness",), "Bernoulli", "I"),
    (lambda: structure(pm.bernoulli, 2), ("stiffness", "mass", "state"), "Bernoulli", "E"),
    (lambda: structure(pm.bernoulli, 3), ("stiffness", "mass"), "Bernoulli", "J"),
    (lambda: structure(pm.bernoulli, 3), ("mass",), "Bernoulli", "rho"),
    (lambda: structure(pm.timoshenko, 1), ("stiffness", "beam_deformation"), "Timoshenko", "A_s"),
    (lambda: structure(pm.timoshenko, 2), ("stiffness", "state", "beam_deformation"), "Timoshenko", "G"),
    (lambda: structure(pm.timoshenko, 3), ("stiffness", "mass", "beam_deformation"), "Timoshenko", "I_y"),
    (lambda: shell("kirchhoff"), ("stiffness", "state"), "Shell", "E"),
    (lambda: shell("thick"), ("stiffness", "state"), "Shell", "h"),
    (lambda: shell("thick"), ("stiffness",), "Shell", "k_s"),
]


@pytest.mark.parametrize("make,ops,physics,name", SECTIONS, ids=[f"{r[2]}:{r[3]}" for r in SECTIONS])
def test_a_section_varying_within_a_cell_is_refused(make, ops, physics, name):
    case = make()
    materials = pm.material_field(case.model, case.pairs)
    zone = materials[0]
    assert zone.gauss_count() > 1
    cell, point = 2, zone.gauss_count() - 1
    before = zone.get(cell, 0, zone.components().index(name))
    zone.set_value(cell, point, name, 2.5 * before)
    nodes = ", ".join(str(n.id) for n in case.meshes[0][0][cell].nodes())
    for op in ops:
        owner = "beam_deformation" if op == "beam_deformation" else physics
        with pytest.raises(RuntimeError) as refused:
            if op == "beam_deformation":
                pm.beam_deformation(*case.beam, materials)
            else:
                case.run(op, materials)
        expected = (rf"{owner}: material component `{name}` varies within cell {cell} \(nodes {nodes}\)"
                    rf"( of a \w+ submesh of \d+ cell\(s\))?: {before:g} at Gauss point 0, {2.5 * before:g} at "
                    rf"Gauss point {point} — a section holds one value per cell")
        assert re.fullmatch(expected, str(refused.value)), (op, str(refused.value))
    # The same value at every point of every cell is read as before.
    zone.set_value(cell, point, name, before)
    for op in ops:
        if op != "beam_deformation":
            case.run(op, materials)
