"""Module functions that carry fields to and from the Gauss points, against scikit-fem on the same
points and cells, and their argument refusals."""
import math

import numpy as np
import pytest
import skfem

import pymavlor as pm
from meshes import planar_grid
from test_forces import clamp


def build(p, t, kind):
    """A mesh of one submesh over the points p (n × d) and cells t (m × k), nodes in point order."""
    c = pm.Coords(p.shape[1])
    nodes = [c.add_node([float(v) for v in x]) for x in p]
    m = pm.Mesh(c, kind)
    for cell in t:
        m[0].add_cell([nodes[int(i)] for i in cell])
    return nodes, m, pm.FiniteElementSpace(m)


def node_field(nodes, mesh, name, values):
    f = pm.NodeField(mesh, [name])
    for n, v in zip(nodes, values):
        f[0].set_value(n, name, float(v))
    return f


CASES = {
    "TRI3": lambda: (skfem.MeshTri.init_tensor(np.linspace(0, 1, 5), np.linspace(0, 2, 4)), skfem.ElementTriP1()),
    "QUA4": lambda: (skfem.MeshQuad.init_tensor(np.linspace(0, 1, 5), np.linspace(0, 2, 4)), skfem.ElementQuad1()),
    "TET4": lambda: (skfem.MeshTet.init_tensor(*(np.linspace(0, 1, 4),) * 3), skfem.ElementTetP1()),
}


@pytest.mark.parametrize("kind", list(CASES))
def test_integrals_match_scikit_fem_functionals(kind):
    mesh, element = CASES[kind]()
    p, t = mesh.p.T, mesh.t.T
    rng = np.random.default_rng(3)
    u = rng.normal(size=len(p))
    basis = skfem.Basis(mesh, element)

    @skfem.Functional
    def total(w):
        return w["u"]

    want = skfem.asm(total, basis, u=basis.interpolate(u))
    nodes, m, fes = build(p, t, kind)
    f = node_field(nodes, m, "u", u)
    assert math.isclose(pm.integral(f, "u", fespace=fes), want, rel_tol=1e-12, abs_tol=1e-12)
    # The same values at the Gauss points, integrated as an element field.
    g = pm.interp_to_gauss(f, fes)
    assert g.components() == ["u"]
    assert math.isclose(pm.integral(g, "u"), want, rel_tol=1e-12, abs_tol=1e-12)
    # `fespace` plays no part for an element field.
    assert math.isclose(pm.integral(g, "u", fespace=pm.FiniteElementSpace(m)), want, rel_tol=1e-12, abs_tol=1e-12)


@pytest.mark.parametrize("kind", ["TRI3", "TET4"])
def test_gradients_match_scikit_fem(kind):
    mesh, element = CASES[kind]()
    p, t = mesh.p.T, mesh.t.T
    u = np.sin(p[:, 0] * 2.0) + p[:, 1] ** 2
    basis = skfem.Basis(mesh, element)
    want = basis.interpolate(u).grad  # (d, cells, points), constant per cell
    nodes, m, fes = build(p, t, kind)
    grad = pm.gradient(node_field(nodes, m, "T", u), fes)
    d = p.shape[1]
    zone = grad[0]
    assert zone.components() == ["grad_T_" + a for a in "xyz"[:d]]
    got = np.array([zone.point_values(c, 0) for c in range(zone.cell_count())])
    assert np.allclose(got, want[:, :, 0].T, rtol=1e-12, atol=1e-12)


def test_strains_and_divergence_from_python():
    p = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    nodes, m, fes = build(p, np.array([[0, 1, 2, 3]]), "QUA4")
    u = pm.NodeField(m, ["u_x", "u_y"])
    for n, x in zip(nodes, p):
        u[0].set_value(n, "u_x", 0.3 * x[0])
        u[0].set_value(n, "u_y", 0.8 * x[0])
    eps = pm.deformation(u, fes)
    assert eps.components() == ["eps_xx", "eps_xy", "eps_yy"]
    assert np.allclose(eps[0].point_values(0, 0), [0.3, 0.4, 0.0])
    mat = pm.ElementField(fes, ["alpha"])
    mat[0].set_uniform("alpha", 1e-5)
    temp = pm.ElementField(fes, ["T"])
    temp[0].set_uniform("T", 120.0)
    th = pm.thermal_strain(temp, mat, fes, 20)
    assert th.components() == ["eps_xx", "eps_xy", "eps_yy", "eps_zz"]  # eps_zz across the plane
    assert np.allclose(th[0].point_values(0, 1), [1e-3, 0.0, 1e-3, 1e-3])
    sigma = pm.ElementField(fes, ["sigma_xx", "sigma_xy", "sigma_yy"])
    sigma[0].set_uniform("sigma_xx", 1.0)
    forces = pm.divergence(sigma, "sigma")
    assert forces.components() == ["div_sigma_x", "div_sigma_y"]
    assert sigma.divergence("sigma").components() == forces.components()
    right = sum(forces.value(n, "div_sigma_x") for n, x in zip(nodes, p) if x[0] == 1.0)
    assert math.isclose(right, 1.0, rel_tol=1e-12)
    both = pm.consolidate_element(mat | temp)
    assert both.components() == ["alpha", "T"] and len(both) == 1
    mask = pm.mask_element(temp, ge=100.0)
    assert mask[0].point_values(0, 0) == [1.0]


@pytest.fixture
def square():
    p = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    nodes, m, fes = build(p, np.array([[0, 1, 2], [0, 2, 3]]), "TRI3")
    return {"nf": node_field(nodes, m, "T", [1, 2, 3, 4]), "ef": pm.ElementField(fes, ["T"]), "fes": fes, "mesh": m}


REFUSALS = [
    (lambda s: pm.integral(s["nf"], "T"), TypeError, "integral: a NodeField needs a FiniteElementSpace (fespace=...)"),
    (lambda s: pm.integral(3.0, "T"), TypeError, "integral: expected a NodeField (with fespace=...) or an ElementField"),
    (lambda s: pm.integral(s["ef"], "w"), RuntimeError, "integral: no sub-field defines component w"),
    (lambda s: pm.gradient(s["ef"], s["fes"]), TypeError, None),
    (lambda s: pm.deformation(s["nf"], s["fes"]), RuntimeError,
     "deformation: the displacement field carries 1 component(s) but the FE space is 2-D — expected exactly one "
     "displacement component per axis"),
    (lambda s: pm.thermal_strain(s["ef"], s["ef"], s["fes"]), TypeError, None),
    (lambda s: pm.thermal_strain(s["ef"], s["ef"], s["fes"], "hot"), TypeError, None),
    (lambda s: pm.mask_element(s["nf"], ge=0), TypeError, "expected a PyElementField or PySubElementField"),
    (lambda s: pm.mask_element(s["ef"]), RuntimeError,
     "value band: at least one bound (`ge`/`gt`/`le`/`lt`) must be given"),
    (lambda s: pm.mask_element(s["ef"], ge=2, le=1), RuntimeError, "value band: lower bound (2) is greater than upper bound (1)"),
    (lambda s: pm.mask_element(s["ef"], ge=0, components="T"), TypeError, None),
    (lambda s: pm.divergence(s["ef"], "T"), RuntimeError, None),
    (lambda s: pm.divergence(s["nf"], "T"), TypeError, None),
    (lambda s: pm.consolidate_element(s["nf"]), TypeError, None),
    (lambda s: pm.interp_to_gauss(s["nf"], s["nf"]), TypeError, None),
]


@pytest.mark.parametrize("call, exc, message", REFUSALS)
def test_refusals(square, call, exc, message):
    with pytest.raises(exc) as e:
        call(square)
    if message is not None:
        assert str(e.value) == message


@pytest.mark.parametrize("which, tail", [
    ("temperature", r"thermal_strain expects a zone of `temperature` on fespace\[0\] \(SubFiniteElementSpace<TRI3, "
                    r"LAGRANGE1, GAUSS> over 2 cell\(s\)\) with the components T; none of the 1 zone\(s\) lies on it\. "
                    r"Interpolate it on `fespace`: interp_to_gauss\(T, fespace\)$"),
    ("materials", r"thermal_strain expects a zone of `materials` on fespace\[0\] \(.*\) with the components alpha; "
                  r"the 1 zone\(s\) on it do not carry them all\. Build it with material_field, with \"alpha\", on a "
                  r"model over `fespace`$"),
])
def test_thermal_strain_names_the_sub_space_a_field_misses(square, which, tail):
    """The lookup's words, then the sub-space in Python's words and what to pass."""
    elsewhere = pm.ElementField(pm.FiniteElementSpace(square["mesh"]), ["T"])  # another space on the same mesh
    temperature = elsewhere if which == "temperature" else square["ef"]
    with pytest.raises(RuntimeError, match=r"^no SubElementField .* — " + tail):
        pm.thermal_strain(temperature, square["ef"], square["fes"], 0.0)


def triangle(order):
    """One TRI3 cell (0, 0), (1, 0), (0, 1) in a Coords of its own, its nodes added in `order`, and
    T = 1 + x + 2·y on them."""
    c = pm.Coords(2)
    positions = ([0.0, 0.0], [1.0, 0.0], [0.0, 1.0])
    added = {i: c.add_node(positions[i]) for i in order}
    nodes = [added[i] for i in range(3)]
    m = pm.Mesh(c, "TRI3")
    m[0].add_cell(nodes)
    return nodes, m, node_field(nodes, m, "T", [1 + x + 2 * y for x, y in ([0, 0], [1, 0], [0, 1])])


def test_a_field_is_read_only_through_a_space_of_its_own_coords():
    # the same triangle built twice, the second with its node ids reversed: read by id, the first
    # field gave (−1, −2) on the second space
    nodes, m, t = triangle([0, 1, 2])
    other_nodes, other, t_other = triangle([2, 1, 0])
    assert [n.id for n in nodes] == [0, 1, 2] and [n.id for n in other_nodes] == [2, 1, 0]
    space, other_space = pm.FiniteElementSpace(m), pm.FiniteElementSpace(other)
    assert np.allclose(pm.gradient(t, space)[0].point_values(0, 0), [1.0, 2.0], rtol=0, atol=1e-14)
    assert np.allclose(pm.gradient(t_other, other_space)[0].point_values(0, 0), [1.0, 2.0], rtol=0, atol=1e-14)
    u = pm.NodeField(m, ["u_x", "u_y"]) + 1.0
    temp, alpha = pm.ElementField(space, ["T"]), pm.ElementField(space, ["alpha"])
    for call in (lambda: pm.gradient(t, other_space), lambda: pm.interp_to_gauss(t, other_space),
                 lambda: t.gradient(other_space), lambda: t.interp_to_gauss(other_space),
                 lambda: pm.deformation(u, other_space),
                 lambda: pm.thermal_strain(temp, pm.ElementField(other_space, ["alpha"]), other_space, 0.0),
                 lambda: pm.thermal_strain(temp, alpha, other_space, 0.0),
                 lambda: pm.thermal_strain(pm.ElementField(other_space, ["T"]), alpha, other_space, 0.0)):
        with pytest.raises(RuntimeError, match="^mismatched Coords$"):
            call()


def test_a_cell_node_the_field_does_not_hold_is_refused():
    # 5 everywhere on the left cell only: its value at node 3 was read as 0, giving the right cell
    # a gradient of −5
    p = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0], [2.0, 0.0]])
    nodes, m, fes = build(p, np.array([[0, 2, 3], [0, 1, 2], [1, 4, 2]]), "TRI3")
    left = pm.Mesh(m.coords(), "TRI3")
    left[0].add_cell([nodes[0], nodes[2], nodes[3]])
    left[0].add_cell([nodes[0], nodes[1], nodes[2]])
    five = pm.NodeField(left, ["T"]) + 5.0
    u = pm.NodeField(left, ["u_x", "u_y"])
    for name, call, component in (("gradient", lambda: pm.gradient(five, fes), "T"),
                                  ("gradient", lambda: five.gradient(fes), "T"),
                                  ("interp_to_gauss", lambda: pm.interp_to_gauss(five, fes), "T"),
                                  ("interp_to_gauss", lambda: five.interp_to_gauss(fes), "T"),
                                  ("deformation", lambda: pm.deformation(u, fes), "u_x")):
        with pytest.raises(RuntimeError, match=rf"^{name}: no subfield defines \(node {nodes[4].id}, component "
                                               rf"{component}\) of cell 2 of the FE subspace$"):
            call()
    # a component held at some nodes only is refused where it is missing, naming the components held
    # at every node, which the call can select
    partial = pm.NodeField(m, ["T"]) + 5.0 | pm.NodeField(left, ["q"])
    with pytest.raises(RuntimeError, match=rf"^gradient: no subfield defines \(node {nodes[4].id}, component q\) "
                                           r"of cell 2 of the FE subspace; the field holds q at other nodes only — "
                                           r'select the components held at every node of the FE subspace, as '
                                           r'field\["T"\]$'):
        pm.gradient(partial, fes)
    assert pm.gradient(partial["T"], fes).components() == ["grad_T_x", "grad_T_y"]
    # on the cells it holds, the field is read as before
    grad = pm.gradient(five, pm.FiniteElementSpace(left))
    assert np.allclose([grad[0].point_values(c, 0) for c in range(2)], 0.0, rtol=0, atol=1e-14)
    assert pm.interp_to_gauss(five, pm.FiniteElementSpace(left))[0].point_values(1, 0) == pytest.approx([5.0])


def test_a_solution_with_multipliers_is_refused_with_the_selection_that_works():
    mesh, nodes = planar_grid(3, 2)
    c, fes = mesh.coords(), pm.FiniteElementSpace(mesh)
    left = [n for n in nodes if n.position()[0] == 0.0]
    heat = pm.heat_conduction(fes)
    model = clamp(heat, c, left, ["T"])
    t = pm.stiffness(model, pm.material_field(model, [("k", 1.0)])).solve(pm.NodeField(mesh, ["q"]) + 1.0)
    assert t.components() == ["T", "lambda_T"]
    for name, call, first in (("interp_to_gauss", pm.interp_to_gauss, "T"), ("gradient", pm.gradient, "grad_T_x")):
        with pytest.raises(RuntimeError, match=rf'^{name}: no subfield defines \(node {nodes[0].id}, component '
                                               r'lambda_T\) of cell 0 of the FE subspace; the field holds lambda_T at '
                                               r'other nodes only — select the components held at every node of the '
                                               r'FE subspace, as field\["T"\]$'):
            call(t, fes)
        assert call(t["T"], fes).components()[0] == first
    solid = pm.elasticity(fes, "plane_strain")
    model = clamp(solid, c, left, ["u_x", "u_y"])
    u = pm.stiffness(model, pm.material_field(model, [("E", 1.0), ("nu", 0.3)])).solve(
        pm.NodeField(mesh, ["f_y"]) + 0.01)
    with pytest.raises(RuntimeError, match=r"^deformation: the displacement field carries 4 component\(s\) but the "
                                           r"FE space is 2-D — expected exactly one displacement component per axis; "
                                           r'select them, as field\[\["u_x", "u_y"\]\]$'):
        pm.deformation(u, fes)
    assert pm.deformation(u[["u_x", "u_y"]], fes).components() == ["eps_xx", "eps_xy", "eps_yy"]
    # The spelling the displace docstring gives.
    tip = nodes[-1]
    moved = [a + b for a, b in zip(tip.position(), (u.value(tip, "u_x"), u.value(tip, "u_y")))]
    pm.displace(u[["u_x", "u_y"]], ["u_x", "u_y"])
    assert tip.position() == moved and abs(u.value(tip, "u_y")) > 0.01
