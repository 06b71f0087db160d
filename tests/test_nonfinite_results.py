"""Every builder's parameters at the edges of double precision: each operation of a model returns finite
values, or refuses naming the parameter (its sub-model and cell with it), never a NaN or an infinity
as a success. Overflows of sums (assembled matrices, nodal forces) are named like those of one cell."""
import math
import re

import numpy as np
import pytest

import pymavlor as pm

from test_damage import SIC_2D, one_hex, one_quad
from test_forces import frame, node_field, warped_shell
from test_law_parameters import LAWS, RATE_DEPENDENT, SECTION, strain_field

EDGES = [1e308, -1e308, math.inf, -math.inf, math.nan, 5e-324]


def grid(n=2, size=1.0):
    """n × n square QUA4 cells of side `size` and their right edge (SEG2)."""
    c = pm.Coords(2)
    at = {(i, j): c.add_node([size * i, size * j]) for j in range(n + 1) for i in range(n + 1)}
    mesh = pm.Mesh(c, "QUA4")
    for j in range(n):
        for i in range(n):
            mesh[0].add_cell([at[i, j], at[i + 1, j], at[i + 1, j + 1], at[i, j + 1]])
    edge = pm.Mesh(c, "SEG2")
    for j in range(n):
        edge[0].add_cell([at[n, j], at[n, j + 1]])
    return c, at, mesh, edge


def nodal(mesh, nodes, names, scale=1.0):
    return node_field(mesh, nodes, {n: [scale * (1 + 0.1 * i + k) for i in range(len(nodes))]
                                    for k, n in enumerate(names)})


class Case:
    """A model, its material pairs, and the operations that apply to it."""

    def __init__(self, model, pairs, deformation=None, solution=None, ops=(), dt=None):
        self.model, self.pairs, self.deformation, self.solution, self.ops, self.dt = (
            model, pairs, deformation, solution, ops, dt)

    def run(self, op, mat):
        m = self.model
        if op == "stiffness":
            return pm.stiffness(m, mat).dense()
        if op == "mass":
            return pm.mass(m, mat).dense()
        if op == "tangent":
            return pm.tangent(m, mat, self.deformation, dt=self.dt).dense()
        if op == "external":
            return field_values(pm.external_forces(m, mat))
        state = pm.integrate_behavior(m, self.deformation, mat, dt=self.dt)
        if op == "state":
            return field_values(state)
        return field_values(pm.internal_forces(m, state, self.solution, mat))


def field_values(field):
    out = []
    for z in field:
        if isinstance(field, pm.NodeField):
            for i in range(z.node_count()):
                out += z.node_values(i)
        else:
            for c in range(z.cell_count()):
                for g in range(z.gauss_count()):
                    out += z.point_values(c, g)
    return out


def transport_case(name, size=1.0):
    """A transport model on grid(); the case keeps the grid's nodes (`at`), mesh and edge."""
    c, at, mesh, edge = grid(size=size)
    case = transport_model(name, c, at, mesh, edge)
    case.at, case.mesh, case.edge = at, mesh, edge
    return case


def transport_model(name, c, at, mesh, edge):
    nodes = list(at.values())
    fes, side = pm.FiniteElementSpace(mesh), pm.FiniteElementSpace(edge)
    heat = pm.heat_conduction(fes)
    t = nodal(mesh, nodes, ["T"], 300.0)
    grad = pm.gradient(t, fes)
    body = [("k", 2.0), ("rho", 1.0), ("cp", 3.0)]
    if name == "heat_conduction":
        return Case(heat, body, grad, t, ("stiffness", "mass", "state", "internal"))
    if name == "boundary_transfer":
        return Case(heat | pm.boundary_transfer(side, heat, [("T", "q")]), body + [("h_T", 5.0), ("a_ext_T", 20.0)],
                    grad, t, ("stiffness", "external", "state", "internal"))
    if name == "radiation":
        return Case(heat | pm.radiation(side, heat), body + [("emis", 0.8), ("T_inf", 280.0), ("sigma", 5.67e-8)],
                    grad | pm.interp_to_gauss(t, side), t, ("stiffness", "tangent", "state", "internal"))
    if name == "flux":
        return Case(heat | pm.flux(side, heat, "q"), body + [("phi_q", 3.0)], grad, t, ("external",))
    if name == "fick":
        conc = nodal(mesh, nodes, ["c_h"])
        return Case(pm.fick(fes, "h"), [("D_h", 2.0), ("poro", 0.3)], pm.gradient(conc, fes), conc,
                    ("stiffness", "mass", "state", "internal"))
    if name == "interface_transfer":
        # A second body beside the first, on nodes of its own: its left edge faces the first one's right edge.
        x0 = at[2, 0].position()[0]
        beside = {(i, j): c.add_node([x0 + i, float(j)]) for j in range(3) for i in range(2)}
        m2, e2 = pm.Mesh(c, "QUA4"), pm.Mesh(c, "SEG2")
        for j in range(2):
            m2[0].add_cell([beside[0, j], beside[1, j], beside[1, j + 1], beside[0, j + 1]])
            e2[0].add_cell([beside[0, j], beside[0, j + 1]])
        fes2 = pm.FiniteElementSpace(m2)
        both = heat | pm.heat_conduction(fes2)
        side_b = pm.FiniteElementSpace(e2)
        model = both | pm.interface_transfer(side, side_b, both, [("T", "q")])
        t2 = t | nodal(m2, list(beside.values()), ["T"], 310.0)
        case = Case(model, body + [("h_T", 4.0)], grad | pm.gradient(t2, fes2), t2, ("stiffness", "internal"))
        case.sides = (side, side_b)
        return case
    raise KeyError(name)


def solid_case(name):
    if name in LAWS:
        builder, pairs = LAWS[name]
        space = one_hex()
        model = builder(space, "full_3d")
        dt = 0.1 if name in RATE_DEPENDENT else None
        optional = [] if name in ("mazars", "damage_tc") else [("alpha", 1e-5)]
        ops = ("state",) if name in ("mazars", "damage_tc") else ("stiffness", "mass", "state", "tangent")
        return Case(model, pairs + [("rho", 7.8)] + optional, strain_field(space, [2e-3, -5e-4, 0, 0, 0, 1e-3]),
                    None, ops, dt)
    if name == "damage_sic_sic":
        space = one_quad()
        model = pm.damage_sic_sic(space, "plane_stress")
        values = {"E": 200.0, "nu": 0.3, "V1X": 1.0, "V1Y": 0.0}
        deformation = pm.ElementField(space, ["eps_xx", "eps_yy", "eps_xy"])
        for n, v in (("eps_xx", 2e-3), ("eps_yy", -1e-3), ("eps_xy", 5e-4)):
            deformation[0].set_uniform(n, v)
        return Case(model, [(n, values.get(n, 1e-3)) for n in SIC_2D], deformation, None, ("state",))
    if name.startswith("elasticity"):
        kinematics = name.split(":")[1]
        if kinematics == "full_3d":
            c = pm.Coords(3)
            nodes = [c.add_node(p) for p in ([0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1],
                                            [1, 1, 1], [0, 1, 1])]
            mesh = pm.Mesh(c, "HEX8")
            mesh[0].add_cell(nodes)
            names = ["u_x", "u_y", "u_z"]
        else:
            c = pm.Coords.axisymmetric() if kinematics == "axisymmetric" else pm.Coords(2)
            nodes = [c.add_node(p) for p in ([1, 0], [2, 0], [2, 1], [1, 1])]
            mesh = pm.Mesh(c, "QUA4")
            mesh[0].add_cell(nodes)
            names = ["u_x", "u_y"]
        fes = pm.FiniteElementSpace(mesh)
        u = nodal(mesh, nodes, names, 1e-3)
        return Case(pm.elasticity(fes, kinematics), [("E", 200.0), ("nu", 0.3), ("rho", 7.8), ("alpha", 1e-5)],
                    pm.deformation(u, fes), u, ("stiffness", "mass", "state", "internal"))
    raise KeyError(name)


def structure_case(name):
    pairs = [("E", 210.0), ("A", 2.0), ("I", 0.5), ("G", 80.0), ("A_s", 1.5), ("nu", 0.3), ("h", 0.1),
             ("rho", 7.8), ("k_s", 0.8)]
    if name in ("timoshenko", "bernoulli"):
        nodes, mesh, fes = frame("MODEL_EMBEDDED" if name == "timoshenko" else "HERMITE3")
        model = (pm.timoshenko if name == "timoshenko" else pm.bernoulli)(fes)
        u = nodal(mesh, nodes, model[0].primal_vars(), 1e-3)
        return Case(model, pairs, lambda mat: pm.beam_deformation(u, fes, mat), u, ("stiffness", "mass", "state",
                                                                                   "internal"))
    if name.startswith("shell"):
        word = name.split(":")[1]
        nodes, mesh, fes = warped_shell()
        model = pm.shell(fes, word)
        u = nodal(mesh, nodes, model[0].primal_vars(), 1e-3)
        return Case(model, pairs, lambda mat: pm.shell_deformation(u, fes, word), u, ("stiffness", "mass", "state",
                                                                                    "internal"))
    if name == "truss":
        c = pm.Coords(2)
        nodes = [c.add_node([0.0, 0.0]), c.add_node([1.0, 0.5]), c.add_node([2.0, 0.0])]
        mesh = pm.Mesh(c, "SEG2")
        mesh[0].add_cell(nodes[:2])
        mesh[0].add_cell(nodes[1:])
        fes = pm.FiniteElementSpace(mesh)
        model = pm.truss(fes)
        u = nodal(mesh, nodes, ["u_x", "u_y"], 1e-3)
        return Case(model, [("E", 210.0), ("A", 2.0), ("rho", 7.8)], lambda mat: pm.deformation(u, fes), u,
                    ("stiffness", "mass", "state", "internal"))
    raise KeyError(name)


BUILDERS = (["heat_conduction", "boundary_transfer", "radiation", "flux", "fick", "interface_transfer"]
            + [f"elasticity:{k}" for k in ("plane_strain", "plane_stress", "axisymmetric", "full_3d")]
            + list(LAWS) + ["damage_sic_sic", "timoshenko", "bernoulli", "shell:thick", "shell:kirchhoff", "truss"])


def make_case(name):
    for make in (transport_case, solid_case, structure_case):
        try:
            return make(name)
        except KeyError:
            continue
    raise KeyError(name)


def names_it(message, pname):
    """The refusal names the parameter, or the axis vector it is a component of (V1X of V1)."""
    axis = re.fullmatch(r"(V\d)[XYZ]", pname)
    return re.search(rf"\b{re.escape(pname)} = ", message) or (axis and re.search(rf"\b{axis[1]}\b", message))


@pytest.mark.parametrize("name", BUILDERS)
def test_every_parameter_at_the_edges_gives_finite_results_or_a_refusal_naming_it(name):
    case = make_case(name)
    kept = [n for n in pm.material_field(case.model, case.pairs).components() if n in dict(case.pairs)]
    assert kept, "the case's pairs reach its model"
    base = case.deformation
    for pname in kept:
        for value in EDGES:
            pairs = [(n, value if n == pname else v) for n, v in case.pairs]
            mat = pm.material_field(case.model, pairs)
            for op in case.ops:
                try:
                    case.deformation = base(mat) if callable(base) else base
                    got = case.run(op, mat)
                except (RuntimeError, OverflowError) as e:  # OverflowError: a sum of finite terms
                    assert names_it(str(e), pname), (op, pname, value, str(e))
                    continue
                assert all(math.isfinite(v) for v in got), (op, pname, value)


def plane_strain(strain):
    space = one_quad()
    deformation = pm.ElementField(space, ["eps_xx", "eps_yy", "eps_xy"])
    deformation[0].set_uniform("eps_xx", strain)
    case = Case(pm.elasticity(space, "plane_strain"), [("E", 1e308), ("nu", 0.3)], deformation, None, ("state",))
    return case


CELL = r"cell \d+ \(nodes \d+(, \d+)*\)"


# The error is RuntimeError, but OverflowError for a matrix sum of finite terms that overflowed.
@pytest.mark.parametrize("make,op,pname,value,message", [
    (lambda: transport_case("boundary_transfer"), "external", "h_T", 1e308,
     rf"^BoundaryTransfer: the external force vector at {CELL} is not finite \(inf\) with h_T = 1e308, a_ext_T = 20$"),
    (lambda: transport_case("flux"), "external", "phi_q", math.nan,
     rf"^Flux: the external force vector at {CELL} is not finite \(NaN\) with phi_q = NaN$"),
    # Each cell's vector finite, their sum at the middle node not.
    (lambda: transport_case("flux", size=2.0), "external", "phi_q", 1e308,
     rf"^Flux: the external force at node \d+, 'q' \(summed over the cells holding it, {CELL} among them\) is not "
     r"finite \(inf\) with phi_q = 1e308$"),
    # Each cell's block finite, the assembled sum not.
    (lambda: transport_case("heat_conduction"), "stiffness", "k", 1e308,
     rf"^HeatConduction: the assembled Stiffness matrix at row \(node 4, 'q'\), column \(node 4, 'T'\) \(summed "
     rf"over the cells holding it, {CELL} among them\) is not finite \(inf\) with k = 1e308, rho = 1, cp = 3$"),
    (lambda: transport_case("heat_conduction"), "state", "k", 1e308,
     rf"^HeatConduction: the integrated state at {CELL}, Gauss point 0 is not finite \(inf\) with k = 1e308, "),
    (lambda: transport_case("radiation"), "state", "sigma", 1e308,
     rf"^Radiation: the integrated state at {CELL}, Gauss point 0 is not finite \(inf\) with emis = 0.8, T_inf = "
     r"280, sigma = 1e308$"),
    (lambda: plane_strain(2.0), "state", "E", 1e308,
     rf"^Elasticity: the integrated state at {CELL}, Gauss point 0 is not finite \(inf\) with E = 1e308, nu = 0.3$"),
])
def test_a_result_that_overflows_names_its_sub_model_cell_and_parameters(make, op, pname, value, message):
    case = make()
    pairs = [(n, value if n == pname else v) for n, v in case.pairs]
    with pytest.raises(OverflowError if op == "stiffness" else RuntimeError, match=message):
        case.run(op, pm.material_field(case.model, pairs))


def test_a_non_finite_input_is_named_instead_of_the_parameters():
    case = plane_strain(math.nan)
    case.pairs = [("E", 200.0), ("nu", 0.3)]
    with pytest.raises(RuntimeError, match=rf"^Elasticity: the deformation read at {CELL}, Gauss point 0 is not finite "
                                           r"\(NaN\) with E = 200, nu = 0.3$"):
        case.run("state", pm.material_field(case.model, case.pairs))


def test_a_sum_of_assembled_matrices_that_overflows_names_the_parameters():
    case = transport_case("heat_conduction")
    k = pm.stiffness(case.model, pm.material_field(case.model, [("k", 2.5e307)]))
    assert all(math.isfinite(v) for v in k.dense())
    with pytest.raises(OverflowError, match=r"^HeatConduction: the assembled Stiffness matrix at row \(node 4, 'q'\), "
                                           r"column \(node 4, 'T'\) \(summed over the cells holding it, cell \d .* is "
                                           r"not finite \(inf\) with k = 2.5e307$"):
        (k + k + k).assemble()


def test_forces_of_several_sub_models_that_overflow_together_are_refused():
    """Two loads on one edge, each finite at every node, their sum not."""
    case = transport_case("flux")
    heat, load = case.model[:1], case.model[1:]
    model = heat | load | pm.flux(pm.FiniteElementSpace(case.edge), heat, "q")
    materials = pm.material_field(model, [("k", 2.0), ("phi_q", 1e308)])
    assert all(math.isfinite(v) for v in field_values(pm.external_forces(heat | load, materials)))
    with pytest.raises(RuntimeError, match=r"^external_forces: the force at node \d+, 'q' is not finite \(inf\) — the "
                                           r"sum of the terms the sub-models put there$"):
        pm.external_forces(model, materials)
