"""The rate-dependent laws against independent backward-Euler solves (scipy's brentq): the Chaboche
laws under turning loads, where the flow direction s_tr − X_n/(1 + γ₁Δp) turns with Δp, and the
rate laws in any unit system, where the same step written with E and the strains scaled gives the
same Δp."""
import math

import numpy as np
import pytest

import pymavlor as pm

from test_damage import one_hex
from test_law_parameters import strain_field

optimize = pytest.importorskip("scipy.optimize")

E, NU = 200e3, 0.3
NAMES = ["xx", "yy", "zz", "yz", "xz", "xy"]
DAMAGE = {"S": 1.0, "s": 1.0, "D_c": 0.5}
BUILDERS = {"viscoplastic_chaboche": pm.viscoplasticity_chaboche,
            "viscoplastic_lemaitre_chaboche": pm.viscoplasticity_lemaitre_chaboche}


def lame(e, nu):
    return e * nu / ((1 + nu) * (1 - 2 * nu)), e / (2 * (1 + nu))


def elastic(e, nu, d):
    lam, mu = lame(e, nu)
    d = np.asarray(d, float)
    return 2 * mu * d + np.r_[[lam * d[:3].sum()] * 3, [0.0] * 3]


def dev(v):
    v = np.array(v, float)
    v[:3] -= v[:3].mean()
    return v


def equivalent(v):
    d = dev(v)
    return math.sqrt(1.5 * (d[:3] @ d[:3] + 2 * d[3:] @ d[3:]))


def chaboche_residual(mat, trial, xa, ra, dt, e=E, nu=NU):
    """x − dt·ṗ(x) of the backward-Euler step: the direction along ζ = s_tr − X_n/(1 + γ₁x), the
    overstress J(ζ) − (3μ + C₁/(1 + γ₁x))·x − max(R(x) + k, 0)."""
    _, mu = lame(e, nu)
    s = dev(trial)
    c1, g1 = mat["C_1"], mat["gamma_1"]

    def residual(x):
        zeta = s - xa / (1 + g1 * x)
        r = (ra + mat["b"] * mat["Q"] * x) / (1 + mat["b"] * x)
        f = equivalent(zeta) - (3 * mu + c1 / (1 + g1 * x)) * x - max(r + mat["k"], 0.0)
        return x - dt * (f / mat["K"]) ** mat["n"] if f > 0 else x

    # The overstress is negative past the top, where the residual is x itself.
    top = (equivalent(s) + equivalent(xa)) / (3 * mu + min(c1, 0.0))
    return residual, top


def brentq_root(residual, top):
    """The root of an increasing residual on [0, top]; 0 when nothing flows."""
    if residual(0.0) >= 0:
        return 0.0
    assert residual(top) >= 0
    return optimize.brentq(residual, 0.0, top, xtol=1e-300, rtol=1e-15, maxiter=400)


class Point:
    """One point of a one-cell model stepped through strains, the state read after each step."""

    def __init__(self, law, mat, e=E, nu=NU):
        self.space = one_hex()
        self.model = BUILDERS[law](self.space, "full_3d")
        self.materials = pm.material_field(self.model, [("E", e), ("nu", nu)] + list(mat.items()))
        self.state, self.strain = None, np.zeros(6)

    def step(self, strain, dt):
        self.state = pm.integrate_behavior(self.model, strain_field(self.space, list(strain)), self.materials,
                                           prev=self.state, dt=dt)
        self.strain = np.asarray(strain, float)
        return self.read()

    def read(self):
        if self.state is None:
            return {"sigma": np.zeros(6), "eps_p": np.zeros(6), "p": 0.0, "X": np.zeros(6), "R": 0.0, "D": 0.0}
        g = dict(zip(self.state[0].components(), self.state[0].point_values(0, 0)))
        return {"sigma": np.array([g["sigma_" + n] for n in NAMES]), "eps_p": np.array([g["eps_p_" + n] for n in NAMES]),
                "p": g["p"], "X": np.array([g["X_" + n] for n in NAMES]), "R": g["R"], "D": g.get("damage", 0.0)}


def check_step(point, mat, strain, dt, e=E, nu=NU):
    """Steps `point` and returns (Δp, brentq's Δp, the normality residual, the back-stress residual)."""
    a, strain_a = point.read(), point.strain
    trial = a["sigma"] / (1 - a["D"]) + elastic(e, nu, np.asarray(strain, float) - strain_a)
    residual, top = chaboche_residual(mat, trial, a["X"], a["R"], dt, e, nu)
    want = brentq_root(residual, top)
    b = point.step(strain, dt)
    dp = b["p"] - a["p"]
    if dp == 0.0:
        return dp, want, 0.0, 0.0
    # The end of the step, from the state alone: εp moves along the normal of σ_eff − X at the end.
    xi = dev(b["sigma"] / (1 - b["D"])) - b["X"]
    normal = 1.5 * xi / equivalent(xi)
    normality = np.abs((b["eps_p"] - a["eps_p"]) - dp * normal).max() / dp
    back = (a["X"] + 2 / 3 * mat["C_1"] * (b["eps_p"] - a["eps_p"])) / (1 + mat["gamma_1"] * dp)
    back_error = np.abs(b["X"] - back).max() / max(np.abs(b["X"]).max(), 1e-300)
    return dp, want, normality, back_error


def sweep_case(rng, law):
    """A material, a time step and a load–reverse–shear path."""
    mat = {"k": 0.0 if rng.random() < 0.2 else rng.uniform(0.0, 150.0),
           "K": math.exp(rng.uniform(math.log(50.0), math.log(500.0))), "n": float(rng.choice([1, 2, 3, 5, 10])),
           "C_1": rng.uniform(0.0, 6e4), "gamma_1": rng.uniform(0.0, 500.0), "b": rng.uniform(0.0, 30.0),
           "Q": rng.uniform(-50.0, 200.0)}
    if law == "viscoplastic_lemaitre_chaboche":
        mat.update(DAMAGE)
    dt = math.exp(rng.uniform(math.log(1e-2), math.log(1e2)))
    pull = rng.uniform(2e-3, 6e-3) * np.array([1.0, -0.5, -0.5, 0, 0, 0]) + rng.uniform(-5e-4, 5e-4, 6)
    reverse = -rng.uniform(0.3, 1.5) * pull
    shear = reverse + np.r_[[0.0] * 3, rng.uniform(-4e-3, 4e-3, 3)]
    return mat, dt, (pull, reverse, shear)


# ---- Chaboche under turning loads ------------------------------------------------------------------

PULL = [4e-3, -1.2e-3, -1.2e-3, 0, 0, 0]
PULL_THEN_SHEAR = [4e-3, -1.2e-3, -1.2e-3, 0, 0, 3e-3]


@pytest.mark.parametrize("law", sorted(BUILDERS))
@pytest.mark.parametrize("n,published", [(1.0, 3.249844e-3), (3.0, 3.163457e-3), (10.0, None)])
def test_pull_then_shear_is_backward_euler(law, n, published):
    """A back stress along the pull, then a shear: the direction turns with Δp."""
    mat = dict(k=0.0, K=150.0, n=n, C_1=20e3, gamma_1=100.0, b=0.0, Q=0.0)
    if law == "viscoplastic_lemaitre_chaboche":
        mat.update(DAMAGE)
    point = Point(law, mat)
    for strain in (PULL, PULL_THEN_SHEAR):
        dp, want, normality, back = check_step(point, mat, strain, 1.0)
        assert dp == pytest.approx(want, rel=1e-8)
        assert normality < 1e-8 and back < 1e-12
    if published is not None:
        assert dp == pytest.approx(published, rel=2e-7)
    assert equivalent(point.read()["X"]) > 0 and point.read()["sigma"][5] > 0


@pytest.mark.parametrize("law", sorted(BUILDERS))
def test_load_reverse_shear_sweep_agrees_with_brentq(law):
    """240 seeded materials, time steps and paths: every step is solved, each Δp is brentq's and the state
    at the end of the step satisfies the flow rule and the back-stress update."""
    rng = np.random.default_rng(108)
    worst, flowing = 0.0, 0
    for _ in range(240):
        mat, dt, path = sweep_case(rng, law)
        point = Point(law, mat)
        for strain in path:
            dp, want, normality, back = check_step(point, mat, strain, dt)
            assert dp == pytest.approx(want, rel=1e-8, abs=1e-300), (mat, dt, strain)
            assert normality < 1e-8 and back < 1e-10, (mat, dt, strain)
            worst = max(worst, abs(dp - want) / max(want, 1e-300))
            flowing += dp > 0
    assert flowing > 500, "most steps flow"
    assert worst < 1e-12


@pytest.mark.parametrize("law", sorted(BUILDERS))
def test_turning_tangent_is_the_derivative_of_the_return(law):
    """The assembled tangent after a pull, at a strain with shear, against central differences of the
    internal forces of a one-cell model."""
    mat = dict(k=20.0, K=150.0, n=3.0, C_1=20e3, gamma_1=100.0, b=10.0, Q=80.0)
    if law == "viscoplastic_lemaitre_chaboche":
        mat.update(DAMAGE)
    space = one_hex()
    model = BUILDERS[law](space, "full_3d")
    materials = pm.material_field(model, [("E", E), ("nu", NU)] + list(mat.items()))
    mesh = space.mesh()
    nodes = list(mesh[0][0].nodes())
    positions = np.array([n.position() for n in nodes])

    def displacement(strain, extra=None):
        """u = ε·x for a uniform tensor strain ε, plus `extra` (24 values, node by node)."""
        e = np.array([[strain[0], strain[5], strain[4]], [strain[5], strain[1], strain[3]],
                      [strain[4], strain[3], strain[2]]])
        u = positions @ e.T + (0.0 if extra is None else np.reshape(extra, (8, 3)))
        field = pm.NodeField(mesh, ["u_x", "u_y", "u_z"])
        for node, row in zip(nodes, u):
            for name, v in zip(("u_x", "u_y", "u_z"), row):
                field[0].set_value(node, name, float(v))
        return field

    prev = pm.integrate_behavior(model, pm.deformation(displacement(PULL), space), materials, dt=1.0)
    u0 = np.zeros(24)

    def forces(extra):
        u = displacement(PULL_THEN_SHEAR, extra)
        state = pm.integrate_behavior(model, pm.deformation(u, space), materials, prev=prev, dt=1.0)
        f = pm.internal_forces(model, state, u, materials)
        return np.array([f.value(node, name) for node in nodes for name in ("f_x", "f_y", "f_z")])

    h = 1e-8
    columns = []
    for j in range(24):
        step = np.zeros(24)
        step[j] = h
        columns.append((forces(u0 + step) - forces(u0 - step)) / (2 * h))
    fd = np.array(columns).T
    k = pm.tangent(model, materials, pm.deformation(displacement(PULL_THEN_SHEAR), space), prev=prev, dt=1.0)
    k.assemble()
    dense = np.array(k.dense()).reshape(24, 24)
    rows = [k.row_dofs().index((node.id, "f_" + a)) for node in nodes for a in "xyz"]
    cols = [k.col_dofs().index((node.id, "u_" + a)) for node in nodes for a in "xyz"]
    dense = dense[np.ix_(rows, cols)]
    assert np.abs(dense - (fd + fd.T) / 2).max() < 1e-5 * np.abs(dense).max()


# ---- the same step in any unit system ----------------------------------------------------------------

STEP = [5e-3, -1.5e-3, -1.5e-3, 0, 0, 0]


def scaled_norton(scale):
    return pm.creep_norton, {"K": 150.0, "n": 3.0}


def scaled_blackburn(scale):
    # A_1 is a strain, r_1 a rate: strains and times shrink by the scale.
    return pm.creep_blackburn, {"A_1": 2e-3 / scale, "alpha_1": 4e-3, "r_1": 5.0 * scale, "B_s": 1e-4,
                                "beta_s": 6e-3}


def scaled_lemaitre(scale):
    # ṗ = (q/K)^N·p^(−M) with p over the scale: K times the scale to the power M/N.
    return pm.creep_lemaitre, {"K": 150.0 * scale ** (0.5 / 3.0), "N": 3.0, "M": 0.5}


def scaled_chaboche(damage):
    def law(scale):
        mat = {"k": 20.0, "K": 150.0, "n": 3.0, "C_1": 20e3 * scale, "gamma_1": 100.0 * scale, "b": 10.0 * scale,
               "Q": 80.0}
        if damage:
            return pm.viscoplasticity_lemaitre_chaboche, dict(mat, S=1.0 / scale, s=1.0, D_c=0.5)
        return pm.viscoplasticity_chaboche, mat
    return law


def one_step_dp(builder, mat, e, strain, dt):
    space = one_hex()
    model = builder(space, "full_3d")
    materials = pm.material_field(model, [("E", e), ("nu", NU)] + list(mat.items()))
    state = pm.integrate_behavior(model, strain_field(space, list(strain)), materials, dt=dt)
    return dict(zip(state[0].components(), state[0].point_values(0, 0)))["p"]


def brentq_radial(rate, e, dt):
    """Δp of a radial return from rest with the rate of the relaxed stress q − 3μx and of x."""
    _, mu = lame(e, NU)
    q = equivalent(elastic(e, NU, STEP))
    return optimize.brentq(lambda x: x - dt * rate(max(q - 3 * mu * x, 0.0), x), 0.0, q / (3 * mu), xtol=1e-300,
                           rtol=1e-15)


def primary_rate(q, x, mat, dt):
    prim = dt * mat["r_1"] * mat["A_1"] * math.sinh(mat["alpha_1"] * q) / (1 + dt * mat["r_1"])
    return mat["B_s"] * math.sinh(mat["beta_s"] * q) + max(mat["r_1"] * (mat["A_1"] * math.sinh(mat["alpha_1"] * q)
                                                                        - prim), 0.0)


def reference_dp(name, mat, dt):
    if name == "creep_norton":
        return brentq_radial(lambda q, x: (q / mat["K"]) ** mat["n"], E, dt)
    if name == "creep_lemaitre":
        return brentq_radial(lambda q, x: (q / mat["K"]) ** mat["N"] * x ** -mat["M"] if x > 0 else math.inf, E, dt)
    if name == "creep_blackburn":
        return brentq_radial(lambda q, x: primary_rate(q, x, mat, dt), E, dt)
    residual, top = chaboche_residual(mat, elastic(E, NU, STEP), np.zeros(6), 0.0, dt)
    return brentq_root(residual, top)


SCALED = {"creep_norton": scaled_norton, "creep_blackburn": scaled_blackburn, "creep_lemaitre": scaled_lemaitre,
          "viscoplastic_chaboche": scaled_chaboche(False), "viscoplastic_lemaitre_chaboche": scaled_chaboche(True)}


@pytest.mark.parametrize("name", sorted(SCALED))
def test_the_same_step_in_any_unit_system_gives_the_same_dp(name):
    """E and every stiffness-like constant times s, the strains and the time step over s: Δp over s,
    from E = 2e5 to 1e16, and brentq's at every scale."""
    _, base = SCALED[name](1.0)
    want = reference_dp(name, base, 1.0)
    assert 0.05 < want / (STEP[0] - STEP[1]) < 1, "a step that flows well"
    for e in (2e5, 1e8, 1e12, 1e14, 1e15, 1e16):
        scale = e / E
        builder, mat = SCALED[name](scale)
        dp = one_step_dp(builder, mat, e, np.array(STEP) / scale, 1.0 / scale)
        assert dp * scale == pytest.approx(want, rel=1e-10), e


def test_a_chaboche_step_at_e_1e15_is_solved():
    """E = 1e15 with a strain of 1e-12 and the constants of E = 2e5: the whole deviator nearly relaxes."""
    mat = dict(k=0.0, K=150.0, n=3.0, C_1=20e3, gamma_1=100.0, b=0.0, Q=0.0)
    strain = [1e-12, 0, 0, 0, 0, 0]
    for law in sorted(BUILDERS):
        point = Point(law, dict(mat, **DAMAGE) if "lemaitre" in law else mat, e=1e15)
        dp, want, normality, _ = check_step(point, mat, strain, 1.0, e=1e15)
        assert dp == pytest.approx(want, rel=1e-10) and want == pytest.approx(6.666553e-13, rel=1e-6)
        assert normality < 1e-8
