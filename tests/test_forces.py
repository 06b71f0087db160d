"""Internal and external nodal forces from Python: K·u of an elastic solid, a Newton loop of a plastic
strip written in Python, distributed loads, constraint reactions and the refusals."""
import math

import numpy as np
import pytest

import pymavlor as pm

from test_model import plate

E, NU = 200.0, 0.3


def brick(kind, n=2, jitter=0.1):
    """A distorted n × n × n grid of HEX8 cells (or TET4, each hex split), with its nodes."""
    c = pm.Coords(3)
    rng = np.random.default_rng(3)
    nodes = {}
    for k in range(n + 1):
        for j in range(n + 1):
            for i in range(n + 1):
                inner = all(0 < v < n for v in (i, j, k))
                d = rng.uniform(-jitter, jitter, 3) if inner else np.zeros(3)
                nodes[i, j, k] = c.add_node([float(i + d[0]), float(j + d[1]), float(k + d[2])])
    mesh = pm.Mesh(c, "HEX8")
    for k in range(n):
        for j in range(n):
            for i in range(n):
                mesh[0].add_cell([nodes[i + a, j + b, k + h] for h in (0, 1) for a, b in ((0, 0), (1, 0), (1, 1), (0, 1))])
    if kind == "TET4":
        mesh = pm.convert(mesh, "TET4")
    return c, list(nodes.values()), mesh


def solid(kind):
    if kind in ("TRI3", "QUA4"):
        c, nodes, mesh, _ = plate(kind)
        return c, nodes, mesh, "plane_strain", ["u_x", "u_y"]
    c, nodes, mesh = brick(kind)
    return c, nodes, mesh, "full_3d", ["u_x", "u_y", "u_z"]


def node_field(mesh, nodes, values):
    """A field of `values` (name → one value per node)."""
    u = pm.NodeField(mesh, list(values))
    for name, column in values.items():
        for n, v in zip(nodes, column):
            u[0].set_value(n, name, float(v))
    return u


@pytest.mark.parametrize("kind", ["TRI3", "QUA4", "TET4", "HEX8"])
def test_internal_forces_of_an_elastic_solid_are_k_times_u(kind):
    c, nodes, mesh, kinematics, names = solid(kind)
    fes = pm.FiniteElementSpace(mesh)
    model = pm.elasticity(fes, kinematics, "isotropic")
    mat = pm.material_field(model, [("E", E), ("nu", NU)])
    rng = np.random.default_rng(11)
    u = node_field(mesh, nodes, {name: rng.normal(size=len(nodes)) for name in names})
    state = pm.integrate_behavior(model, pm.deformation(u, fes), mat)
    f = pm.internal_forces(model, state, u, mat)
    assert len(f) == 1 and f[0].components() == ["f" + n[1:] for n in names]
    k = pm.stiffness(model, mat)
    dense = np.array(k.dense()).reshape(k.n_rows(), k.n_cols())
    by_id = {n.id: n for n in nodes}
    x = np.array([u.value(by_id[node], name) for node, name in k.col_dofs()])
    ku = dense @ x
    got = np.array([f.value(by_id[node], name) for node, name in k.row_dofs()])
    np.testing.assert_allclose(got, ku, rtol=0, atol=1e-11 * np.abs(ku).max())
    assert f.node_count() == len(nodes)
    # The method twin, and the inputs untouched.
    again = model.internal_forces(state, u, mat)
    assert again[0].max("f_x") == f[0].max("f_x") and len(state) == 1 and len(u) == 1


def test_internal_forces_of_two_materials_hold_each_interface_pair_once():
    """Two sub-models sharing the nodes of their interface: the forces there are summed into the
    first one's zone and the second zone leaves those nodes out, so each pair reads K·u once."""
    c, nodes, mesh, _ = plate("QUA4")
    halves = pm.Mesh(c, "QUA4") | pm.Mesh(c, "QUA4")
    for cell in mesh[0]:
        x = sum(n.position()[0] for n in cell.nodes()) / 4
        halves[0 if x < 2.0 else 1].add_cell(cell.nodes())
    fes = pm.FiniteElementSpace(halves)
    model = pm.elasticity(fes, "plane_strain")
    mat = pm.material_field_per_sub_model(model, [[("E", E), ("nu", NU)], [("E", 3 * E), ("nu", NU)]])
    rng = np.random.default_rng(4)
    u = node_field(mesh, nodes, {"u_x": rng.normal(size=len(nodes)), "u_y": rng.normal(size=len(nodes))})
    u = u.restrict(halves)
    f = pm.internal_forces(model, pm.integrate_behavior(model, pm.deformation(u, fes), mat), u, mat)
    k = pm.stiffness(model, mat)
    k_u = k * u
    by_id = {n.id: n for n in nodes}
    dofs = [(by_id[i], name) for i, name in k.row_dofs()]
    want = np.array([k_u.value(n, name) for n, name in dofs])
    np.testing.assert_allclose([f.value(n, name) for n, name in dofs], want, rtol=0, atol=1e-11 * np.abs(want).max())
    interface = [n for n in nodes if n.position()[0] == 2.0]
    assert len(f) == 2 and interface
    for n in interface:
        with pytest.raises(RuntimeError, match="not in field support"):
            f[1].value(n, "f_x")
    assert math.isclose(f.sum("f_x"), sum(k_u.values(nodes, "f_x")), abs_tol=1e-9)
    assert math.isclose(k_u.sum("f_x"), f.sum("f_x"), abs_tol=1e-9)


def frame(interpolation):
    c = pm.Coords(2)
    nodes = [c.add_node(p) for p in ([0, 0], [1, 0.2], [2, 0.1], [3.0, 0.5])]
    mesh = pm.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        mesh[0].add_cell([a, b])
    return nodes, mesh, pm.FiniteElementSpace(mesh, interpolation)


def warped_shell():
    c = pm.Coords(3)
    q = [c.add_node(p) for p in ([0, 0, 0], [1, 0, 0.1], [1.1, 1, 0], [0, 0.9, 0.2], [2, 0, 0], [2, 1, 0.1])]
    mesh = pm.Mesh(c, "QUA4")
    mesh[0].add_cell(q[:4])
    mesh[0].add_cell([q[1], q[4], q[5], q[2]])
    return q, mesh, pm.FiniteElementSpace(mesh)


STRUCTURES = [
    (lambda: frame("MODEL_EMBEDDED"), pm.timoshenko, lambda u, fes, mat: pm.beam_deformation(u, fes, mat)),
    (lambda: frame("HERMITE3"), pm.bernoulli, lambda u, fes, mat: pm.beam_deformation(u, fes, mat)),
    (warped_shell, lambda fes: pm.shell(fes, "thick"), lambda u, fes, mat: pm.shell_deformation(u, fes, "thick")),
]


@pytest.mark.parametrize("make, builder, strains", STRUCTURES, ids=["timoshenko", "bernoulli", "thick shell"])
def test_internal_forces_of_structures_are_k_times_u(make, builder, strains):
    nodes, mesh, fes = make()
    model = builder(fes)
    mat = pm.material_field(model, [("E", 210.0), ("A", 2.0), ("I", 0.5), ("G", 80.0), ("A_s", 1.5), ("nu", 0.3),
                                    ("h", 0.1)])
    rng = np.random.default_rng(2)
    u = node_field(mesh, nodes, {n: rng.normal(size=len(nodes)) * 1e-3 for n in model[0].primal_vars()})
    f = pm.internal_forces(model, pm.integrate_behavior(model, strains(u, fes, mat), mat), u, mat)
    k = pm.stiffness(model, mat)
    dense = np.array(k.dense()).reshape(k.n_rows(), k.n_cols())
    by_id = {n.id: n for n in nodes}
    ku = dense @ np.array([u.value(by_id[i], name) for i, name in k.col_dofs()])
    got = np.array([f.value(by_id[i], name) for i, name in k.row_dofs()])
    assert len(f) == 1 and f[0].components() == model[0].dual_vars()
    np.testing.assert_allclose(got, ku, rtol=0, atol=1e-12 * np.abs(ku).max())


def strip(n=4, length=4.0, height=1.0):
    """A row of n QUA4 cells along x, its left and right node columns."""
    c = pm.Coords(2)
    lower = [c.add_node([length * i / n, 0.0]) for i in range(n + 1)]
    upper = [c.add_node([length * i / n, height]) for i in range(n + 1)]
    mesh = pm.Mesh(c, "QUA4")
    for i in range(n):
        mesh[0].add_cell([lower[i], lower[i + 1], upper[i + 1], upper[i]])
    edge = pm.Mesh(c, "SEG2")
    edge[0].add_cell([lower[n], upper[n]])
    return c, lower + upper, mesh, edge, [lower[0], upper[0]], [lower[n], upper[n]]


def clamp(model, coords, nodes, variables):
    """Dirichlet on each variable at `nodes`, one multiplier node per constrained value."""
    imposed = pm.Mesh(coords, "POI1")
    for n in nodes:
        imposed[0].add_cell([n])
    out = model
    for variable in variables:
        m = pm.Mesh(coords, "POI1")
        for n in nodes:
            m[0].add_cell([coords.add_node(list(n.position()))])
        out = out | pm.dirichlet(model, variable, imposed, m)
    return out


def summed(field, mesh):
    """The zones of `field` added node by node onto the layout of `mesh` (the solver reads the first zone
    defining a pair, so overlapping zones are summed first)."""
    total = None
    for i in range(len(field)):
        zone = field[i:i + 1].restrict(mesh)
        total = zone if total is None else total + zone
    return total


def test_a_newton_loop_in_python_pulls_a_plastic_strip_past_yield():
    """Plane stress, linear isotropic hardening: ε = σ/E + (σ − σ_y)/H once σ > σ_y."""
    young, nu, sigma_y, hardening, length = 1000.0, 0.3, 10.0, 200.0, 4.0
    c, nodes, mesh, edge, left, right = strip(length=length)
    fes = pm.FiniteElementSpace(mesh)
    body = pm.plasticity_isotropic(fes, "plane_stress")
    load = pm.flux(pm.FiniteElementSpace(edge), body, "f_x")
    # The left edge held in x, its lower node in y too.
    model = clamp(body, c, left, ["u_x"]) | clamp(body, c, left[:1], ["u_y"]) | load
    constraints = model.filter("constraint")
    layout = mesh | model.multiplier_mesh()
    pairs = [("E", young), ("nu", nu), ("sigma_y", sigma_y), ("H", hardening)]
    x, prev, iterations = None, None, []
    for sigma in (5.0, 10.0, 12.0, 15.0):
        mat = pm.material_field_per_sub_model(model, [pairs, [], [], [("phi_f_x", sigma)]])
        f_ext = pm.external_forces(model, mat)
        assert math.isclose(f_ext.sum("f_x"), sigma * 1.0, rel_tol=1e-12)
        for iteration in range(20):
            u = x.filter_components(["u_x", "u_y"]) if x is not None else pm.NodeField(mesh, ["u_x", "u_y"])
            deformation = pm.deformation(u, fes)
            state = pm.integrate_behavior(model, deformation, mat, prev=prev)
            residual = summed(f_ext, layout) + summed(pm.internal_forces(model, state, x or u, mat), layout) * -1.0
            if residual.abs().max() < 1e-10:
                break
            # The constraints have no tangent of their own: their stiffness blocks join the body's tangent.
            k = pm.tangent(body, mat, deformation, prev=prev) + pm.stiffness(constraints, mat)
            k.assemble()
            dx = pm.solve(k, residual)
            x = dx if x is None else x + dx
        else:
            pytest.fail("Newton did not converge")
        iterations.append(iteration)
        prev = state
        strain = sigma / young + max(sigma - sigma_y, 0.0) / hardening
        zone = prev[0]
        # The plane-stress iteration solves σ_zz = 0 to (μ + 1)·1e-10.
        np.testing.assert_allclose([zone.min("sigma_xx"), zone.max("sigma_xx")], [sigma, sigma], rtol=1e-9)
        np.testing.assert_allclose([zone.min("eps_xx"), zone.max("eps_xx")], [strain, strain], rtol=1e-7)
        for n in right:
            assert math.isclose(x.value(n, "u_x"), strain * length, rel_tol=1e-7)
    assert prev[0].max("p") > 0.0 and max(iterations) <= 6


def support_ids(zone):
    return [cell.nodes()[0].id for cell in zone.support_submesh()]


def boundary_edge(c, nodes):
    """The x = 4 edge of the plate of test_model.plate (three SEG2 cells, length 1.5)."""
    edge = pm.Mesh(c, "SEG2")
    right = [n for n in nodes if n.position()[0] == 4.0]
    right.sort(key=lambda n: n.position()[1])
    for a, b in zip(right, right[1:]):
        edge[0].add_cell([a, b])
    return edge


def test_external_forces_of_uniform_tractions():
    c, nodes, mesh, _ = plate("QUA4")
    body = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    boundary_mesh = boundary_edge(c, nodes)
    edge = pm.FiniteElementSpace(boundary_mesh)
    mat = [("E", E), ("nu", NU), ("phi_f_x", 2.0), ("phi_f_y", -3.0)]
    # A 2-D edge: density × length, on the body's nodes and duals.
    one = body | pm.flux(edge, body, "f_x")
    f = pm.external_forces(one, pm.material_field(one, mat))
    assert len(f) == 1 and f[0].components() == ["f_x", "f_y"] and f[0].node_count() == len(nodes)
    assert math.isclose(f.sum("f_x"), 2.0 * 1.5, rel_tol=1e-12) and f.sum("f_y") == 0.0
    right = [n for n in nodes if n.position()[0] == 4.0]
    assert math.isclose(sum(f.values(right, "f_x")), 2.0 * 1.5, rel_tol=1e-12)
    # A load has no internal term.
    assert len(pm.internal_forces(one[1:], pm.material_field(one, mat), f, pm.material_field(one, mat))) == 0
    # Loads on one boundary: one zone, summed over the union of their names; the method twin. The
    # second "f_x" load reads its density on a space of its own over the same cells.
    reduced = pm.FiniteElementSpace(boundary_mesh, None, "REDUCED")
    two = one | pm.flux(edge, body, "f_y") | pm.flux(reduced, body, "f_x")
    g = two.external_forces(pm.material_field(two, mat))
    assert len(g) == 1 and g[0].components() == ["f_x", "f_y"]
    assert math.isclose(g.sum("f_x"), 2 * 2.0 * 1.5, rel_tol=1e-12)
    assert math.isclose(g.sum("f_y"), -3.0 * 1.5, rel_tol=1e-12)
    # No external term, or no sub-model at all: no zone.
    assert len(pm.external_forces(body, pm.material_field(body, mat))) == 0
    assert len(pm.external_forces(pm.Model(), pm.material_field(body, mat))) == 0
    # A 3-D face: density × area.
    c3, nodes3, brick_mesh = brick("HEX8", jitter=0.0)
    face = pm.Mesh(c3, "QUA4")
    at = {tuple(n.position()): n for n in nodes3}
    for j in range(2):
        for i in range(2):
            face[0].add_cell([at[float(i + a), float(j + b), 2.0] for a, b in ((0, 0), (1, 0), (1, 1), (0, 1))])
    solid3 = pm.elasticity(pm.FiniteElementSpace(brick_mesh), "full_3d")
    loaded = solid3 | pm.flux(pm.FiniteElementSpace(face), solid3, "f_z")
    h = pm.external_forces(loaded, pm.material_field(loaded, [("E", E), ("nu", NU), ("phi_f_z", 0.5)]))
    assert math.isclose(h.sum("f_z"), 0.5 * 4.0, rel_tol=1e-12) and h[0].node_count() == len(nodes3)
    assert h[0].components() == ["f_x", "f_y", "f_z"]


def test_external_forces_refusals():
    c, nodes, mesh, _ = plate("QUA4")
    body = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    edge = pm.FiniteElementSpace(boundary_edge(c, nodes))
    model = body | pm.flux(edge, body, "f_x")
    cases = [
        (lambda: pm.external_forces(model, pm.material_field(body, [("E", E), ("nu", NU)])), RuntimeError,
         r"^no SubElementField on the FE space .* carries all of \[\"phi_f_x\"\] — supply it via material_field"),
        (lambda: pm.external_forces(model[0], None), TypeError, "model"),
        (lambda: pm.external_forces(model, model), TypeError, "materials"),
        (lambda: model.external_forces(), TypeError, "materials"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()


def test_reactions_of_a_dirichlet_constraint_join_the_dual_layout():
    c = pm.Coords(2)
    nodes = [c.add_node([float(i), 0.0]) for i in range(4)]
    bar = pm.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        bar[0].add_cell([a, b])
    fes = pm.FiniteElementSpace(bar)
    body = pm.heat_conduction(fes)
    imposed = pm.Mesh(c, "POI1")
    for n in (nodes[3], nodes[0]):  # listed in descending id order
        imposed[0].add_cell([n])
    mults = pm.Mesh(c, "POI1")
    lam = [c.add_node([9.0, float(k)]) for k in range(2)]
    for n in lam:
        mults[0].add_cell([n])
    constraint = pm.dirichlet(body, "T", imposed, mults)
    model = body | constraint
    mat = pm.material_field(model, [("k", 1.0)])
    # T everywhere, a multiplier on the first relation only (the second reads 0).
    solution = node_field(bar, nodes, {"T": [1.0, 2.0, 3.0, 4.0]}) | node_field(mults, lam[:1], {"lambda_T": [7.0]})
    state = pm.integrate_behavior(model, pm.gradient(solution["T"], fes), mat)
    conduction = pm.internal_forces(body, state, solution, mat)
    f = pm.internal_forces(model, state, solution, mat)
    # Cᵀλ is added into the bar's own zone; C·u sits on the multiplier nodes.
    assert len(f) == 2 and f[0].components() == ["q"] and f[1].components() == ["imposed_T"]
    assert support_ids(f[0]) == support_ids(conduction[0]) and support_ids(f[1]) == [n.id for n in lam]
    want = np.array(conduction.values(nodes, "q")) + [0.0, 0.0, 0.0, 7.0]
    np.testing.assert_array_equal(f.values(nodes, "q"), want)
    assert f.values(lam, "imposed_T") == [4.0, 1.0]
    # Two constraints on one multiplier mesh share its zone, summed.
    twice = model | pm.dirichlet(body, "T", imposed, mults)
    g = pm.internal_forces(twice, state, solution, mat)
    assert len(g) == 2 and math.isclose(g.sum("imposed_T"), 2 * 5.0)
    # Only the constraint: the constrained rows belong to no support of the model, so they get a
    # zone of their own on the sorted constrained nodes.
    alone = pm.internal_forces(constraint, state, solution, mat)
    assert len(alone) == 2 and support_ids(alone[1]) == [nodes[0].id, nodes[3].id]
    assert alone[1].components() == ["q"] and alone.values([nodes[0], nodes[3]], "q") == [0.0, 7.0]



def appended(field, more):
    """`field` with the zones of `more` appended as they are (`|` would fuse zones on one space)."""
    out = field[0:len(field)]
    out.add_subs(more)
    return out

def test_internal_forces_refusals():
    c, nodes, mesh, _ = plate("QUA4")
    fes = pm.FiniteElementSpace(mesh)
    body = pm.elasticity(fes, "plane_stress")
    mat = pm.material_field(body, [("E", E), ("nu", NU)])
    u = pm.NodeField(mesh, ["u_x", "u_y"])
    state = pm.integrate_behavior(body, pm.deformation(u, fes), mat)
    imposed = pm.Mesh(c, "POI1")
    imposed[0].add_cell([nodes[0]])
    mults = pm.Mesh(c, "POI1")
    mults[0].add_cell([c.add_node([0.0, 0.0])])
    clamped = body | pm.dirichlet(body, "u_x", imposed, mults)
    other = pm.Coords(2)
    elsewhere = pm.Mesh(other, "POI1")
    elsewhere[0].add_cell([other.add_node([0.0, 0.0])])
    foreign = pm.NodeField(elsewhere, ["u_x", "lambda_u_x"])
    # Two solids on two registries: their zones cannot join one field.
    c2, nodes2, mesh2, _ = plate("QUA4")
    fes2 = pm.FiniteElementSpace(mesh2)
    apart = body | pm.elasticity(fes2, "plane_stress")
    apart_mat = pm.material_field(apart, [("E", E), ("nu", NU)])
    apart_state = apart.integrate_behavior(pm.deformation(u, fes) | pm.deformation(pm.NodeField(mesh2, ["u_x", "u_y"]),
                                                                                  fes2), apart_mat)
    cases = [
        (lambda: pm.internal_forces(apart, apart_state, u, apart_mat), RuntimeError, "^mismatched Coords"),
        (lambda: pm.internal_forces(clamped, state, foreign, mat), RuntimeError, "^mismatched Coords"),
        (lambda: pm.internal_forces(body, pm.ElementField(pm.FiniteElementSpace(mesh), ["sigma_xx"]), u, mat), RuntimeError,
         "^no SubElementField in this ElementField matches the FE space"),
        (lambda: pm.internal_forces(body, appended(state, state), u, mat), RuntimeError,
         "^2 zones of this ElementField lie on the FE space .* and 2 of them carry all of .*sigma_xx.*; the zone is "
         r"ambiguous — keep one of them — internal_forces: sub-model 0 \(Elasticity\) expects one zone of `state` on "
         r"its space \(SubFiniteElementSpace<QUA4, LAGRANGE1, GAUSS> over 12 cell\(s\)\), found 2 \(fuse them with "
         r"consolidate_element\)$"),
        (lambda: pm.internal_forces(body, appended(state["sigma_xx"], pm.ElementField(fes, ["other"])), u, mat),
         RuntimeError, "^2 zones of this ElementField lie on the FE space .* and none carries all of .*; fuse them "
         r"with consolidate\(\) — internal_forces: sub-model 0 \(Elasticity\) expects a zone of `state` on its space "
         r"\(.*\) with the components sigma_xx, sigma_xy, sigma_yy; the 2 zone\(s\) on it do not carry them all\. "
         r"Pass the whole state integrate_behavior returned for this model$"),
        (lambda: pm.internal_forces(body, state["sigma_xx"], u, mat), RuntimeError,
         "^state: missing component 'sigma_xy' — expected \\[.*\\], this field carries \\[.*sigma_xx"),
        (lambda: pm.internal_forces(body, state, u, state), RuntimeError,
         "^no SubElementField on the FE space .* carries all of"),
        (lambda: pm.internal_forces(body[0], state, u, mat), TypeError, "model"),
        (lambda: pm.internal_forces(body, u, u, mat), TypeError, "state"),
        (lambda: pm.internal_forces(body, state, state, mat), TypeError, "solution"),
        (lambda: body.internal_forces(state, u, None), TypeError, "materials"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    # Without a constraint the solution is not read: an empty model gives no zone.
    assert len(pm.internal_forces(pm.Model(), state, foreign, mat)) == 0


def grid_mesh(nx, ny, length, height):
    """A regular nx × ny grid of QUA4 cells, its nodes by (i, j), and its edges as SEG2 meshes."""
    c = pm.Coords(2)
    at = {(i, j): c.add_node([length * i / nx, height * j / ny]) for j in range(ny + 1) for i in range(nx + 1)}
    mesh = pm.Mesh(c, "QUA4")
    for j in range(ny):
        for i in range(nx):
            mesh[0].add_cell([at[i, j], at[i + 1, j], at[i + 1, j + 1], at[i, j + 1]])

    def edge(points):
        e = pm.Mesh(c, "SEG2")
        for p, q in zip(points, points[1:]):
            e[0].add_cell([at[p], at[q]])
        return e

    top = edge([(i, ny) for i in range(nx + 1)])
    right = edge([(nx, j) for j in range(ny + 1)])
    return c, at, mesh, top, right


def test_loads_sharing_nodes_add_up_in_the_solve():
    """A cantilever under a body force, a load on its top edge and two on its free end, all meeting at
    the top right corner: the solve of the external forces is the solve of the load summed by hand."""
    nx, ny, length, height = 6, 2, 6.0, 1.0
    c, at, mesh, top, right = grid_mesh(nx, ny, length, height)
    fes = pm.FiniteElementSpace(mesh)
    body = pm.elasticity(fes, "plane_stress")
    loads = [(pm.FiniteElementSpace(top), "f_y", -2.0), (pm.FiniteElementSpace(right), "f_y", 3.0),
             (pm.FiniteElementSpace(right), "f_x", 1.5), (fes, "f_y", -0.5)]
    model = clamp(body, c, [at[0, j] for j in range(ny + 1)], ["u_x", "u_y"])
    for space, dual, _ in loads:
        model = model | pm.flux(space, body, dual)
    mat = pm.material_field_per_sub_model(
        model, [[("E", E), ("nu", NU)], [], []] + [[("phi_" + dual, phi)] for _, dual, phi in loads])
    # By hand: ½ φ ℓ at both ends of each edge segment, ¼ φ A at each corner of each cell.
    hand = np.zeros((nx + 1, ny + 1, 2))
    dx, dy = length / nx, height / ny
    for i in range(nx):
        hand[i:i + 2, ny, 1] += 0.5 * -2.0 * dx
    for j in range(ny):
        hand[nx, j:j + 2, 1] += 0.5 * 3.0 * dy
        hand[nx, j:j + 2, 0] += 0.5 * 1.5 * dy
    for i in range(nx):
        for j in range(ny):
            hand[i:i + 2, j:j + 2, 1] += 0.25 * -0.5 * dx * dy
    reference = node_field(mesh, list(at.values()), {
        "f_x": [hand[i, j, 0] for i, j in at], "f_y": [hand[i, j, 1] for i, j in at]})
    f = pm.external_forces(model, mat)
    # Only what the loads write: the body's zone, not the multipliers' (no load there).
    assert len(f) == 1 and f[0].components() == ["f_x", "f_y"]
    nodes = list(at.values())
    for name in ("f_x", "f_y"):
        np.testing.assert_allclose(f.values(nodes, name), reference.values(nodes, name), rtol=0, atol=1e-14)
    k = pm.stiffness(model, mat)
    got, want = pm.solve(k, f), pm.solve(k, reference)
    for name in ("u_x", "u_y"):
        w = np.array(want.values(nodes, name))
        np.testing.assert_allclose(got.values(nodes, name), w, rtol=0, atol=1e-12 * np.abs(w).max())


def pulled_plate():
    """The distorted plate of test_model pulled along x through `dirichlet` on its right edge, held
    on its left edge (and in y at its lower left corner), its top edge loaded in y: plane strain,
    von Mises with linear isotropic hardening."""
    c, nodes, mesh, _ = plate("QUA4")
    fes = pm.FiniteElementSpace(mesh)
    body = pm.plasticity_isotropic(fes, "plane_strain")
    left = [n for n in nodes if n.position()[0] == 0.0]
    right = [n for n in nodes if n.position()[0] == 4.0]
    top = pm.Mesh(c, "SEG2")
    upper = sorted((n for n in nodes if n.position()[1] == 1.5), key=lambda n: n.position()[0])
    for a, b in zip(upper, upper[1:]):
        top[0].add_cell([a, b])
    pulled = pm.Mesh(c, "POI1")
    mults = pm.Mesh(c, "POI1")
    for n in right:
        pulled[0].add_cell([n])
        mults[0].add_cell([c.add_node(n.position())])
    model = clamp(body, c, left, ["u_x"]) | clamp(body, c, left[:1], ["u_y"]) | \
        pm.dirichlet(body, "u_x", pulled, mults) | pm.flux(pm.FiniteElementSpace(top), body, "f_y")
    mat = pm.material_field(model, [("E", 1000.0), ("nu", 0.3), ("sigma_y", 1.0), ("H", 50.0), ("phi_f_y", 0.2)])
    return nodes, mesh, fes, body, model, mat, mults


def test_a_newton_loop_written_as_the_docstrings_say_converges_quadratically():
    nodes, mesh, fes, body, model, mat, mults = pulled_plate()
    k_constraints = pm.stiffness(model.filter("constraint"), mat)
    layout = mesh | model.multiplier_mesh()

    def newton(residual_of):
        x, prev, history = pm.NodeField(mesh, ["u_x", "u_y"]), None, []
        for delta in (0.003, 0.006, 0.01):
            g = pm.NodeField(mults, ["imposed_u_x"]) + delta
            f_ext = pm.external_forces(model, mat)
            norms = []
            for _ in range(15):
                strain = pm.deformation(x["u_x", "u_y"], fes)
                state = pm.integrate_behavior(model, strain, mat, prev=prev)
                residual = residual_of(f_ext, g, pm.internal_forces(model, state, x, mat))
                norms.append(math.sqrt(pm.xtx(residual)))
                if norms[-1] < 1e-11:
                    break
                k = pm.tangent(body, mat, strain, prev=prev) + k_constraints
                k.assemble()
                x = x + pm.solve(k, residual)
            history.append(norms)
            prev = state
        return x, prev, history

    x, state, history = newton(lambda f_ext, g, f_int: f_ext + g - f_int)
    # The reference sums every zone onto one layout before subtracting.
    x_ref, _, _ = newton(lambda f_ext, g, f_int: summed(f_ext, layout) + summed(g, layout) + summed(f_int, layout) * -1.0)
    assert state[0].max("p") > 0.0
    for name in ("u_x", "u_y"):
        w = np.array(x_ref.values(nodes, name))
        np.testing.assert_allclose(x.values(nodes, name), w, rtol=0, atol=1e-10 * np.abs(w).max())
    for norms in history:
        assert norms[-1] < 1e-11, norms
        # Near the solution each iteration gains at least two orders.
        near = [k for k in range(1, len(norms) - 1) if norms[k] < 1e-3 * max(norms)]
        assert near and all(norms[k + 1] < 1e-2 * norms[k] for k in near), norms


def test_solving_a_sum_with_computed_blocks_asks_for_assemble():
    nodes, mesh, fes, body, model, mat, mults = pulled_plate()
    strain = pm.deformation(pm.NodeField(mesh, ["u_x", "u_y"]), fes)
    k = pm.tangent(body, mat, strain) + pm.stiffness(model.filter("constraint"), mat)
    rhs = pm.external_forces(model, mat)
    message = ("Matrix has not been finalized; it holds computed blocks, which finalize() refuses — call assemble() "
               "before solving")
    for call in (lambda: pm.solve(k, rhs), lambda: k.dense(), lambda: k * rhs, lambda: pm.lump(k)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message
    with pytest.raises(RuntimeError, match=r"^Matrix::finalize: this matrix carries a computed block; assemble it "
                                           r"with m\.assemble\(\)"):
        k.finalize()
    k.assemble()
    assert pm.solve(k, rhs).node_count() > 0


@pytest.mark.parametrize("seed", range(3))
def test_load_resultants_match_the_closed_form_on_a_rotated_triangulated_plate(seed):
    """A seeded, rotated and scaled rectangle triangulated into some 10^4 cells, a body force on it and
    an edge load on one side meeting it at two corners: the external forces add up to φ·area and
    φ·length, whatever the zones."""
    rng = np.random.default_rng(seed)
    a, b, scale = rng.uniform(2.0, 5.0), rng.uniform(1.0, 2.0), 10.0 ** rng.integers(-3, 4)
    theta = rng.uniform(0, 2 * math.pi)
    rot = np.array([[math.cos(theta), -math.sin(theta)], [math.sin(theta), math.cos(theta)]])
    n_side = 60
    corners = [(0, 0), (a, 0), (a, b), (0, b)]
    pts = []
    for k in range(4):
        p, q = np.array(corners[k]), np.array(corners[(k + 1) % 4])
        pts += [p + (q - p) * t / n_side for t in range(n_side)]
    c = pm.Coords(2)
    nodes = [c.add_node(list(scale * (rot @ p))) for p in pts]
    contour = pm.Mesh(c, "SEG2")
    for k in range(len(nodes)):
        contour[0].add_cell([nodes[k], nodes[(k + 1) % len(nodes)]])
    mesh = pm.triangulate_surface(contour, "TRI3", scale * a / n_side)
    assert mesh.cell_counts()[0] > 5000
    edge = pm.Mesh(c, "SEG2")
    for k in range(n_side):  # the side (0, 0)–(a, 0)
        edge[0].add_cell([nodes[k], nodes[k + 1]])
    fes = pm.FiniteElementSpace(mesh)
    body = pm.elasticity(fes, "plane_stress")
    model = body | pm.flux(fes, body, "f_y") | pm.flux(pm.FiniteElementSpace(edge), body, "f_x")
    mat = pm.material_field_per_sub_model(model, [[("E", E), ("nu", NU)], [("phi_f_y", -0.5)],
                                                  [("phi_f_x", 2.0)]])
    f = pm.external_forces(model, mat)
    area, length = scale * scale * a * b, scale * a
    assert f.sum("f_y") == pytest.approx(-0.5 * area, rel=1e-12)
    assert f.sum("f_x") == pytest.approx(2.0 * length, rel=1e-12)
