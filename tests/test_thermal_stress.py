"""Thermal stresses through deformation(u) − thermal_strain(…): a clamped heated block against the
closed forms of every kinematics, and plane strain against the 3-D prism it stands for."""
import numpy as np
import pytest

import pymavlor as pm

from meshes import planar_grid

E, NU, ALPHA, DT = 1000.0, 0.3, 1e-3, 10.0
LAWS = {
    "elasticity": (pm.elasticity, []),
    "orthotropic": (lambda fes, k: pm.elasticity(fes, k, "orthotropic"),
                    [("E_1", 1000.0), ("E_2", 400.0), ("E_3", 700.0), ("nu_12", 0.2), ("nu_13", 0.3), ("nu_23", 0.25),
                     ("G_12", 300.0), ("G_13", 250.0), ("G_23", 200.0),
                     ("V1X", 0.8), ("V1Y", 0.6), ("V1Z", 0.0), ("V2X", -0.6), ("V2Y", 0.8), ("V2Z", 0.0)]),
    "plasticity_perfect": (pm.plasticity_perfect, [("sigma_y", 3.0)]),
    "plasticity_isotropic": (pm.plasticity_isotropic, [("sigma_y", 3.0), ("H", 50.0)]),
    "mazars": (pm.mazars, [("eps_d0", 1e-3), ("A_t", 1.0), ("B_t", 1e3), ("A_c", 1.2), ("B_c", 1.5e3)]),
}


def materials(model, law, extra=()):
    return pm.material_field(model, list(extra) + [("E", E), ("nu", NU), ("alpha", ALPHA)] + LAWS[law][1])


def temperature(fes, per_cell):
    t = pm.ElementField(fes, ["T"])
    for c, v in enumerate(per_cell):
        t[0].set_cell_uniform(c, "T", float(v))
    return t


def clamped_block(kinematics):
    """A 2 × 2 grid (a HEX8 prism in 3-D; from r = 1 when axisymmetric) held at u = 0."""
    if kinematics == "full_3d":
        mesh, _ = prism(2, 2)
        return mesh
    if kinematics != "axisymmetric":
        return planar_grid(2, 2)[0]
    c = pm.Coords.axisymmetric()
    nodes = [[c.add_node([1.0 + i / 2, j / 2]) for j in range(3)] for i in range(3)]
    mesh = pm.Mesh(c, "QUA4")
    for i in range(2):
        for j in range(2):
            mesh[0].add_cell([nodes[i][j], nodes[i + 1][j], nodes[i + 1][j + 1], nodes[i][j + 1]])
    return mesh


@pytest.mark.parametrize("kinematics, expected", [
    ("plane_strain", -E * ALPHA * DT / (1 - 2 * NU)),
    ("plane_stress", -E * ALPHA * DT / (1 - NU)),
    ("axisymmetric", -E * ALPHA * DT / (1 - 2 * NU)),
    ("full_3d", -E * ALPHA * DT / (1 - 2 * NU)),
])
@pytest.mark.parametrize("law", ["elasticity", "plasticity_perfect"])
def test_a_clamped_heated_block_takes_the_closed_form_stress(kinematics, expected, law):
    mesh = clamped_block(kinematics)
    fes = pm.FiniteElementSpace(mesh)
    model = LAWS[law][0](fes, kinematics)
    # sigma_y (the first given wins) above the stress: the step stays elastic
    mats = materials(model, law, [("sigma_y", 100.0)] if law != "elasticity" else [])
    dim = 3 if kinematics == "full_3d" else 2
    u = pm.NodeField(mesh, ["u_x", "u_y", "u_z"][:dim])
    th = pm.thermal_strain(temperature(fes, [DT] * len(mesh[0])), mats, fes, 0.0)
    state = pm.integrate_behavior(model, pm.deformation(u, fes) - th, mats)
    names = state.components()
    for c in range(len(mesh[0])):
        for g in range(state[0].gauss_count()):
            values = state[0].point_values(c, g)
            assert values[names.index("sigma_xx")] == pytest.approx(expected, rel=1e-12)
            assert values[names.index("sigma_yy")] == pytest.approx(expected, rel=1e-12)
            if "sigma_zz" in names:  # the hoop, 3-D or plastic plane-strain stress
                zz = 0.0 if kinematics == "plane_stress" else expected
                assert values[names.index("sigma_zz")] == pytest.approx(zz, rel=1e-12, abs=1e-9)


def prism(nx, ny):
    """The planar_grid(nx, ny) square extruded to a HEX8 layer of unit depth, cells in the same order."""
    c = pm.Coords(3)
    nodes = [[c.add_node([i / nx, j / ny, z]) for j in range(ny + 1) for i in range(nx + 1)] for z in (0.0, 1.0)]
    mesh = pm.Mesh(c, "HEX8")
    for j in range(ny):
        for i in range(nx):
            k = j * (nx + 1) + i
            quad = [k, k + 1, k + nx + 2, k + nx + 1]
            mesh[0].add_cell([nodes[0][q] for q in quad] + [nodes[1][q] for q in quad])
    return mesh, nodes


def point_positions(mesh, nodes_xy, fes):
    """The (x, y) of every Gauss point, cell by cell."""
    f = pm.NodeField(mesh, ["X", "Y"])
    for n in nodes_xy:
        x = n.position()
        f[0].set_value(n, "X", x[0])
        f[0].set_value(n, "Y", x[1])
    g = pm.interp_to_gauss(f, fes)
    return [[tuple(g[0].point_values(c, p)) for p in range(g[0].gauss_count())] for c in range(len(mesh[0]))]


@pytest.mark.parametrize("law", list(LAWS))
def test_plane_strain_is_the_prism_held_at_u_z_0(law):
    """Two steps of random displacements and cell temperatures, past yield for the plastic laws:
    every stress (σ_zz included), p and damage of plane strain equal those of the prism with u_z = 0
    to 1e-10."""
    nx, ny = 3, 2
    rng = np.random.default_rng(7)
    flat, flat_nodes = planar_grid(nx, ny)
    solid, solid_nodes = prism(nx, ny)
    steps = [(rng.uniform(-4e-3, 4e-3, (len(flat_nodes), 2)), rng.uniform(5.0, 15.0, nx * ny)) for _ in range(2)]

    def run(mesh, fes, kinematics, layers, dim):
        model = LAWS[law][0](fes, kinematics)
        mats = materials(model, law)
        names = ["u_x", "u_y", "u_z"][:dim]
        prev, states = None, []
        for disp, temps in steps:
            u = pm.NodeField(mesh, names)
            for layer in layers:
                for n, d in zip(layer, disp):
                    u[0].set_value(n, "u_x", float(d[0]))
                    u[0].set_value(n, "u_y", float(d[1]))
            eps = pm.deformation(u, fes) - pm.thermal_strain(temperature(fes, temps), mats, fes, 0.0)
            prev = pm.integrate_behavior(model, eps, mats, prev)
            states.append(prev)
        return states

    fes2, fes3 = pm.FiniteElementSpace(flat), pm.FiniteElementSpace(solid)
    plane = run(flat, fes2, "plane_strain", [flat_nodes], 2)
    full = run(solid, fes3, "full_3d", solid_nodes, 3)
    at2, at3 = point_positions(flat, flat_nodes, fes2), point_positions(solid, solid_nodes[0] + solid_nodes[1], fes3)
    compared = ["sigma_xx", "sigma_yy", "sigma_xy", "sigma_zz", "p", "damage"]
    plastic = False
    for s2, s3 in zip(plane, full):
        n2, n3 = s2.components(), s3.components()
        names = [n for n in compared if n in n2 and n in n3]
        assert names[:3] == ["sigma_xx", "sigma_yy", "sigma_xy"] and ("sigma_zz" in names) == law.startswith("plast")
        for c in range(nx * ny):
            for g, xy in enumerate(at2[c]):
                v2 = s2[0].point_values(c, g)
                matches = [h for h, other in enumerate(at3[c]) if np.allclose(other, xy, atol=1e-12)]
                assert len(matches) == 2  # the two layers of the prism's rule
                for h in matches:
                    v3 = s3[0].point_values(c, h)
                    for name in names:
                        assert abs(v2[n2.index(name)] - v3[n3.index(name)]) <= 1e-10, (name, c, g)
                plastic |= "p" in names and v2[n2.index("p")] > 0.0
    assert plastic == law.startswith("plasticity")


def test_plane_stress_leaves_the_out_of_plane_strain_free():
    """A free square heated in plane stress: no stress, whatever eps_zz the mechanical strain holds."""
    mesh, nodes = planar_grid(1, 1)
    fes = pm.FiniteElementSpace(mesh)
    model = pm.plasticity_perfect(fes, "plane_stress")
    mats = materials(model, "plasticity_perfect")
    u = pm.NodeField(mesh, ["u_x", "u_y"])
    for n in nodes:
        x = n.position()
        u[0].set_value(n, "u_x", ALPHA * DT * x[0])
        u[0].set_value(n, "u_y", ALPHA * DT * x[1])
    th = pm.thermal_strain(temperature(fes, [DT]), mats, fes, 0.0)
    state = pm.integrate_behavior(model, pm.deformation(u, fes) - th, mats)
    for name in ("sigma_xx", "sigma_yy", "sigma_xy", "sigma_zz", "p"):
        assert abs(state.max(name)) < 1e-9 and abs(state.min(name)) < 1e-9
