"""Elasticity from Python: the builder, its refusals, and a displacement patch test solved through
the model API."""
import math

import numpy as np
import pytest

import pymavlor as pm

from test_model import imposed_values, plate


def three_tri3_subspaces():
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0, 0], [1, 0], [1, 1], [0, 1], [2, 0], [2, 1])]
    mesh = pm.Mesh(c, "TRI3")
    mesh[0].add_cell([n[0], n[1], n[2]])
    for cell in ([n[0], n[2], n[3]], [n[1], n[4], n[5]]):
        sub = pm.Mesh(c, "TRI3")
        sub[0].add_cell(cell)
        mesh = mesh | sub
    return c, mesh


def test_one_sub_model_per_subspace_with_its_material_lists():
    _, mesh = three_tri3_subspaces()
    space = pm.FiniteElementSpace(mesh)
    model = pm.elasticity(space, "plane_stress")
    assert len(model) == 3
    assert [m.material_components() for m in model] == [["E", "nu"]] * 3
    assert model[0].primal_vars() == ["u_x", "u_y"] and model[0].dual_vars() == ["f_x", "f_y"]
    ortho = pm.elasticity(space, " Plane_Strain ", "orthotropic")
    assert ortho[0].material_components()[-2:] == ["V1X", "V1Y"]
    assert len(pm.elasticity(space, "plane_strain", "anisotropic")[0].material_components()) == 23
    assert pm.elasticity(space, "plane_strain", None)[0].material_components() == ["E", "nu"]


def test_refusals():
    c, mesh = three_tri3_subspaces()
    space = pm.FiniteElementSpace(mesh)
    surface = pm.Coords(3)
    s = pm.Mesh(surface, "TRI3")
    s[0].add_cell([surface.add_node(p) for p in ([0, 0, 0], [1, 0, 0], [0, 1, 0])])
    cases = [
        (lambda: pm.elasticity(space[0], "plane_stress"), TypeError, ""),
        (lambda: pm.elasticity(space, 3), TypeError, ""),
        (lambda: pm.elasticity(space, "plane"), ValueError,
         "unknown kinematics 'plane' (expected plane_stress|plane_strain|axisymmetric|full_3d)"),
        (lambda: pm.elasticity(space, "plane_stress", "cubic"), ValueError,
         "unknown symmetry 'cubic' (expected isotropic|orthotropic|anisotropic)"),
        (lambda: pm.elasticity(space, "full_3d"), RuntimeError,
         "Elasticity: kinematics Full3D is incompatible with a 2-D space (2-D ⇒ "
         "plane_stress|plane_strain|axisymmetric, 3-D ⇒ full_3d)"),
        (lambda: pm.elasticity(space, "axisymmetric"), RuntimeError,
         "Elasticity: the `axisymmetric` kinematics requires an axisymmetric geometry (build the Coords with "
         "Coords::axisymmetric)"),
        (lambda: pm.elasticity(pm.FiniteElementSpace(s), "solid"), RuntimeError,
         "Elasticity: a 2-D element in a 3-D space is a manifold, not a solid"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value).startswith(message)


def clamp_both(model, coords, nodes):
    """Dirichlet on u_x and u_y at `nodes`, one multiplier node per constrained value."""
    imposed = pm.Mesh(coords, "POI1")
    for n in nodes:
        imposed[0].add_cell([n])
    out, mults = model, []
    for variable in ("u_x", "u_y"):
        m = pm.Mesh(coords, "POI1")
        for n in nodes:
            m[0].add_cell([coords.add_node(list(n.position()))])
        out = out | pm.dirichlet(model, variable, imposed, m)
        mults.append(m)
    return out, mults


@pytest.mark.parametrize("kind", ["TRI3", "QUA4"])
@pytest.mark.parametrize("kinematics", ["plane_stress", "plane_strain"])
def test_patch_test_reproduces_a_linear_displacement(kind, kinematics):
    c, nodes, mesh, boundary = plate(kind)
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), kinematics, "orthotropic")
    model, (mx, my) = clamp_both(solid, c, boundary)
    pairs = [("E_1", 200.0), ("E_2", 80.0), ("E_3", 60.0), ("nu_12", 0.25), ("nu_13", 0.2), ("nu_23", 0.3),
             ("G_12", 40.0), ("G_13", 30.0), ("G_23", 25.0), ("V1X", math.cos(0.4)), ("V1Y", math.sin(0.4))]
    k = pm.stiffness(model, pm.material_field(model, pairs))
    ux = lambda n: 1e-3 + 2e-3 * n.position()[0] - 1e-3 * n.position()[1]  # noqa: E731
    uy = lambda n: -5e-4 + 4e-4 * n.position()[0] + 1.5e-3 * n.position()[1]  # noqa: E731
    rhs = imposed_values(mx, [ux(n) for n in boundary], "imposed_u_x") | \
        imposed_values(my, [uy(n) for n in boundary], "imposed_u_y")
    u = k.solve(rhs)
    np.testing.assert_allclose(u.values(nodes, "u_x"), [ux(n) for n in nodes], rtol=0, atol=1e-13)
    np.testing.assert_allclose(u.values(nodes, "u_y"), [uy(n) for n in nodes], rtol=0, atol=1e-13)
