"""The tangents of the laws returned by a cutting plane (Ottosen, Gurson) against a converged central
difference of integrate_behavior, and a Newton loop on them that converges quadratically to the rounding
floor of the return."""
import math

import numpy as np
import pytest

import pymavlor as pm

from test_damage import one_hex
from test_forces import summed
from test_law_parameters import strain_field
from test_transport import fix

STRESSES = ["sigma_xx", "sigma_yy", "sigma_zz", "sigma_yz", "sigma_xz", "sigma_xy"]
CORNERS = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], float)
PAIRS = [(0, 0), (1, 1), (2, 2), (1, 2), (0, 2), (0, 1)]
LAWS = {
    "ottosen": (pm.ottosen, dict(E=30000.0, nu=0.2, a=1.2759, b=3.1962, k_1=11.7365, k_2=0.9801, sigma_c=30.0), 3e-3),
    "gurson": (pm.gurson, dict(E=210000.0, nu=0.3, sigma_y=250.0, q_1=1.5, q_2=1.0, q_3=2.25, f_0=0.01, f_c=0.15,
                               f_f=0.25), 2e-3),
    # Past f_c, where the effective porosity climbs faster.
    "gurson_coalescing": (pm.gurson, dict(E=210000.0, nu=0.3, sigma_y=250.0, q_1=1.5, q_2=1.0, q_3=2.25, f_0=0.17,
                                          f_c=0.15, f_f=0.25), 2e-3),
}


def affine_modes():
    """24 × 6: the nodal displacements of the unit cube under each unit engineering strain, so that
    Uᵀ K U is the cube's (uniform) material tangent."""
    modes = []
    for a, b in PAIRS:
        eps = np.zeros((3, 3))
        eps[a, b] = eps[b, a] = 1.0 if a == b else 0.5
        modes.append((CORNERS @ eps.T).ravel())
    return np.array(modes).T


class Point:
    """The one-hex model at a uniform strain (engineering shears), from a previous state."""

    def __init__(self, law):
        builder, material, self.scale = LAWS[law]
        self.space = one_hex()
        self.model = builder(self.space, "full_3d")
        self.materials = pm.material_field(self.model, list(material.items()))

    def strain(self, engineering):
        return strain_field(self.space, [v / (1 if i < 3 else 2) for i, v in enumerate(engineering)])

    def integrate(self, engineering, prev):
        state = pm.integrate_behavior(self.model, self.strain(engineering), self.materials, prev=prev)
        values = dict(zip(state[0].components(), state[0].point_values(0, 0)))
        return np.array([values[n] for n in STRESSES]), state

    def tangent(self, engineering, prev):
        k = np.asarray(pm.tangent(self.model, self.materials, self.strain(engineering), prev=prev).dense())
        u = affine_modes()
        return u.T @ k.reshape(24, 24) @ u

    def difference(self, engineering, prev, step):
        """Central differences of the stress, symmetrised as the assembled tangent is."""
        h = step * np.abs(engineering).max()
        d = np.zeros((6, 6))
        for j in range(6):
            plus, minus = np.array(engineering), np.array(engineering)
            plus[j] += h
            minus[j] -= h
            d[:, j] = (self.integrate(plus, prev)[0] - self.integrate(minus, prev)[0]) / (2 * h)
        return (d + d.T) / 2


def richardson(fine, coarse, ratio):
    return fine + (fine - coarse) / (ratio ** 2 - 1)


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("law", LAWS)
def test_the_tangent_matches_a_converged_central_difference_on_multiaxial_steps(law, seed):
    rng = np.random.default_rng(seed)
    point = Point(law)
    start = rng.normal(size=6) * point.scale / 2
    _, prev = point.integrate(start, None)
    end = start + rng.normal(size=6) * point.scale
    _, state = point.integrate(end, prev)
    assert state[0].max("p") > prev[0].max("p"), "a plastic step"
    assert_tangent_converged(point, end, prev)


def assert_tangent_converged(point, end, prev):
    d = {step: point.difference(end, prev, step) for step in (3e-4, 1e-4, 3e-5)}
    reference = richardson(d[3e-5], d[1e-4], 1e-4 / 3e-5)
    scale = np.abs(reference).max()
    # The reference has converged: the same extrapolation one step coarser agrees with it.
    assert np.abs(richardson(d[1e-4], d[3e-4], 3.0) - reference).max() < 3e-7 * scale
    assert np.abs(point.tangent(end, prev) - reference).max() < 1e-6 * scale


# Engineering strains: a step from rest that closes the voids, then a step on von Mises at f = 0 under high
# pressure, a Newton iterate of a bar with free sides, and a compression far past closure.
CLOSING = [-0.03, -0.025, -0.035, 0.008, -0.004, 0.006]
CLOSED = [-0.03, -0.02, -0.045, 0.01, -0.006, 0.014]


@pytest.mark.parametrize("start,end", [
    (None, CLOSING),
    (CLOSING, CLOSED),
    (None, [-0.0478, -0.0478, 0.04, 0, 0, 0]),
    (None, [-0.1, -0.1, -0.1, 0.002, 0, 0]),
])
def test_the_gurson_tangent_stays_consistent_where_the_voids_close(start, end):
    point = Point("gurson")
    prev = None if start is None else point.integrate(start, None)[1]
    _, state = point.integrate(end, prev)
    assert state[0].max("porosity") == 0 and state[0].max("p") > (0 if prev is None else prev[0].max("p"))
    assert_tangent_converged(point, end, prev)


def newton_on_a_cube(held, moved, steps):
    """The Gurson cube with `held` {variable: corners} at zero and `moved` {variable: (corners, value)} brought
    to their values over `steps` equal steps by a Newton loop on the consistent tangent; each step converges
    to the rounding floor, at least two orders an iteration near the solution. The last state."""
    c = pm.Coords(3)
    mesh = pm.Mesh(c, "HEX8")
    nodes = [c.add_node(list(p)) for p in CORNERS]
    mesh[0].add_cell(nodes)
    fes = pm.FiniteElementSpace(mesh)
    body = pm.gurson(fes, "full_3d")
    model, imposed = body, []
    for variable, corners in held.items():
        model = model | fix(body, c, [nodes[i] for i in corners], variable)[0]
    for variable, (corners, value) in moved.items():
        constraint, multipliers = fix(body, c, [nodes[i] for i in corners], variable)
        model = model | constraint
        imposed.append((variable, multipliers, value))
    materials = pm.material_field(model, list(LAWS["gurson"][1].items()))
    k_constraints = pm.stiffness(model.filter("constraint"), materials)
    layout = mesh | model.multiplier_mesh()
    x, prev = pm.NodeField(mesh, ["u_x", "u_y", "u_z"]), None
    for step in range(1, steps + 1):
        targets = [pm.NodeField(m, ["imposed_" + v]) + value * step / steps for v, m, value in imposed]
        target = targets[0]
        for more in targets[1:]:
            target = target | more
        norms, tol = [], None
        for _ in range(12):
            strain = pm.deformation(x["u_x", "u_y", "u_z"], fes)
            state = pm.integrate_behavior(model, strain, materials, prev=prev)
            residual = summed(target, layout) + summed(pm.internal_forces(model, state, x, materials), layout) * -1.0
            norms.append(math.sqrt(pm.xtx(residual)))
            tol = 3e-11 * max(norms)  # forces of order 10 to 100, to about 1e-9
            if norms[-1] < tol:
                break
            k = pm.tangent(body, materials, strain, prev=prev) + k_constraints
            k.assemble()
            x = x + pm.solve(k, residual)
        assert norms[-1] < tol, (step, norms)
        # Near the solution each iteration gains at least two orders, or reaches the tolerance.
        near = [i for i in range(1, len(norms) - 1) if norms[i] < 1e-3 * max(norms)]
        assert near and all(norms[i + 1] < max(1e-2 * norms[i], tol) for i in near), (step, norms)
        prev = state
    return prev


def test_newton_on_a_gurson_cube_converges_quadratically_to_the_rounding_floor():
    """The cube held on its bottom face, its top face moved in x and z over three steps past yield."""
    bottom, top = [0, 1, 2, 3], [4, 5, 6, 7]
    state = newton_on_a_cube({"u_x": bottom, "u_y": bottom, "u_z": bottom},
                             {"u_x": (top, 4e-3), "u_z": (top, 3e-3)}, 3)
    # Well past yield: p sums multipliers, about sigma_y/2 per unit of equivalent plastic strain here.
    assert state[0].max("p") > LAWS["gurson"][1]["sigma_y"] / 2 * 1e-3


@pytest.mark.parametrize("pull,steps", [(0.04, 1), (0.04, 2), (-0.06, 1), (-0.06, 3), (-0.2, 4)])
def test_newton_on_a_gurson_bar_with_free_sides_converges_in_tension_and_through_closing_voids(pull, steps):
    """The cube held only against rigid motion below, its top pulled or pushed in z: the iterates visit strains
    far from the path, where the voids close (a lateral contraction of 0.048 under a pull of 0.04)."""
    state = newton_on_a_cube({"u_z": [0, 1, 2, 3], "u_x": [0, 3], "u_y": [0, 1]}, {"u_z": ([4, 5, 6, 7], pull)}, steps)
    assert state[0].max("p") > 0
    f0 = LAWS["gurson"][1]["f_0"]
    assert state[0].max("porosity") < f0 if pull < 0 else state[0].min("porosity") > f0
