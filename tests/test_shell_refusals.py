"""The cells and spaces a shell cannot use: a quadrangle folded in its plane, refused as the solids
refuse theirs, and the one-point spaces whose cells keep zero-energy modes no mesh holds."""
import math
import re

import pytest

import pymavlor as pm

from test_shell_plates import NAVIER, plate_centre

FOLDED = [(0.0, 0.0), (1.0, 0.0), (0.2, 0.2), (0.0, 1.0)]
NAMES = ["u_x", "u_y", "u_z", "r_x", "r_y", "r_z"]


def one_cell(points, kind="QUA4", quadrature=None):
    c = pm.Coords(len(points[0]))
    mesh = pm.Mesh(c, kind)
    mesh[0].add_cell([c.add_node(list(p)) for p in points])
    return mesh, pm.FiniteElementSpace(mesh, quadrature=quadrature)


def turned(points, lift=0.0):
    """The planar points in 3-D, their corners lifted by ±lift (a warp), then turned out of the xy plane."""
    a, b = 0.7, -0.4
    out = []
    for k, (x, y) in enumerate(points):
        z = lift if k % 2 == 0 else -lift
        y, z = y * math.cos(a) - z * math.sin(a), y * math.sin(a) + z * math.cos(a)
        x, z = x * math.cos(b) + z * math.sin(b), -x * math.sin(b) + z * math.cos(b)
        out.append((x, y, z))
    return out


def solid_refusal():
    mesh, fes = one_cell(FOLDED)
    el = pm.elasticity(fes, "plane_stress")
    with pytest.raises(RuntimeError) as e:
        pm.stiffness(el, pm.material_field(el, [("E", 1.0), ("nu", 0.3)]))
    return str(e.value)


@pytest.mark.parametrize("model", ["thick", "kirchhoff"])
@pytest.mark.parametrize("lift", [0.0, 0.01])
def test_a_folded_quadrangle_is_refused_as_the_solids_refuse_it(model, lift):
    expected = solid_refusal()
    assert re.fullmatch(r"folded cell: the Jacobian determinant of cell 0 \(nodes 0, 1, 2, 3\) of a QUA4 submesh "
                        r"of 1 cell\(s\) takes both signs", expected), expected
    mesh, fes = one_cell(turned(FOLDED, lift))
    sh = pm.shell(fes, model)
    mat = pm.material_field(sh, [("E", 1.0), ("nu", 0.3), ("h", 0.1)])
    with pytest.raises(RuntimeError, match=f"^{re.escape(expected)}$"):
        pm.stiffness(sh, mat)
    with pytest.raises(RuntimeError, match=f"^{re.escape(expected)}$"):
        pm.shell_deformation(pm.NodeField(mesh, NAMES), fes, model)
    # The same corners in convex order make a sound cell.
    mesh, fes = one_cell(turned([FOLDED[0], FOLDED[1], FOLDED[3], FOLDED[2]], lift))
    sh = pm.shell(fes, model)
    assert pm.stiffness(sh, pm.material_field(sh, [("E", 1.0), ("nu", 0.3), ("h", 0.1)])).n_rows() == 24


UNHELD = [("TRI3", "kirchhoff"), ("QUA4", "thick"), ("QUA4", "kirchhoff")]


@pytest.mark.parametrize("kind, model", UNHELD)
def test_one_point_spaces_whose_modes_no_mesh_holds_are_refused(kind, model):
    points = FOLDED[:2] + [(1.0, 1.0)] + ([(0.0, 1.0)] if kind == "QUA4" else [])
    _, fes = one_cell(turned(points), kind, "REDUCED")
    with pytest.raises(RuntimeError, match=rf"^Shell \({model}\): a {kind} space with quadrature REDUCED \(one point "
                                           r"per cell\) leaves each cell zero-energy modes .* build the shell on a "
                                           r"GAUSS space \(FiniteElementSpace\(mesh, quadrature=\"GAUSS\"\)\)$"):
        pm.shell(fes, model)
    # The default space is the GAUSS one.
    _, fes = one_cell(turned(points), kind)
    pm.shell(fes, model)


def test_thick_triangles_on_one_point_spaces_converge():
    # One point per triangle leaves modes a single cell cannot hold, but a mesh does: the simply
    # supported plate converges to Navier's deflection (h/a = 0.01).
    ratios = [plate_centre(n, "TRI3", "thick", 0.01, quadrature="REDUCED") / NAVIER for n in (8, 16, 32)]
    assert 0.94 < ratios[0] < ratios[1] < ratios[2] < 1.0, ratios
    assert ratios[2] > 0.999, ratios
