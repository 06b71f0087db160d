"""Curved shells against the MacNeal–Harder benchmarks: the twisted beam, whose quadrangles are
warped, the pinched cylinder and the pinched hemisphere, on regular and on jittered grids."""
import math
import random

import pytest

import pymavlor as pm

from test_forces import clamp

SIX = ["u_x", "u_y", "u_z", "r_x", "r_y", "r_z"]


def grid_mesh(c, pts, kind):
    """QUA4 cells on the grid pts[i][j], or each split along its diagonal into two TRI3."""
    mesh = pm.Mesh(c, kind)
    for i in range(len(pts) - 1):
        for j in range(len(pts[0]) - 1):
            a, b, d, e = pts[i][j], pts[i + 1][j], pts[i + 1][j + 1], pts[i][j + 1]
            if kind == "QUA4":
                mesh[0].add_cell([a, b, d, e])
            else:
                mesh[0].add_cell([a, b, d])
                mesh[0].add_cell([a, d, e])
    return mesh


def solved(c, mesh, model, material, held, loads):
    """Solve the shell with each variable of `held` (variable → lists of nodes) fixed at zero on the
    union of its lists and the nodal `loads` (node, variable, value)."""
    fes = pm.FiniteElementSpace(mesh)
    sh = pm.shell(fes, model)
    m = sh
    for variable, lists in held.items():
        nodes = list({n.id: n for group in lists for n in group}.values())
        m = m | clamp(sh, c, nodes, [variable])
    mat = pm.material_field(m, material)
    rhs = pm.NodeField(mesh | m.multiplier_mesh(), sorted({v for _, v, _ in loads}))
    for node, variable, value in loads:
        rhs[0].set_value(node, variable, value)
    return pm.solve(pm.stiffness(m, mat), rhs)


def twisted_beam(kind, model, h, direction, nx=24, ny=4, jitter=0.0, seed=0, skew=0.0):
    """Length 12, width 1.1, twisted 90°, clamped root, a unit tip load (1e-6 for the thin beam)
    spread evenly over the tip nodes along `direction`: the tip nodes' mean displacement. `jitter`
    moves the inner nodes along the surface by up to that fraction of a cell, which makes the warped
    quadrangles other than parallelograms; `skew` shifts each row of nodes along the beam by that
    fraction of a cell per row from the middle one (the root and the tip then slant), which makes
    them skewed parallelograms."""
    rng = random.Random(seed)
    c = pm.Coords(3)
    pts = []
    for i in range(nx + 1):
        row = []
        for j in range(ny + 1):
            a, b = i + skew * (j - ny / 2), j
            if 0 < i < nx and 0 < j < ny:
                a, b = a + rng.uniform(-jitter, jitter), b + rng.uniform(-jitter, jitter)
            x, s = 12.0 * a / nx, -0.55 + 1.1 * b / ny
            t = 0.5 * math.pi * x / 12.0
            row.append(c.add_node([x, s * math.cos(t), s * math.sin(t)]))
        pts.append(row)
    load = 1.0 if h > 0.01 else 1e-6
    tip = pts[nx]
    x = solved(c, grid_mesh(c, pts, kind), model, [("E", 29e6), ("nu", 0.22), ("h", h)],
               {v: [pts[0]] for v in SIX}, [(n, "f_" + direction, load / len(tip)) for n in tip])
    return [sum(x.value(n, v) for n in tip) / len(tip) for v in ("u_x", "u_y", "u_z")]


# At the tip the beam's width lies along z: the in-plane load is f_z, the out-of-plane one f_y.
TWISTED = {(0.32, "z"): 5.424e-3, (0.32, "y"): 1.754e-3, (0.0032, "z"): 5.256e-3, (0.0032, "y"): 1.294e-3}


@pytest.mark.parametrize("model", ["kirchhoff", "thick"])
@pytest.mark.parametrize("h, direction", list(TWISTED))
def test_twisted_beam_on_warped_quadrangles(model, h, direction):
    tip = twisted_beam("QUA4", model, h, direction)
    along = tip["xyz".index(direction)]
    assert abs(along / TWISTED[(h, direction)] - 1.0) < 0.025, along
    # Triangles on the same nodes are flat: the whole tip motion, the coupled components and their
    # signs included, agrees with theirs.
    ref = twisted_beam("TRI3", "kirchhoff", h, direction)
    assert math.dist(tip, ref) < 0.05 * math.hypot(*ref), (tip, ref)


@pytest.mark.parametrize("nx, seeds, references", [
    (96, (1, 2, 3), {"z": ("thick", "kirchhoff"), "y": ("thick",)}),
    (192, (1,), {"z": ("thick", "kirchhoff")}),
])
def test_dkq_on_jittered_warped_quadrangles_converges_with_dkt_and_mitc4(nx, seeds, references):
    # h = 0.32, inner nodes moved by up to 0.3 of a cell: the warped quadrangles are not
    # parallelograms. DKQ stays at or below the published deflection, within 0.5 % of the thick QUA4
    # and of DKT on the same nodes (DKT's out-of-plane deflection is still 0.8 % below the others at
    # 96 × 16, so only the thick shell is compared there).
    for seed in seeds:
        for direction, models in references.items():
            at = "xyz".index(direction)
            published = TWISTED[(0.32, direction)]
            dkq = twisted_beam("QUA4", "kirchhoff", 0.32, direction, nx, nx // 6, 0.3, seed)[at] / published
            assert 0.99 < dkq <= 1.0, (seed, direction, dkq)
            for model in models:
                kind = "QUA4" if model == "thick" else "TRI3"
                ref = twisted_beam(kind, model, 0.32, direction, nx, nx // 6, 0.3, seed)[at] / published
                assert abs(dkq / ref - 1.0) < 0.005, (seed, direction, model, dkq, ref)


@pytest.mark.parametrize("nx", [48, 96])
def test_dkq_on_skewed_warped_quadrangles_is_no_softer_than_mitc4(nx):
    # Rows shifted by 0.3 of a cell each: a Kirchhoff facet must not come out softer than the thick
    # one on the same nodes; DKQ lies between it and DKT (over the published deflection: DKT 0.9557,
    # DKQ 0.9617, thick 0.9647 at 48 × 8; 0.9600, 0.9621, 0.9666 at 96 × 16).
    dkq, mitc4, dkt = (twisted_beam(kind, model, 0.32, "z", nx, nx // 6, skew=0.3)[2]
                       for kind, model in (("QUA4", "kirchhoff"), ("QUA4", "thick"), ("TRI3", "kirchhoff")))
    assert dkt < dkq < mitc4, (dkt, dkq, mitc4)


def in_plane_cantilever(kind, shape, nx=6, ny=1):
    """MacNeal–Harder's cantilevers in the shell's plane (E = 1e7, h = 0.1) under a unit in-plane
    shear at the tip, over the published deflection: the straight one (6 × 0.2, ν = 0.3) with its
    6 × 1 cells "rectangular", "trapezoidal" (sides at ±45°) or "parallelogram" (at 45°), or the
    "curved" one (radii 4.12 and 4.32 over 90°, ν = 0.25)."""
    c = pm.Coords(3)
    pts = []
    for i in range(nx + 1):
        row = []
        for j in range(ny + 1):
            if shape == "curved":
                a, r = 0.5 * math.pi * i / nx, 4.12 + 0.2 * j / ny
                xy = [r * math.cos(a), r * math.sin(a)]
            else:
                shift = 0.0 if i in (0, nx) else {"rectangular": 0.0, "trapezoidal": 0.1 * (-1) ** i,
                                                  "parallelogram": 0.1}[shape]
                xy = [6.0 * i / nx + (shift if j == ny else -shift if j == 0 else 0.0), 0.2 * j / ny]
            row.append(c.add_node(xy + [0.0]))
        pts.append(row)
    tip = pts[nx]
    nu, published = (0.25, 0.08734) if shape == "curved" else (0.3, 0.1081)
    x = solved(c, grid_mesh(c, pts, kind), "thick", [("E", 1e7), ("nu", nu), ("h", 0.1)],
               {v: [pts[0]] for v in SIX}, [(n, "f_y", 1.0 / len(tip)) for n in tip])
    return sum(x.value(n, "u_y") for n in tip) / len(tip) / published


@pytest.mark.parametrize("kind, shape, nx, ny, ratio", [
    ("QUA4", "rectangular", 6, 1, 0.0932), ("QUA4", "trapezoidal", 6, 1, 0.0269),
    ("QUA4", "parallelogram", 6, 1, 0.0342), ("QUA4", "rectangular", 24, 4, 0.6175), ("QUA4", "curved", 6, 1, 0.0734),
    ("TRI3", "rectangular", 6, 1, 0.0316), ("TRI3", "trapezoidal", 6, 1, 0.0191),
    ("TRI3", "parallelogram", 6, 1, 0.0113), ("TRI3", "rectangular", 24, 4, 0.3334), ("TRI3", "curved", 6, 1, 0.0253),
])
def test_the_membrane_bends_in_plane_as_bilinear_and_constant_strain_cells(kind, shape, nx, ny, ratio):
    # The figures the shell's documentation gives: the membrane is plane-stress Q1 and P1, which
    # need fine meshes to bend in their plane.
    assert abs(in_plane_cantilever(kind, shape, nx, ny) - ratio) < 5e-4


def pinched_cylinder(model, n):
    """An eighth of the cylinder R = 300, length 600, h = 3 between rigid diaphragms, pinched by a
    unit load at mid-length: the deflection under the load over 1.8248e-5."""
    c = pm.Coords(3)
    pts = [[c.add_node([300.0 * i / n, 300.0 * math.cos(0.5 * math.pi * j / n), 300.0 * math.sin(0.5 * math.pi * j / n)])
            for j in range(n + 1)] for i in range(n + 1)]
    end, middle = pts[0], pts[n]
    side0, side90 = [p[0] for p in pts], [p[n] for p in pts]
    # Diaphragm: radial, tangential and the rotation about the axis held; symmetry planes elsewhere.
    held = {"u_x": [middle], "u_y": [end, side90], "u_z": [end, side0], "r_x": [end, side0, side90],
            "r_y": [middle, side0], "r_z": [middle, side90]}
    x = solved(c, grid_mesh(c, pts, "QUA4"), model, [("E", 3e6), ("nu", 0.3), ("h", 3.0)], held,
               [(pts[n][n], "f_z", -0.25)])
    return -x.value(pts[n][n], "u_z") / 1.8248e-5


def hemisphere(model, n, jitter=0.0, kind="QUA4"):
    """A quarter of the hemisphere R = 10, h = 0.04 with an 18° hole, pinched by ±1 on the equator:
    the displacement under the load over 0.094. `jitter` moves the inner nodes along the sphere by
    up to that fraction of a cell, which warps the quadrangles."""
    rng = random.Random(7)
    c = pm.Coords(3)
    pts = []
    for i in range(n + 1):
        row = []
        for j in range(n + 1):
            a, b = i, j
            if 0 < i < n and 0 < j < n:
                a, b = a + rng.uniform(-jitter, jitter), b + rng.uniform(-jitter, jitter)
            phi, theta = math.radians(18.0 + 72.0 * a / n), 0.5 * math.pi * b / n
            row.append(c.add_node([10.0 * math.sin(phi) * math.cos(theta), 10.0 * math.sin(phi) * math.sin(theta),
                                   10.0 * math.cos(phi)]))
        pts.append(row)
    side0, side90 = [p[0] for p in pts], [p[n] for p in pts]
    held = {"u_y": [side0], "u_x": [side90], "r_x": [side0], "r_y": [side90], "r_z": [side0, side90],
            "u_z": [[pts[0][0]]]}
    x = solved(c, grid_mesh(c, pts, kind), model, [("E", 6.825e7), ("nu", 0.3), ("h", 0.04)], held,
               [(pts[n][0], "f_x", 1.0), (pts[n][n], "f_y", -1.0)])
    return x.value(pts[n][0], "u_x") / 0.094


@pytest.mark.parametrize("case, ratio", [
    (lambda: pinched_cylinder("kirchhoff", 16), 1.0139),
    (lambda: pinched_cylinder("thick", 32), 0.9886),
    (lambda: hemisphere("kirchhoff", 16), 0.9931),
    (lambda: hemisphere("thick", 16), 0.9879),
    (lambda: hemisphere("kirchhoff", 16, jitter=0.3), 0.9860),
], ids=["cylinder-kirchhoff", "cylinder-thick", "hemisphere-kirchhoff", "hemisphere-thick",
        "warped-hemisphere-kirchhoff"])
def test_pinched_cylinder_and_hemisphere(case, ratio):
    # Within 2 % of the published values, and where they stood when measured.
    got = case()
    assert abs(got - 1.0) < 0.02, got
    assert abs(got - ratio) < 1e-3, got


@pytest.mark.parametrize("direction", ["z", "y"])
def test_thick_triangles_on_the_twisted_beam_converge_from_below(direction):
    # Flat facets whose neighbours are not coplanar: refined, the thick beam nears the published
    # deflection without passing it.
    published = TWISTED[(0.32, direction)]
    ratios = [twisted_beam("TRI3", "thick", 0.32, direction, nx, nx // 6)["xyz".index(direction)] / published
              for nx in (24, 48, 96)]
    assert ratios[0] < ratios[1] < ratios[2] < 1.0, ratios
    assert ratios[1] > 0.95, ratios


@pytest.mark.parametrize("case, low", [
    (lambda: scordelis_lo("TRI3", "thick", 32), 0.98),
    (lambda: scordelis_lo("QUA4", "thick", 32), 0.98),
    (lambda: hemisphere("thick", 32, kind="TRI3"), 0.95),
    (lambda: hemisphere("thick", 32), 0.98),
    (lambda: hemisphere("thick", 32, jitter=0.3), 0.98),
], ids=["scordelis-lo-tri3", "scordelis-lo-qua4", "hemisphere-tri3", "hemisphere-qua4", "warped-hemisphere-qua4"])
def test_thin_curved_thick_shells_do_not_lock(case, low):
    # R/h = 100 and 250 on 32 cells a side, triangles and distorted warped quadrangles included:
    # close below the published values (measured 0.986, 0.995, 0.970, 0.992, 0.990).
    got = case()
    assert low < got < 1.0, got


def scordelis_lo(kind, model, n):
    """The Scordelis–Lo roof (R = 25, length 50, 40° each side of the crown, h = 0.25, E = 4.32e8,
    ν = 0) under its weight of 90 per unit area, on a quarter of n × n cells: a rigid diaphragm at
    the end, symmetry at mid-length and at the crown. The sag at the middle of the free edge over
    0.3024."""
    c = pm.Coords(3)
    angle = math.radians(40.0)
    xyz = [[(25.0 * i / n, 25.0 * math.sin(angle * j / n), 25.0 * math.cos(angle * j / n)) for j in range(n + 1)]
           for i in range(n + 1)]
    pts = [[c.add_node(list(p)) for p in row] for row in xyz]
    # The weight of each grid cell (its two diagonal halves) lumped to the corners of its facets.
    load = [[0.0] * (n + 1) for _ in range(n + 1)]
    for i in range(n):
        for j in range(n):
            corners = [(i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1)]
            for tri in ((0, 1, 2), (0, 2, 3)):
                a, b, d = (xyz[corners[t][0]][corners[t][1]] for t in tri)
                u, v = [b[k] - a[k] for k in range(3)], [d[k] - a[k] for k in range(3)]
                area = 0.5 * math.hypot(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])
                share = [corners[t] for t in tri] if kind == "TRI3" else corners
                for p, q in share:
                    load[p][q] -= 90.0 * area / len(share)
    end, middle, crown = pts[0], pts[n], [p[0] for p in pts]
    held = {"u_y": [end, crown], "u_z": [end], "u_x": [middle], "r_y": [middle], "r_z": [middle, crown],
            "r_x": [crown]}
    x = solved(c, grid_mesh(c, pts, kind), model, [("E", 4.32e8), ("nu", 0.0), ("h", 0.25)], held,
               [(pts[i][j], "f_z", load[i][j]) for i in range(n + 1) for j in range(n + 1)])
    return -x.value(pts[n][n], "u_z") / 0.3024


def twisted_strip(across, h=0.05, cells=20):
    """A flat strip 10 × 1 of QUA4, `across` cells wide, clamped at one end and twisted by a unit
    couple of vertical forces at the corners of the other: the tip's twist angle."""
    c = pm.Coords(3)
    pts = [[c.add_node([10.0 * i / cells, j / across - 0.5, 0.0]) for j in range(across + 1)] for i in range(cells + 1)]
    tip = pts[cells]
    x = solved(c, grid_mesh(c, pts, "QUA4"), "thick", [("E", 1e6), ("nu", 0.3), ("h", h)],
               {v: [pts[0]] for v in SIX}, [(tip[0], "f_z", -1.0), (tip[-1], "f_z", 1.0)])
    return x.value(tip[-1], "u_z") - x.value(tip[0], "u_z")


@pytest.mark.parametrize("h", [0.05, 0.005])
def test_a_thick_strip_one_cell_wide_twists_as_two_cells_across(h):
    # Nothing but the transverse shear holds a one-cell-wide strip's twisting mode.
    one, two = twisted_strip(1, h), twisted_strip(2, h)
    assert abs(one / two - 1.0) < 0.01, (one, two)
