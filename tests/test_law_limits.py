"""Laws at the limits of their parameters: softening stops at zero strength, a softening modulus
without a unique return is refused, the viscoplastic Chaboche laws solve every step whose equation
has a root (against scipy's brentq), a cohesionless Drucker–Prager material, a Drucker–Prager hardening
that cannot act is refused, Gurson's porosity grows to f_f under tension and shear, and finite
parameters that would drive a law or a section to non-finite values are refused naming them."""
import math
import re

import numpy as np
import pytest

import pymavlor as pm

from test_damage import one_hex, one_quad
from test_law_parameters import INF, LAWS, RATE_DEPENDENT, SECTION, seg_space, strain_field

optimize = pytest.importorskip("scipy.optimize")

E, NU = 200e3, 0.3
MU = E / (2 * (1 + NU))
UNIAXIAL = [0.004, -0.0012, -0.0012, 0, 0, 0]
Q_TRIAL = 2 * MU * (UNIAXIAL[0] - UNIAXIAL[1])  # the trial von Mises stress of the step from rest


def one_step(builder, pairs, strain=UNIAXIAL, dt=None, prev=None, space=None):
    space = space or one_hex()
    model = builder(space, "full_3d")
    state = pm.integrate_behavior(model, strain_field(space, strain), pm.material_field(model, pairs), prev=prev,
                                  dt=dt)
    return state, dict(zip(state[0].components(), state[0].point_values(0, 0)))


def von_mises(g):
    s = np.array([g["sigma_xx"], g["sigma_yy"], g["sigma_zz"]])
    d = s - s.mean()
    return math.sqrt(1.5 * (d @ d + 2 * (g["sigma_yz"] ** 2 + g["sigma_xz"] ** 2 + g["sigma_xy"] ** 2)))


# ---- von Mises softening -------------------------------------------------------------------------

@pytest.mark.parametrize("h", [-2000.0, -1e5, -2.3e5, 0.0, 3000.0])
def test_softening_stops_at_zero_strength_without_reversing_the_stress(h):
    sigma_y = 250.0
    _, got = one_step(pm.plasticity_isotropic, [("E", E), ("nu", NU), ("sigma_y", sigma_y), ("H", h)])
    dp = (Q_TRIAL - sigma_y) / (3 * MU + h)
    if sigma_y + h * dp >= 0:
        want_q, want_p = sigma_y + h * dp, dp
    else:  # exhausted: the whole deviator relaxes
        want_q, want_p = 0.0, Q_TRIAL / (3 * MU)
    assert got["sigma_xx"] - got["sigma_yy"] == pytest.approx(want_q, abs=1e-9 * Q_TRIAL)
    assert got["p"] == pytest.approx(want_p, rel=1e-12)
    assert (got["sigma_xx"] + got["sigma_yy"] + got["sigma_zz"]) / 3 == pytest.approx(
        (E / (3 * (1 - 2 * NU))) * sum(UNIAXIAL[:3]), rel=1e-12)
    if h == -2000.0:
        assert got["sigma_xx"] - got["sigma_yy"] == pytest.approx(245.19, abs=5e-3)


def test_softening_path_keeps_p_growing_and_the_strength_at_zero():
    """Load, unload, reverse and shear a softening point: p never decreases, the von Mises stress never
    exceeds max(σ_y + H·p, 0) and, once exhausted, stays at zero under any further deviator."""
    sigma_y, h = 250.0, -4e4
    space = one_hex()
    model = pm.plasticity_isotropic(space, "full_3d")
    materials = pm.material_field(model, [("E", E), ("nu", NU), ("sigma_y", sigma_y), ("H", h)])
    rng = np.random.default_rng(7)
    state, p_before = None, 0.0
    for k in range(40):
        strain = list(rng.uniform(-4e-3, 4e-3, 6))
        state = pm.integrate_behavior(model, strain_field(space, strain), materials, prev=state)
        got = dict(zip(state[0].components(), state[0].point_values(0, 0)))
        assert got["p"] >= p_before
        assert von_mises(got) <= max(sigma_y + h * got["p"], 0.0) + 1e-9 * sigma_y
        p_before = got["p"]
    assert sigma_y + h * p_before < 0, "the path reached zero strength"
    assert von_mises(got) == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("kinematics", ["plane_stress", "plane_strain"])
def test_an_exhausted_plane_point_has_a_finite_tangent_and_zero_deviator(kinematics):
    """Plane stress condenses the out-of-plane rows of a point flowing at zero strength, whose shear
    stiffness is zero, without dividing by it."""
    space = one_quad()
    model = pm.plasticity_isotropic(space, kinematics)
    materials = pm.material_field(model, [("E", E), ("nu", NU), ("sigma_y", 250.0), ("H", -1e5)])
    deformation = pm.ElementField(space, ["eps_xx", "eps_yy", "eps_xy"])
    state = None
    for e in (1e-3, 4e-3, 6e-3):
        for name, v in (("eps_xx", e), ("eps_yy", -0.3 * e), ("eps_xy", 5e-4)):
            deformation[0].set_uniform(name, v)
        state = pm.integrate_behavior(model, deformation, materials, prev=state)
    got = dict(zip(state[0].components(), state[0].point_values(0, 0)))
    assert got["sigma_xx"] - got["sigma_yy"] == pytest.approx(0.0, abs=1e-9)
    assert got["sigma_xy"] == pytest.approx(0.0, abs=1e-9)
    assert np.all(np.isfinite(pm.tangent(model, materials, deformation, prev=state).dense()))


def test_a_softening_modulus_without_a_unique_return_is_refused_naming_it():
    space = one_hex()
    model = pm.plasticity_isotropic(space, "full_3d")
    bad = pm.material_field(model, [("E", E), ("nu", NU), ("sigma_y", 250.0), ("H", -1e6)])
    message = r"^plasticity \(isotropic\): H = -1000000 must be above -3G = -230769\.23\d* — "
    with pytest.raises(RuntimeError, match=message):
        pm.integrate_behavior(model, strain_field(space, UNIAXIAL), bad)
    with pytest.raises(RuntimeError, match=message):
        pm.stiffness(model, bad)


# ---- viscoplastic Chaboche: every step with a root is solved -------------------------------------

CHABOCHE = dict(K=150.0, n=4.0, C_1=20e3, gamma_1=100.0, b=10.0, Q=80.0)
DAMAGE = [("S", 1.0), ("s", 1.0), ("D_c", 0.5)]


def chaboche_multiplier(k, dt):
    """The first root of Δp − dt·ṗ(Δp) from rest along the uniaxial direction, where the overstress is
    |q − 3μΔp − C₁Δp/(1 + γ₁Δp)| − R(Δp) − k: scan [0, q/3μ] for the first change of sign, then brentq."""
    c = CHABOCHE

    def residual(x):
        over = abs(Q_TRIAL - 3 * MU * x - c["C_1"] * x / (1 + c["gamma_1"] * x))
        f = over - c["b"] * c["Q"] * x / (1 + c["b"] * x) - k
        return x - dt * ((f / c["K"]) ** c["n"] if f > 0 else 0.0)

    xs = np.linspace(0.0, Q_TRIAL / (3 * MU), 4001)
    signs = np.sign([residual(x) for x in xs])
    first = int(np.argmax(signs >= 0))
    return optimize.brentq(residual, xs[first - 1], xs[first], xtol=1e-16, rtol=1e-15)


@pytest.mark.parametrize("builder,extra", [(pm.viscoplasticity_chaboche, []),
                                           (pm.viscoplasticity_lemaitre_chaboche, DAMAGE)])
@pytest.mark.parametrize("k,dt,published", [(10.0, 1.0, 3.057281e-3), (10.0, 10.0, 3.120339e-3),
                                            (1.0, 1.0, 3.093853e-3), (0.0, 1.0, None), (0.0, 1e6, None),
                                            (50.0, 1.0, None), (200.0, 0.5, None)])
def test_chaboche_steps_solve_their_backward_euler_equation(builder, extra, k, dt, published):
    pairs = [("E", E), ("nu", NU), ("k", k)] + list(CHABOCHE.items()) + extra
    _, got = one_step(builder, pairs, dt=dt)
    want = chaboche_multiplier(k, dt)
    assert got["p"] == pytest.approx(want, rel=1e-8)
    if published is not None:
        assert got["p"] == pytest.approx(published, rel=2e-7)
    # The flow stays along the trial direction: the returned deviator keeps its sign.
    assert got["sigma_xx"] - got["sigma_yy"] > 0
    assert got["eps_p_xx"] == pytest.approx(got["p"], rel=1e-12)


@pytest.mark.parametrize("builder,extra", [(pm.viscoplasticity_chaboche, []),
                                           (pm.viscoplasticity_lemaitre_chaboche, DAMAGE)])
@pytest.mark.parametrize("name,value,bound", [("Q", -1e5, r"-\(3G \+ min\(C_1, 0\)\)/b = -23076\.9\d*"),
                                              ("C_1", -3e5, r"-3G = -230769\.2\d*")])
def test_chaboche_softening_faster_than_the_elastic_relief_is_refused(builder, extra, name, value, bound):
    pairs = [("E", E), ("nu", NU), ("k", 10.0)] + [(n, value if n == name else v) for n, v in CHABOCHE.items()]
    law = "viscoplastic_chaboche" if builder is pm.viscoplasticity_chaboche else "viscoplastic_lemaitre_chaboche"
    with pytest.raises(RuntimeError, match=rf"^plasticity \({law}\): {name} = {value:.0f} must be above {bound} — "):
        one_step(builder, pairs + extra, dt=1.0)


# ---- Drucker–Prager without cohesion ---------------------------------------------------------------

SAND = [("E", 50e3), ("nu", 0.3), ("friction", 0.2), ("psi", 0.1)]


@pytest.mark.parametrize("pairs", [SAND + [("k", 0.0)],
                                   SAND + [("k", 20.0), ("H", -1e3), ("k_ult", 0.0)]])
def test_cohesionless_drucker_prager_returns_hydrostatic_tension_to_zero_stress(pairs):
    """A sand (k = 0), or a cohesion softened to k_ult = 0, carries no tension: its apex is 0."""
    space = one_hex()
    model = pm.drucker_prager(space, "full_3d")
    materials = pm.material_field(model, pairs)
    state = None
    for ev in (2e-3, 1e-2, 3e-2):
        state = pm.integrate_behavior(model, strain_field(space, [ev / 3] * 3 + [0, 0, 0]), materials, prev=state)
    got = dict(zip(state[0].components(), state[0].point_values(0, 0)))
    for name in ("sigma_xx", "sigma_yy", "sigma_zz", "sigma_yz", "sigma_xz", "sigma_xy"):
        assert got[name] == pytest.approx(0.0, abs=1e-9)
    assert got["p"] > 0
    # Under compression and shear a sand holds only its frictional strength q = −α·I1.
    if dict(pairs)["k"] == 0.0:
        _, g = one_step(pm.drucker_prager, pairs, strain=[-2e-3, -2e-3, -2e-3, 0, 0, 5e-3])
        i1 = g["sigma_xx"] + g["sigma_yy"] + g["sigma_zz"]
        assert g["p"] > 0 and i1 < 0
        assert von_mises(g) == pytest.approx(-0.2 * i1, rel=1e-9)


def test_a_fluid_like_drucker_prager_layer_keeps_only_its_pressure():
    """No friction, no cohesion: every deviator relaxes, the mean stress stays elastic."""
    bulk = E / (3 * (1 - 2 * NU))
    for strain in ([1e-3, -2e-3, 5e-4, 1e-3, 0, -2e-3], [-1e-3, -1e-3, 2e-3, 0, 3e-3, 0]):
        _, got = one_step(pm.drucker_prager, [("E", E), ("nu", NU), ("friction", 0.0), ("k", 0.0), ("psi", 0.0)],
                          strain=strain)
        assert von_mises(got) == pytest.approx(0.0, abs=1e-9 * E * 1e-3)
        assert got["sigma_xx"] == pytest.approx(bulk * sum(strain[:3]), rel=1e-12)


def test_drucker_prager_softening_faster_than_the_elastic_relief_is_refused():
    space = one_hex()
    model = pm.drucker_prager(space, "full_3d")
    pairs = [("E", E), ("nu", NU), ("friction", 0.2), ("k", 10.0), ("psi", 0.1), ("H", -1e6), ("k_ult", 0.0)]
    with pytest.raises(RuntimeError, match=r"^plasticity \(drucker_prager\): H = -1000000 must be above "):
        pm.integrate_behavior(model, strain_field(space, UNIAXIAL), pm.material_field(model, pairs))


# ---- finite parameters, non-finite results ---------------------------------------------------------

@pytest.mark.parametrize("builder,pairs,strain,shown", [
    (pm.plasticity_perfect, [("E", 1e308), ("nu", NU), ("sigma_y", 250.0)], [1e-3, 0, 0, 0, 0, 0], "E = 1e308"),
    (pm.drucker_prager, [("E", E), ("nu", NU), ("friction", 0.2), ("k", 10.0), ("psi", 5e-324)], [1e-2] * 3 + [0] * 3,
     "psi = 5e-324"),
    (pm.mazars, [("E", 1e308), ("nu", 0.2), ("eps_d0", 1e-4), ("A_t", 1.0), ("B_t", 1e4), ("A_c", 1.2),
                 ("B_c", 1500.0)], [10.0, 0, 0, 0, 0, 0], "E = 1e308"),
])
def test_a_law_driven_to_non_finite_values_is_refused_naming_its_parameters(builder, pairs, strain, shown):
    space = one_hex()
    model = builder(space, "full_3d")
    family = "damage" if builder is pm.mazars else "plasticity"
    message = (rf"^{family} \(\w+\): the integrated state at cell 0 \(nodes 0, 1, 2, 3, 4, 5, 6, 7\).*, Gauss point "
               r"\d is not finite \((NaN|inf|-inf)\) with .*" + re.escape(shown))
    with pytest.raises(RuntimeError, match=message):
        pm.integrate_behavior(model, strain_field(space, strain), pm.material_field(model, pairs))
    if builder is not pm.mazars:  # the damage laws have no tangent
        with pytest.raises(RuntimeError, match=rf"^{family} \(\w+\): the .* is not finite .*" + re.escape(shown)):
            pm.tangent(model, pm.material_field(model, pairs), strain_field(space, strain))


GTN = "E = 200, nu = 0.3, sigma_y = 0.1, q_1 = {}, q_2 = {}, q_3 = 2.25, f_0 = 0.001, f_c = 0.15, f_f = 0.25"


@pytest.mark.parametrize("law,changed,message", [
    # G = E/(2(1 + ν)) underflows to 0: E is at fault, not the bound it breaks.
    ("viscoplastic_chaboche", {"E": 5e-324}, r"E = 5e-324 is too small: G = E/\(2\(1 \+ nu\)\) underflows to 0 — "),
    ("isotropic", {"E": 5e-324, "H": 0.0}, r"E = 5e-324 is too small: G = E/\(2\(1 \+ nu\)\) underflows to 0 — "),
    ("drucker_prager", {"E": 5e-324, "H": -1.0, "k_ult": 0.0},
     r"E = 5e-324 is too small: G = E/\(2\(1 \+ nu\)\) underflows to 0 — "),
    ("gurson", {"E": 1e308}, r"the yield function at the trial stress is not finite \(inf\) with E = 1e308, nu = 0\.3, "
                             r"sigma_y = 0\.1, q_1 = 1\.5, "),
    # q_1·f* ≫ 1: the surface is empty at the initial porosity.
    ("gurson", {"q_1": 1e300}, "the return mapping did not converge in 100 iterations with " + re.escape(
        GTN.format("1e300", 1)) + r" — at porosity 0\.001 no stress lies on the yield surface: 2·q_1·f\* = 2e297 "
     r"exceeds 1 \+ q_3·f\*² = 1\.00000225$"),
])
def test_a_return_the_parameters_defeat_is_refused_naming_them(law, changed, message):
    builder, pairs = LAWS[law]
    pairs = [(n, changed.get(n, v)) for n, v in pairs] + [p for p in changed.items() if p[0] not in dict(pairs)]
    space = one_hex()
    model = builder(space, "full_3d")
    materials = pm.material_field(model, pairs)
    deformation = strain_field(space, [2e-3, -5e-4, 0, 0, 0, 1e-3])
    dt = 0.1 if law == "viscoplastic_chaboche" else None
    for run in (lambda: pm.integrate_behavior(model, deformation, materials, dt=dt),
                lambda: pm.tangent(model, materials, deformation, dt=dt)):
        with pytest.raises(RuntimeError, match=rf"^plasticity \({law}\): {message}"):
            run()


def test_a_non_finite_strain_is_refused_as_such():
    space = one_hex()
    model = pm.plasticity_perfect(space, "full_3d")
    materials = pm.material_field(model, [("E", E), ("nu", NU), ("sigma_y", 250.0)])
    with pytest.raises(RuntimeError, match=r"^plasticity \(perfect\): the strain read at cell 0 .* not finite \(NaN\)"):
        pm.integrate_behavior(model, strain_field(space, [math.nan, 0, 0, 0, 0, 0]), materials)


def two_cells(dim):
    """Two cells side by side along x: HEX8 in 3-D, QUA4 in 2-D."""
    c = pm.Coords(dim)
    square = [[0, 0], [1, 0], [1, 1], [0, 1]]
    corners = square if dim == 2 else [p + [0] for p in square] + [p + [1] for p in square]
    mesh = pm.Mesh(c, "QUA4" if dim == 2 else "HEX8")
    for x in (0, 1):
        mesh[0].add_cell([c.add_node([p[0] + x] + p[1:]) for p in corners])
    return pm.FiniteElementSpace(mesh)


@pytest.mark.parametrize("value", [math.nan, INF])
@pytest.mark.parametrize("kinematics", ["full_3d", "plane_stress"])
@pytest.mark.parametrize("law", [law for law in LAWS if law not in ("mazars", "damage_tc")])
def test_a_non_finite_strain_is_named_with_its_cell_and_gauss_point_by_every_law(law, kinematics, value):
    """Whatever the law's return or the plane-stress iteration would make of it."""
    builder, pairs = LAWS[law]
    space = two_cells(3 if kinematics == "full_3d" else 2)
    model = builder(space, kinematics)
    materials = pm.material_field(model, pairs)
    names = ["eps_xx", "eps_yy", "eps_zz", "eps_yz", "eps_xz", "eps_xy"] if kinematics == "full_3d" else \
        ["eps_xx", "eps_yy", "eps_xy"]
    strain = pm.ElementField(space, names)
    strain[0].set_value(1, 2, "eps_xx", value)
    dt = 0.1 if law in RATE_DEPENDENT else None
    message = rf"^plasticity \({law}\): the strain read at cell 1 \(nodes [0-9, ]*\) .*, Gauss point 2 is not finite " \
              rf"\({'NaN' if math.isnan(value) else 'inf'}\) with E = 200, nu = 0\.3, "
    with pytest.raises(RuntimeError, match=message):
        pm.integrate_behavior(model, strain, materials, dt=dt)
    with pytest.raises(RuntimeError, match=message):
        pm.tangent(model, materials, strain, dt=dt)


def test_drucker_prager_without_dilatancy_stays_finite():
    _, got = one_step(pm.drucker_prager, [("E", E), ("nu", NU), ("friction", 0.2), ("k", 10.0), ("psi", 0.0)],
                      strain=[1e-2] * 3 + [0, 0, 0])
    assert all(math.isfinite(v) for v in got.values())


def frame3(builder):
    return builder(seg_space(3, "MODEL_EMBEDDED" if builder is pm.timoshenko else "HERMITE3"))


@pytest.mark.parametrize("builder", [pm.bernoulli, pm.timoshenko])
@pytest.mark.parametrize("name", ["A", "I_y"])
def test_a_section_whose_matrix_overflows_is_refused_naming_it(builder, name):
    model = frame3(builder)
    who = "Bernoulli" if builder is pm.bernoulli else "Timoshenko"
    pairs = [(n, 1e308 if n == name else SECTION[n]) for n in model[0].material_components()]
    with pytest.raises(RuntimeError, match=rf"^{who}: the Stiffness matrix at cell 0 \(nodes 0, 1\) is not finite "
                                           rf"\((inf|-inf|NaN)\) with E = 200, .*{name} = 1e308"):
        pm.stiffness(model, pm.material_field(model, pairs))


def test_a_truss_whose_matrix_overflows_is_refused_naming_it():
    model = pm.truss(seg_space(2, "LAGRANGE1"))
    with pytest.raises(RuntimeError, match=r"^Truss: the Stiffness matrix at cell 0 .* with E = 1e308, A = 10$"):
        pm.stiffness(model, pm.material_field(model, [("E", 1e308), ("A", 10.0)]))


@pytest.mark.parametrize("builder", [pm.bernoulli, pm.timoshenko])
def test_a_frame_member_without_torsion_constant_is_accepted(builder):
    """J = 0: the member twists freely; it differs from the member with J by G·J/L on the twist about
    its axis only."""
    model = frame3(builder)
    names = model[0].material_components()

    def matrix(j):
        pairs = [(n, j if n == "J" else SECTION[n]) for n in names]
        return np.array(pm.stiffness(model, pm.material_field(model, pairs)).dense()).reshape(12, 12)

    free, held = matrix(0.0), matrix(SECTION["J"])
    assert np.all(np.isfinite(free))
    axis = np.array([1.0, 0.5, 0.5])
    length = np.linalg.norm(axis)
    twist = np.zeros(12)
    twist[3:6], twist[9:12] = axis / length, -axis / length
    torsion = SECTION["G"] * SECTION["J"] / length * np.outer(twist, twist)
    np.testing.assert_allclose(held - free, torsion, atol=1e-12 * np.abs(held).max())
    assert np.linalg.matrix_rank(free) == np.linalg.matrix_rank(held) - 1


# ---- Drucker–Prager hardening acts through ξ = H·p/(k_ult − k) ---------------------------------------

DP_ROCK = [("E", 50e3), ("nu", 0.3), ("friction", 0.5), ("k", 10.0), ("psi", 0.1)]
DP_WHY = (r" — it acts through ξ = H·p/\(k_ult − k\); give a k_ult different from k"
          r" — in sub-model 0 \(Plasticity\)$")


@pytest.mark.parametrize("extra,shown", [
    ([("H", 1e4)], "H = 10000 has no effect without k_ult"),
    ([("H", -1e6)], "H = -1000000 has no effect without k_ult"),
    ([("H", 1e4), ("friction_ult", 0.2), ("beta_ult", 2.0)], "H = 10000 has no effect without k_ult"),
    ([("H", 5e4), ("k_ult", 10.0)], "H = 50000 has no effect with k_ult = k = 10"),
])
def test_drucker_prager_hardening_that_cannot_act_is_refused_naming_h_and_k_ult(extra, shown):
    space = one_hex()
    model = pm.drucker_prager(space, "full_3d")
    materials = pm.material_field(model, DP_ROCK + extra)
    message = r"^plasticity \(drucker_prager\): " + re.escape(shown) + DP_WHY
    with pytest.raises(RuntimeError, match=message):
        pm.integrate_behavior(model, strain_field(space, UNIAXIAL), materials)
    with pytest.raises(RuntimeError, match=message):
        pm.stiffness(model, materials)


def test_drucker_prager_hardening_with_k_ult_moves_the_cone_of_a_sand():
    """k = 0 → k_ult = 1, friction 0.5 → 0.2 with H = 1e4: past p = (k_ult − k)/H the cone is the ultimate
    one, q = k_ult − 0.2·I1, where the sand without hardening keeps q = −0.5·I1."""
    sand = [("E", 50e3), ("nu", 0.3), ("friction", 0.5), ("k", 0.0), ("psi", 0.1)]
    strain = [-2e-3, -2e-3, -2e-3, 0, 0, 1e-2]
    _, got = one_step(pm.drucker_prager, sand + [("H", 1e4), ("k_ult", 1.0), ("friction_ult", 0.2)], strain=strain)
    i1 = got["sigma_xx"] + got["sigma_yy"] + got["sigma_zz"]
    assert got["p"] > 1.0 / 1e4
    assert von_mises(got) == pytest.approx(1.0 - 0.2 * i1, rel=1e-9)
    _, plain = one_step(pm.drucker_prager, sand, strain=strain)
    i1 = plain["sigma_xx"] + plain["sigma_yy"] + plain["sigma_zz"]
    assert von_mises(plain) == pytest.approx(-0.5 * i1, rel=1e-9)


@pytest.mark.parametrize("ultimate", [[], [("k_ult", 20.0), ("friction_ult", 0.2), ("beta_ult", 2.0)]])
def test_drucker_prager_without_hardening_keeps_its_initial_cone(ultimate):
    """H = 0 (given or absent): ξ stays 0, the ultimate values never act."""
    strain = [2e-3, -1e-3, 0, 0, 0, 3e-3]
    _, want = one_step(pm.drucker_prager, DP_ROCK, strain=strain)
    for h in ([], [("H", 0.0)]):
        _, got = one_step(pm.drucker_prager, DP_ROCK + h + ultimate, strain=strain)
        assert got["p"] > 0 and got == want


# ---- Gurson to failure ---------------------------------------------------------------------------------

GURSON = [("E", 210e3), ("nu", 0.3), ("sigma_y", 250.0), ("q_1", 1.5), ("q_2", 1.0), ("q_3", 2.25), ("f_0", 0.05),
          ("f_c", 0.15), ("f_f", 0.25)]


@pytest.mark.parametrize("da", [5e-3, 1e-2, 3e-2])
def test_gurson_under_tension_and_shear_reaches_f_f_with_porosity_never_falling(da):
    """The strain (a, 0.2a, 0.2a, 0, 0, 0.5a) in steps of `da`: the porosity follows ḟ = (1 − f)·tr ε̇p over
    each step, f = 1 − (1 − f_A)·exp(−Δtr εp), never falls while the plastic volume grows, and reaches f_f,
    where the strength is gone."""
    space = one_hex()
    model = pm.gurson(space, "full_3d")
    materials = pm.material_field(model, GURSON)
    state, f_a, volume_a, p_a = None, 0.05, 0.0, 0.0
    for k in range(1, round(0.3 / da) + 1):
        a = da * k
        state = pm.integrate_behavior(model, strain_field(space, [a, 0.2 * a, 0.2 * a, 0, 0, 0.5 * a]), materials,
                                      prev=state)
        got = dict(zip(state[0].components(), state[0].point_values(0, 0)))
        f, volume = got["porosity"], got["eps_p_xx"] + got["eps_p_yy"] + got["eps_p_zz"]
        assert volume > volume_a and f >= f_a
        # The multiplier grows without bound as the surface shrinks to the origin; p stays finite.
        assert p_a < got["p"] < math.inf
        if f < 0.25:
            assert f == pytest.approx(1 - (1 - f_a) * math.exp(-(volume - volume_a)), rel=1e-12)
        f_a, volume_a, p_a = f, volume, got["p"]
    assert f_a == 0.25
    # At f_f the surface has shrunk to the origin: nothing is left of σ_y = 250.
    assert von_mises(got) < 2.5e-3 and abs(got["sigma_xx"] + got["sigma_yy"] + got["sigma_zz"]) < 2.5e-3
