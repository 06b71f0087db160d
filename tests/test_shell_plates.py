"""Plates of shells built from Python: a simply supported square under a uniform pressure (a flux
load on "f_z") against Navier's series for DKT and DKQ, and against Mindlin's plate for the thick
shell, on regular and on jittered grids."""
import random

import pytest

import pymavlor as pm

from test_forces import clamp, summed

NAVIER = 0.00406235  # centre deflection × D/(q·a⁴), ν = 0.3


def square_plate(n, kind, jitter=0.0):
    """The unit square on n × n cells, its inner nodes moved by up to `jitter` of a cell."""
    rng = random.Random(11)
    c = pm.Coords(3)

    def moved(i, j):
        if 0 < i < n and 0 < j < n:
            i, j = i + rng.uniform(-jitter, jitter), j + rng.uniform(-jitter, jitter)
        return [i / n, j / n, 0.0]
    grid = [[c.add_node(moved(i, j)) for i in range(n + 1)] for j in range(n + 1)]
    mesh = pm.Mesh(c, kind)
    for j in range(n):
        for i in range(n):
            a, b, d, e = grid[j][i], grid[j][i + 1], grid[j + 1][i + 1], grid[j + 1][i]
            if kind == "QUA4":
                mesh[0].add_cell([a, b, d, e])
            else:
                mesh[0].add_cell([a, b, d])
                mesh[0].add_cell([a, d, e])
    nodes = [node for row in grid for node in row]
    edge = [grid[j][i] for j in range(n + 1) for i in range(n + 1) if i in (0, n) or j in (0, n)]
    return c, nodes, mesh, edge, grid[n // 2][n // 2]


@pytest.mark.parametrize("kind", ["TRI3", "QUA4"])
def test_simply_supported_plate_matches_navier(kind):
    young, nu, h, q = 1000.0, 0.3, 0.01, 2.0
    c, nodes, mesh, edge, centre = square_plate(8, kind)
    fes = pm.FiniteElementSpace(mesh)
    plate = pm.shell(fes, "kirchhoff")
    # w held on the edges; the in-plane motion and the drilling rotation everywhere.
    model = clamp(plate, c, edge, ["u_z"]) | clamp(plate, c, nodes, ["u_x", "u_y", "r_z"]) | \
        pm.flux(fes, plate, "f_z")
    mat = pm.material_field(model, [("E", young), ("nu", nu), ("h", h), ("phi_f_z", q)])
    k = pm.stiffness(model, mat)
    f = pm.external_forces(model, mat)
    assert abs(f.sum("f_z") - q) < 1e-12
    x = pm.solve(k, summed(f, mesh | model.multiplier_mesh()))
    d = young * h ** 3 / (12 * (1 - nu ** 2))
    w = x.value(centre, "u_z") * d / q
    assert abs(w - NAVIER) < 0.02 * NAVIER, w
    # The resultants of the solved strains are seven, without transverse shear.
    state = pm.integrate_behavior(plate, pm.shell_deformation(x, fes, "kirchhoff"), mat)
    assert state.components() == ["N_xx", "N_yy", "N_xy", "M_xx", "M_yy", "M_xy", "M_drill"]
    assert state[0].max("M_xx") > 0.0


def plate_centre(n, kind, model, h, jitter=0.0, quadrature=None):
    """The simply supported unit square under a uniform pressure: the centre deflection × D/q."""
    young, nu, q = 1000.0, 0.3, 2.0
    c, nodes, mesh, edge, centre = square_plate(n, kind, jitter)
    fes = pm.FiniteElementSpace(mesh, quadrature=quadrature)
    plate = pm.shell(fes, model)
    model = clamp(plate, c, edge, ["u_z"]) | clamp(plate, c, nodes, ["u_x", "u_y", "r_z"]) | \
        pm.flux(fes, plate, "f_z")
    mat = pm.material_field(model, [("E", young), ("nu", nu), ("h", h), ("phi_f_z", q)])
    x = pm.solve(pm.stiffness(model, mat), summed(pm.external_forces(model, mat), mesh | model.multiplier_mesh()))
    return x.value(centre, "u_z") * young * h ** 3 / (12 * (1 - nu ** 2)) / q


@pytest.mark.parametrize("kind, n, h", [("QUA4", 16, 0.01), ("QUA4", 16, 0.001), ("TRI3", 32, 0.01)])
def test_thick_simply_supported_plate_matches_mindlin(kind, n, h):
    # Mindlin's centre deflection: Navier's plus the Marcus moment's 0.0736713·q·a²/(k_s·G·h).
    mindlin = NAVIER + 0.0736713 * h ** 2 / (12 * (1 - 0.3 ** 2)) * 2.6 / (5.0 / 6.0)
    w = plate_centre(n, kind, "thick", h)
    assert abs(w / mindlin - 1.0) < 0.01, w / mindlin


def test_thick_thin_plate_on_jittered_quadrangles_does_not_stiffen():
    # h/a = 0.001 on quadrangles that are not parallelograms: the thick shell deflects as much as
    # the discrete-Kirchhoff one on the same nodes.
    thick = plate_centre(16, "QUA4", "thick", 0.001, jitter=0.3)
    kirchhoff = plate_centre(16, "QUA4", "kirchhoff", 0.001, jitter=0.3)
    assert abs(thick / kirchhoff - 1.0) < 0.01, (thick, kirchhoff)
