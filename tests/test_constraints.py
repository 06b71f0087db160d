"""Multi-point ties, contact and embedded reinforcement from Python: tied meshes against the merged
mesh, unilateral contact against a closed form and against every active set, and an embedded bar against
the rule of mixtures."""
import itertools
import re

import numpy as np
import pytest

import pymavlor as pm

E_SOLID = [("E", 100.0), ("nu", 0.25)]


def grid(c, x0, x1, y0, y1, nx, ny, kind="QUA4"):
    """A structured grid of nx × ny cells on [x0, x1] × [y0, y1]: (mesh, {(i, j): node})."""
    nodes = {(i, j): c.add_node([x0 + (x1 - x0) * i / nx, y0 + (y1 - y0) * j / ny])
             for j in range(ny + 1) for i in range(nx + 1)}
    mesh = pm.Mesh(c, kind)
    for j in range(ny):
        for i in range(nx):
            q = [nodes[i, j], nodes[i + 1, j], nodes[i + 1, j + 1], nodes[i, j + 1]]
            if kind == "QUA4":
                mesh[0].add_cell(q)
            else:
                mesh[0].add_cell([q[0], q[1], q[2]])
                mesh[0].add_cell([q[0], q[2], q[3]])
    return mesh, nodes


def points(c, nodes):
    m = pm.Mesh(c, "POI1")
    for n in nodes:
        m[0].add_cell([n])
    return m


def fresh(c, nodes):
    """One new node at each node's position, as a POI1 mesh."""
    return points(c, [c.add_node(list(n.position())) for n in nodes])


def clamp(target, c, nodes, variables=("u_x", "u_y")):
    out = None
    for v in variables:
        d = pm.dirichlet(target, v, points(c, nodes), fresh(c, nodes))
        out = d if out is None else out | d
    return out


def nodal_load(c, values):
    """Forces {node: (fx, fy)} as a NodeField."""
    nodes = list(values)
    f = pm.NodeField(points(c, nodes), ["f_x", "f_y"])
    for k, n in enumerate(nodes):
        f[0].set(k, 0, float(values[n][0]))
        f[0].set(k, 1, float(values[n][1]))
    return f


def zone_sum(field, node, name):
    """Σ over the zones that carry `name` at `node` (the internal forces put each sub-model's share in
    its own zone)."""
    total = 0.0
    for z in field:
        if name not in z.components():
            continue
        try:
            total += z.get_by_node(node, z.components().index(name))
        except RuntimeError as e:
            assert "not in field support" in str(e)
    return total


def assert_balanced(model, u, mat, load, nodes):
    """The internal forces (∫ Bᵀσ, the bars' n·e and, from the relations, Cᵀλ) balance the load at `nodes`:
    the relations carry the same coefficients as the blocks the solve used."""
    uu = u.filter_components(["u_x", "u_y"])
    state = pm.integrate_behavior(model, pm.deformation(uu, model.fespace()), mat)
    f = pm.internal_forces(model, state, u, mat)
    for v in ("f_x", "f_y"):
        np.testing.assert_allclose([zone_sum(f, n, v) for n in nodes], [zone_sum(load, n, v) for n in nodes],
                                   rtol=0, atol=1e-11)


# ---- multi-point constraints ----

@pytest.mark.parametrize("kind", ["QUA4", "TRI3"])
def test_tied_halves_reproduce_the_merged_mesh(kind):
    nx, ny, cut = 4, 3, 2
    load = lambda j: (0.3, -1.0 + 0.2 * j)  # noqa: E731

    c1 = pm.Coords(2)
    mesh, n1 = grid(c1, 0, 4, 0, 2, nx, ny, kind)
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    model = solid | clamp(solid, c1, [n1[0, j] for j in range(ny + 1)])
    u1 = pm.stiffness(model, pm.material_field(model, E_SOLID)).solve(
        nodal_load(c1, {n1[nx, j]: load(j) for j in range(ny + 1)}))

    c2 = pm.Coords(2)
    left, a = grid(c2, 0, 2, 0, 2, cut, ny, kind)
    right, b = grid(c2, 2, 4, 0, 2, nx - cut, ny, kind)
    solid2 = pm.elasticity(pm.FiniteElementSpace(left | right), "plane_stress")
    face_a = points(c2, [a[cut, j] for j in range(ny + 1)])
    face_b = points(c2, [b[0, j] for j in range(ny + 1)])
    ties = [pm.mpc(solid2, [(face_a, v, 1.0), (face_b, v, -1.0)], fresh(c2, [a[cut, j] for j in range(ny + 1)]))
            for v in ("u_x", "u_y")]
    assert [len(t) for t in ties] == [1, 1] and ties[0][0].primal_vars() == ["lambda_mpc"]
    model2 = solid2 | clamp(solid2, c2, [a[0, j] for j in range(ny + 1)]) | ties[0] | ties[1]
    u2 = pm.stiffness(model2, pm.material_field(model2, E_SOLID)).solve(
        nodal_load(c2, {b[nx - cut, j]: load(j) for j in range(ny + 1)}))

    mat2 = pm.material_field(model2, E_SOLID)
    load2 = nodal_load(c2, {b[nx - cut, j]: load(j) for j in range(ny + 1)})
    assert_balanced(model2, u2, mat2, load2, list(a.values()) + list(b.values()))
    for (i, j), n in n1.items():
        twin = a[i, j] if i <= cut else b[i - cut, j]
        for v in ("u_x", "u_y"):
            assert u2.values([twin], v)[0] == pytest.approx(u1.values([n], v)[0], rel=1e-10, abs=1e-13)
    for j in range(ny + 1):
        for v in ("u_x", "u_y"):
            assert u2.values([a[cut, j]], v)[0] == pytest.approx(u2.values([b[0, j]], v)[0], rel=1e-12, abs=1e-14)


def test_two_identical_terms_both_count():
    """T(end) + T(end) = g on a bar whose other end is held at 0: the end takes g/2, the bar is linear."""
    c = pm.Coords(1)
    nodes = [c.add_node([x]) for x in (0.0, 0.5, 1.5, 2.0)]
    mesh = pm.Mesh(c, "SEG2")
    for p, q in zip(nodes, nodes[1:]):
        mesh[0].add_cell([p, q])
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    end = points(c, [nodes[-1]])
    tie = pm.mpc(heat, [(end, "T", 1.0), (end, "T", 1.0)], fresh(c, [nodes[-1]]))
    assert str(tie[0]) == "SubModel<Mpc>: 1 relation(s), 2 term(s) each"
    hold = pm.dirichlet(heat, "T", points(c, [nodes[0]]), fresh(c, [nodes[0]]))
    model = heat | hold | tie
    k = pm.stiffness(model, pm.material_field(model, [("k", 3.0)]))
    t = k.solve(tie.constraint_rhs_by_index([(0, 3.0)]))
    np.testing.assert_allclose(t.values(nodes, "T"), [0.0, 0.375, 1.125, 1.5], rtol=0, atol=1e-13)


def test_mpc_arguments():
    c = pm.Coords(1)
    nodes = [c.add_node([x]) for x in (0.0, 1.0, 2.0)]
    mesh = pm.Mesh(c, "SEG2")
    mesh[0].add_cell([nodes[0], nodes[1]])
    mesh[0].add_cell([nodes[1], nodes[2]])
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    two = points(c, [nodes[0]]) | points(c, [nodes[1]])
    mult = fresh(c, [nodes[0]]) | fresh(c, [nodes[1]])
    tie = pm.mpc(heat, [(two, "T", 1.0)], mult, "<=")
    assert len(tie) == 1 and tie[0].dual_vars() == ["mpc_rhs"]  # one sub-model over two submesh pairs
    cases = [
        (lambda: pm.mpc(heat, [(two, "u", 1.0)], mult, "?"), RuntimeError,
         "MpcTerm: `u` is not a primal of the model it constrains \u2014 it declares [\"T\"]"),
        (lambda: pm.mpc(heat, [(two, "T", 1.0)], mult, " >="), RuntimeError,
         "unknown relation sense ' >=' (expected '=', '>=' or '<=')"),
        (lambda: pm.mpc(heat, [], mult), RuntimeError, "Mpc: at least one term is required"),
        (lambda: pm.mpc(heat, [], mult, "?"), RuntimeError, "unknown relation sense '?'"),
        (lambda: pm.mpc(heat, [[two, "T", 1.0]], mult), TypeError, ""),
        (lambda: pm.mpc(heat, [(two, "T", 1.0, 2.0)], mult), TypeError, ""),
        (lambda: pm.mpc(heat, [(two[0], "T", 1.0)], mult), TypeError, ""),
        (lambda: pm.mpc(heat, "T", mult), TypeError, ""),
        (lambda: pm.mpc(heat, [(two, "T", 1.0)], points(c, [nodes[0]])), RuntimeError,
         "Mpc: multiplier_mesh has 1 submesh(es) but term 0 has 2"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value).startswith(message)


# ---- contact ----

def rigid_plane(c, xs):
    """SEG2 segments on y = 0 through the abscissas `xs`, run right to left so that their normals point
    up (+y), and their nodes."""
    nodes = [c.add_node([float(x), 0.0]) for x in sorted(xs, reverse=True)]
    mesh = pm.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        mesh[0].add_cell([a, b])
    return mesh, nodes


@pytest.mark.parametrize("strategy", ["schur", "refactorize"])
def test_block_settles_on_a_rigid_plane(strategy):
    """A block lifted by g0 under a uniform pressure p on its top: it settles by g0 onto the plane and
    stays in a uniform stress state, so each bottom node's contact force is its consistent share of p."""
    g0, p, nx, ny, width = 0.05, 3.0, 4, 2, 2.0
    c = pm.Coords(2)
    mesh, n = grid(c, 0.0, width, g0, g0 + 1.0, nx, ny)
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    master, plane = rigid_plane(c, [-0.5, 0.1, 0.9, 1.7, 2.5])
    bottom = [n[i, 0] for i in range(nx + 1)]
    top_corner = n[0, ny]  # also a slave, far above the plane: released
    slaves = points(c, bottom) | points(c, [top_corner])
    touch = pm.contact(solid, slaves, master, ["u_x", "u_y"])
    assert len(touch) == 1 and str(touch[0]) == "SubModel<Contact>: %d slave node(s), 2 component(s)" % (nx + 2)
    model = solid | clamp(solid, c, plane) | clamp(solid, c, [n[0, 0]], ["u_x"]) | touch
    k = pm.stiffness(model, pm.material_field(model, E_SOLID))
    h = width / nx
    share = [p * h * (0.5 if i in (0, nx) else 1.0) for i in range(nx + 1)]
    load = nodal_load(c, {n[i, ny]: (0.0, -share[i]) for i in range(nx + 1)})
    gaps = touch.contact_gaps()
    mults = touch.multiplier_mesh()
    np.testing.assert_allclose(gaps.values([mults.node(0, k, 0) for k in range(nx + 2)], "contact_gap"),
                               [-g0] * (nx + 1) + [-(g0 + 1.0)], rtol=1e-14)
    u = k.solve_unilateral(model, load | gaps, active_set=strategy, cache=False)

    assert_balanced(model, u, pm.material_field(model, E_SOLID), load, list(n.values()) + plane)
    lam = np.array(u.values([mults.node(0, k, 0) for k in range(nx + 2)], "lambda_contact"))
    np.testing.assert_allclose(-lam[:-1], share, rtol=1e-10)  # the plane pushes up with the consistent loads
    assert lam[-1] == 0.0  # the top corner never reaches the plane
    for node in bottom:  # settled exactly onto the plane, nothing below it
        assert u.values([node], "u_y")[0] == pytest.approx(-g0, abs=1e-12)
    for node in n.values():
        assert node.position()[1] + u.values([node], "u_y")[0] >= -1e-12
    # Uniform stress: the top settles by g0 + p/E.
    assert u.values([top_corner], "u_y")[0] == pytest.approx(-g0 - p / 100.0, rel=1e-10)


def test_contact_arguments():
    c = pm.Coords(2)
    mesh, n = grid(c, 0.0, 1.0, 0.5, 1.5, 1, 1)
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_strain")
    master, _ = rigid_plane(c, [0.0, 1.0])
    slave = points(c, [n[0, 0], n[1, 0]])
    cases = [
        (lambda: pm.contact(solid, slave, master, "u_x"), TypeError, ""),
        (lambda: pm.contact(solid, slave, master, [1, 2]), TypeError, ""),
        (lambda: pm.contact(solid, slave[0], master, ["u_x", "u_y"]), TypeError, ""),
        (lambda: pm.contact(solid, slave, master, ["u_x"]), RuntimeError,
         "Contact: 1 component(s) for a 2-D space \u2014 the normal couples every displacement component"),
        (lambda: pm.contact(solid, slave, master, ["u_x", "T"]), RuntimeError,
         "Contact: `T` is not a primal of the model it constrains \u2014 it declares [\"u_x\", \"u_y\"]"),
        (lambda: pm.contact(solid, slave, mesh, ["u_x", "u_y"]), RuntimeError,
         "project_points: submesh 0 is QUA4 (topological dim 2) but the surface of a 2-D space must have dim 1"),
        (lambda: solid.contact_gaps(), RuntimeError, "contact_gaps: model holds no contact sub-model"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value).startswith(message)
    twice = pm.contact(solid, slave, master, ["u_x", "u_y"])
    with pytest.raises(RuntimeError, match="^contact_gaps: model holds several contact sub-models"):
        (twice | pm.contact(solid, slave, master, ["u_x", "u_y"])).contact_gaps()
    # Beside a Dirichlet the gaps still come from the one contact.
    both = clamp(solid, c, [n[0, 1]], ["u_x"]) | twice
    mults = [twice.multiplier_mesh().node(0, k, 0) for k in range(2)]
    np.testing.assert_allclose(both.contact_gaps().values(mults, "contact_gap"), [-0.5, -0.5], rtol=1e-15)


def block_over_segment(lift, kind):
    """A unit block of 2 × 2 cells lifted by `lift` over the segment from (-0.5, 0) to (1.5, 0), run left to
    right (its normal down, away from the block): (coords, mesh, nodes, solid, left, right, segment)."""
    c = pm.Coords(2)
    mesh, n = grid(c, 0.0, 1.0, lift, lift + 1.0, 2, 2, kind)
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    left, right = c.add_node([-0.5, 0.0]), c.add_node([1.5, 0.0])
    backwards = pm.Mesh(c, "SEG2")
    backwards[0].add_cell([left, right])
    return c, mesh, n, solid, left, right, backwards


def backwards_message(where, left, right):
    return ("Contact: every slave node lies behind the master surface %s, so its normals point away from the "
            "slave body \u2014 master SEG2 cell 0 of submesh 0 (nodes %d, %d) has the normal (0.0, -1.0), on the "
            "right walking from its first node to its second. Reverse the master's node order so that the slave "
            "side is the side its normals point to." % (where, left.id, right.id))


def test_a_master_given_backwards_or_left_free_is_named():
    """A block hung 0.1 above a segment run left to right faces its normal down, away from the block: every
    slave node lies behind it, so the contact is refused naming the segment and the fix. Run right to left it
    builds; left free, the solve names the master's node and variable where the pivot is missing."""
    c, mesh, n, solid, left, right, backwards = block_over_segment(0.1, "QUA4")
    slaves = points(c, [n[i, 0] for i in range(3)])
    with pytest.raises(RuntimeError) as info:
        pm.contact(solid, slaves, backwards, ["u_x", "u_y"])
    assert str(info.value) == backwards_message("(the nearest, 0.1 behind it)", left, right)
    master = pm.Mesh(c, "SEG2")
    master[0].add_cell([right, left])
    touch = pm.contact(solid, slaves, master, ["u_x", "u_y"])
    assert touch.contact_gaps()[0].max("contact_gap") == pytest.approx(-0.1, abs=1e-15)
    model = solid | clamp(solid, c, [n[0, 2], n[2, 2]]) | touch
    k = pm.stiffness(model, pm.material_field(model, E_SOLID))
    load = nodal_load(c, {n[1, 2]: (0.0, -1.0)}) | touch.contact_gaps()
    free = r"^solve: LU failed \(singular\?\): column \d+ \(node %d, 'u_x'\) has no usable pivot" % right.id
    for strategy in ("schur", "refactorize"):
        with pytest.raises(RuntimeError, match=free):
            k.solve_unilateral(model, load, active_set=strategy, cache=False)


@pytest.mark.parametrize("kind", ["QUA4", "TRI3"])
def test_a_master_given_backwards_under_a_resting_block_is_named(kind):
    """A block resting on a segment (zero gap): run left to right, the segment faces down, away from the block.
    The slave nodes lie on it, and the block's cells, given as the slave mesh, tell that the block is behind
    it: refused as a master with every slave behind it. Points on the segment tell nothing and are taken."""
    c, mesh, n, solid, left, right, backwards = block_over_segment(0.0, kind)
    with pytest.raises(RuntimeError) as info:
        pm.contact(solid, mesh, backwards, ["u_x", "u_y"])
    assert str(info.value) == backwards_message("or on it with its cells behind it", left, right)
    bottom = points(c, [n[i, 0] for i in range(3)])
    assert len(pm.contact(solid, bottom, backwards, ["u_x", "u_y"])) == 1
    # The right way round, the block's cells are in front: taken, and it rests with λ = −(its share of P).
    master = pm.Mesh(c, "SEG2")
    master[0].add_cell([right, left])
    touch = pm.contact(solid, mesh, master, ["u_x", "u_y"])
    model = solid | clamp(solid, c, [left, right]) | clamp(solid, c, [n[1, 0]], ["u_x"]) | touch
    k = pm.stiffness(model, pm.material_field(model, E_SOLID))
    load = nodal_load(c, {n[i, 2]: (0.0, -share) for i, share in enumerate([0.5, 1.0, 0.5])})
    u = k.solve_unilateral(model, load | touch.contact_gaps(), cache=False)
    lam = u.values([touch.multiplier_mesh().node(0, j, 0) for j in range(9)], "lambda_contact")
    assert sum(lam) == pytest.approx(-2.0, rel=1e-12) and max(lam) <= 0.0


# ---- embedded reinforcement ----

def materials(model, solid, bar):
    """One material list per sub-model: `bar` for the trusses, `solid` for the other mechanical ones."""
    lists = [bar if str(sub) == "SubModel<Truss>" else solid if sub.physics() == ["mechanical"] else []
             for sub in model]
    return pm.material_field_per_sub_model(model, lists)


def bar_mesh(c, nodes):
    m = pm.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        m[0].add_cell([a, b])
    return m


@pytest.mark.parametrize("kind", ["QUA4", "TRI3"])
def test_embedded_bar_stiffens_by_the_rule_of_mixtures(kind):
    """A block [0, L] × [0, H] (ν = 0) pulled by δ at its right edge, with a bar along y = 1.5 whose nodes
    cross the cells: the reaction is (E_m·H + E_b·A_b)·δ/L, and the bar's nodes follow the host's linear field."""
    length, height, delta, e_m, e_b, a_b = 4.0, 3.0, 0.02, 100.0, 2000.0, 0.05
    c = pm.Coords(2)
    mesh, n = grid(c, 0.0, length, 0.0, height, 4, 3, kind)
    left = [n[0, j] for j in range(4)]
    right = [n[4, j] for j in range(4)]
    reactions = []
    for with_bar in (False, True):
        solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
        model = solid
        bar_nodes = []
        if with_bar:
            bar_nodes = [c.add_node([x, 1.5]) for x in (0.0, 0.7, 1.9, 2.6, 4.0)]
            bars = pm.truss(pm.FiniteElementSpace(bar_mesh(c, bar_nodes)))
            tie = pm.embedded(solid, bar_mesh(c, bar_nodes), mesh, ["u_x", "u_y"])
            assert str(tie[0]) == "SubModel<Embedded>: 5 immersed node(s), 2 component(s)"
            model = model | bars | tie
        pull_mults = fresh(c, right)
        model = model | clamp(solid, c, left) | pm.dirichlet(solid, "u_x", points(c, right), pull_mults)
        mat = materials(model, [("E", e_m), ("nu", 0.0)], [("E", e_b), ("A", a_b)])
        pull = pm.NodeField(pull_mults, ["imposed_u_x"]) + delta
        u = pm.stiffness(model, mat).solve(pull)
        assert_balanced(model, u, mat, pull, list(n.values()) + bar_nodes)
        reactions.append(-sum(u.values([pull_mults.node(0, j, 0) for j in range(4)], "lambda_u_x")))
        for node in bar_nodes:
            assert u.values([node], "u_x")[0] == pytest.approx(delta * node.position()[0] / length, abs=1e-14)
            assert u.values([node], "u_y")[0] == pytest.approx(0.0, abs=1e-14)
    assert reactions[0] == pytest.approx(e_m * height * delta / length, rel=1e-12)
    assert reactions[1] == pytest.approx((e_m * height + e_b * a_b) * delta / length, rel=1e-12)


def test_embedded_bar_at_host_nodes_equals_the_conforming_mesh():
    """Bar nodes placed at host-node positions and tied to the host give the displacements of the mesh
    in which the bar cells use the host nodes themselves."""
    def solve(embedded_bar):
        c = pm.Coords(2)
        mesh, n = grid(c, 0.0, 3.0, 0.0, 2.0, 3, 2, "TRI3")
        solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_strain")
        line = [n[i, 1] for i in range(4)]
        if embedded_bar:
            own = [c.add_node(list(p.position())) for p in line]
            bars = pm.truss(pm.FiniteElementSpace(bar_mesh(c, own)))
            extra = bars | pm.embedded(solid, bar_mesh(c, own), mesh, ["u_x", "u_y"], tol=None)
        else:
            extra = pm.truss(pm.FiniteElementSpace(bar_mesh(c, line)))
        model = solid | extra | clamp(solid, c, [n[0, j] for j in range(3)])
        mat = materials(model, [("E", 50.0), ("nu", 0.3)], [("E", 400.0), ("A", 0.1)])
        load = nodal_load(c, {n[3, 2]: (1.0, -2.0), n[2, 0]: (0.5, 0.3), n[3, 1]: (2.0, 0.0)})
        u = pm.stiffness(model, mat).solve(load)
        return [u.values([n[key]], v)[0] for key in sorted(n) for v in ("u_x", "u_y")]

    np.testing.assert_allclose(solve(True), solve(False), rtol=1e-11, atol=1e-14)


def shared_dof_layouts():
    """Two models in which a relation's every DOF is in earlier relations: (name, model, material, load, check),
    check(u) asserting the closed form of `solve`."""
    # A bar from the pinned origin to B = (0.8, 0.6) (E·A = 1, length 1), a skew roller at B that lets it
    # move along the bar only (0.6·u_x − 0.8·u_y = 0), then u_x(B) pulled to δ: the bar stretches by 1.25·δ,
    # and the pull's reaction is 1.25 times the bar's force.
    c = pm.Coords(2)
    a, b = c.add_node([0.0, 0.0]), c.add_node([0.8, 0.6])
    bars = pm.truss(pm.FiniteElementSpace(bar_mesh(c, [a, b])))
    roller = pm.mpc(bars, [(points(c, [b]), "u_x", 0.6), (points(c, [b]), "u_y", -0.8)], fresh(c, [b]))
    pull_mults = fresh(c, [b])
    turned = bars | clamp(bars, c, [a]) | roller | pm.dirichlet(bars, "u_x", points(c, [b]), pull_mults)
    delta = 0.1

    def turned_check(u):
        assert u.values([b], "u_y")[0] == pytest.approx(0.75 * delta, rel=1e-12)
        assert u.values([pull_mults.node(0, 0, 0)], "lambda_u_x")[0] == pytest.approx(-1.25 * 1.25 * delta, rel=1e-12)

    # A block with an embedded bar along y = 1.5, tied before its left edge is held: the clamp's DOFs are the
    # tie's masters. The pull's reaction is the rule of mixtures.
    c2 = pm.Coords(2)
    mesh, n = grid(c2, 0.0, 4.0, 0.0, 3.0, 4, 3)
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    bar_nodes = [c2.add_node([x, 1.5]) for x in (0.0, 0.7, 1.9, 2.6, 4.0)]
    right = [n[4, j] for j in range(4)]
    pulls = fresh(c2, right)
    embedded = (solid | pm.truss(pm.FiniteElementSpace(bar_mesh(c2, bar_nodes)))
                | pm.embedded(solid, bar_mesh(c2, bar_nodes), mesh, ["u_x", "u_y"])
                | clamp(solid, c2, [n[0, j] for j in range(4)]) | pm.dirichlet(solid, "u_x", points(c2, right), pulls))

    def embedded_check(u):
        reaction = -sum(u.values([pulls.node(0, j, 0) for j in range(4)], "lambda_u_x"))
        assert reaction == pytest.approx((100.0 * 3.0 + 2000.0 * 0.05) * 0.02 / 4.0, rel=1e-12)

    return [
        ("turned bar", turned, materials(turned, [], [("E", 1.0), ("A", 1.0)]),
         pm.NodeField(pull_mults, ["imposed_u_x"]) + delta, turned_check, b),
        ("embedded bar", embedded, materials(embedded, [("E", 100.0), ("nu", 0.0)], [("E", 2000.0), ("A", 0.05)]),
         pm.NodeField(pulls, ["imposed_u_x"]) + 0.02, embedded_check, n[0, 1]),
    ]


def test_elimination_names_the_shared_terms_that_solve_handles():
    for name, model, mat, load, check, node in shared_dof_layouts():
        k = pm.stiffness(model, mat)
        check(k.solve(load, cache=False))
        with pytest.raises(RuntimeError) as e:
            k.solve_eliminate(model, load, cache=False)
        text = str(e.value)
        assert re.fullmatch(r"elimination: relation at multiplier node \d+ has no eliminable DOF \u2014 its terms "
                            r"\(\d+, 'u_[xy]'\)(, \(\d+, 'u_[xy]'\))* are all shared with other relations, which "
                            r"elimination does not chain; `solve` handles such a model \(every relation through its "
                            r"multiplier\)", text), (name, text)
        assert "(%d, 'u_" % node.id in text and "v1" not in text, (name, text)


def test_inclined_bar_reproduces_a_linear_host_field():
    c = pm.Coords(2)
    mesh, n = grid(c, 0.0, 2.0, 0.0, 2.0, 3, 3, "TRI3")
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    inside = [c.add_node([0.1 + 0.37 * k, 0.2 + 0.29 * k]) for k in range(5)]
    bars = pm.truss(pm.FiniteElementSpace(bar_mesh(c, inside)))
    tie = pm.embedded(solid, bar_mesh(c, inside), mesh, ["u_x", "u_y"])
    field = {"u_x": lambda x, y: 0.01 + 0.02 * x - 0.03 * y, "u_y": lambda x, y: -0.02 + 0.01 * x + 0.04 * y}
    model = solid | bars | tie
    rhs = None
    for v, f in field.items():
        mults = fresh(c, list(n.values()))
        model = model | pm.dirichlet(solid, v, points(c, list(n.values())), mults)
        imposed = pm.NodeField(mults, ["imposed_" + v])
        for k, node in enumerate(n.values()):
            imposed[0].set(k, 0, f(*node.position()))
        rhs = imposed if rhs is None else rhs | imposed
    mat = materials(model, [("E", 10.0), ("nu", 0.2)], [("E", 70.0), ("A", 0.2)])
    u = pm.stiffness(model, mat).solve(rhs)
    for node in inside:
        for v, f in field.items():
            assert u.values([node], v)[0] == pytest.approx(f(*node.position()), abs=1e-14)


def test_embedded_arguments():
    c = pm.Coords(2)
    mesh, n = grid(c, 0.0, 1.0, 0.0, 1.0, 1, 1)
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_strain")
    near = points(c, [c.add_node([1.0 + 2e-7, 0.5])])
    far = points(c, [c.add_node([0.5, 0.5]), c.add_node([1.01, 0.5])])
    assert len(pm.embedded(solid, near, mesh, ["u_y"])) == 1  # within the default tolerance
    cases = [
        (lambda: pm.embedded(solid, near, mesh, ["u_x"], tol=1e-9), RuntimeError,
         "Embedded: 1 immersed node(s) lie outside the host mesh (first at index 0)"),
        (lambda: pm.embedded(solid, far, mesh, ["u_x"]), RuntimeError,
         "Embedded: 1 immersed node(s) lie outside the host mesh (first at index 1)"),
        (lambda: pm.embedded(solid, far, mesh, []), RuntimeError, "Embedded: at least one component is required"),
        (lambda: pm.embedded(solid, far, mesh, "u_x"), TypeError, ""),
        (lambda: pm.embedded(solid, far, mesh, ["u_x"], tol="small"), TypeError, ""),
        (lambda: pm.embedded(solid, far, mesh[0], ["u_x"]), TypeError, ""),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("strategy", ["schur", "refactorize"])
def test_two_elastic_blocks_against_every_active_set(strategy):
    """An upper block lifted by g0 above a lower one, their meshes offset (each slave lands inside a facet),
    pressed unevenly so that its right corner lifts: the active-set solution is the one statically
    admissible active set among all 2⁵, found by solving the assembled system for each."""
    g0 = 0.01
    c = pm.Coords(2)
    lower, lo = grid(c, 0.0, 3.0, 0.0, 1.0, 3, 1)
    upper, up = grid(c, 0.25, 2.25, 1.0 + g0, 2.0 + g0, 4, 1)
    solids = pm.elasticity(pm.FiniteElementSpace(lower), "plane_strain") | \
        pm.elasticity(pm.FiniteElementSpace(upper), "plane_strain")
    top = [lo[i, 1] for i in range(3, -1, -1)]  # right to left: normals point up, toward the upper block
    master = bar_mesh(c, top)
    slaves = [up[i, 0] for i in range(5)]
    touch = pm.contact(solids, points(c, slaves), master, ["u_x", "u_y"])
    model = solids | clamp(solids, c, [lo[i, 0] for i in range(4)]) | clamp(solids, c, [up[0, 1]], ["u_x"]) | touch
    mat = pm.material_field_per_sub_model(model, [[("E", 50.0), ("nu", 0.3)], [("E", 80.0), ("nu", 0.2)]] +
                                          [[]] * (len(model) - 2))
    k = pm.stiffness(model, mat)
    load = nodal_load(c, {up[i, 1]: (0.0, f) for i, f in enumerate([-1.0, -2.0, -3.0, -1.0, 1.0])})
    rhs = load | touch.contact_gaps()
    u = k.solve_unilateral(model, rhs, active_set=strategy, cache=False)

    rows, cols = k.row_dofs(), k.col_dofs()
    n = len(rows)
    a = np.array(k.dense()).reshape(n, n)
    nodes = {}
    node = lambda i: nodes.setdefault(i, c.acquire(i))  # noqa: E731
    b = np.array([zone_sum(rhs, node(i), v) for i, v in rows])
    gap_rows = [r for r, (_, v) in enumerate(rows) if v == "contact_gap"]
    lam_col = {r: cols.index((rows[r][0], "lambda_contact")) for r in gap_rows}
    admissible = []
    for mask in itertools.product([0, 1], repeat=len(gap_rows)):
        m, rh = a.copy(), b.copy()
        for on, r in zip(mask, gap_rows):
            if not on:  # released: its multiplier vanishes
                m[r, :], m[r, lam_col[r]], rh[r] = 0.0, 1.0, 0.0
        if np.linalg.cond(m) > 1e12:  # too few contacts hold the upper block
            continue
        x = np.linalg.solve(m, rh)
        if all(x[lam_col[r]] <= 1e-12 if on else a[r] @ x >= b[r] - 1e-12 for on, r in zip(mask, gap_rows)):
            admissible.append((mask, x))
    assert [mask for mask, _ in admissible] == [(1, 1, 1, 1, 0)]
    ours = np.array([u.values([node(i)], v)[0] for i, v in cols])
    np.testing.assert_allclose(ours, admissible[0][1], rtol=0, atol=1e-12)
    assert_balanced(model, u, mat, load, list(lo.values()) + list(up.values()))
