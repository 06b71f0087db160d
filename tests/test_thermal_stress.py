"""Thermal stresses through deformation(u) − thermal_strain(…): a clamped heated block against the
closed forms of every kinematics, plane strain against the 3-D prism it stands for, and the coupled
solid | heat_conduction recipe on one space run by Newton on the state as integrate_behavior returns it."""
import math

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


class CoupledStrip:
    """plasticity_isotropic | heat_conduction on one 4 × 2 space over [0, 2] × [0, 1]: the left edge held
    at u_x = 0 (and u_y = 0 at its foot) and T = 0, the right edge pulled to u_x = delta and held at T = 100."""

    def __init__(self):
        nx, ny = 4, 2
        self.mesh, nodes = planar_grid(nx, ny, size=(2.0, 1.0))
        self.fes = pm.FiniteElementSpace(self.mesh)
        solid, heat = pm.plasticity_isotropic(self.fes, "plane_strain"), pm.heat_conduction(self.fes)
        coords = self.mesh.coords()
        left = [nodes[j * (nx + 1)] for j in range(ny + 1)]
        right = [nodes[j * (nx + 1) + nx] for j in range(ny + 1)]
        self.held = []  # (sub-model, multiplier mesh, variable, value or None for delta)
        for physics, variable, targets, value in ((solid, "u_x", left, 0.0), (solid, "u_y", left[:1], 0.0),
                                                  (solid, "u_x", right, None), (heat, "T", left, 0.0),
                                                  (heat, "T", right, 100.0)):
            imposed, mults = pm.Mesh(coords, "POI1"), pm.Mesh(coords, "POI1")
            for n in targets:
                imposed[0].add_cell([n])
                mults[0].add_cell([coords.add_node(list(n.position()))])
            self.held.append((pm.dirichlet(physics, variable, imposed, mults), mults, variable, value))
        self.model = solid | heat
        for sub, *_ in self.held:
            self.model = self.model | sub
        self.mats = pm.material_field(self.model, [("E", 1000.0), ("nu", 0.3), ("alpha", 1e-5), ("k", 2.0),
                                                   ("sigma_y", 1.0), ("H", 50.0)])

    def imposed(self, delta):
        g = None
        for _, mults, variable, value in self.held:
            zone = pm.NodeField(mults, ["imposed_" + variable]) + (delta if value is None else value)
            g = zone if g is None else g | zone
        return g

    def inputs(self, x):
        return coupled_inputs(x, self.fes, self.mats)


def coupled_inputs(x, fes, mats):
    """The documented recipe: (deformation(u) − thermal_strain(T)) | gradient(T), one space."""
    t = x["T"]
    strain = pm.deformation(x[["u_x", "u_y"]], fes) - pm.thermal_strain(pm.interp_to_gauss(t, fes), mats, fes, 0.0)
    return strain | pm.gradient(t, fes)


def largest_difference(a, b):
    d = a - b
    return max((max(abs(d.min(c)), abs(d.max(c))) for c in d.components()), default=0.0)


def test_the_coupled_recipe_runs_newton_on_the_state_as_integrate_behavior_returns_it(tmp_path):
    """Two load steps past yield. The tangent holds no u–T block, so the first correction misses the thermal
    expansion; T is exact after it (heat is linear) and Newton is quadratic from there on the solid's rows."""
    strip = CoupledStrip()
    model, mats = strip.model, strip.mats
    f_ext = pm.external_forces(model, mats)
    k_linear = pm.stiffness(model[1:], mats)  # heat and the constraints; the solid's part is its tangent
    x, prev, plastic = pm.NodeField(strip.mesh, ["u_x", "u_y", "T"]), None, []
    for delta in (1e-2, 1.5e-2):
        g, residuals, forces_rows = strip.imposed(delta), [], []
        for _ in range(12):
            inputs = strip.inputs(x)
            state = pm.integrate_behavior(model, inputs, mats, prev)
            assert [z.components()[:3] for z in state] == [["sigma_xx", "sigma_yy", "sigma_xy"], ["flux_x", "flux_y"]]
            forces = pm.internal_forces(model, state, x, mats)
            assert largest_difference(forces, pm.internal_forces(model, state.consolidate(), x, mats)) <= 1e-14
            r = f_ext + g - forces
            residuals.append(math.sqrt(pm.xtx(r)))
            forces_rows.append(max(abs(r.min(c)) + abs(r.max(c)) for c in ("f_x", "f_y")))
            if residuals[-1] < 1e-10 * residuals[0]:
                break
            k = k_linear + pm.tangent(model, mats, inputs, prev)
            k.assemble()
            x = x + pm.solve(k, r)
        assert residuals[-1] < 1e-10 * residuals[0] and len(residuals) <= 6, residuals
        # Once below 0.1 of the first solid residual after the first correction, each at most ten times the
        # square of the one before (or at round-off).
        relative = [r / forces_rows[1] for r in forces_rows[1:]]
        assert min(relative) < 1e-10, relative
        for before, after in zip(relative, relative[1:]):
            assert before >= 0.1 or after <= max(10.0 * before ** 2, 1e-13), relative
        plastic.append((state.min("p"), state.max("p")))
        prev = state
    assert 0.0 < plastic[0][0] and plastic[0][1] < plastic[1][0]  # every point yields, and further at step 2
    inputs = strip.inputs(x)
    for assembled in (lambda s: pm.tangent(model, mats, inputs, s), lambda s: pm.geometric(model, mats, s)):
        as_returned, fused = assembled(state), assembled(state.consolidate())
        as_returned.assemble()
        fused.assemble()
        assert np.any(np.asarray(fused.dense()) != 0.0)
        assert np.array_equal(np.asarray(as_returned.dense()), np.asarray(fused.dense()))

    # The archive keeps the state as it is, and every consumer takes it back.
    path = str(tmp_path / "coupled.pym")
    pm.save(path, {"model": model, "mats": mats, "state": state, "x": x, "fes": strip.fes})
    back = pm.load(path)
    assert len(back["state"]) == 2
    assert summary(pm.internal_forces(back["model"], back["state"], back["x"], back["mats"])) == summary(
        pm.internal_forces(model, state, x, mats))
    again = pm.integrate_behavior(back["model"], coupled_inputs(back["x"], back["fes"], back["mats"]), back["mats"],
                                  back["state"])
    assert summary(again) == summary(pm.integrate_behavior(model, strip.inputs(x), mats, state.consolidate()))


def summary(field):
    """Each component's least, largest and summed value: equal fields on two registries give equal summaries."""
    return {c: (field.min(c), field.max(c), field.sum(c)) for c in field.components()}
