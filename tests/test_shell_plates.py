"""Thin plates of discrete-Kirchhoff shells built from Python: a simply supported square under a
uniform pressure (a flux load on "f_z") against Navier's series, for DKT and DKQ."""
import pytest

import pymavlor as pm

from test_forces import clamp, summed

NAVIER = 0.00406235  # centre deflection × D/(q·a⁴), ν = 0.3


def square_plate(n, kind):
    c = pm.Coords(3)
    grid = [[c.add_node([i / n, j / n, 0.0]) for i in range(n + 1)] for j in range(n + 1)]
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
