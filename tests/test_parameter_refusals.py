"""A material value refused in one cell of a zone that varies from cell to cell, in every physics family:
the refusal names the parameter, its value, the sub-model and the cell with its nodes (and the Gauss point
during integration); the same value in every cell gives the law's words and the sub-model's place in the model."""
import math
import re

import pytest

import pymavlor as pm

from test_law_parameters import LAWS, RATE_DEPENDENT, SECTION, grid16, zero_input
from test_nonfinite_results import Case, transport_case

NAN = math.nan


def chain(dim, interpolation, n=4):
    """n SEG2 cells along x in a `dim`-D registry."""
    c = pm.Coords(dim)
    nodes = [c.add_node([float(k), 0.5 * k * k][:dim] + [0.0] * (dim - 2)) for k in range(n + 1)]
    mesh = pm.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        mesh[0].add_cell([a, b])
    return mesh, pm.FiniteElementSpace(mesh, interpolation)


def structure(builder, dim):
    """A truss or beam chain, its section from SECTION and a density; its input from a zero field."""
    interpolation = {pm.truss: "LAGRANGE1", pm.bernoulli: "HERMITE3", pm.timoshenko: "MODEL_EMBEDDED"}[builder]
    mesh, fes = chain(dim, interpolation)
    model = builder(fes)
    pairs = [(n, SECTION[n]) for n in model[0].material_components()] + [("rho", 7.8)]
    u = pm.NodeField(mesh, model[0].primal_vars())
    good = pm.material_field(model, pairs)
    deformation = pm.deformation(u, fes) if builder is pm.truss else pm.beam_deformation(u, fes, good)
    case = Case(model, pairs, deformation, u)
    case.meshes, case.beam = [mesh], (u, fes)
    return case


def shell(word):
    mesh, fes = grid16(3)
    model = pm.shell(fes, word)
    pairs = [("E", 200.0), ("nu", 0.3), ("h", 0.1)] + ([("k_s", 0.8)] if word == "thick" else [])
    u = pm.NodeField(mesh, model[0].primal_vars())
    case = Case(model, pairs, pm.shell_deformation(u, fes, word), u)
    case.meshes = [mesh]
    return case


def solid(law, kinematics="plane_strain"):
    """A law (or "elasticity:<symmetry>") on the 16-cell grid, with a density."""
    mesh, fes = grid16(2)
    if law in LAWS:
        builder, pairs = LAWS[law]
        model = builder(fes, kinematics)
    elif law == "damage_sic_sic":
        model = pm.damage_sic_sic(fes, kinematics)
        values = {"E": 200.0, "nu": 0.3, "V1X": 1.0, "V1Y": 0.0}
        pairs = [(n, values.get(n, 1e-3)) for n in model[0].material_components()]
    elif law == "ottosen":
        model = pm.ottosen(fes, kinematics)
        pairs = [("E", 200.0), ("nu", 0.3), ("a", 1.0), ("b", 2.0), ("k_1", 10.0), ("k_2", 0.9), ("sigma_c", 30.0)]
    else:
        law = law.split(":")[1]
        model = pm.elasticity(fes, kinematics, law)
        pairs = {"isotropic": [("E", 200.0), ("nu", 0.3)],
                 "orthotropic": [("E_1", 200.0), ("E_2", 100.0), ("E_3", 50.0), ("nu_12", 0.3), ("nu_13", 0.2),
                                 ("nu_23", 0.25), ("G_12", 40.0), ("G_13", 30.0), ("G_23", 20.0), ("V1X", 1.0),
                                 ("V1Y", 0.0), ("V1Z", 0.0), ("V2X", 0.0), ("V2Y", 1.0), ("V2Z", 0.0)],
                 "anisotropic": UNIT_C + [("V1X", 1.0), ("V1Y", 0.0)]}[law]
    case = Case(model, pairs + [("rho", 7.8)], zero_input(mesh, fes, model), None,
                dt=0.1 if law in RATE_DEPENDENT else None)
    case.meshes = [mesh]
    return case


def transport(name):
    case = transport_case(name)
    case.meshes = [case.mesh, case.edge, case.edge]  # the body, its edge; an interface lies on its first side
    return case


# A unit anisotropic stiffness, and its entries as a refusal lists them with C_12 changed.
UNIT_C = [(f"C_{i}{j}", 1.0 if i == j else 0.0) for i in range(1, 7) for j in range(i, 7)]
C_12_AT_5 = re.escape(", ".join(f"{n} = {5 if n == 'C_12' else int(v)}" for n, v in UNIT_C))
ORTHO = "orthotropic elasticity: "
GTN = (r"plasticity \(gurson\): the yield function at the trial stress is not finite \(inf\) with E = 200, nu = 0\.3, "
       r"sigma_y = 0\.1, q_1 = 1e\+?308, q_2 = 1, q_3 = 2\.25, f_0 = 0\.001, f_c = 0\.15, f_f = 0\.25 — in Plasticity")

# (case, zone, parameter, bad value, operations, refusal up to the cell)
CASES = [
    (lambda: structure(pm.truss, 2), 0, "E", -1.0, ("stiffness", "state"), "Truss: E = -1 must be positive —"),
    (lambda: structure(pm.truss, 3), 0, "A", 0.0, ("stiffness", "mass"), "Truss: A = 0 must be positive —"),
    (lambda: structure(pm.bernoulli, 2), 0, "I", 0.0, ("stiffness", "state"), "Bernoulli: I = 0 must be positive —"),
    (lambda: structure(pm.bernoulli, 3), 0, "J", -1.0, ("stiffness", "state"),
     "Bernoulli: J = -1 must be zero or positive —"),
    (lambda: structure(pm.bernoulli, 2), 0, "rho", -1.0, ("mass",), "Bernoulli: rho = -1 must be zero or positive —"),
    (lambda: structure(pm.timoshenko, 2), 0, "A_s", -0.5, ("stiffness", "state"),
     "Timoshenko: A_s = -0.5 must be positive —"),
    (lambda: structure(pm.timoshenko, 3), 0, "G", NAN, ("stiffness", "mass"), "Timoshenko: G = NaN must be finite —"),
    # beam_deformation reads the section of a shear-flexible beam for its interpolation.
    (lambda: structure(pm.timoshenko, 1), 0, "E", 0.0, ("beam_deformation",), "beam_deformation: E = 0 must be positive —"),
    (lambda: structure(pm.timoshenko, 3), 0, "A_sz", -1.0, ("beam_deformation",),
     "beam_deformation: A_sz = -1 must be positive —"),
    (lambda: shell("kirchhoff"), 0, "E", -1.0, ("stiffness", "state"), "Shell: E = -1 must be positive —"),
    (lambda: shell("thick"), 0, "nu", 0.5, ("stiffness",), r"Shell: nu = 0.5 must lie in \(-1, 0.5\) —"),
    (lambda: shell("thick"), 0, "k_s", 0.0, ("stiffness", "state"), "Shell: k_s = 0 must be positive —"),
    (lambda: transport("heat_conduction"), 0, "rho", -1.0, ("mass",),
     "HeatConduction capacity matrix: rho = -1 must be zero or positive — in HeatConduction"),
    (lambda: transport("heat_conduction"), 0, "cp", NAN, ("mass",),
     "HeatConduction capacity matrix: cp = NaN must be finite — in HeatConduction"),
    (lambda: transport("fick"), 0, "poro", -0.5, ("mass",),
     "Fick storage matrix: poro = -0.5 must be zero or positive — in Fick"),
    (lambda: transport("boundary_transfer"), 1, "h_T", -5.0, ("stiffness", "external", "internal"),
     "BoundaryTransfer: h_T = -5 must be zero or positive —"),
    (lambda: transport("interface_transfer"), 2, "h_T", -4.0, ("stiffness", "internal"),
     "InterfaceTransfer: h_T = -4 must be zero or positive —"),
    (lambda: transport("radiation"), 1, "emis", 1.5, ("stiffness", "tangent", "state"),
     r"Radiation: emis = 1.5 must lie in \[0, 1\] —"),
    (lambda: transport("radiation"), 1, "sigma", -1.0, ("stiffness", "state"),
     "Radiation: sigma = -1 must be zero or positive —"),
    (lambda: transport("radiation"), 1, "T_inf", -20.0, ("stiffness", "tangent", "state"),
     r"Radiation: T_inf = -20 must be zero or positive — the far-field temperature is absolute \(kelvin with the "
     r"default sigma\) —"),
    (lambda: solid("elasticity:orthotropic"), 0, "G_13", 0.0, ("stiffness", "state"),
     "orthotropic elasticity: G_13 = 0 must be positive — in Elasticity"),
    (lambda: solid("elasticity:orthotropic"), 0, "E_3", 0.0, ("stiffness", "state"),
     ORTHO + "E_3 = 0 — the Young moduli must be positive — in Elasticity"),
    (lambda: solid("elasticity:orthotropic", "plane_stress"), 0, "nu_12", 1.5, ("stiffness", "state"),
     ORTHO + r"nu_12 = 1.5 must be below sqrt\(E_1/E_2\) = 1.414\d* — the compliance is positive definite only when "
     "nu_12² < E_1/E_2 — in Elasticity"),
    (lambda: solid("elasticity:orthotropic"), 0, "nu_23", 1.4, ("stiffness", "state"),
     ORTHO + r"E_1 = 200, E_2 = 100, E_3 = 50, nu_12 = 0.3, nu_13 = 0.2, nu_23 = 1.4 must form a positive definite "
     "compliance — in Elasticity"),
    (lambda: solid("elasticity:anisotropic", "plane_stress"), 0, "C_12", 5.0, ("stiffness", "state"),
     f"anisotropic elasticity: {C_12_AT_5} must form a positive definite stiffness — in Elasticity"),
    (lambda: solid("elasticity:isotropic"), 0, "rho", -1.0, ("mass",),
     "Continuum mass matrix: rho = -1 must be zero or positive — in Elasticity"),
    (lambda: solid("perfect"), 0, "rho", -1.0, ("mass",),
     "Continuum mass matrix: rho = -1 must be zero or positive — in Plasticity"),
    (lambda: solid("creep_norton"), 0, "K", 0.0, ("state", "tangent"),
     r"plasticity \(creep_norton\): K = 0 must be positive — in Plasticity"),
    (lambda: solid("viscoplastic_chaboche"), 0, "gamma_1", -1.0, ("state",),
     r"plasticity \(viscoplastic_chaboche\): gamma_1 = -1 must be zero or positive — in Plasticity"),
    (lambda: solid("gurson"), 0, "f_0", -0.1, ("stiffness", "state"),
     r"plasticity \(gurson\): f_0 = -0.1 must lie in \[0, 1\) — in Plasticity"),
    (lambda: solid("gurson"), 0, "sigma_y", 0.0, ("state", "tangent"),
     r"plasticity \(gurson\): sigma_y = 0 must be positive — in Plasticity"),
    (lambda: solid("gurson"), 0, "q_1", 0.0, ("state",), r"plasticity \(gurson\): q_1 = 0 must be positive — in Plasticity"),
    # A result the parameters drove out of range before the law knew the cell.
    (lambda: solid("gurson"), 0, "q_1", 1e308, ("state",), GTN),
    (lambda: solid("ottosen"), 0, "sigma_c", -30.0, ("state",),
     r"plasticity \(ottosen\): sigma_c = -30 must be positive — in Plasticity"),
    (lambda: solid("damage_tc"), 0, "f_t", -3.0, ("state",),
     r"damage \(damage_tc\): f_t = -3 must be zero or positive — in Damage"),
    (lambda: solid("damage_sic_sic", "plane_stress"), 0, "d_max_2", -0.5, ("state",),
     r"damage \(sic_sic\): d_max_2 = -0.5 must be zero or positive — in Damage"),
]


def run(case, op, materials):
    if op == "beam_deformation":
        return pm.beam_deformation(*case.beam, materials)
    if op == "internal":
        # The forces read the material, the state comes from a good one.
        state = pm.integrate_behavior(case.model, case.deformation, pm.material_field(case.model, case.pairs),
                                      dt=case.dt)
        return pm.internal_forces(case.model, state, case.solution, materials)
    return case.run(op, materials)


@pytest.mark.parametrize("make,zone,name,value,ops,refusal", CASES,
                         ids=[f"{row[2]}={row[3]}:{row[5].split(':')[0].split(' ')[0]}" for row in CASES])
def test_a_value_refused_in_one_cell_names_the_parameter_and_the_cell(make, zone, name, value, ops, refusal):
    case = make()
    materials = pm.material_field(case.model, case.pairs)
    cell = materials[zone].cell_count() - 1 if materials[zone].cell_count() < 4 else 2
    materials[zone].set_cell_uniform(cell, name, value)
    nodes = ", ".join(str(n.id) for n in case.meshes[zone][0][cell].nodes())
    where = rf" at cell {cell} \(nodes {nodes}\)( of a \w+ submesh of \d+ cell\(s\))?"
    # The solids and the transport bodies read their material at each Gauss point, and say which.
    per_point = re.search(r"in (Elasticity|Plasticity|Damage|HeatConduction|Fick)$", refusal) is not None
    for op in ops:
        point = ", Gauss point 0" if op == "state" or (per_point and op != "external") else ""
        with pytest.raises(RuntimeError) as refused:
            run(case, op, materials)
        assert re.fullmatch(f"{refusal}{where}{point}", str(refused.value)), (op, str(refused.value))
    # The same value in every cell: the law's words and the sub-model.
    words = refusal.rsplit(" —", 1)[0]
    if ops[0] != "beam_deformation":
        words += rf" — in sub-model {zone} \({str(case.model[zone])[9:-1]}\)"
    uniform = pm.material_field(case.model, [(n, value if n == name else v) for n, v in case.pairs])
    with pytest.raises(RuntimeError) as refused:
        run(case, ops[0], uniform)
    assert re.fullmatch(words, str(refused.value))


@pytest.mark.parametrize("op", ["stiffness", "mass", "state", "internal", "external"])
def test_a_value_every_cell_of_one_of_two_like_sub_models_holds_names_that_sub_model(op):
    """Two bodies of one physics, the second's material wrong in every cell: the refusal says which."""
    case = transport("boundary_transfer")
    heat = case.model[0]
    c = case.mesh.coords()
    far = [c.add_node([10.0 + x, y]) for x, y in ((0, 0), (1, 0), (1, 1), (0, 1))]
    block = pm.Mesh(c, "QUA4")
    block[0].add_cell(far)
    space = pm.FiniteElementSpace(block)
    second = pm.heat_conduction(space)
    model = pm.Model() | heat | second | case.model[1]
    body = [("k", 2.0), ("rho", 1.0), ("cp", 3.0)]
    film = [("h_T", 5.0), ("a_ext_T", 20.0)]
    bad = {"stiffness": ("k", -2.0), "mass": ("cp", -3.0), "state": ("k", 0.0), "internal": ("h_T", NAN),
           "external": ("h_T", -5.0)}[op]
    where = 2 if bad[0] == "h_T" else 1
    lists = [body, body, film]
    lists[where] = [(n, bad[1] if n == bad[0] else v) for n, v in lists[where]]
    materials = pm.material_field_per_sub_model(model, lists)
    t = case.solution | pm.NodeField(block, ["T"])
    inputs = case.deformation | pm.gradient(t, space)
    with pytest.raises(RuntimeError) as refused:
        if op == "stiffness":
            pm.stiffness(model, materials)
        elif op == "mass":
            pm.mass(model, materials)
        elif op == "state":
            pm.integrate_behavior(model, inputs, materials)
        elif op == "internal":
            good = pm.material_field_per_sub_model(model, [body, body, film])
            pm.internal_forces(model, pm.integrate_behavior(model, inputs, good), t, materials)
        else:
            pm.external_forces(model, materials)
    name = str(model[where])[9:-1]
    assert str(refused.value).endswith(f" — in sub-model {where} ({name})"), str(refused.value)
    assert f"{bad[0]} = " in str(refused.value)


# Two bad cells far apart in a 60 × 60 grid: whichever thread meets a bad cell first, the refusal
# names the lower one, on one core as on all. The two operations run different per-cell loops
# (element blocks, then added colour group by colour group; Gauss points).
BAD_CELLS_SCRIPT = """
import re
import pymavlor as pm
from meshes import planar_grid
mesh, _ = planar_grid(60, 60)
fes = pm.FiniteElementSpace(mesh)
model = pm.elasticity(fes, "plane_strain")
bad = pm.material_field(model, [("E", 1.0), ("nu", 0.3)])
bad[0].set_cell_uniform(1118, "E", float("nan"))
bad[0].set_cell_uniform(1900, "E", -1.0)
u = pm.NodeField(mesh, model[0].primal_vars())
strain = pm.deformation(u, fes)
ops = {"stiffness": lambda: pm.stiffness(model, bad), "state": lambda: pm.integrate_behavior(model, strain, bad)}
for name, op in ops.items():
    named = set()
    for _ in range(60):
        try:
            op()
            named.add("none")
        except RuntimeError as e:
            named.update(re.findall(r"at cell (\\d+)", str(e)))
    print(name, sorted(named))
"""


def test_the_lowest_bad_cell_is_named_on_one_thread_and_on_all(one_thread_and_all):
    one, all_ = one_thread_and_all(BAD_CELLS_SCRIPT)
    expected = "stiffness ['1118']\nstate ['1118']\n"
    assert (one, all_) == (expected, expected)
