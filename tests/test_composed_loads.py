"""Loads, lumped matrices, sums of fields and divergences composed the way scripts write them:
each (node, component) of a computed field held once, so solves, reads and sums agree."""
import operator
from collections import Counter

import numpy as np
import pytest

import pymavlor as pm


def square(n, quads=lambda i, j: False):
    """An n × n grid over the unit square: squares where `quads` holds are QUA4 cells, the others two
    TRI3 cells each (one mesh of two zones when both kinds occur). Returns coords, the node grid
    (node (i, j) at [i][j]) and the mesh."""
    c = pm.Coords(2)
    at = [[c.add_node([i / n, j / n]) for j in range(n + 1)] for i in range(n + 1)]
    q, t = pm.Mesh(c, "QUA4"), pm.Mesh(c, "TRI3")
    for i in range(n):
        for j in range(n):
            a, b, d, e = at[i][j], at[i + 1][j], at[i + 1][j + 1], at[i][j + 1]
            if quads(i, j):
                q[0].add_cell([a, b, d, e])
            else:
                t[0].add_cell([a, b, d])
                t[0].add_cell([a, d, e])
    kinds = [m for m in (q, t) if len(m[0]) > 0]
    return c, at, kinds[0] if len(kinds) == 1 else kinds[0] | kinds[1]


def left_half(n):
    return lambda i, j: i < n // 2


def held(c, nodes):
    """The nodes as a POI1 mesh, and one new multiplier node for each."""
    imposed, mults = pm.Mesh(c, "POI1"), pm.Mesh(c, "POI1")
    for node in nodes:
        imposed[0].add_cell([node])
        mults[0].add_cell([c.add_node(node.position())])
    return imposed, mults


def test_heat_bar_with_a_source_and_two_held_ends_matches_the_closed_form():
    """-k T'' = s on [0, L], T(0) = a, T(L) = b: linear elements are exact at the nodes."""
    k, s, a, b, length, cells = 2.5, 3.0, 10.0, -4.0, 2.0, 16
    c = pm.Coords(1)
    nodes = [c.add_node([length * i / cells]) for i in range(cells + 1)]
    mesh = pm.Mesh(c, "SEG2")
    for i in range(cells):
        mesh[0].add_cell(nodes[i:i + 2])
    fes = pm.FiniteElementSpace(mesh)
    heat = pm.heat_conduction(fes)
    ends = pm.dirichlet(heat, "T", *held(c, [nodes[0], nodes[-1]]))
    model = heat | pm.flux(fes, heat, "q") | ends
    mat = pm.material_field(model, [("k", k), ("phi_q", s)])
    f_ext = pm.external_forces(model, mat)
    assert f_ext.components() == ["q"] and len(f_ext) == 1  # nothing on the multipliers
    rhs = f_ext | ends.constraint_rhs([(nodes[0], a), (nodes[-1], b)])
    t = pm.solve(pm.stiffness(model, mat), rhs)
    x = np.array([n.position()[0] for n in nodes])
    want = a + (b - a) * x / length + s / (2 * k) * x * (length - x)
    np.testing.assert_allclose(t.values(nodes, "T"), want, rtol=0, atol=1e-12 * np.abs(want).max())
    # The residual of that solution vanishes on every row, multiplier rows included.
    state = pm.integrate_behavior(model, pm.gradient(t["T"], fes), mat)
    residual = rhs - pm.internal_forces(model, state, t, mat)
    assert np.sqrt(pm.xtx(residual)) < 1e-12 * max(abs(a), abs(b), s * length)


@pytest.mark.parametrize("quads", [lambda i, j: True, left_half(6)], ids=["QUA4", "QUA4+TRI3"])
def test_implicit_euler_with_a_lumped_capacity_matches_dense_numpy(quads):
    c, at, mesh = square(6, quads)
    model = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    mat = pm.material_field(model, [("k", 0.7), ("rho", 2.0), ("cp", 3.0)])
    k, m = pm.stiffness(model, mat), pm.mass(model, mat)
    lumped = pm.lump(m)
    assert len(lumped) == len(mesh)  # one diagonal block per row support
    dt = 0.01
    system = lumped / dt + k
    system.assemble()
    dofs = system.row_dofs()
    assert system.col_dofs() == [(i, "T") for i, _ in dofs]
    n = len(dofs)
    dense_k = np.array(k.dense()).reshape(n, n)
    assert k.row_dofs() == dofs and m.row_dofs() == dofs
    capacity = np.array(m.dense()).reshape(n, n).sum(axis=1)
    np.testing.assert_allclose(np.array(system.dense()).reshape(n, n), np.diag(capacity) / dt + dense_k,
                               rtol=0, atol=1e-14 * np.abs(capacity).max() / dt)
    nodes = {node.id: node for column in at for node in column}
    order = [nodes[i] for i, _ in dofs]
    t0 = np.array([1.0 + np.sin(3 * p[0]) * np.cos(2 * p[1]) for p in (node.position() for node in order)])
    t = pm.NodeField(mesh, ["T"])
    for node, v in zip(order, t0):
        for zone in t:
            if node.id in [cell.nodes()[0].id for cell in zone.support_submesh()]:
                zone.set_value(node, "T", float(v))
    step = np.linalg.inv(np.diag(capacity) / dt + dense_k) * (capacity / dt)
    want = t0.copy()
    for _ in range(100):
        load = lumped * t / dt
        t = pm.solve(system, load)
        want = step @ want
    assert len(t) > 0
    got = np.array(t.values(order, "T"))
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(t0).max())
    # The lumped capacity keeps the heat: Σ c_i T_i is that of the start.
    assert abs(capacity @ got - capacity @ t0) < 1e-12 * abs(capacity @ t0)


def test_lumped_matrices_join_sums_differences_and_scalings():
    c, at, mesh = square(4, left_half(4))
    model = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    mat = pm.material_field(model, [("k", 1.0), ("rho", 1.5), ("cp", 2.0)])
    k, m = pm.stiffness(model, mat), pm.mass(model, mat)
    lumped = pm.lump(m)
    n = lumped.n_rows()
    diag = np.diag(np.array(lumped.dense()).reshape(n, n))
    dense_k = np.array(k.dense()).reshape(n, n)
    assert lumped.row_dofs() == k.row_dofs() and lumped.symmetric
    scale = np.abs(dense_k).max()
    cases = [(lumped + k, np.diag(diag) + dense_k), (k + lumped, np.diag(diag) + dense_k),
             (k - lumped, dense_k - np.diag(diag)), (2.0 * lumped - k, 2 * np.diag(diag) - dense_k),
             (lumped - lumped, np.zeros((n, n))), (-lumped + pm.Matrix(), -np.diag(diag))]
    for total, want in cases:
        total.assemble()
        assert total.row_dofs() == k.row_dofs()
        np.testing.assert_allclose(np.array(total.dense()).reshape(n, n), want, rtol=0, atol=1e-14 * scale)
    # Cholesky accepts the lumped system; its solution has zones.
    f = pm.NodeField(mesh, ["q"]) + 1.0
    system = lumped + k
    system.assemble()
    x = pm.solve(system, f, method="cholesky")
    assert len(x) == len(mesh) and x.components() == ["T"]


def test_capacity_times_one_sums_to_the_heat_capacity_of_a_two_kind_body():
    """M·1 over QUA4 and TRI3 cells sharing a seam: each row once, Σ = ρ·c_p·|Ω|."""
    c, at, mesh = square(4, left_half(4))
    model = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    mat = pm.material_field(model, [("k", 1.0), ("rho", 2.0), ("cp", 3.0)])
    m = pm.mass(model, mat)
    one = pm.NodeField(mesh, ["T"]) + 1.0
    product = m * one
    assert abs(product.sum("q") - 6.0) < 1e-13
    nodes = [node for column in at for node in column]
    assert abs(sum(product.values(nodes, "q")) - 6.0) < 1e-13
    assert pm.consolidate_node(product).sum("q") == pytest.approx(6.0, rel=1e-13)
    assert abs((pm.lump(m) * one).sum("q") - 6.0) < 1e-13


def edge_load(c, nodes, h, q):
    """Nodal loads of a uniform flux q along a chain of nodes spaced h: ½ q h per segment end."""
    support = pm.Mesh(c, "POI1")
    for node in nodes:
        support[0].add_cell([node])
    f = pm.NodeField(support, ["q"])
    for i, node in enumerate(nodes):
        f[0].set_value(node, "q", q * h * (0.5 if i in (0, len(nodes) - 1) else 1.0))
    return f


def test_two_edge_loads_added_with_plus_match_scikit_fem():
    skfem = pytest.importorskip("skfem")
    from skfem.models.poisson import laplace
    n, k = 8, 1.3
    c, at, mesh = square(n)
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    held_nodes = [at[i][0] for i in range(n + 1)] + [at[0][j] for j in range(1, n + 1)]
    clamp = pm.dirichlet(heat, "T", *held(c, held_nodes))
    model = heat | clamp
    mat = pm.material_field(model, [("k", k)])
    top = edge_load(c, [at[i][n] for i in range(n + 1)], 1.0 / n, 1.0)
    right = edge_load(c, [at[n][j] for j in range(n + 1)], 1.0 / n, 1.0)
    load = top + right
    corner = at[n][n]
    assert load.value(corner, "q") == pytest.approx(1.0 / n, rel=1e-15)
    assert load.sum("q") == pytest.approx(2.0, rel=1e-14)
    assert len(pm.consolidate_node(load)) == len(load)  # coherent: each pair held once
    assert (load - right).value(corner, "q") == pytest.approx(0.5 / n, rel=1e-15)
    t = pm.solve(pm.stiffness(model, mat), load | clamp.constraint_rhs([]))

    # The same mesh, matrix and load in scikit-fem, the held nodes condensed out.
    nodes = [node for column in at for node in column]
    index = {node.id: i for i, node in enumerate(nodes)}
    p = np.array([node.position() for node in nodes]).T
    cells = [[index[v.id] for v in cell.nodes()] for cell in mesh[0]]
    basis = skfem.Basis(skfem.MeshTri(p, np.array(cells).T), skfem.ElementTriP1())
    a = skfem.asm(laplace, basis) * k
    b = np.zeros(len(nodes))
    for node in nodes:
        for f in (top, right):
            try:
                b[index[node.id]] += f.value(node, "q")
            except RuntimeError:
                pass
    want = skfem.solve(*skfem.condense(a, b, D=np.array([index[v.id] for v in held_nodes])))
    np.testing.assert_allclose(t.values(nodes, "T"), want, rtol=0, atol=1e-12 * np.abs(want).max())


@pytest.mark.parametrize("kind", ["vector", "tensor"])
def test_divergence_of_a_constant_on_a_two_kind_body(kind):
    """∫ ∇N_i · A vanishes at interior nodes and is ∫ N_i A·n on the boundary, whatever the cells."""
    values = {"vector": {"A_x": 0.7, "A_y": -1.3}, "tensor": {"A_xx": 2.0, "A_xy": 0.5, "A_yy": -1.0}}[kind]
    out = {"vector": ["div_A"], "tensor": ["div_A_x", "div_A_y"]}[kind]
    n = 4
    results = []
    for quads in (left_half(n), lambda i, j: False):
        c, at, mesh = square(n, quads)
        field = pm.ElementField(pm.FiniteElementSpace(mesh), list(values))
        for name, v in values.items():
            field.add_to_component(name, v)
        d = pm.divergence(field, "A")
        assert len(d) == len(mesh)
        results.append((at, d))
    (at, mixed), (at3, tri) = results
    seam = at[n // 2][n // 2]
    assert mixed.value(seam, out[0]) == pytest.approx(0.0, abs=1e-15)
    assert len(pm.consolidate_node(mixed)) == len(mixed)
    for name in out:
        assert abs(mixed.sum(name)) < 1e-13  # the boundary terms of a constant cancel
        for i in range(n + 1):
            for j in range(n + 1):
                got = mixed.value(at[i][j], name)
                if 0 < i < n and 0 < j < n:
                    assert abs(got) < 1e-14
                else:
                    assert got == pytest.approx(tri.value(at3[i][j], name), rel=1e-13, abs=1e-14)


def test_sums_of_loads_on_overlapping_supports():
    """+ and - add where zones on different supports share a node."""
    c, at, _ = square(2)
    row = [at[i][0] for i in range(3)]
    a = edge_load(c, row[:2], 1.0, 1.0)   # 0.5 at nodes 0 and 1
    b = edge_load(c, row[1:], 1.0, 2.0)   # 1.0 at nodes 1 and 2
    total = a + b
    np.testing.assert_allclose(total.values(row, "q"), [0.5, 1.5, 1.0], rtol=1e-15)
    assert total.sum("q") == pytest.approx(3.0, rel=1e-15)
    total.check()
    diff = a - b
    np.testing.assert_allclose(diff.values(row, "q"), [0.5, -0.5, -1.0], rtol=1e-15)
    assert diff.sum("q") == pytest.approx(-1.0, rel=1e-15)
    assert len(a + a) == 1  # one support: paired as before
    np.testing.assert_allclose((a + a).values(row[:2], "q"), [1.0, 1.0], rtol=1e-15)
    product = a * b  # node 1 from the two reads, held by a's zone
    np.testing.assert_allclose(product.values(row, "q"), [0.5, 0.5, 1.0], rtol=1e-15)
    assert len(product) == 2
    product.check()


def points(c, nodes, ids):
    m = pm.Mesh(c, "POI1")
    for i in ids:
        m[0].add_cell([nodes[i]])
    return m


def composed(c, nodes, zones, pairs):
    """`|` of one zone per (node indices, names), on a POI1 mesh of its own, each (i, name) set to pairs[i, name]."""
    f = None
    for ids, names in zones:
        z = pm.NodeField(points(c, nodes, ids), list(names))
        for i in ids:
            for name in names:
                z[0].set_value(nodes[i], name, pairs[i, name])
        f = z if f is None else f | z
    return f


def assert_held_once(field, nodes, want):
    """Each (node index, name) of `want` held by exactly one zone, on POI1 supports over `nodes`; value
    and sum agree with it."""
    at = {n.id: i for i, n in enumerate(nodes)}
    held = Counter()
    for zone in field:
        support = zone.support_submesh()
        assert support.element_type == "POI1"
        for cell in support:
            i = at[cell.nodes()[0].id]
            for name in zone.components():
                zone.value(nodes[i], name)  # refused for a support on another Coords
                held[i, name] += 1
    assert held == Counter(dict.fromkeys(want, 1))
    for (i, name), v in want.items():
        assert field.value(nodes[i], name) == pytest.approx(v, rel=1e-14)
    for name in {name for _, name in want}:
        total = sum(v for (_, n), v in want.items() if n == name)
        assert field.sum(name) == pytest.approx(total, rel=1e-13, abs=1e-13)
    field.check()


def hand(a, b, sign):
    return {k: a.get(k, 0.0) + sign * b.get(k, 0.0) for k in a.keys() | b.keys()}


def test_sums_where_zones_hold_different_components_at_a_shared_node():
    """a = {q on 0, 1} | {T on 1, 2}, b = {T on 1, 3} | {T, q on 2}: node 2 of b's second zone keeps q
    only, its T being held by a's second zone."""
    c = pm.Coords(1)
    nodes = [c.add_node([float(i)]) for i in range(4)]
    pa = {(0, "q"): 1.0, (1, "q"): 2.0, (1, "T"): 3.0, (2, "T"): 4.0}
    pb = {(1, "T"): 10.0, (3, "T"): 20.0, (2, "T"): 30.0, (2, "q"): 40.0}
    a = composed(c, nodes, [([0, 1], "q"), ([1, 2], "T")], pa)
    b = composed(c, nodes, [([1, 3], "T"), ([2], "Tq")], pb)
    sums = [(a + b).sum("T"), (a + b).sum("q"), (a - b).sum("T"), (a - b).sum("q")]
    assert sums == pytest.approx([67.0, 43.0, -53.0, -37.0], rel=1e-13)
    for sign, r in [(1.0, a + b), (-1.0, a - b)]:
        assert_held_once(r, nodes, hand(pa, pb, sign))


# (node indices, names) of each zone of a and of b, over nodes 0 … 4.
PATTERNS = {
    "no shared node": ([([0, 1], "T")], [([2, 3], "qT")]),
    "one shared node, disjoint names": ([([0, 1], "T")], [([1, 2], "q")]),
    "all nodes shared, same names": ([([0, 1, 2], "Tq")], [([2, 1, 0], "qT")]),
    "nested names": ([([0, 1, 2], "T")], [([1, 2, 3], "Tq")]),
    "nested names, all nodes": ([([0, 1], "Tq")], [([1, 0], "q")]),
    "overlapping names": ([([0, 1, 2], "Tq")], [([2, 3], "qu")]),
    "three zones at one node": ([([0, 1], "T"), ([1, 2], "q"), ([1, 3], "Tqu")], [([1, 4], "uT")]),
    "a shared pair inside one operand": ([([0, 1], "T"), ([1, 2], "T")], [([3], "T")]),
    "both operands sharing inside": ([([0, 1], "Tq"), ([1, 2], "qu")], [([2, 3], "u"), ([3, 1], "Tu")]),
}


@pytest.mark.parametrize("case", PATTERNS)
def test_sums_and_products_over_component_set_patterns_hold_each_pair_once(case):
    c = pm.Coords(1)
    nodes = [c.add_node([float(i)]) for i in range(5)]
    rng = np.random.default_rng(len(case))
    pairs = []
    for zones in PATTERNS[case]:
        keys = sorted({(i, name) for ids, names in zones for i in ids for name in names})
        pairs.append({k: float(v) for k, v in zip(keys, rng.normal(size=len(keys)))})
    a, b = (composed(c, nodes, zones, p) for zones, p in zip(PATTERNS[case], pairs))
    assert_held_once(a + b, nodes, hand(*pairs, 1.0))
    assert_held_once(a - b, nodes, hand(*pairs, -1.0))
    assert_held_once(b - a, nodes, hand(pairs[1], pairs[0], -1.0))
    pa, pb = pairs
    product = {k: pa[k] * pb[k] if k in pa and k in pb else pa.get(k, pb.get(k)) for k in pa.keys() | pb.keys()}
    assert_held_once(a * b, nodes, product)


def test_residual_of_a_two_kind_body_vanishes_at_the_solution():
    """External and internal forces of a QUA4+TRI3 body each hold the seam once, on supports of their
    own calls: their difference still pairs node by node."""
    n = 4
    c, at, mesh = square(n, left_half(n))
    fes = pm.FiniteElementSpace(mesh)
    heat = pm.heat_conduction(fes)
    left = pm.dirichlet(heat, "T", *held(c, [at[0][j] for j in range(n + 1)]))
    model = heat | pm.flux(fes, heat, "q") | left
    mat = pm.material_field(model, [("k", 2.0), ("phi_q", 5.0)])
    f_ext = pm.external_forces(model, mat)
    assert len(f_ext) == 2 and f_ext.sum("q") == pytest.approx(5.0, rel=1e-13)
    rhs = f_ext | left.constraint_rhs([(at[0][j], 1.0 + j) for j in range(n + 1)])
    t = pm.solve(pm.stiffness(model, mat), rhs)
    f_int = pm.internal_forces(model, pm.integrate_behavior(model, pm.gradient(t["T"], fes), mat), t, mat)
    residual = rhs - f_int
    residual.check()
    nodes = [node for column in at for node in column]
    assert max(abs(v) for v in residual.values(nodes, "q")) < 1e-12 * 5.0
    assert np.sqrt(pm.xtx(residual)) < 1e-12 * 5.0 * n


# ---- products, quotients and powers of fields on supports sharing nodes ----

OPS = {"*": operator.mul, "/": operator.truediv, "**": operator.pow}


def read(field, node, name):
    try:
        return field.value(node, name)
    except RuntimeError:
        return None


def pair_op(x, y, op):
    """op of two values read, the one value where the other is None (None where both are)."""
    if x is None or y is None:
        return x if y is None else y
    with np.errstate(all="ignore"):
        return op(np.float64(x), np.float64(y))


def elementwise(a, b, nodes, name, op):
    """op of the values a and b read at each node both define; the one value where one does."""
    return np.array([pair_op(read(a, node, name), read(b, node, name), op) for node in nodes])


def by_node(c, nodes, zones, value, meshes=None):
    """`|` of one zone per (node indices, names, mesh kind), each (i, name) set to value(i, name); a
    zone on "SEG2" stands on the SEG2 cells of consecutive nodes, its support that mesh's POI1 cloud.
    Meshes are kept in `meshes` by (indices, kind), so fields built with one dict share supports."""
    f = None
    meshes = {} if meshes is None else meshes
    for ids, names, kind in zones:
        key = (tuple(ids), kind)
        if key not in meshes:
            meshes[key] = points(c, nodes, ids) if kind == "POI1" else pm.Mesh(c, kind)
            if kind == "SEG2":
                for i, j in zip(ids, ids[1:]):
                    meshes[key][0].add_cell([nodes[i], nodes[j]])
        z = pm.NodeField(meshes[key], list(names))
        for i in ids:
            for name in names:
                z[0].set_value(nodes[i], name, value(i, name))
        f = z if f is None else f | z
    return f


# (zones of a, zones of b): (node indices, names, support kind) over nodes 0 … 4.
LAYOUTS = {
    "same nodes, another order": ([([0, 1, 2], "T", "POI1")], [([2, 1, 0], "T", "POI1")]),
    "a over two submeshes sharing a node, b over one": (
        [([0, 1, 2], "T", "SEG2"), ([2, 3, 4], "T", "SEG2")], [([2, 3, 4], "T", "SEG2")]),
    "b over two submeshes sharing a node, a over one": (
        [([2, 3, 4], "T", "SEG2")], [([0, 1, 2], "T", "SEG2"), ([2, 3, 4], "T", "SEG2")]),
    "partial overlap, other names": ([([0, 1, 2], "Tq", "POI1")], [([3, 2, 1], "qu", "POI1"), ([4], "T", "POI1")]),
}


@pytest.mark.parametrize("symbol", OPS)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_products_of_fields_on_supports_sharing_nodes_match_numpy(layout, symbol):
    c = pm.Coords(1)
    nodes = [c.add_node([float(i)]) for i in range(5)]
    za, zb = LAYOUTS[layout]
    meshes = {}
    a = by_node(c, nodes, za, lambda i, name: i + 1.0 + 0.25 * "Tqu".index(name), meshes)
    b = by_node(c, nodes, zb, lambda i, name: -0.5 * (i + 1.0) - "Tqu".index(name), meshes)
    op = OPS[symbol]
    r = op(a, b)
    r.check()
    want = {}
    for name in "Tqu":
        held = [n for n in nodes if read(a, n, name) is not None or read(b, n, name) is not None]
        np.testing.assert_array_equal(r.values(held, name), elementwise(a, b, held, name, op))
        want.update({(nodes.index(n), name): v for n, v in zip(held, elementwise(a, b, held, name, op))})
    finite = {k: v for k, v in want.items() if np.isfinite(v)}
    if finite == want:
        assert_held_once(r, nodes, want)
    # A SubNodeField on the right pairs the same way with the zones of a on its support.
    if layout.startswith("a over two"):
        s = op(a, b[0])
        s.check()
        np.testing.assert_array_equal(s.values(nodes, "T"), elementwise(a, b, nodes, "T", op))


def test_the_issue_values_of_a_product_on_two_orders():
    c = pm.Coords(1)
    nodes = [c.add_node([float(i)]) for i in range(3)]
    a = by_node(c, nodes, [([0, 1, 2], "T", "POI1")], lambda i, _: i + 1.0)
    b = by_node(c, nodes, [([2, 1, 0], "T", "POI1")], lambda i, _: 10.0 * (i + 1))
    assert (a * b).values(nodes, "T") == [10.0, 40.0, 90.0]
    assert (a * b).sum("T") == 140.0


def body_fields(n):
    """A QUA4+TRI3 body and two fields on it of 5 and 4 zones that overlap: the two kinds' node clouds
    and POI1 clouds of scattered nodes, some zones carrying X and Y, others one of them; each value a
    function of the node's position, so zones agree where they share a pair."""
    c, at, mesh = square(n, left_half(n))
    nodes = [node for column in at for node in column]
    quad, tri = mesh[0:1], mesh[1:2]
    count = len(nodes)
    cloud = lambda ids: points(c, nodes, ids)  # noqa: E731
    p = pm.positions(mesh)
    fa, fb = pm.exp(p * 0.7), p * 3.0 + 0.5
    a = (pm.restrict(fa, quad | cloud(range(0, count, 3)) | tri)
         | pm.restrict(fa["Y"], cloud(range(1, count, 4)) | cloud(range(count // 3, count // 2))))
    b = (pm.restrict(fb, tri | quad)
         | pm.restrict(fb["X"], cloud(range(2, count, 5)) | cloud(range(count - 1, count // 4, -7))))
    assert (len(a), len(b)) == (5, 4)
    a.check()
    b.check()
    return c, nodes, a, b


@pytest.mark.parametrize("symbol", OPS)
def test_products_on_a_two_kind_body_with_overlapping_zones_match_numpy(symbol):
    _, nodes, a, b = body_fields(30)
    op = OPS[symbol]
    r = op(a, b)
    r.check()
    for name in "XY":
        want = elementwise(a, b, nodes, name, op)
        np.testing.assert_array_equal(r.values(nodes, name), want)
        assert r.sum(name) == pytest.approx(want.sum(), rel=1e-12)


def test_xty_and_psca_pair_values_across_supports():
    c, nodes, a, b = body_fields(12)
    x = pm.restrict(a * 0.5 - 1.0, points(c, nodes, range(len(nodes))))  # every node once, one zone
    names = "XY"
    xs = np.array([[x.value(n, k) for k in names] for n in nodes])
    ys = np.array([[read(b, n, k) for k in names] for n in nodes], dtype=float)  # NaN where b has none
    met = ~np.isnan(ys)
    products = np.where(met, xs * np.nan_to_num(ys), 0.0)
    assert pm.xty(x, b) == pytest.approx(products.sum(), rel=1e-13)
    p = pm.psca(x, b)
    assert len(p) == 1
    np.testing.assert_allclose(p.values(nodes, "psca"), products.sum(axis=1), rtol=1e-14, atol=0)
    # y over overlapping zones is read once per pair; x's own zones each count, as in xtx.
    assert pm.xty(b, b) == pytest.approx(pm.xtx(b), rel=1e-13)
    assert pm.xty(a, b) == pytest.approx(sum(pm.xty(a[i:i + 1], b) for i in range(len(a))), rel=1e-13)


@pytest.mark.parametrize("op", [operator.add, operator.sub, operator.mul, operator.truediv])
def test_many_rows_against_shuffled_supports_match_numpy(op):
    """Enough rows for many parallel runs: the right operand holds every node in a shuffled order,
    behind a zone over a shuffled third of them carrying one name."""
    count = 5000
    c = pm.Coords(1)
    nodes = [c.add_node([float(i)]) for i in range(count)]
    perm = np.random.default_rng(3).permutation(count)
    p = pm.positions(points(c, nodes, range(count)))
    f = (p.rename_component("X", "A") | pm.exp(p * 1e-3).rename_component("X", "B")
         | (p * 0.5 - 7.25).rename_component("X", "C"))
    h = f * 0.25 + 0.5  # no zero: 0.125 * i - 1.3125 for C
    g = pm.restrict(h["B"], points(c, nodes, perm[: count // 3])) | pm.restrict(h, points(c, nodes, perm))
    names = "ABC"
    a = np.array([f.values(nodes, k) for k in names]).T
    b = np.array([g.values(nodes, k) for k in names]).T
    r = op(f, g)
    r.check()
    assert len(r) == 1
    for k, name in enumerate(names):
        np.testing.assert_array_equal(r.values(nodes, name), op(a[:, k], b[:, k]))
    assert pm.xty(f, g) == pytest.approx(float(np.dot(a.ravel(), b.ravel())), rel=1e-13)
    np.testing.assert_allclose(pm.psca(f, g).values(nodes, "psca"), (a * b).sum(axis=1), rtol=1e-14, atol=0)


@pytest.mark.parametrize("call", [
    lambda f, g: f + g, lambda f, g: f * g, lambda f, g: pm.xty(f, g), lambda f, g: pm.xty(g, f),
    lambda f, g: pm.psca(f, g), lambda f, g: pm.psca(g, f),
])
def test_fields_on_two_coords_are_refused(call):
    fields = []
    for _ in range(2):
        c = pm.Coords(1)
        nodes = [c.add_node([float(i)]) for i in range(3)]
        fields.append(by_node(c, nodes, [([0, 1, 2], "T", "POI1")], lambda i, _: i + 1.0))
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        call(*fields)
