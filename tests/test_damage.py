"""Damage from Python: the three builders, their refusals, and uniaxial strain paths integrated step by
step on one cell against the laws' closed forms."""
import math

import numpy as np
import pytest

import pymavlor as pm

from test_elasticity import three_tri3_subspaces
from test_model import plate

CEILING = 0.999999999999
E, NU = 30000.0, 0.2


def one_quad():
    c = pm.Coords(2)
    mesh = pm.Mesh(c, "QUA4")
    mesh[0].add_cell([c.add_node(p) for p in ([0, 0], [2, 0], [2, 1], [0, 1])])
    return pm.FiniteElementSpace(mesh)


def one_hex():
    c = pm.Coords(3)
    corners = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]]
    mesh = pm.Mesh(c, "HEX8")
    mesh[0].add_cell([c.add_node(p) for p in corners])
    return pm.FiniteElementSpace(mesh)


SIC_2D = ["E", "nu", "eps_0_1", "eps_c_1", "d_max_1", "eps_0_2", "eps_c_2", "d_max_2", "eps_0_3", "eps_c_3",
          "d_max_3", "V1X", "V1Y"]


@pytest.mark.parametrize("builder, material, state", [
    (pm.mazars, ["E", "nu", "eps_d0", "A_t", "B_t", "A_c", "B_c"], ["kappa"]),
    (pm.damage_tc, ["E", "nu", "f_t", "f_c", "A_t", "A_c"], ["r_plus", "r_minus", "d_plus", "d_minus"]),
    (pm.damage_sic_sic, SIC_2D, ["kappa_1", "kappa_2", "kappa_3", "d_1", "d_2", "d_3"]),
])
def test_builders_give_one_sub_model_per_subspace_with_the_law_lists(builder, material, state):
    _, mesh = three_tri3_subspaces()
    fes = pm.FiniteElementSpace(mesh)
    model = builder(fes, " Plane_Stress ")
    assert len(model) == 3
    assert [m.material_components() for m in model] == [material] * 3
    assert model[0].primal_vars() == ["u_x", "u_y"] and model[0].has_behavior()
    assert str(model[0]) == "SubModel<Damage>"
    # The state a step integrates into: the stresses, the damage, the law's variables.
    deformation = pm.ElementField(fes, ["eps_xx", "eps_yy", "eps_xy"])
    values = {"E": 200.0, "nu": 0.25, "V1X": 1.0, "V1Y": 0.0}
    pairs = [(name, values.get(name, 1.0)) for name in material]
    out = pm.integrate_behavior(model, deformation, pm.material_field(model, pairs))
    assert out[0].components() == ["sigma_xx", "sigma_yy", "sigma_xy", "damage"] + state


def test_sic_sic_lists_the_three_dimensional_axes():
    names = pm.damage_sic_sic(one_hex(), "solid")[0].material_components()
    assert len(names) == 17 and names[-6:] == ["V1X", "V1Y", "V1Z", "V2X", "V2Y", "V2Z"]


def test_refusals():
    c, mesh = three_tri3_subspaces()
    space = pm.FiniteElementSpace(mesh)
    boundary = pm.Mesh(c, "SEG2")
    boundary[0].add_cell([c.add_node([0, 0]), c.add_node([1, 0])])
    cases = [
        (lambda: pm.mazars(space[0], "plane_stress"), TypeError, ""),
        (lambda: pm.damage_tc(space, None), TypeError, ""),
        (lambda: pm.damage_sic_sic(space, "3d"), ValueError,
         "unknown kinematics '3d' (expected plane_stress|plane_strain|axisymmetric|full_3d)"),
        (lambda: pm.mazars(pm.FiniteElementSpace(boundary), "plane_strain"), RuntimeError,
         "Damage: a 1-D element in a 2-D space is a manifold, not a solid"),
        (lambda: pm.damage_tc(space, "full_3d"), RuntimeError,
         "Damage: kinematics Full3D is incompatible with a 2-D space"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value).startswith(message)


def test_stiffness_is_the_undamaged_elastic_one():
    _, _, mesh, _ = plate("QUA4")
    space = pm.FiniteElementSpace(mesh)
    damaged = pm.mazars(space, "plane_strain")
    elastic = pm.elasticity(space, "plane_strain")
    pairs = [("E", E), ("nu", NU), ("eps_d0", 1e-4), ("A_t", 1.0), ("B_t", 1e4), ("A_c", 1.2), ("B_c", 1500.0)]
    kd = pm.stiffness(damaged, pm.material_field(damaged, pairs))
    ke = pm.stiffness(elastic, pm.material_field(elastic, [("E", E), ("nu", NU)]))
    np.testing.assert_array_equal(np.asarray(kd.dense()), np.asarray(ke.dense()))


class Steps:
    """Uniaxial stress along x on one plane-stress cell (ε_yy = −ν·ε_xx, ε_zz from ν), one step at a time,
    each state the previous state of the next."""

    def __init__(self, builder, pairs):
        self.space = one_quad()
        self.model = builder(self.space, "plane_stress")
        self.materials = pm.material_field(self.model, pairs)
        self.state = None

    def step(self, strain):
        deformation = pm.ElementField(self.space, ["eps_xx", "eps_yy", "eps_xy"])
        deformation[0].set_uniform("eps_xx", strain)
        deformation[0].set_uniform("eps_yy", -NU * strain)
        self.state = pm.integrate_behavior(self.model, deformation, self.materials, prev=self.state)
        zone = self.state[0]
        return dict(zip(zone.components(), zone.point_values(0, 0)))


PATH = [5e-5, 2e-4, 1e-4, 3e-4, 0.0, -1e-3, -4e-4, -2e-3, 5e-4]


def test_mazars_uniaxial_path():
    d0, at, bt, ac, bc = 1e-4, 1.0, 1e4, 1.2, 1500.0
    steps = Steps(pm.mazars, [("E", E), ("nu", NU), ("eps_d0", d0), ("A_t", at), ("B_t", bt), ("A_c", ac),
                              ("B_c", bc)])

    def branch(a, b, kappa):
        return min(max(1 - d0 * (1 - a) / kappa - a * math.exp(-b * (kappa - d0)), 0.0), CEILING)

    kappa, kappas, peak = d0, [], 0.0
    for s in PATH:
        got = steps.step(s)
        kappa = max(kappa, s if s > 0 else math.sqrt(2) * NU * -s)
        d = 0.0 if kappa <= d0 or s == 0 else branch(at, bt, kappa) if s > 0 else branch(ac, bc, kappa)
        assert got["kappa"] == pytest.approx(kappa, rel=1e-14)
        assert got["damage"] == pytest.approx(d, abs=1e-12)
        assert got["sigma_xx"] == pytest.approx((1 - d) * E * s, rel=1e-9, abs=1e-12)
        kappas.append(got["kappa"])
        if s > 0:
            peak = max(peak, got["sigma_xx"])
    assert kappas == sorted(kappas)
    # Past the peak the stress falls and the damage never reaches 1.
    far = steps.step(1e-2)
    assert far["sigma_xx"] < peak and far["damage"] < 1.0


def test_damage_tc_uniaxial_path_and_onsets():
    ft, fc = 3.0, 30.0
    pairs = [("E", E), ("nu", NU), ("f_t", ft), ("f_c", fc), ("A_t", 1.0), ("A_c", 1.0)]
    # Under a uniaxial compressive stress |σ|, τ⁻ = √(c·|σ|): each damage starts at its strength.
    c = math.sqrt(3) * (math.sqrt(2) / 3 - 0.057)
    for s in (0.999 * ft / E, -0.5 * fc / E, -0.999 * fc / E):
        got = Steps(pm.damage_tc, pairs).step(s)
        assert got["damage"] == 0.0 and got["sigma_xx"] == pytest.approx(E * s, rel=1e-12)
    assert Steps(pm.damage_tc, pairs).step(-1.001 * fc / E)["d_minus"] > 0.0
    steps = Steps(pm.damage_tc, pairs)
    r0p, r0m = ft / math.sqrt(E), math.sqrt(c * fc)
    rp, rm, last = r0p, r0m, [0.0] * 4
    for s in [5e-5, 1e-4, 2e-4, 1e-4, 0.0, -5e-4, -1.2e-3, -8e-4, -2e-3, 3e-4]:
        got = steps.step(s)
        if s > 0:
            rp = max(rp, math.sqrt(E) * s)
        if s < 0:
            rm = max(rm, math.sqrt(c * E * -s))
        dp = min(max(1 - r0p / rp * math.exp(1 - rp / r0p), 0.0), CEILING) if rp > r0p else 0.0
        dm = min(max(1 - math.exp(2 * (1 - rm / r0m)), 0.0), CEILING) if rm > r0m else 0.0
        assert got["sigma_xx"] == pytest.approx((1 - (dp if s > 0 else dm)) * E * s, rel=1e-9, abs=1e-12)
        assert [got["r_plus"], got["r_minus"]] == pytest.approx([rp, rm], rel=1e-13)
        assert [got["d_plus"], got["d_minus"]] == pytest.approx([dp, dm], abs=1e-12)
        now = [got[k] for k in ("r_plus", "r_minus", "d_plus", "d_minus")]
        assert all(b >= a for a, b in zip(last, now))
        last = now


@pytest.mark.parametrize("angle", [0.0, 0.7])
def test_sic_sic_along_its_first_axis(angle):
    """V1 at `angle` from x, uniaxial stress along V1: σ = (1 − d₁)·E·ε along it, d₁ saturating at d_max_1."""
    e, nu, eps0, epsc, dmax = 200.0, NU, 5e-4, 1e-3, 0.6
    space = one_quad()
    model = pm.damage_sic_sic(space, "plane_stress")
    values = {"E": e, "nu": nu, "eps_0_1": eps0, "eps_c_1": epsc, "d_max_1": dmax, "V1X": math.cos(angle),
              "V1Y": math.sin(angle)}
    materials = pm.material_field(model, [(n, values.get(n, 1.0)) for n in SIC_2D])
    ca, sa = math.cos(angle), math.sin(angle)
    state, kappa = None, 0.0
    for s in [2e-4, 1e-3, 4e-4, 3e-3, -1e-3, 2e-2]:
        # ε = s·a⊗a − ν·s·(I − a⊗a) in the plane.
        exx, eyy, exy = s * ((1 + nu) * ca * ca - nu), s * ((1 + nu) * sa * sa - nu), s * (1 + nu) * ca * sa
        deformation = pm.ElementField(space, ["eps_xx", "eps_yy", "eps_xy"])
        for name, v in (("eps_xx", exx), ("eps_yy", eyy), ("eps_xy", exy)):
            deformation[0].set_uniform(name, v)
        state = pm.integrate_behavior(model, deformation, materials, prev=state)
        got = dict(zip(state[0].components(), state[0].point_values(0, 0)))
        kappa = max(kappa, s)
        d = dmax * (1 - math.exp(-(kappa - eps0) / epsc)) if kappa > eps0 else 0.0
        sigma = (1 - d) * e * s
        assert got["d_1"] == pytest.approx(d, abs=1e-13) and got["d_1"] <= dmax
        assert [got["sigma_xx"], got["sigma_yy"], got["sigma_xy"]] == pytest.approx(
            [sigma * ca * ca, sigma * sa * sa, sigma * ca * sa], abs=1e-13)
