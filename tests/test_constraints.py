"""Multi-point ties, contact and embedded reinforcement from Python: tied meshes against the merged
mesh, unilateral contact against closed forms, and an embedded bar against the rule of mixtures."""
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
