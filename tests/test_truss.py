"""Trusses from Python: bar forces and displacements of statically determinate trusses against hand
statics, in rotated frames, and the builder's refusals."""
import numpy as np
import pytest

import pymavlor as pm

AXES = "xyz"


def rotation(dim, seed):
    """A proper rotation of R^dim (identity for seed 0)."""
    if seed == 0 or dim == 1:
        return np.eye(dim)
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(dim, dim)))
    q = q * np.sign(np.diag(r))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q


def clamp_all(model, coords, nodes, dim):
    """Dirichlet on every displacement component at `nodes`; the multipliers' zero load is implicit."""
    imposed = pm.Mesh(coords, "POI1")
    for n in nodes:
        imposed[0].add_cell([n])
    out = model
    for a in AXES[:dim]:
        m = pm.Mesh(coords, "POI1")
        for n in nodes:
            m[0].add_cell([coords.add_node(list(n.position()))])
        out = out | pm.dirichlet(model, "u_" + a, imposed, m)
    return out


def hand_statics(points, bars, free, load, ea):
    """Bar forces from the equilibrium of the one free node, then its displacement from the bars'
    elongations N·L/EA = e·(u_free − 0)."""
    p = np.asarray(points, float)
    units, lengths = [], []
    for a, b in bars:
        v = p[b] - p[a]
        lengths.append(np.linalg.norm(v))
        # Unit vector pointing away from the free node, so a tension pulls the node along it.
        units.append((v if a == free else -v) / lengths[-1])
    e = np.array(units).T  # dim × bars
    forces = np.linalg.solve(e, -np.asarray(load, float))
    elongation = forces * np.array(lengths) / ea
    # Elongation of a bar = −e·u_free (e points away from the free node).
    u = np.linalg.solve(-e.T, elongation)
    return forces, u


CASES = [
    # dim, node positions, bars, free node, load
    (2, [[0, 0], [4, 0], [1.5, 2.0]], [(0, 2), (2, 1)], 2, [3.0, -10.0]),
    (3, [[0, 0, 0], [3, 0, 0], [0, 2, 0], [1.0, 0.8, 2.5]], [(0, 3), (3, 1), (2, 3)], 3, [2.0, -1.0, -8.0]),
]


@pytest.mark.parametrize("dim,points,bars,free,load", CASES)
@pytest.mark.parametrize("seed", [0, 7])
def test_determinate_truss_against_hand_statics(dim, points, bars, free, load, seed):
    rot = rotation(dim, seed)
    pts = [rot @ np.asarray(x, float) for x in points]
    f = rot @ np.asarray(load, float)
    e_mod, area = 210.0, 0.5
    forces, u_free = hand_statics(pts, bars, free, f, e_mod * area)

    c = pm.Coords(dim)
    nodes = [c.add_node([float(v) for v in x]) for x in pts]
    mesh = pm.Mesh(c, "SEG2")
    for a, b in bars:
        mesh[0].add_cell([nodes[a], nodes[b]])
    fes = pm.FiniteElementSpace(mesh)
    bars_model = pm.truss(fes)
    assert len(bars_model) == 1 and bars_model[0].physics() == ["mechanical"]
    model = clamp_all(bars_model, c, [n for i, n in enumerate(nodes) if i != free], dim)
    mat = pm.material_field(model, [("E", e_mod), ("A", area)])
    k = pm.stiffness(model, mat)
    loaded = pm.Mesh(c, "POI1")
    loaded[0].add_cell([nodes[free]])
    names = ["f_" + a for a in AXES[:dim]]
    load_field = pm.NodeField(loaded, names)
    for i in range(dim):
        load_field[0].set(0, i, float(f[i]))
    u = k.solve(load_field)
    got = [u.values([nodes[free]], "u_" + a)[0] for a in AXES[:dim]]
    np.testing.assert_allclose(got, u_free, rtol=1e-12, atol=1e-14)
    for i, n in enumerate(nodes):
        if i != free:
            assert max(abs(u.values([n], "u_" + a)[0]) for a in AXES[:dim]) < 1e-14

    # The axial forces through the behaviour: n = E·A·eᵀεe at every Gauss point of every bar.
    eps = pm.deformation(u.filter_components(["u_" + a for a in AXES[:dim]]), fes)
    state = pm.integrate_behavior(bars_model, eps, pm.material_field(bars_model, [("E", e_mod), ("A", area)]))
    assert state[0].components() == ["n"]
    for cell, expected in enumerate(forces):
        for g in range(state[0].gauss_count()):
            assert state[0].point_values(cell, g)[0] == pytest.approx(expected, rel=1e-11, abs=1e-12)


def test_builder_per_subspace_and_refusals():
    c = pm.Coords(2)
    a, b, d = c.add_node([0.0, 0.0]), c.add_node([1.0, 0.0]), c.add_node([1.0, 1.0])
    m1, m2 = pm.Mesh(c, "SEG2"), pm.Mesh(c, "SEG2")
    m1[0].add_cell([a, b])
    m2[0].add_cell([b, d])
    model = pm.truss(pm.FiniteElementSpace(m1 | m2))
    assert len(model) == 2 and model.primal_vars() == ["u_x", "u_y"] and model.dual_vars() == ["f_x", "f_y"]
    assert str(model[0]) == "SubModel<Truss>"
    assert len(pm.truss(pm.FiniteElementSpace(m1)[1:])) == 0
    tri = pm.Mesh(c, "TRI3")
    tri[0].add_cell([a, b, d])
    with pytest.raises(RuntimeError, match=r"^Truss: a bar needs SEG2 elements, got TRI3$"):
        pm.truss(pm.FiniteElementSpace(m1 | tri))
    with pytest.raises(TypeError):
        pm.truss(pm.FiniteElementSpace(m1)[0])
    axi = pm.Coords.axisymmetric()
    seg = pm.Mesh(axi, "SEG2")
    seg[0].add_cell([axi.add_node([1.0, 0.0]), axi.add_node([2.0, 0.0])])
    with pytest.raises(RuntimeError, match="^Truss: axisymmetric geometries are not supported \u2014 a segment in "
                                           "a meridian plane is a shell of revolution, not a bar$"):
        pm.truss(pm.FiniteElementSpace(seg))


def test_mass_and_geometric_matrices_of_a_triangle_truss():
    """Assembled through the model drivers: the consistent mass moves a rigid translation with the total mass
    ρ·Σ A·L, and the geometric stiffness from the axial forces equals Σ (n/L)·[[P, −P], [−P, P]]."""
    pts = np.array([[0.0, 0.0], [3.0, 0.5], [1.0, 2.0]])
    bars = [(0, 1), (1, 2), (2, 0)]
    c = pm.Coords(2)
    nodes = [c.add_node(list(p)) for p in pts]
    mesh = pm.Mesh(c, "SEG2")
    for a, b in bars:
        mesh[0].add_cell([nodes[a], nodes[b]])
    fes = pm.FiniteElementSpace(mesh)
    model = pm.truss(fes)
    rho, area = 7.5, 0.2
    mat = pm.material_field(model, [("E", 10.0), ("A", area), ("rho", rho)])
    m = pm.mass(model, mat)
    dofs = m.row_dofs()
    n = len(dofs)
    dense = np.array(m.dense()).reshape(n, n)
    lengths = [np.linalg.norm(pts[b] - pts[a]) for a, b in bars]
    assert [v for _, v in dofs] == ["f_x", "f_y"] * 3
    shift = np.array([0.6, 0.8] * 3)
    assert shift @ dense @ shift == pytest.approx(rho * area * sum(lengths), rel=1e-14)

    forces = [2.0, -1.5, 4.0]
    stress = pm.ElementField(fes, ["n"])
    for cell, f in enumerate(forces):
        for g in range(stress[0].gauss_count()):
            stress[0].set(cell, g, 0, f)
    kg = pm.geometric(model, mat, stress)
    assert kg.row_dofs() == dofs
    got = np.array(kg.dense()).reshape(n, n)
    row = {(node, v): i for i, (node, v) in enumerate(dofs)}
    want = np.zeros((n, n))
    for (a, b), f, length in zip(bars, forces, lengths):
        e = (pts[b] - pts[a]) / length
        p = np.eye(2) - np.outer(e, e)
        for s, x in ((1, a), (-1, b)):
            for t, y in ((1, a), (-1, b)):
                for i, vi in enumerate(("f_x", "f_y")):
                    for j, vj in enumerate(("f_x", "f_y")):
                        want[row[nodes[x].id, vi], row[nodes[y].id, vj]] += s * t * f / length * p[i, j]
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-14)
    without_rho = pm.material_field(model, [("E", 10.0), ("A", area)])
    with pytest.raises(RuntimeError, match="^Truss mass matrix: material component `rho` \\(density\\) is required$"):
        pm.mass(model, without_rho)


def test_internal_forces_from_the_axial_force_equal_k_u():
    """Through the internal-forces driver: the nodal forces of the integrated state n are K·u for any
    displacement, each bar adding −n·e and +n·e at its ends."""
    pts = [[0.0, 0.0, 0.0], [2.0, 1.0, 0.5], [1.0, 3.0, -1.0], [-1.0, 0.5, 2.0]]
    c = pm.Coords(3)
    nodes = [c.add_node(p) for p in pts]
    mesh = pm.Mesh(c, "SEG2")
    for a, b in [(0, 1), (1, 2), (2, 3), (3, 0), (0, 2)]:
        mesh[0].add_cell([nodes[a], nodes[b]])
    fes = pm.FiniteElementSpace(mesh)
    model = pm.truss(fes)
    mat = pm.material_field(model, [("E", 7.0), ("A", 0.3)])
    u = pm.NodeField(mesh, ["u_x", "u_y", "u_z"])
    rng = np.random.default_rng(3)
    for k in range(len(nodes)):
        for i in range(3):
            u[0].set(k, i, float(rng.normal()))
    state = pm.integrate_behavior(model, pm.deformation(u, fes), mat)
    f = pm.internal_forces(model, state, u, mat)
    ku = pm.stiffness(model, mat) * u
    for a in AXES:
        np.testing.assert_allclose(f.values(nodes, "f_" + a), ku.values(nodes, "f_" + a), rtol=1e-12, atol=1e-13)
