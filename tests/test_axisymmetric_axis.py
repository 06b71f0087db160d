"""Axisymmetric cells touching the axis: a TRI3 cell with a Gauss point on r = 0 (or within
round-off of it) reads its hoop terms at its centroid, so every kernel stays finite, a uniform radial
strain is reproduced, and a body meshed down to the axis converges there as elsewhere, its axis
nodes held at u_r = 0 or not."""
import math

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.linalg

import pymavlor as pm

E, NU = 1000.0, 0.3
AXIS = {"exact": 0.0, "round-off": 3.0 * math.cos(math.pi / 2)}  # 1.8e-16


def axis_triangle(on_axis, first):
    """One TRI3 cell (0, 0), (1, 0), (0, 1) whose edge x = 0 lies on the axis (at r = on_axis),
    its nodes listed from `first`."""
    c = pm.Coords.axisymmetric()
    corners = [[on_axis, 0.0], [1.0, 0.0], [on_axis, 1.0]]
    nodes = [c.add_node(corners[(first + k) % 3]) for k in range(3)]
    mesh = pm.Mesh(c, "TRI3")
    mesh[0].add_cell(nodes)
    return mesh, nodes


SOLIDS = {
    "elasticity": (pm.elasticity, []),
    "plasticity_perfect": (pm.plasticity_perfect, [("sigma_y", 1e3)]),
    "mazars": (pm.mazars, [("eps_d0", 1.0), ("A_t", 1.0), ("B_t", 1e3), ("A_c", 1.2), ("B_c", 1.5e3)]),
}


@pytest.mark.parametrize("first", [0, 1, 2])
@pytest.mark.parametrize("axis", list(AXIS))
@pytest.mark.parametrize("solid", list(SOLIDS))
def test_a_triangle_with_an_edge_on_the_axis_reproduces_a_uniform_radial_strain(solid, axis, first):
    mesh, nodes = axis_triangle(AXIS[axis], first)
    fes = pm.FiniteElementSpace(mesh)
    model = SOLIDS[solid][0](fes, "axisymmetric")
    mats = pm.material_field(model, [("E", E), ("nu", NU)] + SOLIDS[solid][1])
    k = np.array(pm.stiffness(model, mats).dense()).reshape(6, 6)
    assert np.isfinite(k).all() and np.allclose(k, k.T, rtol=0, atol=1e-12 * abs(k).max())
    # the weights 2πr·|J|·w sum to the centroid's, so the cell is the centroid-rule one
    reduced = SOLIDS[solid][0](pm.FiniteElementSpace(mesh, None, "REDUCED"), "axisymmetric")
    k_reduced = np.array(pm.stiffness(reduced, pm.material_field(reduced, [("E", E), ("nu", NU)] + SOLIDS[solid][1])).dense())
    assert np.allclose(k, k_reduced.reshape(6, 6), rtol=0, atol=1e-12 * abs(k).max())

    c = 1e-3
    u = pm.NodeField(mesh, ["u_x", "u_y"])
    for n in nodes:
        u[0].set_value(n, "u_x", c * n.position()[0])
    eps = pm.deformation(u, fes)
    assert eps.components() == ["eps_xx", "eps_xy", "eps_yy", "eps_zz"]
    for g in range(3):
        assert eps[0].point_values(0, g) == pytest.approx([c, 0.0, 0.0, c], rel=1e-12, abs=1e-18)

    # σ_rr = σ_θθ = 2(λ + μ)c, σ_zz = 2λc at every point, and ∫Bᵀσ = K·u
    lam, mu = E * NU / ((1 + NU) * (1 - 2 * NU)), E / (2 * (1 + NU))
    state = pm.integrate_behavior(model, eps, mats)
    for g in range(3):
        assert state[0].point_values(0, g)[:4] == pytest.approx(
            [2 * (lam + mu) * c, 2 * lam * c, 2 * (lam + mu) * c, 0.0], rel=1e-12, abs=1e-12)
    forces = pm.internal_forces(model, state, u, mats)
    f = np.array([forces[0].value(n, v) for n in nodes for v in ("f_x", "f_y")])
    ku = k @ np.array([c * n.position()[0] if v == 0 else 0.0 for n in nodes for v in (0, 1)])
    assert np.allclose(f, ku, rtol=0, atol=1e-12 * abs(ku).max())
    geometric = np.array(pm.geometric(model, mats, state).dense())
    assert np.isfinite(geometric).all()


@pytest.mark.parametrize("axis", list(AXIS))
def test_a_mesh_down_to_the_axis_has_no_mechanism_but_the_axial_translation(axis):
    # a single such cell does not see its rotation about its centroid, a mesh does
    c = pm.Coords.axisymmetric()
    grid = {(i, j): c.add_node([AXIS[axis] if i == 0 else i / 3, j / 3]) for i in range(4) for j in range(4)}
    mesh = pm.Mesh(c, "TRI3")
    for i in range(3):
        for j in range(3):
            a, b, cc, d = grid[i, j], grid[i + 1, j], grid[i + 1, j + 1], grid[i, j + 1]
            for cell in (([a, b, cc], [a, cc, d]) if (i + j) % 2 else ([a, b, d], [b, cc, d])):
                mesh[0].add_cell(cell)
    model = pm.elasticity(pm.FiniteElementSpace(mesh), "axisymmetric")
    k = np.array(pm.stiffness(model, pm.material_field(model, [("E", E), ("nu", NU)])).dense()).reshape(32, 32)
    eigen = np.linalg.eigvalsh(k)
    assert (abs(eigen) < 1e-10 * eigen[-1]).sum() == 1


def test_conduction_on_a_triangle_touching_the_axis_is_finite():
    mesh, _ = axis_triangle(0.0, 0)
    fes = pm.FiniteElementSpace(mesh)
    model = pm.heat_conduction(fes)
    k = np.array(pm.stiffness(model, pm.material_field(model, [("k", 2.0)])).dense()).reshape(3, 3)
    # ∫ k ∇N·∇N 2πr dA, exact for the linear weight at the edge midpoints
    assert np.isfinite(k).all() and np.allclose(k.sum(axis=1), 0.0, atol=1e-12)


# Lamé's hollow sphere a = 1, b = 2 under internal pressure p = 1, its meridian half-annulus meshed
# with TRI3 down to the axis (both poles), the closed-form displacement imposed on both arcs.
A, B, P = 1.0, 2.0, 1.0
K_LAME = P * A**3 / (B**3 - A**3)


def u_sphere(R):
    return K_LAME / E * ((1 - 2 * NU) * R + (1 + NU) * B**3 / (2 * R**2))


def sigma_sphere(r, z):
    """σ_rr, σ_zz, σ_θθ, σ_rz of the closed form at (r, z)."""
    R = math.hypot(r, z)
    s, c = r / R, z / R
    radial, tangential = K_LAME * (1 - B**3 / R**3), K_LAME * (1 + B**3 / (2 * R**3))
    return [radial * s * s + tangential * c * c, radial * c * c + tangential * s * s, tangential,
            (radial - tangential) * s * c]


def elastic_stiffness(mesh):
    """The space, model, materials, dense stiffness and {(node id, "u_x" or "u_y"): row} of `mesh`."""
    fes = pm.FiniteElementSpace(mesh)
    model = pm.elasticity(fes, "axisymmetric")
    mats = pm.material_field(model, [("E", E), ("nu", NU)])
    k = pm.stiffness(model, mats)
    dofs = {(node, var.replace("f_", "u_")): a for a, (node, var) in enumerate(k.row_dofs())}
    return fes, model, mats, np.array(k.dense()).reshape(len(dofs), len(dofs)), dofs


def lame_sphere_errors(n, axis, held_on_axis):
    """The largest stress error over p at the Gauss points of the cells touching the axis, and
    elsewhere, and the largest |u_r| of an axis node over the cell size times p/E."""
    c = pm.Coords.axisymmetric()
    nt = 2 * n
    nodes, where = {}, {}
    for i in range(n + 1):
        R = A + (B - A) * i / n
        for j in range(nt + 1):
            phi = math.pi * j / nt
            r = AXIS[axis] if j in (0, nt) and axis == "exact" else R * math.cos(math.pi / 2 - phi)
            where[i, j] = (r, R * math.cos(phi))
            nodes[i, j] = c.add_node(list(where[i, j]))
    mesh = pm.Mesh(c, "TRI3")
    touching = []
    for i in range(n):
        for j in range(nt):
            q = [nodes[i, j], nodes[i + 1, j], nodes[i + 1, j + 1], nodes[i, j + 1]]
            # alternate diagonals, so cells with an edge on the axis and cells with one node there
            pair = ([q[0], q[1], q[2]], [q[0], q[2], q[3]]) if (i + j) % 2 else ([q[0], q[1], q[3]], [q[1], q[2], q[3]])
            for cell in pair:
                mesh[0].add_cell(cell)
                touching.append(j in (0, nt - 1))
    fes, model, mats, k, dofs = elastic_stiffness(mesh)
    u, held = np.zeros(len(dofs)), np.zeros(len(dofs), bool)
    for (i, j), node in nodes.items():
        r, z = where[i, j]
        R = math.hypot(r, z)
        if i in (0, n):
            u[dofs[node.id, "u_x"]], u[dofs[node.id, "u_y"]] = u_sphere(R) * r / R, u_sphere(R) * z / R
            held[dofs[node.id, "u_x"]] = held[dofs[node.id, "u_y"]] = True
        elif j in (0, nt) and held_on_axis:
            held[dofs[node.id, "u_x"]] = True
    free = ~held
    u[free] = scipy.sparse.linalg.spsolve(scipy.sparse.csc_matrix(k[np.ix_(free, free)]), -k[np.ix_(free, held)] @ u[held])
    field = pm.NodeField(mesh, ["u_x", "u_y", "X", "Y"])
    for (i, j), node in nodes.items():
        for var, v in (("u_x", u[dofs[node.id, "u_x"]]), ("u_y", u[dofs[node.id, "u_y"]]),
                       ("X", where[i, j][0]), ("Y", where[i, j][1])):
            field[0].set_value(node, var, float(v))
    state = pm.integrate_behavior(model, pm.deformation(field[["u_x", "u_y"]], fes), mats)
    points = pm.interp_to_gauss(field[["X", "Y"]], fes)
    errors = [0.0, 0.0]
    for cell, near in enumerate(touching):
        for g in range(3):
            got = state[0].point_values(cell, g)
            want = sigma_sphere(*points[0].point_values(cell, g))
            errors[0 if near else 1] = max(errors[0 if near else 1], max(abs(a - b) for a, b in zip(got, want)) / P)
    axis_u_r = max(abs(u[dofs[nodes[i, j].id, "u_x"]]) for i in range(1, n) for j in (0, nt))
    return errors + [axis_u_r / ((B - A) / n * P / E)]


# near the axis / elsewhere, n = 4, 8, 16: held 0.44 / 0.53, 0.25 / 0.28, 0.14 / 0.14; free 0.41,
# 0.24, 0.13 near the axis (0.44, 0.30, 0.32 with the point on the axis alone taking the limit
# ∂u_r/∂r), the free axis nodes' u_r 0.48, 0.27, 0.14 of the cell size times p/E
@pytest.mark.parametrize("held_on_axis", [True, False], ids=["held", "free"])
@pytest.mark.parametrize("axis", list(AXIS))
def test_a_sphere_meshed_down_to_the_axis_converges_there_as_elsewhere(axis, held_on_axis):
    errors = [lame_sphere_errors(n, axis, held_on_axis) for n in (4, 8, 16)]
    for coarse, fine in zip(errors, errors[1:]):
        assert fine[0] < 0.7 * coarse[0] and fine[1] < 0.7 * coarse[1]
        assert fine[2] <= 0.7 * coarse[2]  # u_r on the axis falls faster than the cell size
    for near, elsewhere, _ in errors:
        assert np.isfinite(near) and near <= 1.25 * elsewhere


# A solid cylinder of radius 1 spinning (ρω² = 1) with u_z = 0 held everywhere, its rim free: σ_rr =
# (3 − 2ν)/(8(1 − ν))·(1 − r²), σ_θθ = ((3 − 2ν) − (1 + 2ν)r²)/(8(1 − ν)). Loads ∫N_a·r·2πr dA by a
# degree-4 rule of six points (barycentric, weight).
DUNAVANT4 = [(0.816847572980459, 0.091576213509771, 0.109951743655322),
             (0.108103018168070, 0.445948490915965, 0.223381589678011)]


def spinning_cylinder_errors(n, held_on_axis):
    """The largest error of σ_rr and σ_θθ over σ_rr(0) at the Gauss points of the cells touching
    the axis, and elsewhere, and the largest |u_r| of an axis node."""
    c = pm.Coords.axisymmetric()
    nodes = {(i, j): c.add_node([i / n, j / n]) for i in range(n + 1) for j in range(3)}
    mesh = pm.Mesh(c, "TRI3")
    cells = []
    for i in range(n):
        for j in range(2):
            a, b, cc, d = nodes[i, j], nodes[i + 1, j], nodes[i + 1, j + 1], nodes[i, j + 1]
            for cell in (([a, b, cc], [a, cc, d]) if (i + j) % 2 else ([a, b, d], [b, cc, d])):
                mesh[0].add_cell(cell)
                cells.append((cell, i == 0))
    fes, model, mats, k, dofs = elastic_stiffness(mesh)
    f = np.zeros(len(dofs))
    for cell, _ in cells:
        x = np.array([node.position()[:2] for node in cell])
        area = abs(np.linalg.det(np.array([x[1] - x[0], x[2] - x[0]]))) / 2
        for p, q, w in DUNAVANT4:
            for bary in ((p, q, q), (q, p, q), (q, q, p)):
                r = np.dot(bary, x[:, 0])
                for a, node in enumerate(cell):
                    f[dofs[node.id, "u_x"]] += 2 * math.pi * w * area * bary[a] * r * r
    held = np.zeros(len(dofs), bool)
    for (i, _), node in nodes.items():
        held[dofs[node.id, "u_y"]] = True
        held[dofs[node.id, "u_x"]] = held_on_axis and i == 0
    u = np.zeros(len(dofs))
    u[~held] = scipy.sparse.linalg.spsolve(scipy.sparse.csc_matrix(k[np.ix_(~held, ~held)]), f[~held])
    field = pm.NodeField(mesh, ["u_x", "u_y", "X"])
    for node in nodes.values():
        for var in ("u_x", "u_y"):
            field[0].set_value(node, var, float(u[dofs[node.id, var]]))
        field[0].set_value(node, "X", node.position()[0])
    state = pm.integrate_behavior(model, pm.deformation(field[["u_x", "u_y"]], fes), mats)
    radii = pm.interp_to_gauss(field[["X"]], fes)
    s = 1 / (8 * (1 - NU))
    errors = [0.0, 0.0]
    for index, (_, near) in enumerate(cells):
        for g in range(3):
            r = radii[0].point_values(index, g)[0]
            got = state[0].point_values(index, g)
            want = (s * (3 - 2 * NU) * (1 - r * r), s * ((3 - 2 * NU) - (1 + 2 * NU) * r * r))
            error = max(abs(got[0] - want[0]), abs(got[2] - want[1])) / (s * (3 - 2 * NU))
            errors[0 if near else 1] = max(errors[0 if near else 1], error)
    return errors + [max(abs(u[dofs[nodes[0, j].id, "u_x"]]) for j in range(3))]


# near the axis / elsewhere, n = 4, 8, 16: 0.042 / 0.15, 0.012 / 0.077, 0.0035 / 0.040 held; 0.033,
# 0.0099, 0.0029 near the axis free (0.68, 0.66, 0.65 with the point on the axis alone taking the
# limit ∂u_r/∂r), the free axis nodes' u_r 8.5e-7, 1.1e-7, 1.4e-8
@pytest.mark.parametrize("held_on_axis", [True, False], ids=["held", "free"])
def test_a_spinning_solid_cylinder_converges_on_its_axis(held_on_axis):
    errors = [spinning_cylinder_errors(n, held_on_axis) for n in (4, 8, 16)]
    for coarse, fine in zip(errors, errors[1:]):
        assert fine[0] < 0.7 * coarse[0] and fine[1] < 0.7 * coarse[1]
        assert fine[2] <= 0.25 * coarse[2]  # u_r on the axis falls as the cell size squared
    for near, elsewhere, _ in errors:
        assert near <= 1.25 * elsewhere
