"""The rate-dependent plasticity laws stepped at one point against an accurate integration of
their rate equations (scipy's solve_ivp), under a shear strain history: relaxation at a held strain
and a ramp with a reversal. The stepped response converges at first order in the time step."""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

integrate = pytest.importorskip("scipy.integrate")

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("PYMAVLOR_BUILD", "build/release"))
TOOL = (BUILD if BUILD.is_absolute() else ROOT / BUILD) / "tools" / "plasticity_point"

E, NU = 208.0, 0.3
MU = E / (2 * (1 + NU))
R3 = np.sqrt(3.0)


def stepped(law, values, p0, times, strains):
    """Stress σ_xy and the internal variables after each step of the tool."""
    if not TOOL.exists():
        pytest.skip("the plasticity_point tool is not built")
    lines = [f"{law} {len(values)} " + " ".join(repr(float(v)) for v in values), f"{float(p0)!r} {len(times) - 1}"]
    for k in range(1, len(times)):
        lines.append(f"{float(times[k] - times[k - 1])!r} 0 0 0 0 0 {float(strains[k])!r}")
    out = subprocess.run([str(TOOL)], input="\n".join(lines), capture_output=True, text=True, check=True).stdout
    rows = np.array([[float(x) for x in line.split()] for line in out.splitlines()])
    return rows[:, 5], rows


# Rate equations under a pure shear: y holds ε_p,xy, p, then each law's own variables; the
# direction of flow is √3/2 on the tensor shear.
def norton(k, n):
    def f(sig, y):
        rate = (R3 * abs(sig) / k) ** n
        return [R3 / 2 * np.sign(sig) * rate, rate]
    return f, [0.0, 0.0]


def lemaitre(k, n, m, p0):
    def f(sig, y):
        rate = (R3 * abs(sig) / k) ** n * max(y[1], 1e-12) ** (-m)
        return [R3 / 2 * np.sign(sig) * rate, rate]
    return f, [0.0, p0]


def blackburn(a1, alpha1, r1, bs, beta_s):
    def f(sig, y):
        q = R3 * abs(sig)
        prim = r1 * (a1 * np.sinh(alpha1 * q) - y[2])
        rate = bs * np.sinh(beta_s * q) + max(prim, 0.0)
        return [R3 / 2 * np.sign(sig) * rate, rate, prim]
    return f, [0.0, 0.0, 0.0]


def chaboche(k, drag, n, c1, g1, b, q, damage=None):
    """With damage the flow reads the effective stress 2μ(ε − εp) = σ/(1 − D), and σ carries 1 − D."""
    def f(effective, y):
        x, r = y[2], y[3]
        over = effective - x
        g = R3 * abs(over) - r - k
        rate = (g / drag) ** n if g > 0 else 0.0
        dep = R3 / 2 * np.sign(over) * rate
        out = [dep, rate, 2.0 / 3.0 * c1 * dep - g1 * x * rate, b * (q - r) * rate]
        if damage:
            s, se = damage
            y_energy = (R3 * abs(effective)) ** 2 / (2 * E)
            out.append((y_energy / s) ** se * rate)
        return out
    if damage:
        return f, [0.0] * 5, lambda y: 1.0 - y[4]
    return f, [0.0] * 4


def reference(rates, times, strain_of, pieces):
    """σ_xy at `times` from solve_ivp, restarted at each kink of the strain history."""
    f, y0, *weakening = rates
    factor = weakening[0] if weakening else (lambda y: 1.0)

    def rhs(t, y):
        return f(2 * MU * (strain_of(t) - y[0]), y)

    out = np.empty(len(times))
    y = np.array(y0, dtype=float)
    for a, b in zip(pieces[:-1], pieces[1:]):
        inside = (times >= a) & (times <= b)
        sol = integrate.solve_ivp(rhs, (a, b), y, method="LSODA", rtol=1e-10, atol=1e-14, dense_output=True)
        assert sol.success
        ts = times[inside]
        ys = sol.sol(ts)
        out[inside] = factor(ys) * 2 * MU * (strain_of(ts) - ys[0])
        y = sol.y[:, -1]
    return out


LAWS = {
    "creep_norton": (4, [E, NU, 3.0, 3.0], 0.0, norton(3.0, 3.0)),
    "creep_blackburn": (5, [E, NU, 2e-3, 4.0, 5.0, 1e-3, 6.0], 0.0, blackburn(2e-3, 4.0, 5.0, 1e-3, 6.0)),
    "creep_lemaitre": (6, [E, NU, 8.0, 3.0, 0.5], 1e-3, lemaitre(8.0, 3.0, 0.5, 1e-3)),
    "viscoplastic_chaboche": (7, [E, NU, 0.05, 5.0, 2.0, 40.0, 100.0, 30.0, 0.05],
                              0.0, chaboche(0.05, 5.0, 2.0, 40.0, 100.0, 30.0, 0.05)),
    "viscoplastic_lemaitre_chaboche": (8, [E, NU, 0.05, 5.0, 2.0, 40.0, 100.0, 30.0, 0.05, 5e-5, 1.0, 0.9],
                                       0.0, chaboche(0.05, 5.0, 2.0, 40.0, 100.0, 30.0, 0.05, damage=(5e-5, 1.0))),
}

T = 1.0
HISTORIES = {
    # Held after a jump at t = 0.
    "relaxation": (lambda t: np.full_like(np.asarray(t, dtype=float), 2e-3), [0.0, T]),
    # Up to 4e-3 at T/2, then down to 0 at T.
    "reversal": (lambda t: np.where(np.asarray(t) <= T / 2, 8e-3 * np.asarray(t), 8e-3 * (T - np.asarray(t))),
                 [0.0, T / 2, T]),
}


@pytest.mark.parametrize("history", sorted(HISTORIES))
@pytest.mark.parametrize("name", sorted(LAWS))
def test_stepped_response_converges_to_the_rate_equations(name, history):
    law, values, p0, rates = LAWS[name]
    strain_of, pieces = HISTORIES[history]
    errors, scale = [], None
    for steps in (40, 80, 160):
        times = np.linspace(0.0, T, steps + 1)
        strains = strain_of(times)
        if history == "relaxation":
            strains[0] = 0.0
        sig, rows = stepped(law, values, p0, times, strains)
        ref = reference(rates, times[1:], strain_of, pieces)
        scale = np.max(np.abs(ref))
        errors.append(np.max(np.abs(sig - ref)) / scale)
        assert np.all(np.isfinite(rows))
    assert scale > 0.02, "the stress must be well above the noise"
    assert errors[-1] < 0.035, errors
    for coarse, fine in zip(errors[:-1], errors[1:]):
        assert 0.45 < fine / coarse < 0.56, errors
