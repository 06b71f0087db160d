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


def density(c, fes, nodes, values, lagrange=None):
    """An element field "phi_<row>" on `fes`, linear along the cells, from values at `nodes`. A
    MODEL_EMBEDDED `fes` has no shape functions: the values are interpolated on `lagrange`, a
    LAGRANGE1 space over the same cells, and carried over by adding them to a zero field on `fes`."""
    rows = list(values)
    zone = pm.NodeField(points(c, nodes), ["phi_" + r for r in rows])
    for i, _ in enumerate(nodes):
        for j, r in enumerate(rows):
            zone[0].set(i, j, values[r][i])
    if lagrange is None:
        return pm.interp_to_gauss(zone, fes)
    return pm.ElementField(fes, ["phi_" + r for r in rows]) + pm.interp_to_gauss(zone, lagrange)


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
    embedded = pm.FiniteElementSpace(mesh, "MODEL_EMBEDDED")
    q, rows = -3.0, ["f_x", "f_y", "m_z"]
    half, moment = q * LENGTH / 2, q * LENGTH ** 2 / 12
    shear_area = 4.0
    phi = 12 * E * INERTIA / (SHEAR * shear_area * LENGTH ** 2)
    # A uniform moment: -m and m across on the Hermite cell; on the Timoshenko cell the integrals of
    # its rotation functions, 6(ξ² - ξ)/((1 + Φ)L) and (3ξ² - (4 + Φ)ξ + 1 + Φ)/(1 + Φ).
    spin, turn = q / (1 + phi), q * LENGTH * phi / (2 * (1 + phi))
    for beam, fes, row, want in [
            (pm.bernoulli(hermite), hermite, "f_y", [[0.0, half, moment], [0.0, half, -moment]]),
            (pm.bernoulli(hermite), hermite, "m_z", [[0.0, -q, 0.0], [0.0, q, 0.0]]),
            (pm.bernoulli(hermite), lagrange, "f_y", [[0.0, half, 0.0]] * 2),
            (pm.bernoulli(hermite), lagrange, "m_z", [[0.0, 0.0, half]] * 2),
            # whatever Φ, a uniform force has the end moments of the Hermite cell
            (pm.timoshenko(embedded), embedded, "f_y", [[0.0, half, moment], [0.0, half, -moment]]),
            (pm.timoshenko(embedded), embedded, "m_z", [[0.0, -spin, turn], [0.0, spin, turn]]),
            (pm.timoshenko(embedded), lagrange, "f_y", [[0.0, half, 0.0]] * 2)]:
        model = beam | pm.flux(fes, beam, row)
        f = pm.external_forces(model, pm.material_field(model, [("E", E), ("A", AREA), ("I", INERTIA), ("G", SHEAR),
                                                                ("A_s", shear_area), ("phi_" + row, q)]))
        assert f.components() == rows  # the beam's rows on its nodes
        np.testing.assert_allclose([[f.value(n, r) for r in rows] for n in nodes], want, rtol=0, atol=1e-13)


def test_a_beam_load_on_a_model_without_rotations_is_refused():
    c = pm.Coords(2)
    nodes, mesh = member(c, [0.0, 0.0], [LENGTH, 0.0], [0.0, 1.0], False)
    bars = pm.truss(pm.FiniteElementSpace(mesh))
    for space in ("HERMITE3", "MODEL_EMBEDDED"):
        with pytest.raises(RuntimeError, match=rf"over a {space} subspace a load on `f_y` is a beam's, on all its "
                                               r"rows, so the model it loads must declare \[\"f_x\", \"f_y\", "
                                               r"\"m_z\"\] — it declares \[\"f_x\", \"f_y\"\]; load a LAGRANGE1 "
                                               r"subspace to spread it on `f_y` alone"):
            pm.flux(pm.FiniteElementSpace(mesh, space), bars, "f_y")


# ---- every row of both beams: forces and distributed moments, against the cantilever's closed form ----

SHEAR_AREA = {"y": 10.0, "z": 6.0}  # A_sy, A_sz: Φ from 0.6 to 38 over the cells below
SECTIONS = {
    1: {"bernoulli": [("E", E), ("I", INERTIA)],
        "timoshenko": [("E", E), ("I", INERTIA), ("G", SHEAR), ("A_s", SHEAR_AREA["y"])]},
    2: {"bernoulli": [("E", E), ("A", AREA), ("I", INERTIA)],
        "timoshenko": [("E", E), ("A", AREA), ("I", INERTIA), ("G", SHEAR), ("A_s", SHEAR_AREA["y"])]},
    3: {"bernoulli": [("E", E), ("A", AREA), ("I_y", INERTIA), ("I_z", 1.5 * INERTIA), ("J", TORSION), ("G", SHEAR)],
        "timoshenko": [("E", E), ("A", AREA), ("I_y", INERTIA), ("I_z", 1.5 * INERTIA), ("J", TORSION), ("G", SHEAR),
                       ("A_sy", SHEAR_AREA["y"]), ("A_sz", SHEAR_AREA["z"])]},
}
ROWS = {1: (["f_w"], ["m_theta"]), 2: (["f_x", "f_y"], ["m_z"]), 3: (["f_x", "f_y", "f_z"], ["m_x", "m_y", "m_z"])}
PRIMALS = {1: (["w"], ["theta"]), 2: (["u_x", "u_y"], ["r_z"]), 3: (["u_x", "u_y", "u_z"], ["r_x", "r_y", "r_z"])}
SPACES = {"bernoulli": "HERMITE3", "timoshenko": "MODEL_EMBEDDED"}


def tail(f):
    """s ↦ ∫_s^L f."""
    g = f.integ()
    return g(LENGTH) - g


def cantilever_plane(q, m, ei, gas):
    """Deflection and rotation of a cantilever clamped at s = 0 under the densities q (transverse
    force) and m (moment), Polynomials in s: shear force V = ∫_s^L q, bending moment M = ∫_s^L (V + m),
    θ = ∫_0^s M/EI, w = ∫_0^s (θ + V/GA_s), with no shear term for Euler-Bernoulli (gas None)."""
    shear = tail(q)
    theta = (tail(shear + m) / ei).integ()
    return (theta + (shear / gas if gas else 0 * shear)).integ(), theta


def section_axes(e1):
    """The 3-D cell axes the beams document: e2 = r × e1 normalised, r global z, or y near vertical."""
    r = np.array([0.0, 1.0, 0.0]) if abs(e1[2]) > 0.999 else np.array([0.0, 0.0, 1.0])
    e2 = np.cross(r, e1)
    e2 /= np.linalg.norm(e2)
    return e2, np.cross(e1, e2)


def cantilever(kind, e1, row, load):
    """The translations and rotations (functions of s) of a cantilever along e1, clamped at s = 0,
    under a density `load` = (value at s = 0, at s = L) on the dual row `row`, each component from
    its closed form: along e1 a bar (force) or a twisted shaft (moment), across it a beam bending in
    each plane (deflection along d, rotation about e1 × d)."""
    dim = len(e1)
    forces, moments = ROWS[dim]
    section = dict(SECTIONS[dim][kind])
    unit = np.zeros(dim if row in forces else len(moments))
    unit[forces.index(row) if row in forces else moments.index(row)] = 1.0
    density = Polynomial([load[0], (load[1] - load[0]) / LENGTH])
    zero = Polynomial([0.0])
    timoshenko = kind == "timoshenko"
    if dim == 1:
        planes = [(np.ones(1), e1, section["I"], section.get("A_s"))]  # θ = dw/dx of the global axis
    elif dim == 2:
        planes = [(np.array([-e1[1], e1[0]]), np.ones(1), section["I"], section.get("A_s"))]
    else:
        e2, e3 = section_axes(e1)
        planes = [(e2, e3, section["I_z"], section.get("A_sy")), (e3, -e2, section["I_y"], section.get("A_sz"))]
    parts = []  # (translation direction or None, rotation direction or None, Polynomial)
    if row in forces and dim > 1:
        parts.append((e1, None, (tail(density * float(unit @ e1)) / (E * AREA)).integ()))
    if row in moments and dim == 3:
        parts.append((None, e1, (tail(density * float(unit @ e1)) / (SHEAR * TORSION)).integ()))
    for d, r, inertia, area in planes:
        q, m = (density * float(unit @ d), zero) if row in forces else (zero, density * float(unit @ r))
        w, theta = cantilever_plane(q, m, E * inertia, SHEAR * area if timoshenko else None)
        parts += [(d, None, w), (None, r, theta)]

    def at(s, which):
        total = np.zeros(dim if which == 0 else len(moments))
        for *directions, p in parts:
            if directions[which] is not None:
                total += p(s) * directions[which]
        return total
    return lambda s: at(s, 0), lambda s: at(s, 1)


MEMBERS = {1: {"x": [1.0], "-x": [-1.0]}, 2: {"x": [1.0, 0.0], "skew": [-0.6, 0.8]},
           3: {"x": [1.0, 0.0, 0.0], "skew": [0.6, -0.48, 0.64], "along z": [0.0, 0.0, 1.0]}}
ROW_CASES = [(dim, name, row) for dim in (1, 2, 3) for name in MEMBERS[dim] for row in sum(ROWS[dim], [])]
CELLS = {"1 cell": [0.0, 1.0], "2 cells": [0.0, 0.5, 1.0], "4 uneven": [0.0, 0.1, 0.45, 0.7, 1.0]}
SHAPES = {"uniform": (1.5, 1.5), "linear": (0.0, 2.0)}


@pytest.mark.parametrize("kind", SPACES)
@pytest.mark.parametrize("dim, member_name, row", ROW_CASES, ids=[f"{d}D {n} {r}" for d, n, r in ROW_CASES])
@pytest.mark.parametrize("split", CELLS.values(), ids=CELLS.keys())
@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_every_row_of_either_beam_loads_a_cantilever_exactly(kind, dim, member_name, row, split, shape):
    """A force or a distributed moment on any row, uniform or linear, over the beam's own space: the
    cantilever's nodes take the closed form's translations and rotations on 1, 2 and 4 cells."""
    e1 = np.array(MEMBERS[dim][member_name]) / np.linalg.norm(MEMBERS[dim][member_name])
    start = np.array([0.3, -0.2, 0.1][:dim])
    c = pm.Coords(dim)
    nodes, mesh = member(c, start, start + LENGTH * e1, split, reverse=member_name != "x")
    fes = pm.FiniteElementSpace(mesh, SPACES[kind])
    beam = pm.timoshenko(fes) if kind == "timoshenko" else pm.bernoulli(fes)
    moves, turns = PRIMALS[dim]
    model = beam | held(beam, c, nodes[0], moves + turns) | pm.flux(fes, beam, row)
    along = [float(np.dot(np.array(n.position()) - start, e1)) for n in nodes]
    lagrange = pm.FiniteElementSpace(mesh) if kind == "timoshenko" else None
    phi = density(c, fes, nodes, {row: [shape[0] + (shape[1] - shape[0]) * s / LENGTH for s in along]}, lagrange)
    mat = pm.material_field_per_sub_model(model, [SECTIONS[dim][kind]] + [[]] * (len(model) - 1)) | phi
    u = pm.solve(pm.stiffness(model, mat), pm.external_forces(model, mat))
    translation, rotation = cantilever(kind, e1, row, shape)
    want_t = np.array([translation(s) for s in along])
    want_r = np.array([rotation(s) for s in along])
    scale = max(np.abs(want_t).max(), np.abs(want_r).max() * LENGTH)
    np.testing.assert_allclose(np.array([u.values(nodes, n) for n in moves]).T, want_t, rtol=0, atol=1e-10 * scale)
    np.testing.assert_allclose(np.array([u.values(nodes, n) for n in turns]).T, want_r, rtol=0,
                               atol=1e-10 * scale / LENGTH)


def timoshenko_frame(corners, members, section, loads, clamped):
    """Nodal (u_x, u_y, r_z) of a plane frame by a direct stiffness solve with one exact Timoshenko
    element a member: the stiffness from Φ = 12EI/(GA_s L²), the loads the integrals of each density
    against the element's own interdependent shapes. `loads` maps a member to {row: (start, end)}."""
    e, area, inertia, g, shear_area = (section[k] for k in ("E", "A", "I", "G", "A_s"))
    size = 3 * len(corners)
    k_global, f_global = np.zeros((size, size)), np.zeros(size)
    xi, weight = np.polynomial.legendre.leggauss(8)
    xi, weight = (xi + 1) / 2, weight / 2
    for index, (a, b) in enumerate(members):
        axis = np.array(corners[b], float) - np.array(corners[a], float)
        length = np.linalg.norm(axis)
        cos, sin = axis / length
        phi = 12 * e * inertia / (g * shear_area * length ** 2)
        k = e * inertia / ((1 + phi) * length ** 3)
        bend = k * np.array([[12, 6 * length, -12, 6 * length],
                             [6 * length, (4 + phi) * length ** 2, -6 * length, (2 - phi) * length ** 2],
                             [-12, -6 * length, 12, -6 * length],
                             [6 * length, (2 - phi) * length ** 2, -6 * length, (4 + phi) * length ** 2]])
        local = np.zeros((6, 6))
        local[np.ix_([0, 3], [0, 3])] = e * area / length * np.array([[1, -1], [-1, 1]])
        local[np.ix_([1, 2, 4, 5], [1, 2, 4, 5])] = bend
        rotation = np.array([[cos, sin, 0], [-sin, cos, 0], [0, 0, 1]])
        t = np.kron(np.eye(2), rotation)
        d = 1 + phi
        nw = np.array([(2 * xi ** 3 - 3 * xi ** 2 - phi * xi + 1 + phi) / d,
                       length * (xi ** 3 - (2 + phi / 2) * xi ** 2 + (1 + phi / 2) * xi) / d,
                       (-2 * xi ** 3 + 3 * xi ** 2 + phi * xi) / d,
                       length * (xi ** 3 - (1 - phi / 2) * xi ** 2 - (phi / 2) * xi) / d])
        nt = np.array([6 * (xi ** 2 - xi) / (d * length), (3 * xi ** 2 - (4 + phi) * xi + 1 + phi) / d,
                       6 * (xi - xi ** 2) / (d * length), (3 * xi ** 2 - (2 - phi) * xi) / d])
        f_local = np.zeros(6)
        for row, (start, end) in loads.get(index, {}).items():
            value = (start + (end - start) * xi) * weight * length
            if row == "m_z":
                f_local[[1, 2, 4, 5]] += nt @ value
                continue
            p = rotation[:2, :2] @ (np.eye(2)[["f_x", "f_y"].index(row)])  # (along, across)
            f_local[[0, 3]] += p[0] * np.array([(1 - xi) @ value, xi @ value])
            f_local[[1, 2, 4, 5]] += p[1] * (nw @ value)
        dofs = [3 * a, 3 * a + 1, 3 * a + 2, 3 * b, 3 * b + 1, 3 * b + 2]
        k_global[np.ix_(dofs, dofs)] += t.T @ local @ t
        f_global[dofs] += t.T @ f_local
    free = [i for i in range(size) if i // 3 not in clamped]
    u = np.zeros(size)
    u[free] = np.linalg.solve(k_global[np.ix_(free, free)], f_global[free])
    return u.reshape(-1, 3)


PORTAL = {"corners": [[0.0, 0.0], [0.0, 3.0], [4.0, 3.0], [4.0, 0.0]], "members": [(0, 1), (1, 2), (2, 3)],
          "section": {"E": E, "A": AREA, "I": INERTIA, "G": SHEAR, "A_s": 3.0},
          # wind rising up the left column, a uniform weight and a linear moment on the beam, a
          # linear moment and a uniform sideways push on the right column
          "loads": {0: {"f_x": (0.0, 0.8)}, 1: {"f_y": (-2.0, -2.0), "m_z": (0.5, -1.5)},
                    2: {"m_z": (1.0, 1.0), "f_x": (-0.3, 0.6)}}}


def timoshenko_portal(split, reverse):
    """The portal of PORTAL with each member a zone of Timoshenko cells cut at `split`, loaded over
    its own zone of the beam's space; (u_x, u_y, r_z) at the four corners."""
    c = pm.Coords(2)
    corners = [c.add_node(p) for p in PORTAL["corners"]]
    chains, zones = [], []
    for a, b in PORTAL["members"]:
        pa, pb = np.array(PORTAL["corners"][a]), np.array(PORTAL["corners"][b])
        chain = [corners[a]] + [c.add_node(list(pa + t * (pb - pa))) for t in split[1:-1]] + [corners[b]]
        zone = pm.Mesh(c, "SEG2")
        for p, q in zip(chain, chain[1:]):
            zone[0].add_cell([q, p] if reverse else [p, q])
        chains.append(chain)
        zones.append(zone)
    mesh = zones[0] | zones[1] | zones[2]
    fes = pm.FiniteElementSpace(mesh, "MODEL_EMBEDDED")
    frame = pm.timoshenko(fes)
    model = frame | held(frame, c, corners[0], ["u_x", "u_y", "r_z"]) | held(frame, c, corners[3], ["u_x", "u_y", "r_z"])
    densities = None
    for k, rows in PORTAL["loads"].items():
        first, last = np.array(PORTAL["corners"][PORTAL["members"][k][0]]), np.array(PORTAL["corners"][PORTAL["members"][k][1]])
        along = [np.linalg.norm(np.array(n.position()) - first) / np.linalg.norm(last - first) for n in chains[k]]
        for row in rows:
            model = model | pm.flux(fes[k:k + 1], frame, row)
        phi = density(c, fes[k:k + 1], chains[k], {row: [v0 + (v1 - v0) * t for t in along] for row, (v0, v1) in rows.items()},
                      pm.FiniteElementSpace(mesh)[k:k + 1])
        densities = phi if densities is None else densities | phi
    section = list(PORTAL["section"].items())
    mat = pm.material_field_per_sub_model(model, [section] * len(frame) + [[]] * (len(model) - len(frame))) | densities
    u = pm.solve(pm.stiffness(model, mat), pm.external_forces(model, mat))
    return np.array([[u.value(n, v) for v in ("u_x", "u_y", "r_z")] for n in corners])


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reversed"])
def test_a_timoshenko_portal_equals_the_exact_elements_solve_on_any_mesh(split, reverse):
    reference = timoshenko_frame(PORTAL["corners"], PORTAL["members"], PORTAL["section"], PORTAL["loads"], [0, 3])
    got = timoshenko_portal(split, reverse)
    np.testing.assert_allclose(got, reference, rtol=0, atol=1e-10 * np.abs(reference).max())


def test_a_model_embedded_space_loads_only_a_beam():
    """Over a MODEL_EMBEDDED space a load is the Timoshenko beam's or nothing: another row has no
    shape functions to go through."""
    c = pm.Coords(2)
    nodes, mesh = member(c, [0.0, 0.0], [LENGTH, 0.0], [0.0, 1.0], False)
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    with pytest.raises(RuntimeError, match="this space is MODEL_EMBEDDED — it declares no field basis, so it has no "
                                           "shape values"):
        pm.flux(pm.FiniteElementSpace(mesh, "MODEL_EMBEDDED"), heat, "q")
