"""Models from Python: sub-model builders, material fields, assembly and solves, against closed forms and
scikit-fem."""
import math

import numpy as np
import pytest

import pymavlor as pm

BAR_X = [0.0, 0.3, 0.45, 1.1, 1.6, 2.0]


def bar(xs=BAR_X):
    c = pm.Coords(1)
    nodes = [c.add_node([x]) for x in xs]
    mesh = pm.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        mesh[0].add_cell([a, b])
    return c, nodes, mesh


def clamp(model, coords, nodes, variable="T"):
    """`model | dirichlet` on `nodes`, with one fresh multiplier node per constrained node."""
    imposed = pm.Mesh(coords, "POI1")
    mults = pm.Mesh(coords, "POI1")
    for n in nodes:
        imposed[0].add_cell([n])
        mults[0].add_cell([coords.add_node(list(n.position()))])
    return model | pm.dirichlet(model, variable, imposed, mults), mults


def imposed_values(mults, values, name="imposed_T"):
    f = pm.NodeField(mults, [name])
    for i, v in enumerate(values):
        f[0].set(i, 0, float(v))
    return f


def test_bar_linear_profile_and_uniform_source():
    c, nodes, mesh = bar()
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    model, mults = clamp(heat, c, [nodes[0], nodes[-1]])
    assert [m.physics() for m in model] == [["thermal"], ["constraint"]]
    mat = pm.material_field(model, [("k", 2.0), ("rho", 1.0), ("cp", 1.0)])
    k = pm.stiffness(model, mat)
    assert k.physics() == ["thermal", "constraint"]
    t = pm.solve(k, imposed_values(mults, [1.0, 3.0]))
    np.testing.assert_allclose(t.values(nodes, "T"), [1.0 + x for x in BAR_X], rtol=0, atol=1e-13)
    # A uniform source s: the consistent load M·s, the exact parabola s·x(L − x)/(2k) at the nodes.
    m = pm.mass(model, mat)
    source = pm.NodeField(mesh, ["T"]) + 3.0
    rhs = (m * source) | imposed_values(mults, [0.0, 0.0])
    t = k.solve(rhs, verbosity="silent")
    np.testing.assert_allclose(t.values(nodes, "T"), [3.0 * x * (2.0 - x) / 4.0 for x in BAR_X], rtol=0, atol=1e-13)


def plate(kind, jitter=0.15):
    """A distorted 4 × 3 grid of QUA4 cells, or of TRI3 (each quad cut in two), its boundary nodes listed."""
    c = pm.Coords(2)
    nx, ny = 4, 3
    rng = np.random.default_rng(7)
    ids = {}
    nodes = []
    for j in range(ny + 1):
        for i in range(nx + 1):
            inner = 0 < i < nx and 0 < j < ny
            dx, dy = (rng.uniform(-jitter, jitter, 2) if inner else (0.0, 0.0))
            ids[i, j] = len(nodes)
            nodes.append(c.add_node([i + dx, 0.5 * j + 0.5 * dy]))
    mesh = pm.Mesh(c, kind)
    for j in range(ny):
        for i in range(nx):
            q = [nodes[ids[i, j]], nodes[ids[i + 1, j]], nodes[ids[i + 1, j + 1]], nodes[ids[i, j + 1]]]
            if kind == "QUA4":
                mesh[0].add_cell(q)
            else:
                mesh[0].add_cell([q[0], q[1], q[2]])
                mesh[0].add_cell([q[0], q[2], q[3]])
    boundary = [nodes[ids[i, j]] for j in range(ny + 1) for i in range(nx + 1) if i in (0, nx) or j in (0, ny)]
    return c, nodes, mesh, boundary


@pytest.mark.parametrize("kind", ["TRI3", "QUA4"])
@pytest.mark.parametrize("symmetry", [None, "orthotropic"])
def test_patch_test_reproduces_a_linear_temperature(kind, symmetry):
    c, nodes, mesh, boundary = plate(kind)
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh), symmetry)
    model, mults = clamp(heat, c, boundary)
    pairs = [("k", 1.5)] if symmetry is None else [
        ("k_1", 3.0), ("k_2", 0.5), ("k_3", 1.0), ("V1X", math.cos(0.7)), ("V1Y", math.sin(0.7))]
    k = pm.stiffness(model, pm.material_field(model, pairs))
    linear = lambda n: 0.5 + 2.0 * n.position()[0] - 1.25 * n.position()[1]  # noqa: E731
    t = k.solve(imposed_values(mults, [linear(n) for n in boundary]))
    np.testing.assert_allclose(t.values(nodes, "T"), [linear(n) for n in nodes], rtol=0, atol=1e-12)


def test_poisson_matrix_and_solution_agree_with_scikit_fem():
    skfem = pytest.importorskip("skfem")
    from skfem.models.poisson import laplace, unit_load
    ref = skfem.MeshTri.init_sqsymmetric().refined(2)
    c = pm.Coords(2)
    nodes = [c.add_node([float(x), float(y)]) for x, y in ref.p.T]
    mesh = pm.Mesh(c, "TRI3")
    for t in ref.t.T:
        mesh[0].add_cell([nodes[i] for i in t])
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    k = pm.stiffness(heat, pm.material_field(heat, [("k", 1.0), ("rho", 1.0), ("cp", 1.0)]))
    basis = skfem.Basis(ref, skfem.ElementTriP1())
    a = skfem.asm(laplace, basis).toarray()
    order = [node_id for node_id, _ in k.row_dofs()]
    position = {n.id: i for i, n in enumerate(nodes)}
    perm = [position[i] for i in order]
    dense = np.array(k.dense()).reshape(len(order), len(order))
    np.testing.assert_allclose(dense, a[np.ix_(perm, perm)], rtol=0, atol=1e-12)
    # The solution with the border clamped at 0 and the unit load (consistent, M·1).
    boundary = [nodes[i] for i in ref.boundary_nodes()]
    model, mults = clamp(heat, c, boundary)
    mat = pm.material_field(model, [("k", 1.0), ("rho", 1.0), ("cp", 1.0)])
    load = pm.mass(model, mat) * (pm.NodeField(mesh, ["T"]) + 1.0)
    t = pm.stiffness(model, mat).solve(load | imposed_values(mults, [0.0] * len(boundary)))
    b = skfem.asm(unit_load, basis)
    x = skfem.solve(*skfem.condense(skfem.asm(laplace, basis), b, D=ref.boundary_nodes()))
    np.testing.assert_allclose(t.values(nodes, "T"), x, rtol=0, atol=1e-12)


def test_model_classes_and_texts(capsys):
    c, nodes, mesh = bar([0.0, 1.0, 2.0])
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    model, mults = clamp(heat, c, [nodes[0]])
    assert len(model) == 2 and len(pm.Model()) == 0
    assert str(model[0]) == "SubModel<HeatConduction>"
    assert str(model[1]) == "SubModel<Dirichlet(T)>: 1 constrained node(s)"
    assert repr(model[0]) == 'SubModel { kind: "HeatConduction", physics: [Thermal] }'
    assert repr(model).startswith("Model { count: 2, items: [SubModel { kind: \"HeatConduction\"")
    assert str(model).startswith("Model: 2 sub-model(s) [#")
    model[0].dump()
    assert capsys.readouterr().out == (
        "SubModel<HeatConduction(isotropic)>\n  primal var(s): T\n  dual var(s):   q\n  support: 3 node(s)\n"
        "  physics: [Thermal]\n")
    assert model.primal_vars() == ["T", "lambda_T"] and model.dual_vars() == ["q", "imposed_T"]
    assert model.dual_of("lambda_T") == "imposed_T" and model.dual_of("x") is None
    assert len(model.filter(" Constraint ")) == 1 and len(model[::-1]) == 2
    assert model[0].material_components() == ["k"] and model[1].material_components() is None
    assert model[0].has_behavior() and not model[1].has_behavior()
    assert len(model | model[0]) == 2 and len(model[1] | model) == 2


def test_refusals():
    c, nodes, mesh = bar([0.0, 1.0, 2.0])
    fes = pm.FiniteElementSpace(mesh)
    heat = pm.heat_conduction(fes)
    cloud = nodes[0] | nodes[1]
    cases = [
        (lambda: heat[3], IndexError, r"^Model index 3 out of range \(len=1\)$"),
        (lambda: heat["0"], TypeError, "^Model indices must be integers or slices$"),
        (lambda: heat.filter("heat"), ValueError, r"^unknown physics 'heat'"),
        (lambda: pm.heat_conduction(fes, "cubic"), ValueError, r"^unknown symmetry 'cubic'"),
        (lambda: pm.heat_conduction(mesh), TypeError, ""),
        (lambda: pm.dirichlet(heat, "T", cloud, cloud, "=>"), RuntimeError,
         r"^unknown relation sense '=>' \(expected '=', '>=' or '<='\)$"),
        (lambda: pm.dirichlet(heat, "u_x", cloud, cloud), RuntimeError,
         r"^Dirichlet: `u_x` is not a primal of the model it constrains \u2014 it declares \[\"T\"\]$"),
        (lambda: pm.dirichlet(cloud, "T", heat, cloud), TypeError, ""),
        (lambda: pm.flux(fes, heat, "T"), RuntimeError, r"^Flux: `T` is not a dual row"),
        (lambda: pm.stiffness(heat, pm.ElementField(pm.FiniteElementSpace(mesh), ["E"])), RuntimeError,
         "carries all of"),
        (lambda: pm.mass(heat, pm.material_field(heat, [("k", 1.0)])), RuntimeError,
         r"material component `rho` \(density\) is required"),
        (lambda: pm.material_field(heat, [("k",)]), TypeError, ""),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind, match=message or None):
            call()
    # A builder that fails on its second sub-space leaves nothing behind.
    two = pm.FiniteElementSpace(mesh) | pm.FiniteElementSpace(pm.Mesh(c, "SEG2"))
    assert len(pm.heat_conduction(two)) == 2
    assert pm.flux(fes, heat, "q")[0].physics() == ["thermal"]


def test_report_lines(capfd):
    c, nodes, mesh = bar([0.0, 1.0, 2.0])
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    model, mults = clamp(heat, c, [nodes[0], nodes[2]])
    k = pm.stiffness(model, pm.material_field(model, [("k", 1.0)]))
    rhs = imposed_values(mults, [0.0, 1.0])
    for _ in range(2):
        pm.solve(k, rhs, verbosity="brief")
    assert capfd.readouterr().out == "solve: 5 DOF, 11 nnz, lu\n"
    for _ in range(2):
        pm.solve(k, rhs, cache=False, verbosity="brief")
    assert capfd.readouterr().out == "solve: 5 DOF, 11 nnz, lu\n" * 2


def test_geometric_tangent_and_method_twins():
    c, nodes, mesh = bar([0.0, 1.0, 2.5])
    fes = pm.FiniteElementSpace(mesh)
    heat = pm.heat_conduction(fes)
    model = heat | pm.flux(fes, heat, "q")
    mat = pm.material_field(model, [("k", 2.0), ("phi_q", 1.0)])
    assert model.stiffness_matrix(mat).dense() == pm.stiffness(model, mat).dense()
    deformation = pm.ElementField(fes, ["grad_T_x"])
    with pytest.raises(RuntimeError, match=r"^Flux: a tangent needs a behaviour — sub-model 1 adds nothing to a "
                                           r"tangent: leave it out of the model given to tangent and add its "
                                           r"stiffness, as in stiffness\(model, materials\) \+ tangent\(behaviours, "
                                           r"materials, deformation\)$"):
        pm.tangent(model, mat, deformation)
    # With a previous state the load passes; neither physics has a tangent block.
    state = pm.ElementField(fes, ["flux_x"])
    assert len(pm.tangent(model, mat, deformation, state, 1)) == 0
    assert len(model.tangent_matrix(mat, deformation, prev=state, dt=0.5)) == 0
    assert len(pm.tangent(heat, mat, deformation)) == 0
    with pytest.raises(TypeError, match="dt"):
        pm.tangent(model, mat, deformation, state, "x")
    assert len(pm.geometric(heat, mat, state)) == 0 and len(heat.geometric_matrix(mat, state)) == 0
    with pytest.raises(TypeError):
        pm.stiffness(model, mat[0])
    with pytest.raises(TypeError):
        pm.mass(mat, model)


def test_constraint_right_hand_sides_and_queries():
    c, nodes, mesh = bar([0.0, 1.0, 2.0, 3.0])
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    imposed = pm.Mesh(c, "POI1")
    mults = pm.Mesh(c, "POI1")
    for n in nodes[:3]:
        imposed[0].add_cell([n])
        mults[0].add_cell([c.add_node(n.position())])
    constraint = pm.dirichlet(heat, "T", imposed, mults)
    rhs = constraint.constraint_rhs([(nodes[1], 2.5)])
    assert rhs.components() == ["imposed_T"]
    assert rhs.values(mults, "imposed_T") == [0.0, 2.5, 0.0]
    assert constraint.constraint_rhs_by_index([(2, -1.0)]).values(mults, "imposed_T") == [0.0, 0.0, -1.0]
    assert constraint.constraint_rhs([]).values(mults, "imposed_T") == [0.0] * 3
    model = heat | constraint
    assert len(model.multiplier_mesh()) == 1 and len(model.fespace()) == 1
    assert model[0].fespace() is not None and model[1].fespace() is None
    assert len(model[1].multiplier_mesh()) == 1 and len(model[0].multiplier_mesh()) == 0
    other = pm.Coords(1)
    cases = [
        (lambda: constraint.constraint_rhs([(nodes[3], 1.0)]), RuntimeError,
         "^constraint_rhs: node 3 is not constrained by this Dirichlet$"),
        (lambda: constraint.constraint_rhs([(nodes[0], 1.0), (nodes[0], 2.0)]), RuntimeError,
         r"^constraint_rhs: conflicting values \(1 and 2\) for the same relation"),
        (lambda: constraint.constraint_rhs_by_index([(3, 1.0)]), RuntimeError,
         r"^constraint_rhs_by_index: relation index 3 out of range \(this constraint has 3 relation\(s\)\)$"),
        (lambda: heat.constraint_rhs([]), RuntimeError, "^constraint_rhs: model holds no constraint sub-model$"),
        (lambda: constraint.constraint_rhs([(other.add_node([0.0]), 1.0)]), RuntimeError, "^mismatched Coords"),
        (lambda: constraint.constraint_rhs([[nodes[0], 1.0]]), TypeError, None),
        (lambda: constraint.constraint_rhs([(nodes[0], 1.0, 2.0)]), ValueError,
         r"^expected tuple of length 2, but got tuple of length 3"),
        (lambda: constraint.constraint_rhs_by_index([(-1, 1.0)]), OverflowError, None),
        (lambda: constraint.constraint_rhs("ab"), TypeError, None),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind, match=message):
            call()


def test_material_fields_and_behaviour_integration():
    c, nodes, mesh = bar([0.0, 1.0, 2.5])
    fes = pm.FiniteElementSpace(mesh)
    heat = pm.heat_conduction(fes)
    model, mults = clamp(heat, c, [nodes[0]])
    zone = pm.sub_material_field(model[0], [("k", 2.0), ("unused", 1.0)])
    assert zone.components() == ["k"] and zone.max("k") == 2.0
    assert model[0].material_field([("k", 3.0)]).max("k") == 3.0
    per = pm.material_field_per_sub_model(model, [[("k", 4.0)], []])
    assert len(per) == 1 and model.material_field_per_sub_model([[("k", 4.0)], []])[0].max("k") == 4.0
    cases = [
        (lambda: pm.material_field_per_sub_model(model, [[("k", 1.0)]]), RuntimeError,
         r"^material_field_per_sub_model: 1 list\(s\) supplied for 2 sub-model\(s\)$"),
        (lambda: pm.sub_material_field(model[1], [("k", 1.0)]), RuntimeError,
         "^material_field: this sub-model does not need material data$"),
        # A list of the per-sub-model form is named by its sub-model.
        (lambda: pm.material_field_per_sub_model(model, [[("rho", 1.0)], []]), RuntimeError,
         r"^material_field: missing required component 'k' \(this physics expects: \[\"k\"\]\) — in sub-model 0 "
         r"\(HeatConduction\)$"),
        (lambda: pm.material_field_per_sub_model(model, [[("k", 1.0)], [("k", 1.0)]]), RuntimeError,
         r"^material_field: this sub-model does not need material data — in sub-model 1 \(Dirichlet\)$"),
        (lambda: pm.material_field(model, [("rho", 1.0)]), RuntimeError,
         r"^material_field: missing required component 'k' \(this physics expects: \[\"k\"\]\)$"),
        (lambda: pm.material_field(model, [["k", 1.0]]), TypeError, "components_and_values"),
        (lambda: pm.material_field(model, [("k", 1.0, 2.0)]), TypeError, "expected tuple of length 2"),
        (lambda: pm.material_field(model, "k"), TypeError, None),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind, match=message):
            call()
    # The flux K∇T at every Gauss point.
    materials = pm.material_field(model, [("k", 2.0)])
    deformation = pm.ElementField(fes, ["grad_T_x"])
    deformation[0].set_uniform("grad_T_x", 0.5)
    state = pm.integrate_behavior(model, deformation, materials)
    assert state[0].components() == ["flux_x"]
    assert state[0].min("flux_x") == state[0].max("flux_x") == 1.0
    again = model.integrate_behavior(deformation, materials, prev=state, dt=None)
    assert again[0].max("flux_x") == 1.0


def test_add_sub_after_an_assembly_is_seen_by_the_next():
    c, nodes, mesh = bar([0.0, 1.0, 2.0])
    model = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    mat = pm.material_field(model, [("k", 1.0)])
    assert pm.stiffness(model, mat).n_rows() == 3
    constraint, mults = clamp(model, c, [nodes[0]])
    model.add_sub(constraint[1])
    k = pm.stiffness(model, mat)
    assert k.n_rows() == 4 and k.physics() == ["thermal", "constraint"]
    assert pm.stiffness(model, mat).dense() == k.dense()
