"""Distributed loads on Euler-Bernoulli beams: a flux over the beam's HERMITE3 space is its consistent
load, end moments included, so the nodal deflections and rotations of the closed forms come out
exact on any mesh, in any direction and for either node order."""
import math

import numpy as np
import pytest
from numpy.polynomial import Polynomial

import pymavlor as pm

E, AREA, INERTIA, SHEAR, TORSION = 200.0, 30.0, 2.0, 80.0, 3.0
LENGTH = 2.0

# Node abscissas along a member, as fractions of its length: 1, 2 and 3 cells, even and uneven.
SPLITS = {"1 cell": [0.0, 1.0], "2 cells": [0.0, 0.5, 1.0], "2 uneven": [0.0, 0.3, 1.0],
          "3 cells": [0.0, 1 / 3, 2 / 3, 1.0], "3 uneven": [0.0, 0.15, 0.6, 1.0]}

# Ends of a member: both held in translation (simply supported) or the first clamped (cantilever).
# For each, the conditions of EI w'''' = q as (derivative, at the end 0 or 1), and those of EA u'' = -q.
BENDING = {"simply supported": [(0, 0), (2, 0), (0, 1), (2, 1)], "cantilever": [(0, 0), (1, 0), (2, 1), (3, 1)]}
STRETCHING = {"simply supported": [(0, 0), (0, 1)], "cantilever": [(0, 0), (1, 1)]}


def exact(load, stiffness, order, conditions, length=LENGTH):
    """The polynomial y with stiffness·y^(order) = load (±: order 4 takes +, order 2 takes -) under
    the conditions: the closed form of a beam (order 4) or a bar (order 2) under a polynomial load."""
    sign = 1.0 if order == 4 else -1.0
    particular = Polynomial(load).integ(order) * (sign / stiffness)
    basis = [Polynomial.basis(k) for k in range(order)]
    rows = [[b.deriv(d)(end * length) for b in basis] for d, end in conditions]
    rhs = [-particular.deriv(d)(end * length) for d, end in conditions]
    return particular + sum(c * b for c, b in zip(np.linalg.solve(rows, rhs), basis))


def member(c, start, end, split, reverse):
    """A SEG2 chain from `start` to `end` with nodes at the fractions of `split`, each cell's nodes
    given in reverse with `reverse`."""
    nodes = [c.add_node([a + t * (b - a) for a, b in zip(start, end)]) for t in split]
    mesh = pm.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        mesh[0].add_cell([b, a] if reverse else [a, b])
    return nodes, mesh


def held(beam, c, node, names):
    """Dirichlet sub-models holding `names` of `beam` at `node`, each with its own multiplier node."""
    out = pm.Model()
    for name in names:
        imposed, mults = pm.Mesh(c, "POI1"), pm.Mesh(c, "POI1")
        imposed[0].add_cell([node])
        mults[0].add_cell([c.add_node(node.position())])
        out = out | pm.dirichlet(beam, name, imposed, mults)
    return out


def density(c, fes, nodes, values):
    """An element field "phi_<row>" on `fes`, linear along the cells, from values at `nodes`."""
    rows = list(values)
    zone = pm.NodeField(points(c, nodes), ["phi_" + r for r in rows])
    for i, _ in enumerate(nodes):
        for j, r in enumerate(rows):
            zone[0].set(i, j, values[r][i])
    return pm.interp_to_gauss(zone, fes)


def points(c, nodes):
    m = pm.Mesh(c, "POI1")
    for n in nodes:
        m[0].add_cell([n])
    return m


def solve_loaded(c, mesh, nodes, supports, loads, frame3d=False):
    """The displacement field of the Bernoulli beam over `mesh` under flux loads over its own
    HERMITE3 space: `loads` maps each translation row to (q at the start, q at the end) of a
    density running linearly along the chain `nodes`; `supports` maps a node to the names it holds."""
    fes = pm.FiniteElementSpace(mesh, "HERMITE3")
    beam = pm.bernoulli(fes)
    model = beam
    for node, names in supports:
        model = model | held(beam, c, node, names)
    for row in loads:
        model = model | pm.flux(fes, beam, row)
    section = [("E", E), ("A", AREA)]
    section += [("I_y", INERTIA), ("I_z", INERTIA), ("J", TORSION), ("G", SHEAR)] if frame3d else [("I", INERTIA)]
    first, last = np.array(nodes[0].position()), np.array(nodes[-1].position())
    along = [np.linalg.norm(np.array(n.position()) - first) / np.linalg.norm(last - first) for n in nodes]
    phi = density(c, fes, nodes, {row: [q0 + (q1 - q0) * t for t in along] for row, (q0, q1) in loads.items()})
    mat = pm.material_field_per_sub_model(model, [section] + [[]] * (len(model) - 1)) | phi
    return pm.solve(pm.stiffness(model, mat), pm.external_forces(model, mat))


LOADS = {"uniform": (1.5, 1.5), "linear": (0.0, 2.0), "trapezoid": (-1.0, 3.0)}


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
@pytest.mark.parametrize("ends", BENDING)
@pytest.mark.parametrize("load", LOADS.values(), ids=LOADS.keys())
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reversed"])
def test_a_planar_beam_is_exact_at_its_nodes(split, ends, load, reverse):
    c = pm.Coords(1)
    nodes, mesh = member(c, [0.0], [LENGTH], split, reverse)
    supports = [(nodes[0], ["w", "theta"] if ends == "cantilever" else ["w"])]
    if ends == "simply supported":
        supports.append((nodes[-1], ["w"]))
    u = solve_loaded(c, mesh, nodes, supports, {"f_w": load})
    q0, q1 = load
    w = exact([q0, (q1 - q0) / LENGTH], E * INERTIA, 4, BENDING[ends])
    x = np.array([n.position()[0] for n in nodes])
    scale = np.abs(w(np.linspace(0, LENGTH, 9))).max()
    np.testing.assert_allclose(u.values(nodes, "w"), w(x), rtol=0, atol=1e-10 * scale)
    np.testing.assert_allclose(u.values(nodes, "theta"), w.deriv()(x), rtol=0, atol=1e-10 * scale / LENGTH)


def cross(a, b):
    """a × b: its z component alone in 2-D."""
    return np.cross(a, b) if len(a) == 3 else np.array([a[0] * b[1] - a[1] * b[0]])


def check_member(u, nodes, start, e1, load, ends, rotations):
    """Every node of a member from `start` along `e1` against the closed forms: the load vector p(s)
    = p0 + (p1 - p0)·s/L (in `load`, two vectors) split into its part along e1 (a bar) and across it
    (a beam bending in the plane of the part across, I the same about both axes); `rotations` the
    names of the rotation components, r_z alone in 2-D."""
    dim = len(e1)
    p0, p1 = (np.array(v) for v in load)
    bend = exact([1.0], E * INERTIA, 4, BENDING[ends]), exact([0.0, 1.0 / LENGTH], E * INERTIA, 4, BENDING[ends])
    bar = exact([1.0], E * AREA, 2, STRETCHING[ends]), exact([0.0, 1.0 / LENGTH], E * AREA, 2, STRETCHING[ends])
    names = ["u_x", "u_y", "u_z"][:dim]
    got = np.array([u.values(nodes, n) for n in names]).T
    turned = np.array([u.values(nodes, n) for n in rotations]).T
    scale = np.abs(p0).max() + np.abs(p1).max()
    for node, g, r in zip(nodes, got, turned):
        s = float(np.dot(np.array(node.position()) - start, e1))
        # Unit shapes: uniform (bend[0]) and rising from 0 to 1 (bend[1]); p(s) = p0·(1) + (p1 - p0)·(s/L).
        across = [q - np.dot(q, e1) * e1 for q in (p0, p1 - p0)]
        along = [np.dot(q, e1) for q in (p0, p1 - p0)]
        want = sum(b(s) * a for b, a in zip(bend, across)) + sum(b(s) * a * e1 for b, a in zip(bar, along))
        np.testing.assert_allclose(g, want, rtol=0, atol=1e-10 * scale * LENGTH ** 4 / (E * INERTIA))
        spin = sum(b.deriv()(s) * cross(e1, a) for b, a in zip(bend, across))
        np.testing.assert_allclose(r, spin, rtol=0, atol=1e-10 * scale * LENGTH ** 3 / (E * INERTIA))


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
@pytest.mark.parametrize("ends", BENDING)
@pytest.mark.parametrize("degrees", [0.0, 30.0, 90.0, 200.0])
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reversed"])
def test_a_plane_frame_member_in_any_direction_is_exact_at_its_nodes(split, ends, degrees, reverse):
    """Loads on both global rows, each linear along the member, split by the member's direction into
    an axial and a bending part: only the bending part gives end moments."""
    t = math.radians(degrees)
    e1 = np.array([math.cos(t), math.sin(t)])
    start = np.array([0.4, -0.3])
    c = pm.Coords(2)
    nodes, mesh = member(c, start, start + LENGTH * e1, split, reverse)
    supports = [(nodes[0], ["u_x", "u_y", "r_z"] if ends == "cantilever" else ["u_x", "u_y"])]
    if ends == "simply supported":
        supports.append((nodes[-1], ["u_x", "u_y"]))
    load = {"f_x": (0.8, -0.4), "f_y": (-1.0, 2.5)}
    u = solve_loaded(c, mesh, nodes, supports, load)
    ends_p = ([load["f_x"][0], load["f_y"][0]], [load["f_x"][1], load["f_y"][1]])
    check_member(u, nodes, start, e1, ends_p, ends, ["r_z"])


AXES = {"skew": [0.6, -0.48, 0.64], "along z": [0.0, 0.0, 1.0], "along -y": [0.0, -1.0, 0.0]}


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reversed"])
def test_a_space_frame_cantilever_in_any_direction_is_exact_at_its_nodes(split, axis, reverse):
    e1 = np.array(axis) / np.linalg.norm(axis)
    start = np.array([0.2, 0.1, -0.5])
    c = pm.Coords(3)
    nodes, mesh = member(c, start, start + LENGTH * e1, split, reverse)
    supports = [(nodes[0], ["u_x", "u_y", "u_z", "r_x", "r_y", "r_z"])]
    load = {"f_x": (0.5, 0.5), "f_y": (-1.0, 0.4), "f_z": (2.0, -0.7)}
    u = solve_loaded(c, mesh, nodes, supports, load, frame3d=True)
    ends_p = tuple([load[r][k] for r in ("f_x", "f_y", "f_z")] for k in (0, 1))
    check_member(u, nodes, start, e1, ends_p, "cantilever", ["r_x", "r_y", "r_z"])


def portal(split, reverse):
    """A portal frame with clamped feet: columns 3 high, a beam 4 wide, a uniform load down on the
    beam and a wind load on the left column rising from 0 at its foot. Each member is cut at
    `split`. Returns u_x, u_y and r_z at the two top corners."""
    c = pm.Coords(2)
    corners = [[0.0, 0.0], [0.0, 3.0], [4.0, 3.0], [4.0, 0.0]]
    ends = [c.add_node(p) for p in corners]
    mesh = pm.Mesh(c, "SEG2")
    members = []
    for k in range(3):
        a, b = np.array(corners[k]), np.array(corners[k + 1])
        inner = [c.add_node(list(a + t * (b - a))) for t in split[1:-1]]
        chain = [ends[k]] + inner + [ends[k + 1]]
        sub = pm.Mesh(c, "SEG2")
        for p, q in zip(chain, chain[1:]):
            sub[0].add_cell([q, p] if reverse else [p, q])
            mesh[0].add_cell([q, p] if reverse else [p, q])
        members.append((chain, sub))
    fes = pm.FiniteElementSpace(mesh, "HERMITE3")
    frame = pm.bernoulli(fes)
    model = frame | held(frame, c, ends[0], ["u_x", "u_y", "r_z"]) | held(frame, c, ends[3], ["u_x", "u_y", "r_z"])
    (column, column_mesh), (_, beam_mesh) = members[0], members[1]
    column_fes, beam_fes = pm.FiniteElementSpace(column_mesh, "HERMITE3"), pm.FiniteElementSpace(beam_mesh, "HERMITE3")
    model = model | pm.flux(beam_fes, frame, "f_y") | pm.flux(column_fes, frame, "f_x")
    wind = density(c, column_fes, column, {"f_x": [0.8 * n.position()[1] / 3.0 for n in column]})
    mat = pm.material_field_per_sub_model(model, [[("E", E), ("A", AREA), ("I", INERTIA)]] + [[]] * 6 +
                                          [[("phi_f_y", -2.0)], []]) | wind
    u = pm.solve(pm.stiffness(model, mat), pm.external_forces(model, mat))
    return np.array([[u.value(n, v) for v in ("u_x", "u_y", "r_z")] for n in ends[1:3]])


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reversed"])
def test_a_portal_frame_is_exact_at_its_corners_on_any_mesh(split, reverse):
    reference = portal(list(np.linspace(0.0, 1.0, 33)), False)
    got = portal(split, reverse)
    np.testing.assert_allclose(got, reference, rtol=0, atol=1e-10 * np.abs(reference).max())


def test_a_beam_load_feeds_the_rotation_rows_and_a_lagrange_one_does_not():
    c = pm.Coords(2)
    nodes, mesh = member(c, [1.0, 0.0], [1.0 + LENGTH, 0.0], [0.0, 1.0], False)
    hermite, lagrange = pm.FiniteElementSpace(mesh, "HERMITE3"), pm.FiniteElementSpace(mesh)
    q, rows = -3.0, ["f_x", "f_y", "m_z"]
    half, moment = q * LENGTH / 2, q * LENGTH ** 2 / 12
    # A Timoshenko frame is loaded over a Lagrange space, as before: nodal forces only.
    timoshenko = pm.timoshenko(pm.FiniteElementSpace(mesh, "MODEL_EMBEDDED"))
    for beam, fes, want in [(pm.bernoulli(hermite), hermite, [[0.0, half, moment], [0.0, half, -moment]]),
                            (pm.bernoulli(hermite), lagrange, [[0.0, half, 0.0]] * 2),
                            (timoshenko, lagrange, [[0.0, half, 0.0]] * 2)]:
        model = beam | pm.flux(fes, beam, "f_y")
        f = pm.external_forces(model, pm.material_field(model, [("E", E), ("A", AREA), ("I", INERTIA), ("G", SHEAR),
                                                                ("A_s", AREA), ("phi_f_y", q)]))
        assert f.components() == rows  # the beam's rows on its nodes
        np.testing.assert_allclose([[f.value(n, r) for r in rows] for n in nodes], want, rtol=0, atol=1e-14)


def test_a_beam_load_on_a_model_without_rotations_is_refused():
    c = pm.Coords(2)
    nodes, mesh = member(c, [0.0, 0.0], [LENGTH, 0.0], [0.0, 1.0], False)
    bars = pm.truss(pm.FiniteElementSpace(mesh))
    with pytest.raises(RuntimeError, match=r"over a HERMITE3 subspace a load on `f_y` is a beam's, with end "
                                           r"moments, so the model it loads must declare \[\"f_x\", \"f_y\", "
                                           r"\"m_z\"\] — it declares \[\"f_x\", \"f_y\"\]"):
        pm.flux(pm.FiniteElementSpace(mesh, "HERMITE3"), bars, "f_y")
