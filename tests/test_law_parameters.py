"""Material laws and sections from Python: meaningless parameters and time increments are refused at the
first integration or assembly with the parameter named, and the fixed laws against independent references:
the Lemaitre–Chaboche damage weakening the stress, the softening Drucker–Prager apex, and the damage_tc
compression threshold."""
import math
import re

import numpy as np
import pytest

import pymavlor as pm

from test_damage import one_hex, one_quad

optimize = pytest.importorskip("scipy.optimize")

NAN, INF = math.nan, math.inf


def seg_space(dim, interpolation):
    c = pm.Coords(dim)
    m = pm.Mesh(c, "SEG2")
    m[0].add_cell([c.add_node([0.0] * dim), c.add_node([1.0] + [0.5] * (dim - 1))])
    return pm.FiniteElementSpace(m, interpolation)


def tri_facet():
    c = pm.Coords(3)
    m = pm.Mesh(c, "TRI3")
    m[0].add_cell([c.add_node(p) for p in ([0, 0, 0], [1, 0, 0], [0, 1, 0])])
    return pm.FiniteElementSpace(m)


def strain_field(space, values):
    names = ["eps_xx", "eps_yy", "eps_zz", "eps_yz", "eps_xz", "eps_xy"]
    field = pm.ElementField(space, names)
    for name, v in zip(names, values):
        field[0].set_uniform(name, v)
    return field


def integrate(model, space, pairs, dt=None):
    return pm.integrate_behavior(model, strain_field(space, [1e-3, 0, 0, 0, 0, 2e-4]),
                                 pm.material_field(model, pairs), dt=dt)


def stiffness(model, pairs):
    return pm.stiffness(model, pm.material_field(model, pairs))


def with_value(pairs, name, value):
    return [(n, value if n == name else v) for n, v in pairs]


STEEL = [("E", 200.0), ("nu", 0.3)]
LAWS = {
    "perfect": (pm.plasticity_perfect, STEEL + [("sigma_y", 0.1)]),
    "isotropic": (pm.plasticity_isotropic, STEEL + [("sigma_y", 0.1), ("H", 5.0)]),
    "drucker_prager": (pm.drucker_prager, STEEL + [("friction", 0.2), ("k", 0.1), ("psi", 0.1)]),
    "creep_norton": (pm.creep_norton, STEEL + [("K", 10.0), ("n", 3.0)]),
    "viscoplastic_chaboche": (pm.viscoplasticity_chaboche, STEEL + [
        ("k", 0.05), ("K", 5.0), ("n", 2.0), ("C_1", 40.0), ("gamma_1", 100.0), ("b", 30.0), ("Q", 0.05)]),
    "viscoplastic_lemaitre_chaboche": (pm.viscoplasticity_lemaitre_chaboche, STEEL + [
        ("k", 0.05), ("K", 5.0), ("n", 2.0), ("C_1", 40.0), ("gamma_1", 100.0), ("b", 30.0), ("Q", 0.05), ("S", 1e-3),
        ("s", 1.0), ("D_c", 0.3)]),
    "gurson": (pm.gurson, STEEL + [("sigma_y", 0.1), ("q_1", 1.5), ("q_2", 1.0), ("q_3", 2.25), ("f_0", 0.001),
                                   ("f_c", 0.15), ("f_f", 0.25)]),
    "mazars": (pm.mazars, [("E", 30000.0), ("nu", 0.2), ("eps_d0", 1e-4), ("A_t", 1.0), ("B_t", 1e4),
                           ("A_c", 1.2), ("B_c", 1500.0)]),
    "damage_tc": (pm.damage_tc, [("E", 30000.0), ("nu", 0.2), ("f_t", 3.0), ("f_c", 30.0), ("A_t", 1.0),
                                 ("A_c", 1.0)]),
}
RATE_DEPENDENT = {"creep_norton", "viscoplastic_chaboche", "viscoplastic_lemaitre_chaboche"}


def shown(value):
    """A value as the messages print it."""
    return "NaN" if math.isnan(value) else "inf" if value == INF else repr(value).removesuffix(".0")


def family(law):
    return "damage" if law in ("mazars", "damage_tc") else "plasticity"


def in_sub_model(words, physics, index=0):
    """A refusal of a value every cell of a material holds, as a model operation gives it: the law's words, then
    the sub-model."""
    return words + rf" — in sub-model {index} \({physics}\)"


@pytest.mark.parametrize("law,name,value,rule", [
    ("perfect", "sigma_y", -1.0, "must be zero or positive"),
    ("perfect", "E", -1.0, "must be positive"),
    ("perfect", "nu", NAN, "must be finite"),
    ("isotropic", "nu", 0.5, r"must lie in \(-1, 0.5\)"),
    ("isotropic", "E", INF, "must be finite"),
    ("drucker_prager", "friction", NAN, "must be finite"),
    ("creep_norton", "n", NAN, "must be finite"),
    ("creep_norton", "n", -1.0, "must be zero or positive"),
    ("creep_norton", "K", -1.0, "must be positive"),
    ("viscoplastic_chaboche", "gamma_1", -1.0, "must be zero or positive"),
    ("viscoplastic_chaboche", "k", -0.5, "must be zero or positive"),
    ("gurson", "f_0", -1.0, r"must lie in \[0, 1\)"),
    ("viscoplastic_lemaitre_chaboche", "D_c", 1.5, "must be at most 1"),
    ("gurson", "f_c", 1.0, r"must lie in \[0, 1\)"),
    ("mazars", "eps_d0", -1.0, "must be zero or positive"),
    ("damage_tc", "nu", -1.0, r"must lie in \(-1, 0.5\)"),
    ("damage_tc", "f_c", NAN, "must be finite"),
])
def test_laws_refuse_meaningless_parameters_at_integration_and_stiffness(law, name, value, rule):
    builder, pairs = LAWS[law]
    space = one_hex()
    model = builder(space, "full_3d")
    bad = with_value(pairs, name, value)
    words = f"{family(law)} \\({law}\\): {name} = {re.escape(shown(value))} {rule}"
    message = f"^{in_sub_model(words, family(law).title())}$"
    dt = 0.1 if law in RATE_DEPENDENT else None
    with pytest.raises(RuntimeError, match=message):
        integrate(model, space, bad, dt)
    with pytest.raises(RuntimeError, match=message):
        stiffness(model, bad)


@pytest.mark.parametrize("law,name,value", [
    ("drucker_prager", "H", -200.0),  # softening
    ("isotropic", "H", 0.0),
    ("isotropic", "H", -5.0),
    ("perfect", "sigma_y", 0.0),
    ("viscoplastic_chaboche", "Q", -0.01),  # cyclic softening
    ("mazars", "eps_d0", 0.0),
    ("viscoplastic_lemaitre_chaboche", "D_c", -1.0),  # no damage
])
def test_meaningful_values_stay_accepted(law, name, value):
    builder, pairs = LAWS[law]
    space = one_hex()
    model = builder(space, "full_3d")
    if name == "H" and law == "drucker_prager":
        pairs = pairs + [("k_ult", 0.05)]
    good = with_value(pairs, name, value) if any(n == name for n, _ in pairs) else pairs + [(name, value)]
    state = integrate(model, space, good, 0.1 if law in RATE_DEPENDENT else None)
    assert np.all(np.isfinite(state[0].point_values(0, 0)))
    assert stiffness(model, good).n_rows() == 24


@pytest.mark.parametrize("f_c,f_f", [(0.3, 0.25), (0.25, 0.25)])
def test_gurson_refuses_a_coalescence_that_starts_at_or_past_failure(f_c, f_f):
    builder, pairs = LAWS["gurson"]
    space = one_hex()
    model = builder(space, "full_3d")
    bad = with_value(with_value(pairs, "f_c", f_c), "f_f", f_f)
    message = rf"^plasticity \(gurson\): f_f = {f_f} must be above f_c = {f_c} — the voids coalesce from f_c on"
    with pytest.raises(RuntimeError, match=message):
        integrate(model, space, bad)
    with pytest.raises(RuntimeError, match=message):
        stiffness(model, bad)
    # A porosity at or past f_f in the state is what the law describes: the strength is gone.
    for f_0 in (f_f, 0.3):
        state = integrate(model, space, with_value(pairs, "f_0", f_0))[0]
        values = dict(zip(state.components(), state.point_values(0, 0)))
        assert values["porosity"] == pytest.approx(0.25, abs=1e-12)
        assert max(abs(values[n]) for n in ("sigma_xx", "sigma_yy", "sigma_xy")) < 1e-8


@pytest.mark.parametrize("dt,rule", [(-1.0, "-1 must be zero or positive"), (NAN, "NaN must be finite"),
                                     (INF, "inf must be finite")])
def test_a_negative_or_non_finite_time_increment_is_refused(dt, rule):
    builder, pairs = LAWS["creep_norton"]
    space = one_hex()
    model = builder(space, "full_3d")
    message = f"^Plasticity: dt = {rule}$"
    with pytest.raises(RuntimeError, match=message):
        integrate(model, space, pairs, dt)
    deformation = strain_field(space, [1e-3, 0, 0, 0, 0, 0])
    with pytest.raises(RuntimeError, match=message):
        pm.tangent(model, pm.material_field(model, pairs), deformation, dt=dt)
    # A rate-independent law and a damage law refuse it too; no time at all is a step without creep.
    perfect, perfect_pairs = LAWS["perfect"]
    with pytest.raises(RuntimeError, match=f"^Plasticity: dt = {rule}$"):
        integrate(perfect(space, "full_3d"), space, perfect_pairs, dt)
    tc, tc_pairs = LAWS["damage_tc"]
    with pytest.raises(RuntimeError, match=f"^Damage: dt = {rule}$"):
        integrate(tc(space, "full_3d"), space, tc_pairs, dt)
    state = integrate(model, space, pairs, 0.0)
    assert state[0].max("p") == 0.0


def frame2(builder):
    return builder(seg_space(2, "MODEL_EMBEDDED" if builder is pm.timoshenko else "HERMITE3"))


SECTION = {"E": 200.0, "A": 0.1, "I": 0.002, "I_y": 0.002, "I_z": 0.003, "J": 0.004, "G": 80.0, "A_s": 0.08,
           "A_sy": 0.08, "A_sz": 0.08, "nu": 0.3, "h": 0.1, "k_s": 0.8, "rho": 7.8}


@pytest.mark.parametrize("who,make,name,value,rule", [
    ("Timoshenko", lambda: pm.timoshenko(seg_space(1, "MODEL_EMBEDDED")), "G", 0.0, "must be positive"),
    ("Timoshenko", lambda: pm.timoshenko(seg_space(1, "MODEL_EMBEDDED")), "A_s", 0.0, "must be positive"),
    ("Timoshenko", lambda: frame2(pm.timoshenko), "A_s", -0.5, "must be positive"),
    ("Timoshenko", lambda: frame2(pm.timoshenko), "I", -1.0, "must be positive"),
    ("Timoshenko", lambda: pm.timoshenko(seg_space(3, "MODEL_EMBEDDED")), "A_sz", 0.0, "must be positive"),
    ("Timoshenko", lambda: pm.timoshenko(seg_space(3, "MODEL_EMBEDDED")), "J", NAN, "must be finite"),
    ("Bernoulli", lambda: frame2(pm.bernoulli), "I", 0.0, "must be positive"),
    ("Bernoulli", lambda: pm.bernoulli(seg_space(1, "HERMITE3")), "E", -1.0, "must be positive"),
    ("Bernoulli", lambda: pm.bernoulli(seg_space(3, "HERMITE3")), "I_z", 0.0, "must be positive"),
    ("Truss", lambda: pm.truss(seg_space(2, "LAGRANGE1")), "E", 0.0, "must be positive"),
    ("Truss", lambda: pm.truss(seg_space(3, "LAGRANGE1")), "A", INF, "must be finite"),
    ("Shell", lambda: pm.shell(tri_facet(), "thick"), "h", 0.0, "must be positive"),
    ("Shell", lambda: pm.shell(tri_facet(), "thick"), "k_s", 0.0, "must be positive"),
    ("Shell", lambda: pm.shell(tri_facet(), "kirchhoff"), "nu", 0.6, r"must lie in \(-1, 0.5\)"),
    ("Shell", lambda: pm.shell(tri_facet(), "thick"), "rho", -1.0, "must be zero or positive"),  # no matrix reads it
])
def test_sections_refuse_meaningless_stiffnesses(who, make, name, value, rule):
    model = make()
    names = model[0].material_components() + ([name] if name in ("k_s", "rho") else [])
    pairs = [(n, value if n == name else SECTION[n]) for n in names]
    words = f"{who}: {name} = {re.escape(shown(value))} {rule}"
    with pytest.raises(RuntimeError, match=f"^{in_sub_model(words, who)}$"):
        stiffness(model, pairs)
    good = stiffness(model, [(n, SECTION[n]) for n in names])
    assert good.n_rows() > 0


def test_a_negative_density_is_refused_by_the_beam_mass():
    model = frame2(pm.bernoulli)
    pairs = [(n, SECTION[n]) for n in model[0].material_components()] + [("rho", -1.0)]
    with pytest.raises(RuntimeError,
                       match=r"^Bernoulli: rho = -1 must be zero or positive — in sub-model 0 \(Bernoulli\)$"):
        pm.mass(model, pm.material_field(model, pairs))


@pytest.mark.parametrize("builder", [pm.timoshenko, pm.bernoulli])
@pytest.mark.parametrize("dim", [1, 2, 3])
def test_the_beam_mass_runs_on_the_components_its_docstring_names(builder, dim):
    """The section components, "rho" and "A": a translation carries the mass rho·A·L; in 1-D, where the stiffness
    does not read the area, a mass without "A" is refused naming it."""
    model = builder(seg_space(dim, "MODEL_EMBEDDED" if builder is pm.timoshenko else "HERMITE3"))
    section = [(n, SECTION[n]) for n in model[0].material_components()]
    mass = pm.mass(model, pm.material_field(model, section + [("rho", 7.8), ("A", SECTION["A"])]))
    names = model[0].primal_vars()
    across = names.index("w" if dim == 1 else "u_y")
    u = np.array([1.0 if k % len(names) == across else 0.0 for k in range(2 * len(names))])
    length = math.sqrt(1.0 + 0.25 * (dim - 1))
    dense = np.array(mass.dense()).reshape(len(u), len(u))
    assert u @ dense @ u == pytest.approx(7.8 * SECTION["A"] * length, rel=1e-12)
    if dim == 1:
        with pytest.raises(RuntimeError, match=rf"^{str(model[0])[9:-1]} "
                                               r"mass matrix: material component `A` is required$"):
            pm.mass(model, pm.material_field(model, section + [("rho", 7.8)]))


# ---- Linear elasticity and the continuum mass ---------------------------------------------------------

AXES = [("V1X", 1.0), ("V1Y", 0.0), ("V1Z", 0.0), ("V2X", 0.0), ("V2Y", 1.0), ("V2Z", 0.0)]
ORTHO = [("E_1", 200.0), ("E_2", 100.0), ("E_3", 50.0), ("nu_12", 0.3), ("nu_13", 0.2), ("nu_23", 0.25),
         ("G_12", 40.0), ("G_13", 30.0), ("G_23", 20.0)]
LAME, SHEAR = 115.0, 77.0
ANISO = [(f"C_{i}{j}", (LAME + 2 * SHEAR if i == j else LAME) if j <= 3 else SHEAR if i == j else 0.0)
         for i in range(1, 7) for j in range(i, 7)]
ELASTIC = {"isotropic": STEEL, "orthotropic": ORTHO + AXES, "anisotropic": ANISO + AXES}


@pytest.mark.parametrize("symmetry,name,value,rule", [
    ("isotropic", "E", -1.0, "must be positive"),
    ("isotropic", "E", 0.0, "must be positive"),
    ("isotropic", "E", INF, "must be finite"),
    ("isotropic", "nu", NAN, "must be finite"),
    ("isotropic", "nu", 0.5, r"must lie in \(-1, 0.5\)"),
    ("isotropic", "nu", -1.0, r"must lie in \(-1, 0.5\)"),
    ("orthotropic", "E_2", -1.0, "— the Young moduli must be positive"),
    ("orthotropic", "E_3", INF, "must be finite"),
    ("orthotropic", "nu_23", NAN, "must be finite"),
    ("orthotropic", "G_13", 0.0, "must be positive"),
    ("orthotropic", "G_12", -40.0, "must be positive"),
    ("orthotropic", "V2Y", INF, "must be finite"),
    ("anisotropic", "C_45", NAN, "must be finite"),
    ("anisotropic", "C_11", INF, "must be finite"),
    ("anisotropic", "V1X", NAN, "must be finite"),
])
def test_elasticity_refuses_meaningless_constants(symmetry, name, value, rule):
    space = one_hex()
    model = pm.elasticity(space, "full_3d", symmetry)
    bad = with_value(ELASTIC[symmetry], name, value)
    words = f"{symmetry} elasticity: {name} = {re.escape(shown(value))} {rule}"
    message = f"^{in_sub_model(words, 'Elasticity')}$"
    with pytest.raises(RuntimeError, match=message):
        integrate(model, space, bad)
    with pytest.raises(RuntimeError, match=message):
        stiffness(model, bad)
    with pytest.raises(RuntimeError, match=message):
        pm.tangent(model, pm.material_field(model, bad), strain_field(space, [0] * 6))


@pytest.mark.parametrize("symmetry,name,value", [
    ("isotropic", "nu", -0.99),  # auxetic
    ("isotropic", "nu", 0.499),
    ("orthotropic", "nu_12", -0.2),
    ("orthotropic", "V1Z", 3.0),  # the axes are normalised
    ("anisotropic", "C_12", -20.0),
    ("anisotropic", "C_16", 30.0),  # a coupling isotropy lacks
])
def test_elasticity_keeps_meaningful_constants(symmetry, name, value):
    space = one_hex()
    model = pm.elasticity(space, "full_3d", symmetry)
    good = with_value(ELASTIC[symmetry], name, value)
    assert np.all(np.isfinite(integrate(model, space, good)[0].point_values(0, 0)))
    assert np.all(np.isfinite(stiffness(model, good).dense()))


KINEMATICS = ["plane_stress", "plane_strain", "axisymmetric", "full_3d"]
WHOLE = KINEMATICS[1:]  # plane stress reads the in-plane compliance (or the condensed stiffness) alone
UNIT = {"orthotropic": [("E_1", 1.0), ("E_2", 1.0), ("E_3", 1.0), ("nu_12", 0.0), ("nu_13", 0.0), ("nu_23", 0.0),
                        ("G_12", 1.0), ("G_13", 1.0), ("G_23", 1.0)],
        "anisotropic": [(f"C_{i}{j}", 1.0 if i == j else 0.0) for i in range(1, 7) for j in range(i, 7)]}
PAIR_12 = " — the compliance is positive definite only when nu_12² < E_1/E_2"
NO_ENERGY = "must form a positive definite"


def elastic_body(kinematics, symmetry, changed):
    """One cell of `symmetry` in `kinematics`, its unit material with `changed` values, rotated axes."""
    if kinematics == "axisymmetric":
        c = pm.Coords.axisymmetric()
        mesh = pm.Mesh(c, "QUA4")
        mesh[0].add_cell([c.add_node(p) for p in ([1, 0], [2, 0], [2, 1], [1, 1])])
        space = pm.FiniteElementSpace(mesh)
    else:
        space = one_hex() if kinematics == "full_3d" else one_quad()
    axes = [("V1X", 0.6), ("V1Y", 0.8), ("V1Z", 0.0), ("V2X", -0.8), ("V2Y", 0.6), ("V2Z", 0.0)]
    pairs = [(n, changed.get(n, v)) for n, v in UNIT[symmetry]] + axes[:6 if kinematics == "full_3d" else 2]
    return space, pm.elasticity(space, kinematics, symmetry), pairs


def eigenvalues(matrix):
    return np.linalg.eigvalsh(np.asarray(matrix.dense(), float).reshape(matrix.n_rows(), matrix.n_cols()))


def entries(symmetry, changed, count):
    return ", ".join(f"{n} = {shown(changed.get(n, v))}" for n, v in UNIT[symmetry][:count])


@pytest.mark.parametrize("symmetry,changed,refused,words", [
    ("orthotropic", {"nu_12": 1.2}, KINEMATICS, "nu_12 = 1.2 must be below sqrt(E_1/E_2) = 1" + PAIR_12),
    ("orthotropic", {"nu_12": -1.2}, KINEMATICS, "nu_12 = -1.2 must be above -sqrt(E_1/E_2) = -1" + PAIR_12),
    ("orthotropic", {"E_2": 4.0, "nu_12": 0.5}, KINEMATICS, "nu_12 = 0.5 must be below sqrt(E_1/E_2) = 0.5" + PAIR_12),
    ("orthotropic", {"nu_13": 1.5}, WHOLE, "nu_13 = 1.5 must be below sqrt(E_1/E_3) = 1 — the compliance is positive "
                                           "definite only when nu_13² < E_1/E_3"),
    ("orthotropic", {"nu_12": 0.9, "nu_13": 0.9, "nu_23": 0.9}, WHOLE,
     entries("orthotropic", {"nu_12": 0.9, "nu_13": 0.9, "nu_23": 0.9}, 6) + f" {NO_ENERGY} compliance"),
    ("anisotropic", {"C_11": -1.0}, KINEMATICS, entries("anisotropic", {"C_11": -1.0}, 21) + f" {NO_ENERGY} stiffness"),
    ("anisotropic", {"C_12": 5.0}, KINEMATICS, entries("anisotropic", {"C_12": 5.0}, 21) + f" {NO_ENERGY} stiffness"),
    ("anisotropic", {"C_33": -1.0}, WHOLE, entries("anisotropic", {"C_33": -1.0}, 21) + f" {NO_ENERGY} stiffness"),
])
def test_elasticity_refuses_a_tensor_that_stores_no_energy_in_the_kinematics_that_reads_it(symmetry, changed, refused,
                                                                                          words):
    for kinematics in KINEMATICS:
        space, model, pairs = elastic_body(kinematics, symmetry, changed)
        if kinematics in refused:
            message = f"^{in_sub_model(re.escape(f'{symmetry} elasticity: {words}'), 'Elasticity')}$"
            with pytest.raises(RuntimeError, match=message):
                stiffness(model, pairs)
            with pytest.raises(RuntimeError, match=message):
                integrate(model, space, pairs)
        else:
            # Plane stress never loads what the others refuse: its stiffness has the rigid motions' zero
            # eigenvalues and no negative one.
            e = eigenvalues(stiffness(model, pairs))
            assert e[0] > -1e-9 * e[-1] and np.sum(e < 1e-9 * e[-1]) == 3, e


@pytest.mark.parametrize("kinematics", KINEMATICS)
def test_a_tensor_on_the_edge_is_refused_whatever_its_last_bits_and_one_inside_is_kept(kinematics):
    """nu_12 at sqrt(E_1/E_2) within a few ulps, Poisson's 0.5 of an isotropic set, a singular C: refused
    alike; a hair inside each bound: a stiffness with the rigid motions' zero eigenvalues and no negative one."""
    edge = math.sqrt(3.0) / math.sqrt(7.0)
    cases = [("orthotropic", {"E_1": 3.0, "E_2": 7.0, "nu_12": nu}, "must be below sqrt(E_1/E_2)")
             for nu in (edge, math.nextafter(edge, 0.0), math.nextafter(edge, 1.0), edge * (1.0 - 2e-15))]
    cases += [("anisotropic", {"C_12": c}, NO_ENERGY) for c in (1.0, math.nextafter(1.0, 0.0), 1.0 - 2e-15)]
    if kinematics != "plane_stress":
        cases += [("orthotropic", {"nu_12": nu, "nu_13": nu, "nu_23": nu, "G_12": 1 / 3, "G_13": 1 / 3,
                                   "G_23": 1 / 3}, NO_ENERGY) for nu in (0.5, math.nextafter(0.5, 0.0))]
    for symmetry, changed, words in cases:
        space, model, pairs = elastic_body(kinematics, symmetry, changed)
        with pytest.raises(RuntimeError, match=re.escape(words)):
            stiffness(model, pairs)
    inside = [("orthotropic", {"E_1": 3.0, "E_2": 7.0, "nu_12": 0.999 * edge}), ("anisotropic", {"C_12": 0.999}),
              ("orthotropic", {"nu_12": 0.499, "nu_13": 0.499, "nu_23": 0.499})]
    for symmetry, changed in inside:
        space, model, pairs = elastic_body(kinematics, symmetry, changed)
        e = eigenvalues(stiffness(model, pairs))
        rigid = {"plane_stress": 3, "plane_strain": 3, "axisymmetric": 1, "full_3d": 6}[kinematics]
        assert e[0] > -1e-9 * e[-1] and np.sum(e < 1e-9 * e[-1]) == rigid, (symmetry, changed, e)


def test_elasticity_checks_the_point_values_it_reads():
    """The stiffness, the point update and the tangent read every point, and name the point they refuse."""
    space = one_hex()
    model = pm.elasticity(space, "full_3d")
    materials = pm.material_field(model, STEEL)
    materials[0].set_value(0, 3, "nu", 0.5)
    message = (r"^isotropic elasticity: nu = 0.5 must lie in \(-1, 0.5\) — in Elasticity at cell 0 \(nodes [\d, ]+\)"
               r"( of a HEX8 submesh of 1 cell\(s\))?, Gauss point 3$")
    deformation = strain_field(space, [1e-3, 0, 0, 0, 0, 0])
    with pytest.raises(RuntimeError, match=message):
        pm.stiffness(model, materials)
    with pytest.raises(RuntimeError, match=message):
        pm.integrate_behavior(model, deformation, materials)
    with pytest.raises(RuntimeError, match=message):
        pm.tangent(model, materials, deformation)
    # The same value at every point: the sub-model.
    for g in range(8):
        materials[0].set_value(0, g, "nu", 0.5)
    with pytest.raises(RuntimeError, match=r"^isotropic elasticity: nu = 0.5 must lie in \(-1, 0.5\) — in sub-model 0 "
                                           r"\(Elasticity\)$"):
        pm.stiffness(model, materials)


@pytest.mark.parametrize("builder,pairs", [(pm.elasticity, STEEL), LAWS["perfect"], LAWS["mazars"]])
@pytest.mark.parametrize("rho,rule", [(-1.0, "-1 must be zero or positive"), (NAN, "NaN must be finite"),
                                      (-INF, "-inf must be finite")])
def test_the_continuum_mass_refuses_a_meaningless_density(builder, pairs, rho, rule):
    model = builder(one_hex(), "full_3d")
    physics = "Elasticity" if builder is pm.elasticity else "Damage" if builder is pm.mazars else "Plasticity"
    with pytest.raises(RuntimeError, match=f"^Continuum mass matrix: rho = {rule} — in sub-model 0 \\({physics}\\)$"):
        pm.mass(model, pm.material_field(model, pairs + [("rho", rho)]))
    # No density is no mass, not a refusal.
    assert not np.any(pm.mass(model, pm.material_field(model, pairs + [("rho", 0.0)])).dense())


# ---- Lemaitre–Chaboche: σ = (1 − D)·C:(ε − εp) ------------------------------------------------------

E_LC, NU_LC = 200000.0, 0.3
MU_LC = E_LC / (2 * (1 + NU_LC))
LC = dict(k=200.0, K=100.0, n=5.0, C_1=10000.0, gamma_1=100.0, b=10.0, Q=50.0, S=0.05, s=1.0, D_c=0.9)


def lemaitre_chaboche_reference(strains, dt):
    """σ_xx and D along an isochoric uniaxial strain path (ε, −ε/2, −ε/2), every tensor proportional to
    (1, −1/2, −1/2): backward Euler of the flow on the effective stress 2μ(ε − εp), Armstrong–Frederick X,
    saturating R, and Ḋ = (Y/S)^s·ṗ with Y = q̃²/(2E); the stress is (1 − D) times the effective one."""
    ep = x_back = r = d = 0.0
    out = []
    for e in strains:
        a_s = 2 * MU_LC * (e - ep)  # xx entry of the effective trial deviator
        xi = a_s - x_back
        sg = math.copysign(1.0, xi)

        def rate(x):
            back = (x_back + 2 / 3 * LC["C_1"] * x * sg) / (1 + LC["gamma_1"] * x)
            f = 1.5 * abs(a_s - 2 * MU_LC * x * sg - back) - (r + LC["b"] * LC["Q"] * x) / (1 + LC["b"] * x) - LC["k"]
            return (f / LC["K"]) ** LC["n"] if f > 0 else 0.0

        dp = 0.0
        if xi != 0 and rate(0.0) > 0:
            hi = abs(xi) / (3 * MU_LC)
            while hi < dt * rate(hi):
                hi *= 2
            dp = optimize.brentq(lambda x: x - dt * rate(x), 0.0, hi, xtol=1e-16, rtol=1e-15)
        x_back = (x_back + 2 / 3 * LC["C_1"] * dp * sg) / (1 + LC["gamma_1"] * dp)
        r = (r + LC["b"] * LC["Q"] * dp) / (1 + LC["b"] * dp)
        ep += dp * sg
        a_b = a_s - 2 * MU_LC * dp * sg
        y = (1.5 * abs(a_b)) ** 2 / (2 * E_LC)
        d = min(d + (y / LC["S"]) ** LC["s"] * dp, LC["D_c"])
        out.append(((1 - d) * a_b, d, ep))
    return out


def test_lemaitre_chaboche_damage_weakens_the_stress_and_the_unloading_slope():
    space = one_hex()
    model = pm.viscoplasticity_lemaitre_chaboche(space, "full_3d")
    materials = pm.material_field(model, [("E", E_LC), ("nu", NU_LC)] + list(LC.items()))
    steps, dt = 40, 1.0 / 40
    strains = [0.02 * k / steps for k in range(1, steps + 1)]
    state = None
    for e, (sigma, d, ep) in zip(strains, lemaitre_chaboche_reference(strains, dt)):
        state = pm.integrate_behavior(model, strain_field(space, [e, -e / 2, -e / 2, 0, 0, 0]), materials,
                                      prev=state, dt=dt)
        got = dict(zip(state[0].components(), state[0].point_values(0, 0)))
        assert got["damage"] == pytest.approx(d, rel=1e-6)
        assert got["eps_p_xx"] == pytest.approx(ep, rel=1e-6)
        assert got["sigma_xx"] == pytest.approx(sigma, rel=1e-6)
        # The closed relation from the stored state.
        assert got["sigma_xx"] == pytest.approx((1 - got["damage"]) * 2 * MU_LC * (e - got["eps_p_xx"]), rel=1e-12)
    assert 0.05 < d < LC["D_c"], "a damage that matters, below its cap"
    # An unloading step without time is elastic, on the damaged slope (1 − D)·2μ.
    de = 1e-7
    back = pm.integrate_behavior(model, strain_field(space, [0.02 - de, -(0.02 - de) / 2, -(0.02 - de) / 2, 0, 0, 0]),
                                 materials, prev=state, dt=0.0)
    slope = (got["sigma_xx"] - back[0].point_values(0, 0)[0]) / de
    assert slope == pytest.approx((1 - d) * 2 * MU_LC, rel=1e-6)


# ---- Drucker–Prager: the apex softens ---------------------------------------------------------------

def test_softening_drucker_prager_apex_reaches_the_ultimate_tip():
    e, nu, friction, k0, k_ult, h, psi = 30000.0, 0.2, 0.3, 10.0, 5.0, -200.0, 0.1
    space = one_hex()
    model = pm.drucker_prager(space, "full_3d")
    materials = pm.material_field(model, [("E", e), ("nu", nu), ("friction", friction), ("k", k0), ("psi", psi),
                                          ("H", h), ("k_ult", k_ult)])
    state = None
    for shear in (0.0, 1e-5):
        state = None
        for step in range(1, 21):
            ev = 0.02 * step / 20
            state = pm.integrate_behavior(model, strain_field(space, [ev / 3, ev / 3, ev / 3, 0, 0, shear]),
                                          materials, prev=state)
        got = dict(zip(state[0].components(), state[0].point_values(0, 0)))
        mean = (got["sigma_xx"] + got["sigma_yy"] + got["sigma_zz"]) / 3
        assert mean == pytest.approx(k_ult / (3 * friction), rel=1e-10)
        assert got["p"] > (k_ult - k0) / h, "p past the end of the softening"
        volumetric = got["eps_p_xx"] + got["eps_p_yy"] + got["eps_p_zz"]
        assert volumetric == pytest.approx(3 * psi * got["p"], rel=1e-10)
        # The elastic part of the volume change carries the mean stress.
        assert 0.02 - volumetric == pytest.approx(mean * 3 * (1 - 2 * nu) / e, rel=1e-8)


# ---- damage_tc: compression damage starts at f_c ------------------------------------------------------

@pytest.mark.parametrize("ratio,damaged", [(0.5, False), (0.99, False), (1.2, True)])
def test_damage_tc_compression_damage_starts_at_the_compressive_strength(ratio, damaged):
    e, nu, fc = 30000.0, 0.2, 30.0
    space = one_quad()
    model = pm.damage_tc(space, "plane_stress")
    materials = pm.material_field(model, [("E", e), ("nu", nu), ("f_t", 3.0), ("f_c", fc), ("A_t", 1.0),
                                          ("A_c", 1.0)])
    s = -ratio * fc / e
    deformation = pm.ElementField(space, ["eps_xx", "eps_yy", "eps_xy"])
    deformation[0].set_uniform("eps_xx", s)
    deformation[0].set_uniform("eps_yy", -nu * s)
    got = dict(zip(*(lambda z: (z.components(), z.point_values(0, 0)))(
        pm.integrate_behavior(model, deformation, materials)[0])))
    assert (got["d_minus"] > 0.0) == damaged
    if not damaged:
        assert got["sigma_xx"] == pytest.approx(e * s, rel=1e-12)


# ---- A value refused in one cell: where it is ----------------------------------------------------------

def grid16(dim):
    """4 × 4 unit QUA4 cells in the plane z = 0 of a `dim`-D registry."""
    c = pm.Coords(dim)
    at = {(i, j): c.add_node([float(i), float(j)] + [0.0] * (dim - 2)) for j in range(5) for i in range(5)}
    mesh = pm.Mesh(c, "QUA4")
    for j in range(4):
        for i in range(4):
            mesh[0].add_cell([at[i, j], at[i + 1, j], at[i + 1, j + 1], at[i, j + 1]])
    return mesh, pm.FiniteElementSpace(mesh)


def zero_input(mesh, fes, model):
    """The behaviour's input of a zero primal field: strains of a solid, gradients of a transport."""
    names = model[0].primal_vars()
    field = pm.NodeField(mesh, names)
    return pm.deformation(field, fes) if names[0].startswith("u_") else pm.gradient(field, fes)


@pytest.mark.parametrize("build,pairs,name,value,refusal", [
    (lambda f: pm.elasticity(f, "plane_strain"), STEEL, "nu", 0.7,
     r"isotropic elasticity: nu = 0.7 must lie in \(-1, 0.5\) — in Elasticity"),
    (lambda f: pm.plasticity_isotropic(f, "plane_strain"), LAWS["isotropic"][1], "sigma_y", -1.0,
     r"plasticity \(isotropic\): sigma_y = -1 must be zero or positive — in Plasticity"),
    (lambda f: pm.drucker_prager(f, "plane_strain"), LAWS["drucker_prager"][1] + [("H", 0.0)], "H", 1.0,
     r"plasticity \(drucker_prager\): H = 1 has no effect without k_ult — .* — in Plasticity"),
    (lambda f: pm.mazars(f, "plane_strain"), LAWS["mazars"][1], "eps_d0", -1.0,
     r"damage \(mazars\): eps_d0 = -1 must be zero or positive — in Damage"),
    (lambda f: pm.shell(f, "thick"), [("E", 200.0), ("nu", 0.3), ("h", 0.1)], "h", 0.0,
     "Shell: h = 0 must be positive —"),  # the refusal opens with the sub-model already
    (lambda f: pm.heat_conduction(f), [("k", 1.0)], "k", -1.0,
     "isotropic conduction: k = -1 must be positive — in HeatConduction"),
    (lambda f: pm.fick(f, "H2"), [("D_H2", 1.0)], "D_H2", -1.0,
     "isotropic diffusion: D_H2 = -1 must be positive — in Fick"),
])
def test_a_value_refused_in_one_cell_names_the_sub_model_the_cell_and_its_nodes(build, pairs, name, value, refusal):
    mesh, fes = grid16(3 if name == "h" else 2)
    model = build(fes)
    materials = pm.material_field(model, pairs)
    materials[0].set_cell_uniform(11, name, value)
    nodes = ", ".join(str(n.id) for n in mesh[0][11].nodes())
    where = rf" at cell 11 \(nodes {nodes}\)( of a QUA4 submesh of 16 cell\(s\))?"
    # A shell's section is one per cell; the others read each point and name it.
    point = "" if name == "h" else ", Gauss point 0"
    with pytest.raises(RuntimeError, match=f"^{refusal}{where}{point}$"):
        pm.stiffness(model, materials)
    if name == "h":
        # A shell's state and forces read the thickness too.
        u = pm.NodeField(mesh, model[0].primal_vars())
        strains = pm.shell_deformation(u, fes, "thick")
        with pytest.raises(RuntimeError, match=f"^{refusal}{where}, Gauss point 0$"):
            pm.integrate_behavior(model, strains, materials)
        state = pm.integrate_behavior(model, strains, pm.material_field(model, pairs))
        with pytest.raises(RuntimeError, match=f"^{refusal}{where}$"):
            pm.internal_forces(model, state, u, materials)
    else:
        with pytest.raises(RuntimeError, match=f"^{refusal}{where}, Gauss point 0$"):
            pm.integrate_behavior(model, zero_input(mesh, fes, model), materials)
    # The same value in every cell: the law's words and the sub-model.
    materials = pm.material_field(model, [(n, value if n == name else v) for n, v in pairs])
    with pytest.raises(RuntimeError) as uniform:
        pm.stiffness(model, materials)
    assert re.fullmatch(in_sub_model(refusal.rsplit(" —", 1)[0], str(model[0])[9:-1]), str(uniform.value))
