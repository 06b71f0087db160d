"""shell_deformation from Python: a stretched and rotated flat facet, and the refusals."""
import math

import pytest

import pymavlor as pm

NAMES = ["u_x", "u_y", "u_z", "r_x", "r_y", "r_z"]


def plate():
    c = pm.Coords(3)
    pts = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (1.1, 1.0, 0.0), (0.0, 0.9, 0.0)]
    nodes = [c.add_node(list(p)) for p in pts]
    m = pm.Mesh(c, "QUA4")
    m[0].add_cell(nodes)
    return nodes, pts, m


STRAINS = ["eps_xx", "eps_yy", "eps_xy", "kappa_xx", "kappa_yy", "kappa_xy", "drill", "gamma_xz", "gamma_yz"]


@pytest.mark.parametrize("word, count", [(" Thick ", 9), ("kirchhoff", 7)])
def test_stretch_and_in_plane_rotation(word, count):
    nodes, pts, m = plate()
    fes = pm.FiniteElementSpace(m)
    u = pm.NodeField(m, NAMES)
    theta = 0.01
    for n, (x, y, _) in zip(nodes, pts):
        u[0].set_value(n, "u_x", 0.002 * x - theta * y)
        u[0].set_value(n, "u_y", theta * x)
        u[0].set_value(n, "r_z", theta)
    e = pm.shell_deformation(u, fes, word)
    assert e.components() == STRAINS[:count]
    for g in range(4):
        v = e[0].point_values(0, g)
        assert math.isclose(v[0], 0.002, rel_tol=1e-12)
        assert all(abs(x) < 1e-14 for x in v[1:])


def test_refusals():
    nodes, pts, m = plate()
    fes = pm.FiniteElementSpace(m)
    with pytest.raises(RuntimeError, match=r"^unknown shell model 'plate' \(expected thick\|kirchhoff\)$"):
        pm.shell_deformation(pm.NodeField(m, NAMES), fes, "plate")
    with pytest.raises(RuntimeError, match=r"^shell_deformation: the field must carry a 'r_z' component"):
        pm.shell_deformation(pm.NodeField(m, NAMES[:5]), fes, "thick")
    # A quadrangle whose nodes 2 and 3 coincide has a frame but no discrete-Kirchhoff facet.
    c = pm.Coords(3)
    corners = [c.add_node(p) for p in ([0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [1.0, 1.0, 0.0])]
    bad = pm.Mesh(c, "QUA4")
    bad[0].add_cell(corners)
    with pytest.raises(RuntimeError, match=r"^Shell \(kirchhoff\): cell 0 has a side of zero length between local "
                                           r"nodes 2 and 3$"):
        pm.shell_deformation(pm.NodeField(bad, NAMES), pm.FiniteElementSpace(bad), "kirchhoff")
    with pytest.raises(TypeError, match="model"):
        pm.shell_deformation(pm.NodeField(m, NAMES), fes, 3)


@pytest.mark.parametrize("word", ["thick", "kirchhoff"])
def test_a_cell_node_the_field_does_not_hold_is_refused(word):
    nodes, _, m = plate()
    three = pm.Mesh(m.coords(), "POI1")
    for n in nodes[:3]:
        three[0].add_cell([n])
    with pytest.raises(RuntimeError, match=rf"^shell_deformation: no subfield defines \(node {nodes[3].id}, "
                                           r"component u_x\) of cell 0 of the FE subspace$"):
        pm.shell_deformation(pm.NodeField(three, NAMES) + 1.0, pm.FiniteElementSpace(m), word)


@pytest.mark.parametrize("word", ["thick", "kirchhoff"])
def test_each_cell_reports_in_its_own_frame(word):
    # e1 along the first edge, e3 by the node order: u_x = 0.001·x is eps_xx in the first triangle,
    # eps_yy in the second (e1 along −y); the third's e3 points down and its e1 along the diagonal.
    c = pm.Coords(3)
    p = [c.add_node(x) for x in ([0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [0.0, 1.0, 0.0])]
    m = pm.Mesh(c, "TRI3")
    for cell in ([0, 1, 2], [3, 0, 2], [0, 2, 1]):
        m[0].add_cell([p[k] for k in cell])
    fes = pm.FiniteElementSpace(m)
    stretch, bend = pm.NodeField(m, NAMES), pm.NodeField(m, NAMES)
    for n in p:
        x = n.position()[0]
        stretch[0].set_value(n, "u_x", 0.001 * x)
        bend[0].set_value(n, "u_z", 0.5 * x * x)
        bend[0].set_value(n, "r_y", -x)
    e, k = pm.shell_deformation(stretch, fes, word)[0], pm.shell_deformation(bend, fes, word)[0]
    want_e = [[0.001, 0.0, 0.0], [0.0, 0.001, 0.0], [0.0005, 0.0005, 0.001]]
    # The curvature tensor turns over with e3: its trace is −1 upward, +1 downward.
    want_k = [[-1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.5, 0.5, 1.0]]
    for cell in range(3):
        assert e.point_values(cell, 0)[:3] == pytest.approx(want_e[cell], abs=1e-15)
        assert k.point_values(cell, 0)[3:6] == pytest.approx(want_k[cell], abs=1e-12)
