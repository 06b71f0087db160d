"""The solid and structural builders from Python: one sub-model per sub-space, the material lists of
each kind, and the refusals of the words, the geometry and the element checks."""
import pytest

import pymavlor as pm

from test_elasticity import three_tri3_subspaces


def segments(coords, points, interpolation):
    """One SEG2 sub-space per consecutive pair of `points`."""
    nodes = [coords.add_node(p) for p in points]
    mesh = None
    for a, b in zip(nodes, nodes[1:]):
        m = pm.Mesh(coords, "SEG2")
        m[0].add_cell([a, b])
        mesh = m if mesh is None else mesh | m
    return pm.FiniteElementSpace(mesh, interpolation)


def one_cell(coords, kind, points):
    m = pm.Mesh(coords, kind)
    m[0].add_cell([coords.add_node(p) for p in points])
    return m


def tet_space():
    return pm.FiniteElementSpace(one_cell(pm.Coords(3), "TET4", [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]))


def facet_space(kind="TRI3"):
    pts = [[0, 0, 0], [1, 0, 0], [0, 1, 0]] if kind == "TRI3" else [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]
    return pm.FiniteElementSpace(one_cell(pm.Coords(3), kind, pts))


CHABOCHE = ["E", "nu", "k", "K", "n", "C_1", "gamma_1", "b", "Q"]
LAWS = [
    (pm.plasticity_perfect, ["E", "nu", "sigma_y"]),
    (pm.plasticity_isotropic, ["E", "nu", "sigma_y", "H"]),
    (pm.drucker_prager, ["E", "nu", "friction", "k", "psi"]),
    (pm.ottosen, ["E", "nu", "a", "b", "k_1", "k_2", "sigma_c"]),
    (pm.creep_norton, ["E", "nu", "K", "n"]),
    (pm.creep_blackburn, ["E", "nu", "A_1", "alpha_1", "r_1", "B_s", "beta_s"]),
    (pm.creep_lemaitre, ["E", "nu", "K", "N", "M"]),
    (pm.viscoplasticity_chaboche, CHABOCHE),
    (pm.viscoplasticity_lemaitre_chaboche, CHABOCHE + ["S", "s", "D_c"]),
    (pm.gurson, ["E", "nu", "sigma_y", "q_1", "q_2", "q_3", "f_0", "f_c", "f_f"]),
]


@pytest.mark.parametrize("builder,components", LAWS)
def test_plasticity_builders_make_one_sub_model_per_subspace(builder, components):
    _, mesh = three_tri3_subspaces()
    space = pm.FiniteElementSpace(mesh)
    model = builder(space, " PLANE_STRAIN ")
    assert len(model) == 3
    for k, sub in enumerate(model):
        assert sub.fespace() is not None and sub.physics() == ["mechanical"] and sub.has_behavior()
        assert sub.material_components() == components
        assert sub.primal_vars() == ["u_x", "u_y"] and sub.dual_vars() == ["f_x", "f_y"]
    assert "Plasticity" in repr(model[0])
    # Keywords, "solid" for full_3d, and a space without sub-space.
    assert len(builder(fespace=tet_space(), kinematics="solid")) == 1
    assert len(builder(space[0:0], "plane_stress")) == 0


def test_optional_material_is_taken_only_when_named():
    _, mesh = three_tri3_subspaces()
    model = pm.plasticity_isotropic(pm.FiniteElementSpace(mesh), "plane_stress")
    pairs = [("E", 1.0), ("nu", 0.3), ("sigma_y", 2.0), ("H", 0.5), ("E", 9.0), ("unknown", 1.0)]
    zone = model[0].material_field(pairs)
    assert zone.components() == ["E", "nu", "sigma_y", "H"] and zone.max("E") == 1.0
    assert model[0].material_field(pairs + [("rho", 7.0)]).components()[-1] == "rho"


def test_drucker_prager_takes_its_hardening_options():
    _, mesh = three_tri3_subspaces()
    sub = pm.drucker_prager(pm.FiniteElementSpace(mesh), "plane_strain")[0]
    pairs = [("E", 1.0), ("nu", 0.3), ("friction", 0.2), ("k", 1.0), ("psi", 0.1), ("k_ult", 2.0), ("alpha", 1e-5)]
    assert sub.material_field(pairs).components() == ["E", "nu", "friction", "k", "psi", "alpha", "k_ult"]


def test_a_rate_dependent_law_needs_dt():
    _, mesh = three_tri3_subspaces()
    fes = pm.FiniteElementSpace(mesh)
    model = pm.creep_norton(fes, "plane_strain")
    mat = pm.material_field(model, [("E", 200.0), ("nu", 0.3), ("K", 10.0), ("n", 3.0)])
    deformation = pm.deformation(pm.NodeField(mesh, ["u_x", "u_y"]), fes)
    message = "^Plasticity: this law is rate-dependent and needs a time increment — pass `dt` to integrate_behavior"
    for call in (lambda: pm.integrate_behavior(model, deformation, mat),
                 lambda: model.integrate_behavior(deformation, mat, prev=None, dt=None)):
        with pytest.raises(RuntimeError, match=message):
            call()
    with pytest.raises(RuntimeError, match="rate-dependent and needs a time increment — pass `dt` to tangent"):
        pm.tangent(model, mat, deformation)
    assert pm.tangent(model, mat, deformation, dt=0.5).n_rows() == 12
    state = pm.integrate_behavior(model, deformation, mat, dt=0.5)
    assert len(state) == 3 and state[0].components()[0] == "sigma_xx"


def test_elasticity_lists_in_three_dimensions():
    space = tet_space()
    ortho = pm.elasticity(space, "full_3d", "orthotropic")[0].material_components()
    assert len(ortho) == 15 and ortho[-4:] == ["V1Z", "V2X", "V2Y", "V2Z"]
    assert len(pm.elasticity(space, "full_3d", "anisotropic")[0].material_components()) == 27


def test_continuum_refusals():
    c, mesh = three_tri3_subspaces()
    space = pm.FiniteElementSpace(mesh)
    axi = pm.Coords.axisymmetric()
    axi_space = pm.FiniteElementSpace(one_cell(axi, "TRI3", [[1, 0], [2, 0], [1, 1]]))
    boundary = pm.FiniteElementSpace(one_cell(pm.Coords(2), "SEG2", [[0, 0], [1, 0]]))
    # The second of three sub-spaces is a boundary: the first does not survive.
    mixed = pm.FiniteElementSpace(mesh[0:1] | one_cell(c, "SEG2", [[3, 0], [4, 0]]) | mesh[1:2])
    manifold = "a 1-D element in a 2-D space is a manifold, not a solid"
    cases = [
        (lambda: pm.plasticity_perfect(space[0], "plane_stress"), TypeError, "fespace"),
        (lambda: pm.gurson(space, None), TypeError, "kinematics"),
        (lambda: pm.gurson(space), TypeError, "kinematics"),
        (lambda: pm.plasticity_isotropic(space, "3d"), ValueError,
         "^unknown kinematics '3d' \\(expected plane_stress\\|plane_strain\\|axisymmetric\\|full_3d\\)"),
        (lambda: pm.plasticity_isotropic(space[0:0], " bad "), ValueError, "unknown kinematics 'bad'"),
        (lambda: pm.plasticity_perfect(space, "full_3d"), RuntimeError,
         "^Plasticity: kinematics Full3D is incompatible with a 2-D space"),
        (lambda: pm.gurson(tet_space(), "plane_strain"), RuntimeError,
         "^Plasticity: kinematics PlaneStrain is incompatible with a 3-D space"),
        (lambda: pm.plasticity_perfect(space, "axisymmetric"), RuntimeError,
         "^Plasticity: the `axisymmetric` kinematics requires an axisymmetric geometry"),
        (lambda: pm.plasticity_perfect(axi_space, "plane_strain"), RuntimeError,
         "^Plasticity: kinematics PlaneStrain on an axisymmetric geometry — a body of revolution requires"),
        (lambda: pm.plasticity_isotropic(boundary, "plane_stress"), RuntimeError, "^Plasticity: " + manifold),
        (lambda: pm.gurson(mixed, "plane_stress"), RuntimeError, "^Plasticity: " + manifold),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    assert len(pm.plasticity_perfect(axi_space, "axisymmetric")) == 1


def test_beam_builders():
    c = pm.Coords(2)
    embedded = segments(c, [[0, 0], [1, 0], [2, 1]], "MODEL_EMBEDDED")
    hermite = segments(c, [[0, 0], [1, 0], [2, 1]], "HERMITE3")
    model = pm.timoshenko(embedded)
    assert len(model) == 2 and model[0].primal_vars() == ["u_x", "u_y", "r_z"]
    assert len(pm.bernoulli(fespace=hermite)) == 2
    assert model[0].physics() == ["mechanical"] and "Timoshenko" in repr(model[0])
    assert len(pm.timoshenko(embedded[0:0])) == len(pm.bernoulli(hermite[0:0])) == 0
    # A line along one axis: pure bending.
    line = segments(pm.Coords(1), [[0.0], [1.0]], "MODEL_EMBEDDED")
    assert pm.timoshenko(line)[0].primal_vars() == ["w", "theta"]


def test_structural_refusals():
    c = pm.Coords(2)
    lagrange = segments(c, [[0, 0], [1, 0]], "LAGRANGE1")
    triangle = pm.FiniteElementSpace(one_cell(c, "TRI3", [[0, 0], [1, 0], [0, 1]]), "MODEL_EMBEDDED")
    first_good = segments(c, [[0, 0], [1, 0]], "MODEL_EMBEDDED") | triangle
    axi = segments(pm.Coords.axisymmetric(), [[1, 0], [1, 1]], "MODEL_EMBEDDED")
    cases = [
        (lambda: pm.timoshenko(lagrange), "^Timoshenko: .*`FiniteElementSpace\\(mesh, \"MODEL_EMBEDDED\"\\)`; got LAGRANGE1"),
        (lambda: pm.bernoulli(lagrange), "^Bernoulli: .*`FiniteElementSpace\\(mesh, \"HERMITE3\"\\)`"),
        (lambda: pm.timoshenko(first_good), "^Timoshenko: a beam needs SEG2 elements, got TRI3"),
        (lambda: pm.timoshenko(axi), "^Timoshenko: a segment in a meridian plane is a shell of revolution"),
        (lambda: pm.shell(lagrange, "thick"), "^Shell: a shell is a surface"),
        (lambda: pm.shell(tet_space(), "thick"), "^Shell"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError, match=message):
            call()
    with pytest.raises(TypeError, match="fespace"):
        pm.timoshenko(lagrange[0])


@pytest.mark.parametrize("word,components", [
    ("thick", ["E", "nu", "h"]),
    (" Kirchhoff ", ["E", "nu", "h"]),
    ("THICK", ["E", "nu", "h"]),
])
def test_shell_model_words(word, components):
    for kind in ("TRI3", "QUA4"):
        model = pm.shell(facet_space(kind), word)
        assert len(model) == 1 and model[0].material_components() == components
        assert model[0].primal_vars() == ["u_x", "u_y", "u_z", "r_x", "r_y", "r_z"]


def test_shell_optional_components_and_word_refusals():
    thick, kirchhoff = pm.shell(facet_space(), "thick"), pm.shell(facet_space(), "kirchhoff")
    pairs = [("E", 1.0), ("nu", 0.3), ("h", 0.1), ("k_s", 0.8), ("rho", 2.0)]
    assert thick[0].material_field(pairs).components() == ["E", "nu", "h", "rho", "k_s"]
    assert kirchhoff[0].material_field(pairs).components() == ["E", "nu", "h", "rho"]
    with pytest.raises(ValueError, match=r"^unknown shell model 'mindlin' \(expected thick\|kirchhoff\)"):
        pm.shell(facet_space(), " mindlin ")
    with pytest.raises(ValueError, match="unknown shell model"):
        pm.shell(facet_space()[0:0], "plate")
    for call in (lambda: pm.shell(facet_space()), lambda: pm.shell(facet_space(), None),
                 lambda: pm.shell(facet_space(), 1)):
        with pytest.raises(TypeError):
            call()


def test_gurson_starts_from_its_initial_porosity():
    _, mesh = three_tri3_subspaces()
    fes = pm.FiniteElementSpace(mesh)
    model = pm.gurson(fes, "plane_strain")
    pairs = [("E", 200.0), ("nu", 0.3), ("sigma_y", 1.0), ("q_1", 1.5), ("q_2", 1.0), ("q_3", 2.25),
             ("f_0", 0.001), ("f_c", 0.15), ("f_f", 0.25)]
    state = model.integrate_behavior(pm.deformation(pm.NodeField(mesh, ["u_x", "u_y"]), fes),
                                     pm.material_field(model, pairs))
    assert len(state) == 3
    for zone in state:
        assert zone.min("porosity") == zone.max("porosity") == 0.001
        assert zone.components()[-1] == "porosity"
        assert all(zone.min(n) == zone.max(n) == 0.0 for n in zone.components()[:-1])
