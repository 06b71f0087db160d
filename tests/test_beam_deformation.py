"""beam_deformation from Python: the section strains of a frame in constant bending, and its refusals."""
import math

import numpy as np
import pytest

import pymavlor as pm
from test_forces import clamp


def frame(angle, n=3, length=2.0):
    c = pm.Coords(2)
    e = np.array([math.cos(angle), math.sin(angle)])
    nodes = [c.add_node([float(v) for v in 0.3 + e * length * k / n]) for k in range(n + 1)]
    m = pm.Mesh(c, "SEG2")
    for k in range(n):
        m[0].add_cell([nodes[k], nodes[k + 1]])
    return nodes, m, e


@pytest.mark.parametrize("shear", [False, True])
def test_constant_bending_and_stretching_give_the_section_strains(shear):
    nodes, m, e = frame(0.6)
    fes = pm.FiniteElementSpace(m, "HERMITE3")
    eps0, kappa0 = 1e-3, 0.05
    u = pm.NodeField(m, ["u_x", "u_y", "r_z"])
    for k, n in enumerate(nodes):
        x = 2.0 * k / 3
        along, across = eps0 * x, kappa0 * x * x / 2
        u[0].set_value(n, "u_x", e[0] * along - e[1] * across)
        u[0].set_value(n, "u_y", e[1] * along + e[0] * across)
        u[0].set_value(n, "r_z", kappa0 * x)
    names = ["E", "I", "G", "A_s"] if shear else ["E", "I"]
    mat = pm.ElementField(fes, names)
    for name, v in zip(names, [210.0, 2.0, 80.0, 0.01]):
        mat[0].set_uniform(name, v)
    strains = pm.beam_deformation(u, fes, mat)
    assert strains.components() == ["eps", "kappa", "gamma"]
    for cell in range(3):
        for g in range(2):
            eps, kappa, gamma = strains[0].point_values(cell, g)
            assert math.isclose(eps, eps0, rel_tol=1e-9)
            assert math.isclose(kappa, kappa0, rel_tol=1e-9)
            assert abs(gamma) < 1e-12


def test_refusals():
    nodes, m, _ = frame(0.0)
    fes = pm.FiniteElementSpace(m, "HERMITE3")
    u = pm.NodeField(m, ["u_x", "u_y"])
    mat = pm.ElementField(fes, ["E", "I"])
    with pytest.raises(RuntimeError, match=r"^beam_deformation: the field must carry a 'r_z' component \(has: \[u_x, u_y\]\)$"):
        pm.beam_deformation(u, fes, mat)
    full = pm.NodeField(m, ["u_x", "u_y", "r_z"])
    with pytest.raises(RuntimeError, match=r"^beam_deformation: the material carries no `I`$"):
        pm.beam_deformation(full, fes, pm.ElementField(fes, ["E"]))
    with pytest.raises(TypeError, match="material"):
        pm.beam_deformation(full, fes, 3)
    # A material built on another space over the same mesh is named with the sub-space it misses.
    with pytest.raises(RuntimeError, match=r"^no SubElementField .* — beam_deformation expects a zone of `material` on "
                                           r"fespace\[0\] \(SubFiniteElementSpace<SEG2, HERMITE3, GAUSS> over 3 "
                                           r"cell\(s\)\); none of the 1 zone\(s\) lies on it\. Build it with "
                                           r"material_field on the beam model over `fespace`$"):
        pm.beam_deformation(full, pm.FiniteElementSpace(m, "HERMITE3"), mat)
    # A cell whose two nodes coincide is named with its nodes.
    nodes[2].set_position(nodes[1].position())
    with pytest.raises(RuntimeError, match=rf"^beam_deformation: cell 1 \(nodes {nodes[1].id}, {nodes[2].id}\) "
                                           r"has zero length$"):
        pm.beam_deformation(full, fes, mat)


def test_a_timoshenko_cantilever_gives_the_curvature_of_its_moment_and_refuses_a_partial_field():
    """Tip load P on a clamped shear-flexible cantilever: κ = P(L − x)/EI, exact at the Gauss points
    of linked-interpolation cells; the field restricted to half of the nodes is refused."""
    length, load, young, inertia, shear, area = 2.0, 3.0, 70.0, 0.4, 30.0, 0.8
    c = pm.Coords(2)
    nodes = [c.add_node([length * k / 8, 0.0]) for k in range(9)]
    mesh = pm.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        mesh[0].add_cell([a, b])
    fes = pm.FiniteElementSpace(mesh, "MODEL_EMBEDDED")
    beam = pm.timoshenko(fes)
    model = clamp(beam, c, nodes[:1], ["u_x", "u_y", "r_z"])
    mat = pm.material_field(model, [("E", young), ("A", 1.0), ("I", inertia), ("G", shear), ("A_s", area)])
    tip = pm.Mesh(c, "POI1")
    tip[0].add_cell([nodes[-1]])
    u = pm.stiffness(model, mat).solve(pm.NodeField(tip, ["f_y"]) + load)
    exact_tip = load * length ** 3 / (3 * young * inertia) + load * length / (shear * area)
    assert math.isclose(u.value(nodes[-1], "u_y"), exact_tip, rel_tol=1e-10)
    strains = pm.beam_deformation(u, fes, mat)
    gauss = [(1 - 1 / math.sqrt(3)) / 2, (1 + 1 / math.sqrt(3)) / 2]
    for cell in range(8):
        for g, s in enumerate(gauss):
            x = length * (cell + s) / 8
            eps, kappa, gamma = strains[0].point_values(cell, g)
            assert math.isclose(kappa, load * (length - x) / (young * inertia), rel_tol=1e-9)
            assert math.isclose(gamma, load / (shear * area), rel_tol=1e-9) and abs(eps) < 1e-12
    half = pm.Mesh(c, "POI1")
    for n in nodes[:5]:
        half[0].add_cell([n])
    with pytest.raises(RuntimeError, match=rf"^beam_deformation: no subfield defines \(node {nodes[5].id}, component "
                                           r"u_x\) of cell 4 of the FE subspace$"):
        pm.beam_deformation(pm.restrict(u, half), fes, mat)
