"""The Gurson return on a multiaxial strain path: a few steps already land on the converged stress
and porosity (an independent integration of the rate equations with scipy), the error falls as the
steps grow; the same steps in MPa and in Pa give the same result; plane strain, axisymmetric and
plane stress points follow the same return."""
import numpy as np
import pytest

import pymavlor as pm

from test_damage import one_hex

integrate = pytest.importorskip("scipy.integrate")
optimize = pytest.importorskip("scipy.optimize")

STRESSES = ["sigma_xx", "sigma_yy", "sigma_zz", "sigma_yz", "sigma_xz", "sigma_xy"]
STRAINS = ["eps_xx", "eps_yy", "eps_zz", "eps_yz", "eps_xz", "eps_xy"]
PATH = np.array([8.0, 2.0, 3.0, 2.0, -1.5, 3.0]) * 1e-3  # tensor components xx yy zz yz xz xy
E, NU, SY, Q1, Q2, Q3, F0, FC, FF = 210e3, 0.3, 250.0, 1.5, 1.0, 2.25, 0.01, 0.15, 0.25
MU, LAM = E / (2 * (1 + NU)), E * NU / ((1 + NU) * (1 - 2 * NU))


def material(scale=1.0, f0=F0):
    return [("E", E * scale), ("nu", NU), ("sigma_y", SY * scale), ("q_1", Q1), ("q_2", Q2), ("q_3", Q3),
            ("f_0", f0), ("f_c", FC), ("f_f", FF)]


# ---- the rate equations, integrated with scipy --------------------------------------------------------------

def effective(f):
    return f if f <= FC else min(FC + (f - FC) * (1 / Q1 - FC) / (FF - FC), 1 / Q1)


def elastic(eps):
    s = 2 * MU * np.asarray(eps, float)
    s[:3] += LAM * np.sum(eps[:3])
    return s


def yield_and_normal(s, f):
    """Φ, ∂Φ/∂σ as a tensor (shear entries per tensor component) and ∂Φ/∂f, below f_c."""
    mean = s[:3].mean()
    dev = s.copy()
    dev[:3] -= mean
    q = np.sqrt(1.5 * (dev[:3] @ dev[:3] + 2 * dev[3:] @ dev[3:]))
    a = 1.5 * Q2 * mean / SY
    fs = effective(f)
    if fs == 0:  # von Mises, at any pressure
        return (q / SY) ** 2 - 1, 3 * dev / SY ** 2, 2 * Q1 * np.cosh(np.clip(a, -700, 700))
    phi = (q / SY) ** 2 + 2 * Q1 * fs * np.cosh(a) - 1 - Q3 * fs * fs
    n = 3 * dev / SY ** 2
    n[:3] += 2 * Q1 * fs * np.sinh(a) * 1.5 * Q2 / SY / 3
    return phi, n, 2 * Q1 * np.cosh(a) - 2 * Q3 * fs


def rate_reference(path, f0=F0):
    """σ and f at the end of the proportional path ε = t·path, t from 0 to 1: elastic up to the
    yield point, then σ̇ = C:(ε̇ − λ̇·n), ḟ = (1 − f)·λ̇·tr n with λ̇ from Φ̇ = 0."""
    t_y = optimize.brentq(lambda t: yield_and_normal(elastic(t * path), f0)[0], 0.0, 1.0, xtol=1e-15)
    rate = elastic(path)

    def rhs(_, y):
        s, f = y[:6], y[6]
        _, n, phi_f = yield_and_normal(s, f)
        cn = elastic(n)  # C:n
        dl = (n[:3] @ rate[:3] + 2 * n[3:] @ rate[3:]) / (n[:3] @ cn[:3] + 2 * n[3:] @ cn[3:]
                                                          - phi_f * (1 - f) * n[:3].sum())
        return np.append(rate - dl * cn, (1 - f) * dl * n[:3].sum())

    y0 = np.append(elastic(t_y * path), f0)
    sol = integrate.solve_ivp(rhs, (t_y, 1.0), y0, method="DOP853", rtol=1e-12, atol=1e-12)
    assert sol.success
    s, f = sol.y[:6, -1], sol.y[6, -1]
    assert abs(yield_and_normal(s, f)[0]) < 1e-9, "the reference stays on the surface"
    return s, f


# ---- the law through integrate_behavior ---------------------------------------------------------------------

def one_quad(axisymmetric):
    c = pm.Coords.axisymmetric() if axisymmetric else pm.Coords(2)
    mesh = pm.Mesh(c, "QUA4")
    mesh[0].add_cell([c.add_node(p) for p in ([1, 0], [2, 0], [2, 1], [1, 1])])
    return pm.FiniteElementSpace(mesh)


class OnePoint:
    def __init__(self, kinematics="full_3d", scale=1.0, f0=F0):
        self.space = one_hex() if kinematics == "full_3d" else one_quad(kinematics == "axisymmetric")
        self.model = pm.gurson(self.space, kinematics)
        self.materials = pm.material_field(self.model, material(scale, f0))

    def strain(self, values):
        """A uniform strain field of the components in `values`, the setting's strain names."""
        field = pm.ElementField(self.space, list(values))
        for n, v in values.items():
            field[0].set_uniform(n, v)
        return field

    def walk(self, strains, steps):
        """The state after `steps` equal steps to `strains` (a dict of the setting's components)."""
        state = None
        for k in range(1, steps + 1):
            state = pm.integrate_behavior(self.model, self.strain({n: v * k / steps for n, v in strains.items()}),
                                          self.materials, prev=state)
        return dict(zip(state[0].components(), state[0].point_values(0, 0)))


def stresses(got, names=STRESSES):
    return np.array([got[n] for n in names])


@pytest.fixture(scope="module")
def reference():
    return rate_reference(PATH)


def test_a_few_steps_land_on_the_converged_stress_and_porosity(reference):
    point = OnePoint()
    want_s, want_f = reference
    errors = {}
    for steps in (1, 4, 8, 32, 512):
        got = point.walk(dict(zip(STRAINS, PATH)), steps)
        errors[steps] = np.abs(stresses(got) - want_s).max() / np.abs(want_s).max()
        assert got["porosity"] > F0 and got["p"] > 0
        if steps >= 4:
            assert got["porosity"] == pytest.approx(want_f, rel=errors[steps] * 10), steps
    assert errors[1] < 3e-2, errors
    assert errors[4] < 1.5e-3, errors
    assert max(errors[8], errors[32]) < 1e-4, errors
    assert errors[512] < 5e-6, errors
    # First order once past the crossing near 8 steps: 16 times the steps, about a sixteenth of the error.
    assert errors[1] > errors[4] > errors[32] > 8 * errors[512], errors


def test_the_same_steps_in_mpa_and_in_pa_give_the_same_result():
    """The stresses and p (a sum of multipliers of the dimensionless Φ) scale with the unit; strains and the
    porosity do not."""
    strains = dict(zip(STRAINS, PATH * 16))  # far enough for the porosity to pass f_c
    mpa, pa = (OnePoint(scale=scale).walk(strains, 4) for scale in (1.0, 1e6))
    assert mpa["porosity"] > FC
    for name, value in mpa.items():
        scale = 1e6 if name.startswith("sigma") or name == "p" else 1.0
        assert pa[name] / scale == pytest.approx(value, rel=1e-12, abs=1e-12 * max(map(abs, mpa.values()))), name


def test_plane_strain_axisymmetric_and_3d_agree_and_plane_stress_converges():
    """The in-plane path (8, 2, 3)·1e-3 with no out-of-plane strain: the same return in every setting that
    holds ε_zz = 0; under plane stress σ_zz stays at zero and four steps land near the converged state."""
    xx, yy, xy = PATH[0], PATH[1], PATH[5]
    full = OnePoint("full_3d").walk(dict(eps_xx=xx, eps_yy=yy, eps_zz=0, eps_yz=0, eps_xz=0, eps_xy=xy), 4)
    plane = OnePoint("plane_strain").walk(dict(eps_xx=xx, eps_yy=yy, eps_xy=xy), 4)
    axi = OnePoint("axisymmetric").walk(dict(eps_xx=xx, eps_yy=yy, eps_zz=0, eps_xy=xy), 4)
    for name in ("sigma_xx", "sigma_yy", "sigma_zz", "sigma_xy", "eps_p_xx", "eps_p_zz", "eps_p_xy", "p",
                 "porosity"):
        assert plane[name] == pytest.approx(full[name], rel=1e-12), name
        assert axi[name] == pytest.approx(full[name], rel=1e-12), name
    assert full["p"] > 0 and full["porosity"] > F0
    point = OnePoint("plane_stress")
    states = {steps: point.walk(dict(eps_xx=xx, eps_yy=yy, eps_xy=xy), steps) for steps in (1, 4, 256)}
    names = ["sigma_xx", "sigma_yy", "sigma_xy"]
    want = stresses(states[256], names)
    error = {n: np.abs(stresses(states[n], names) - want).max() / np.abs(want).max() for n in (1, 4)}
    assert error[4] < 3e-3 and error[4] < error[1] / 5, error
    for got in states.values():
        assert abs(got["sigma_zz"]) < (MU + 1) * 1e-10  # the plane-stress iteration's tolerance
        assert got["p"] > 0 and got["porosity"] > F0


COMPLIANCE = np.linalg.inv(np.array([[LAM + 2 * MU * (i == j) for j in range(3)] for i in range(3)]))
WEIGHTS = np.array([1, 1, 1, 2, 2, 2])


def plastic_strain(state):
    return np.array([state["eps_p_" + n[4:]] for n in STRAINS])


def rest(f0):
    return dict(porosity=f0, p=0.0, **{"eps_p_" + n[4:]: 0.0 for n in STRAINS})


def closest_point(got, eps, before):
    """Asserts the closest-point conditions of the step from `before` to `got` (states as dicts) at the total
    strain `eps`, checked against numpy, and tells what the step was: "elastic", "plastic", "origin" (on a
    surface shrunk to it) or "closed" (the voids closed within the step)."""
    s, f, f_a = stresses(got), got["porosity"], before["porosity"]
    ep = plastic_strain(got)
    elastic_strain = np.append(COMPLIANCE @ s[:3], s[3:] / (2 * MU))
    assert ep == pytest.approx(eps - elastic_strain, abs=1e-12 * max(SY / MU, np.abs(eps).max()))
    if got["p"] == before["p"]:
        assert f == f_a and yield_and_normal(s, f_a)[0] <= 0
        return "elastic"
    dep = ep - plastic_strain(before)
    if f == 0 and f_a > 0:
        # Closed: the plastic volume change is ln(1 − f_A), the end within the von Mises surface.
        assert dep[:3].sum() == pytest.approx(np.log1p(-f_a), rel=1e-9, abs=1e-15)
        assert yield_and_normal(s, 0.0)[0] <= 1e-12
        return "closed"
    assert f == pytest.approx(min(1 - (1 - f_a) * np.exp(-dep[:3].sum()), FF), rel=1e-12, abs=1e-15)
    phi, n, _ = yield_and_normal(s, f)
    assert abs(phi) < 1e-9
    if np.abs(s).max() < 1e-6 * SY:
        # The surface has shrunk to the origin, where the normal vanishes: the multiplier is unbounded.
        assert f >= FF and np.isfinite(got["p"])
        return "origin"
    dl = (WEIGHTS * dep) @ n / ((WEIGHTS * n) @ n)
    assert dl > 0 and np.abs(dep - dl * n).max() < 1e-9 * np.abs(dep).max()
    # p sums the multipliers, in stress units (of order 1e7 after a step on a surface shrunk to the origin)
    assert got["p"] - before["p"] == pytest.approx(dl, rel=1e-9, abs=1e-14 * got["p"])
    return "plastic"


def test_every_step_ends_on_the_surface_with_the_flow_normal_to_it_there():
    """Single steps from rest over four decades of strain and porosities from 0 to past f_f: a plastic step
    ends on Φ(σ, f) = 0 with Δεp = Δλ·∂Φ/∂σ at that end point (Δλ ≥ 0, stored as p) and
    f = 1 − (1 − f_0)·exp(−tr Δεp) (or f_f): the closest-point conditions, checked against numpy."""
    rng = np.random.default_rng(7)
    plastic = 0
    for f0 in (0.0, 0.001, 0.05, 0.2, 0.25, 0.3):
        point = OnePoint(f0=f0)
        for _ in range(12):
            eps = rng.normal(size=6) * 10 ** rng.uniform(-4, -1.5)
            kind = closest_point(point.walk(dict(zip(STRAINS, eps)), 1), eps, rest(f0))
            assert kind != "origin" or f0 >= FF
            plastic += kind != "elastic"
    assert plastic > 40


FAMILIES = {
    "tension": lambda d: np.append(np.abs(d[:3]), d[3:] / 10),
    "compression": lambda d: np.append(-np.abs(d[:3]), d[3:] / 10),
    "shear": lambda d: np.append(np.zeros(3), d[3:]),
    "mixed": lambda d: d,
}


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("size", ["small", "large"])
def test_seeded_paths_of_random_increments_all_return_to_the_closest_point(family, size):
    """Six random increments a path, from porosities 0 to past f_f: every step returns (none is refused) and
    meets the closest-point conditions, or closes the voids."""
    rng = np.random.default_rng(sorted(FAMILIES).index(family) + (10 if size == "large" else 0))
    low, high = (-5, -3) if size == "small" else (-2.5, -0.5)
    kinds = set()
    for f0 in (0.0, 1e-6, 0.01, 0.2, 0.25, 0.3):
        point = OnePoint(f0=f0)
        for _ in range(4):
            eps, state, before = np.zeros(6), None, rest(f0)
            for _ in range(6):
                eps = eps + FAMILIES[family](rng.normal(size=6)) * 10 ** rng.uniform(low, high)
                state = pm.integrate_behavior(point.model, point.strain(dict(zip(STRAINS, eps))), point.materials,
                                              prev=state)
                got = dict(zip(state[0].components(), state[0].point_values(0, 0)))
                kinds.add(closest_point(got, eps, before))
                before = got
    assert "plastic" in kinds
    assert family != "compression" or size == "small" or "closed" in kinds


# ---- closing voids ------------------------------------------------------------------------------------------

BULK = E / (3 * (1 - 2 * NU))
CLOSING = np.log1p(-F0)  # the plastic volume change that closes the voids: 1 - (1 - f_0)·exp(-v) = 0


def gurson_phi(s, f):
    return yield_and_normal(np.asarray(s, float), f)[0]


def closed_cap(trial_mean, trial_q, start=F0):
    """The end of a step that closes the voids, as the limit f → 0 of the closest-point conditions: the plastic
    volume change is ln(1 − f_A), so σ_m = σ_m,tr − K·ln(1 − f_A); with 2·q_1·f·cosh(a) → 1 − r² (r = q/σ_y)
    the multiplier of tr Δεp = Δλ·3·q_1·q_2·f·sinh(a)/σ_y is Δλ = 2·v·σ_y/(3·q_2·(1 − r²)·tanh a), and the
    deviatoric flow gives r = r_tr/(1 + 6·G·Δλ/σ_y²)."""
    v = np.log1p(-start)
    mean = trial_mean - BULK * v
    t = np.tanh(1.5 * Q2 * mean / SY)
    r_tr = trial_q / SY
    if r_tr == 0:
        return mean, 0.0

    def normality(r):
        return r * (1 + 4 * MU * v / (SY * Q2 * (1 - r * r) * t)) - r_tr

    return mean, SY * optimize.brentq(normality, 0.0, min(r_tr, 1.0) * (1 - 1e-15), xtol=1e-16, rtol=1e-15)


def split(s):
    mean = s[:3].mean()
    dev = s.copy()
    dev[:3] -= mean
    return mean, np.sqrt(1.5 * (dev[:3] @ dev[:3] + 2 * dev[3:] @ dev[3:]))


@pytest.mark.parametrize("steps", [1, 4, 16, 256])
def test_hydrostatic_compression_closes_the_voids_then_the_volume_is_elastic(steps):
    """Hydrostatic strain e down to −0.1: the porosity falls with Φ(σ, f) = 0 until the plastic volume change
    reaches ln(1 − f_0), where the voids are closed (porosity 0); from there the mean stress is
    K·(3e − ln(1 − f_0)), at every step count and every step."""
    point = OnePoint()
    state, closed = None, 0
    for k in range(1, steps + 1):
        e = -0.1 * k / steps
        state = pm.integrate_behavior(point.model, point.strain(dict(zip(STRAINS, [e, e, e, 0, 0, 0]))),
                                      point.materials, prev=state)
        got = dict(zip(state[0].components(), state[0].point_values(0, 0)))
        s, f = stresses(got), got["porosity"]
        v = sum(got["eps_p_" + n[4:]] for n in STRAINS[:3])
        assert np.abs(s[3:]).max() == 0 and np.ptp(s[:3]) <= 1e-12 * abs(s[0])
        assert s[0] == pytest.approx(BULK * (3 * e - v), rel=1e-12)
        if f == 0:
            closed += 1
            assert s[0] == pytest.approx(BULK * (3 * e - CLOSING), rel=1e-9), (k, e)
        else:
            assert 0 < f <= F0 and f == pytest.approx(1 - (1 - F0) * np.exp(-v), rel=1e-9, abs=1e-15)
            assert abs(gurson_phi(s, f)) < 1e-9 or (got["p"] == 0 and gurson_phi(s, f) <= 0)
    assert closed >= max(1, steps // 8)
    assert got["p"] > 0


@pytest.mark.parametrize("eps", [
    [-0.0478, -0.0478, 0.04, 0, 0, 0],     # a Newton iterate of a bar with free sides
    [-0.02, -0.02, -0.02, 0, 0, 0],        # hydrostatic, in one step
    [-0.06, -0.01, -0.03, 0.01, 0, -0.02],  # compression and shear
    [-0.15, -0.1, -0.05, 0, 0.03, 0],       # far past closure
])
def test_one_step_that_closes_the_voids_ends_at_the_limit_of_the_closest_point(eps):
    """From rest at f_0 in one step: the voids close (porosity 0, tr εp = ln(1 − f_0)) and the stress is the
    limit f → 0 of the closest-point conditions, solved here on its own."""
    eps = np.array(eps)
    got = OnePoint().walk(dict(zip(STRAINS, eps)), 1)
    s = stresses(got)
    ep = np.array([got["eps_p_" + n[4:]] for n in STRAINS])
    assert got["porosity"] == 0
    assert ep[:3].sum() == pytest.approx(CLOSING, rel=1e-12)
    trial = elastic(eps)
    want_mean, want_q = closed_cap(*split(trial))
    mean, q = split(s)
    assert mean == pytest.approx(want_mean, rel=1e-12)
    assert q == pytest.approx(want_q, rel=1e-9, abs=1e-9 * SY)
    dev_trial = trial - np.append([trial[:3].mean()] * 3, [0, 0, 0])
    dev = s - np.append([mean] * 3, [0, 0, 0])
    ratio = q / split(trial)[1] if want_q > 0 else 0.0
    assert np.abs(dev - dev_trial * ratio).max() < 1e-9 * SY  # radial in the deviator
    assert q <= SY * (1 + 1e-12)
