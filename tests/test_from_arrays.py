"""from_arrays, match_gauss and gauss_to_external: meshes and fields from flat arrays, Gauss rules across
reference elements."""
import math

import numpy as np
import pytest

import pymavlor as pm

NODES = {"POI1": 1, "SEG2": 2, "SEG3": 3, "TRI3": 3, "TRI6": 6, "QUA4": 4, "QUA8": 8, "QUA9": 9, "TET4": 4,
         "TET10": 10, "PENTA6": 6, "PENTA15": 15, "PYRA5": 5, "HEX8": 8, "HEX20": 20, "HEX27": 27}
LINEAR = {"SEG2", "TRI3", "QUA4", "TET4", "PENTA6", "PYRA5", "HEX8"}
ORDERS = ["pymavlor", "vtk", "gmsh", "med"]


def kind_mesh(t, cells=2):
    """`cells` cells of type t on distinct nodes, a node field and, but for POI1, an element field per
    Gauss point with distinct values."""
    c = pm.Coords(3)
    k = NODES[t]
    ids = [c.add_node([0.5 * i, float(i * i % 7), float(i % 3)]) for i in range(k + cells - 1)]
    m = pm.Mesh(c, t)
    for j in range(cells):
        m[0].add_cell(ids[j:j + k])
    f = pm.NodeField(m, ["u", "v"])
    for i, node in enumerate(ids):
        f[0].set_value(node, "u", i + 0.25)
        f[0].set_value(node, "v", -i)
    if t == "POI1":
        return c, m, f, None
    space = pm.FiniteElementSpace.with_choices(m, [("LAGRANGE1" if t in LINEAR else "LAGRANGE2", "GAUSS")])
    e = pm.ElementField(space, ["s", "r"])
    z = e[0]
    for cell in range(z.cell_count()):
        for g in range(z.gauss_count()):
            z.set(cell, g, 0, 100.0 * cell + g)
            z.set(cell, g, 1, -(100.0 * cell + g) / 7)
    return c, m, f, e


def plain(a):
    """An export as plain Python values, to compare two exports."""
    out = {"node_tags": list(a["node_tags"]), "node_coords": list(a["node_coords"]),
           "blocks": [(b[0], list(b[1]), list(b[2]), b[3]) for b in a["blocks"]],
           "node_fields": [(f[0], list(f[1]), list(f[2])) for f in a["node_fields"]],
           "cell_fields": [(f[0], list(f[1]), list(f[2]), f[3] if isinstance(f[3], str) else
                            [(r[0], list(r[1]), list(r[2]), list(r[3])) for r in f[3]]) for f in a["cell_fields"]]}
    return out


def round_trip(a, order, coords_dim=3, **forms):
    d = dict(a)
    d.pop("dim")
    d.update(forms)
    c2 = pm.Coords(coords_dim)
    return c2, pm.from_arrays(c2, **d, order=order)


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("t", list(NODES))
def test_round_trip_of_every_kind(t, order):
    c, m, f, e = kind_mesh(t)
    for gauss in (False, True):
        fields = {"node_fields": [f], "element_fields": [e] if e else []}
        a = pm.to_arrays({"g": m}, gauss=gauss, order=order, **fields)
        c2, (meshes, nfs, efs) = round_trip(a, order)
        assert list(meshes) == ["g"] and len(nfs) == 1 and len(efs) == (1 if e else 0)
        b = pm.to_arrays(meshes, node_fields=nfs, element_fields=efs, gauss=gauss, order=order)
        assert plain(b) == plain(a)
        # Positions of every cell's nodes, in the module's numbering, as in the source mesh.
        src = [[n.position() for n in m[0][i].nodes()] for i in range(len(m[0]))]
        dst = [[n.position() for n in meshes["g"][0][i].nodes()] for i in range(len(meshes["g"][0]))]
        assert dst == src


def two_blocks():
    """A TRI3 block in group A and a QUA4 block in groups A and B, with cell tags 10.. and node tags 100.."""
    tags = np.array([100, 101, 102, 103, 104, 105], dtype=np.int64)
    xyz = np.array([0, 0, 1, 0, 1, 1, 0, 1, 2, 0, 2, 1], dtype=float)
    blocks = [("TRI3", np.array([100, 101, 102, 100, 102, 103], dtype=np.int64), np.array([10, 11]), ["A"]),
              ("QUA4", np.array([101, 104, 105, 102], dtype=np.int64), np.array([12]), ["A", "B"])]
    return tags, xyz, blocks


def describe(result):
    meshes, nfs, efs = result
    return plain(pm.to_arrays(meshes, node_fields=nfs, element_fields=efs))


@pytest.mark.parametrize("form", ["int32", "uint64", "float32", "strided", "list", "tuple"])
def test_array_forms_give_the_same_result(form):
    tags, xyz, blocks = two_blocks()
    node_values = np.arange(12, dtype=float)
    cell_values = np.array([1.0, 2.0, 3.0])

    def conv(a):
        a = np.asarray(a)
        if form == "int32" and a.dtype.kind in "iu":
            return a.astype(np.int32)
        if form == "uint64" and a.dtype.kind in "iu":
            return a.astype(np.uint64)
        if form == "float32" and a.dtype.kind == "f":
            return a.astype(np.float32)
        if form == "strided":
            wide = np.zeros(2 * len(a), dtype=a.dtype)
            wide[::2] = a
            return wide[::2]
        if form == "list":
            return a.tolist()
        if form == "tuple":
            return tuple(a.tolist())
        return a

    def call(cv):
        c = pm.Coords(2)
        r = pm.from_arrays(c, cv(tags), cv(xyz), [(t, cv(n), cv(ct), g) for t, n, ct, g in blocks],
                           node_fields=[(["T", "U"], cv(tags), cv(node_values))],
                           cell_fields=[(["s"], cv(np.array([12, 10, 11])), cv(cell_values), "cell")])
        return describe(r)

    assert call(conv) == call(lambda a: a)


def test_groups_cells_and_fields():
    tags, xyz, blocks = two_blocks()
    c = pm.Coords(2)
    meshes, nfs, efs = pm.from_arrays(c, tags, xyz, blocks,
                                      node_fields=[(["T"], np.array([105, 100]), [5.0, 0.5])],
                                      cell_fields=[(["s"], [11, 12], [1.0, 2.0], " Cell "),
                                                   (["s"], [12], [7.0], "cell")])
    assert [(k, [(s.element_type, len(s)) for s in v]) for k, v in meshes.items()] == \
        [("A", [("TRI3", 2), ("QUA4", 1)]), ("B", [("QUA4", 1)])]
    assert c.node_count() == 6 and c.refcount(2) == 4  # two triangles, the quadrangle in A and in B
    assert nfs[0].value(c.acquire(5), "T") == 5.0
    # Field 0 covers the quadrangle submeshes of A and B entirely, not A's triangles.
    assert [z.cell_count() for z in efs[0]] == [1, 1] and efs[0][0].get(0, 0, 0) == 2.0
    # A 3-item block has no cell tags; cell fields then cannot name its cells.
    c3 = pm.Coords(2)
    meshes, _, _ = pm.from_arrays(c3, tags.tolist(), xyz, [("TRI3", [100, 101, 102], ["A"])])
    assert len(meshes["A"][0]) == 1 and c3.node_count() == 3


@pytest.mark.parametrize("xyz, dim, refusal", [
    ([0, 0, 0, 1, 0, 1, 0, 1, 0], 2, "node tag 2 has z = 1.0, which a 2-D Coords would drop: it keeps x and y only, "
                                     "so the others must be 0 (a planar model)"),
    ([0, 0, 0, 1, 0, 1, 0, 1, 0], 1, "node tag 2 has z = 1.0, which a 1-D Coords would drop: it keeps x only, so "
                                     "the others must be 0"),
    ([0, 0, 1, 0, 0, 1], 1, "node tag 3 has y = 1.0, which a 1-D Coords would drop: it keeps x only, so the others "
                            "must be 0"),
    ([0, 0, 0, 1, 0, float("nan"), 0, 1, 0], 2, "node tag 2 has z = NaN, which a 2-D Coords would drop: it keeps x "
                                                "and y only, so the others must be 0 (a planar model)"),
    # Round-off against the model's size, here 1000: the node far out sets it.
    ([0, 0, 4e-11, 1, 0, 0, 0, 1000, 0], 2, None),
    ([0, 0, 0, 1, 0, 0, 0, 1, 0], 2, None),
    ([0, 0, 0, 1, 0, 1, 0, 1, 0], 3, None),
], ids=["tilted-2d", "tilted-1d", "plane-1d", "nan", "round-off", "planar", "tilted-3d"])
def test_coordinates_beyond_the_coords_dimension_must_be_zero(xyz, dim, refusal):
    c = pm.Coords(dim)
    call = lambda: pm.from_arrays(c, [1, 2, 3], np.array(xyz, dtype=float), [("TRI3", [1, 2, 3], ["A"])])
    if refusal is None:
        call()
        per = len(xyz) // 3
        assert [c.acquire(i).position() for i in range(3)] == \
            [list(xyz[per * i:per * i + min(per, dim)]) + [0.0] * (dim - min(per, dim)) for i in range(3)]
        return
    with pytest.raises(RuntimeError) as err:
        call()
    assert str(err.value) == refusal and c.capacity() == 0


def test_gauss_layout_matched_to_a_shuffled_external_rule():
    c, m, f, e = kind_mesh("QUA4", cells=1)
    a = pm.to_arrays({"g": m}, element_fields=[e], gauss=True, order="gmsh")
    comps, ctags, values, rules = a["cell_fields"][0]
    (t, ref, xi, w), = rules
    # The external square [0, 2]^2 with its points listed in another order.
    ext = 1.0 + np.asarray(ref)
    perm = np.array([2, 0, 3, 1])
    pts = (1.0 + np.asarray(xi).reshape(-1, 2))[perm]
    vals = np.asarray(values).reshape(4, 2)[perm]
    c2 = pm.Coords(3)
    d = {"node_tags": a["node_tags"], "node_coords": a["node_coords"], "blocks": a["blocks"]}
    _, _, efs = pm.from_arrays(c2, **d, order="gmsh",
                               cell_fields=[(comps, ctags, vals.ravel(), [(t, ext, pts.ravel(), np.asarray(w))])])
    z = efs[0][0]
    assert [z.get(0, g, 0) for g in range(4)] == [0.0, 1.0, 2.0, 3.0]


def test_refusals_leave_the_coords_unchanged():
    tags, xyz, blocks = two_blocks()
    square = [-1, -1, 1, -1, 1, 1, -1, 1]
    good_rule = ("QUA4", square, *pm.gauss_to_external("QUA4", square, "vtk"))
    one_point = ("QUA4", square, [0.0, 0.0], [4.0])
    cases = [
        (dict(node_coords=xyz[:5]), RuntimeError, "6 node tags call for 1 to 3 coordinates each, got 5 values"),
        (dict(node_tags=np.array([100, 101, 102, 103, 104, 100])), RuntimeError, "node tag 100 appears twice"),
        (dict(node_coords=np.column_stack([xyz.reshape(-1, 2), [0, 0, 0, 0, 0.5, 0]]).ravel()), RuntimeError,
         "node tag 104 has z = 0.5, which a 2-D Coords would drop: it keeps x and y only, so the others must be 0 "
         "(a planar model)"),
        (dict(node_tags=np.array([-3, 101, 102, 103, 104, 105])), RuntimeError, "negative node tag -3"),
        (dict(blocks=[("TRI3", [100, 101], ["A"])]), RuntimeError,
         "a TRI3 block holds 2 node tags, not a whole number of cells of 3"),
        (dict(blocks=[("TRI3", [100, 101, 102], [1, 2], ["A"])]), RuntimeError,
         "a TRI3 block of 1 cells carries 2 cell tags"),
        (dict(blocks=[("TRI3", [100, 101, 109], ["A"])]), RuntimeError, "a cell references unknown node 109"),
        (dict(node_fields=[(["T"], [100], [1.0, 2.0])]), RuntimeError,
         "node field #0: 2 values for 1 nodes of 1 components"),
        (dict(node_fields=[(["T"], [107], [1.0])]), RuntimeError, "node field #0: unknown node 107"),
        (dict(node_fields=[(["T"], [100, 100], [1.0, 1.0])]), RuntimeError, "node field #0: node 100 appears twice"),
        (dict(node_fields=[(["T", "T"], [100], [1.0, 1.0])]), RuntimeError, "duplicate component name: T"),
        (dict(cell_fields=[(["s"], [13], [1.0], "cell")]), RuntimeError, "cell field #0: unknown cell 13"),
        (dict(cell_fields=[(["s"], [12, 12], [1.0, 1.0], "cell")]), RuntimeError, "cell field #0: cell 12 appears twice"),
        (dict(cell_fields=[(["s"], [12], [1.0, 2.0], "cell")]), RuntimeError,
         "cell field #0: 2 values where its cells call for 1"),
        (dict(cell_fields=[(["s"], [10], [1.0], "cell")]), RuntimeError,
         "cell field #0 defines no group entirely (a zone needs all its cells)"),
        (dict(cell_fields=[(["s"], [10, 11, 12], [1.0] * 3, [good_rule])]), RuntimeError,
         "cell field #0: no Gauss rule given for TRI3"),
        (dict(cell_fields=[(["s"], [12], [1.0], [])]), RuntimeError, "cell field #0: no Gauss rule given for QUA4"),
        (dict(cell_fields=[(["s"], [12], [1.0], [one_point, good_rule])]), RuntimeError,
         "QUA4: the external rule has 1 point(s), pymavlor's has 4"),
        (dict(cell_fields=[(["s"], [12], [1.0], [good_rule])]), RuntimeError,
         "cell field #0: 1 values where its cells call for 4"),
        (dict(blocks=[("QUA4", [101, 104, 105, 102], [7], ["A"]), ("QUA4", [101, 104, 105, 102], [7], ["B"])],
              cell_fields=[(["s"], [7], [1.0], "cell")]), RuntimeError, "cell tag 7 appears twice"),
        (dict(order="abaqus"), ValueError, "unknown node order 'abaqus' (expected 'pymavlor', 'gmsh' or 'med')"),
        (dict(blocks=[("TRI3", [1, 2, 3], ["A"], None, None)]), ValueError,
         "block 0: expected (element_type, node_tags, cell_tags, groups)"),
        (dict(blocks=[("TRI3", [1, 2, 3], None, ["A"])]), TypeError, None),
        (dict(blocks=[("TRI3", [1, 2, 3], "A")]), TypeError, "Can't extract `str` to `Vec`"),
        (dict(blocks=[("TRI9", [1, 2, 3], ["A"])]), ValueError, None),
        (dict(node_coords="0 0"), TypeError, "Can't extract `str` to `Vec`"),
        (dict(node_tags=[-1] * 6), OverflowError, None),
        (dict(node_fields=None), TypeError, None),
        (dict(node_fields=[(["T"], [100])]), ValueError,
         "node field 0: expected (components, node_tags, values): missing entry 2"),
        (dict(cell_fields=[(["s"], [12], [1.0])]), ValueError,
         "cell field 0: expected (components, cell_tags, values, layout): missing entry 3"),
        (dict(cell_fields=[(["s"], [12], [1.0], "cells")]), ValueError,
         "cell field 0: layout 'cells' is neither 'cell' nor a list of Gauss rules"),
        (dict(cell_fields=[(["s"], [12], [1.0], "cell"), (["s"], [12], [1.0], [("QUA4", [], [])])]), ValueError,
         "cell field 1: expected Gauss rules (element_type, ref_nodes, xi, weights): missing entry 3"),
    ]
    for change, kind, text in cases:
        c = pm.Coords(2)
        c.add_node([9.0, 9.0])
        args = dict(node_tags=tags, node_coords=xyz, blocks=blocks)
        args.update(change)
        with pytest.raises(kind) as err:
            pm.from_arrays(c, **args)
        if text is not None:
            assert str(err.value) == text, change
        assert c.capacity() == 1 and c.node_count() == 1, change


# ---- Gauss rules across reference elements ----

def module_rule(t, order):
    """The kind's default rule and reference nodes (numbered in `order`), as to_arrays lists them."""
    c, m, f, e = kind_mesh(t, cells=1)
    (_, ref, xi, w), = pm.to_arrays({"g": m}, element_fields=[e], gauss=True, order=order)["cell_fields"][0][3]
    return np.asarray(ref), np.asarray(xi), np.asarray(w)


def reference_monomial(t, powers):
    """The exact integral of x^a y^b z^c over the module's reference element of t."""
    f = math.factorial
    if t.startswith(("SEG", "QUA", "HEX")):
        return np.prod([0.0 if p % 2 else 2.0 / (p + 1) for p in powers])
    if t.startswith("TRI"):
        a, b = powers
        return f(a) * f(b) / f(a + b + 2)
    if t.startswith("TET"):
        a, b, c = powers
        return f(a) * f(b) * f(c) / f(a + b + c + 3)
    if t.startswith("PENTA"):
        a, b, c = powers
        return f(a) * f(b) / f(a + b + 2) / (c + 1)
    a, b, c = powers  # pyramid: square [-(1 - z), 1 - z]^2 at height z in [0, 1]
    z, w = np.polynomial.legendre.leggauss(12)
    z, w = 0.5 * (z + 1), 0.5 * w
    side = lambda p, s: 0.0 if p % 2 else 2.0 * s ** (p + 1) / (p + 1)
    return float(sum(wi * zi ** c * side(a, 1 - zi) * side(b, 1 - zi) for zi, wi in zip(z, w)))


def polynomial_integral(t, A, b, powers):
    """∫ y^powers over the image y = A x + b of the reference element, expanded exactly."""
    d = len(b)
    total = 0.0
    # Expand prod_i (A_i . x + b_i)^p_i into monomials of x, degree ≤ 2 here.
    terms = {(0,) * d: 1.0}
    for i, p in enumerate(powers):
        for _ in range(p):
            nxt = {}
            for mono, coef in terms.items():
                nxt[mono] = nxt.get(mono, 0.0) + coef * b[i]
                for j in range(d):
                    m2 = list(mono)
                    m2[j] += 1
                    nxt[tuple(m2)] = nxt.get(tuple(m2), 0.0) + coef * A[i, j]
            terms = nxt
    for mono, coef in terms.items():
        total += coef * reference_monomial(t, mono)
    return abs(np.linalg.det(A)) * total


@pytest.mark.parametrize("order", ["pymavlor", "gmsh", "med"])
@pytest.mark.parametrize("t", [t for t in NODES if t != "POI1"])
def test_external_rules_integrate_and_match(t, order):
    ref, xi, w = module_rule(t, order)
    d = len(xi) // len(w)
    rng = np.random.default_rng(len(t) + len(order))
    A = rng.uniform(-1, 1, (d, d)) + 2 * np.eye(d)
    if d > 1:
        A[[0, 1]] = A[[1, 0]]  # a mirrored element: weights stay positive
    b = rng.uniform(-3, 3, d)
    ext = (ref.reshape(-1, d) @ A.T + b).ravel()
    X, W = pm.gauss_to_external(t, ext.tolist(), order)
    X, W = np.asarray(X).reshape(-1, d), np.asarray(W)
    # Mirrored or not, the weights are the module's scaled by |det A|, and sum to the element's measure.
    np.testing.assert_allclose(W, abs(np.linalg.det(A)) * w, rtol=1e-13)
    np.testing.assert_allclose(W.sum(), polynomial_integral(t, A, b, (0,) * d), rtol=1e-13)
    for powers in [p for p in np.ndindex(*(3,) * d) if sum(p) <= 2]:
        exact = polynomial_integral(t, A, b, powers)
        got = float(np.sum(W * np.prod(X ** np.array(powers), axis=1)))
        assert got == pytest.approx(exact, rel=1e-11, abs=1e-11), powers
    perm = rng.permutation(len(W))
    found = pm.match_gauss(t, ext, X[perm].ravel().tolist(), W[perm].tolist(), order)
    assert [int(perm[j]) for j in found] == list(range(len(W)))


def test_gauss_refusals():
    square = [0, 0, 1, 0, 1, 1, 0, 1]
    X, W = pm.gauss_to_external("QUA4", square, "gmsh")
    assert X == pytest.approx([0.21132486540518708, 0.21132486540518708, 0.7886751345948129, 0.21132486540518708,
                               0.7886751345948129, 0.7886751345948129, 0.21132486540518708, 0.7886751345948129])
    assert W == [0.25] * 4
    assert pm.match_gauss("QUA4", square, list(np.asarray(X).reshape(4, 2)[::-1].ravel()), W[::-1], "gmsh") == \
        [3, 2, 1, 0]
    moved = list(X)
    moved[0] += 1e-6
    with pytest.raises(RuntimeError, match="^QUA4: Gauss point 0 of pymavlor's rule has no counterpart"):
        pm.match_gauss("QUA4", square, moved, W, "gmsh")
    moved[0] = X[0] + 1e-10
    assert pm.match_gauss("QUA4", square, moved, W, "gmsh") == [0, 1, 2, 3]
    with pytest.raises(RuntimeError, match=r"^QUA4: the external rule has 3 point\(s\), pymavlor's has 4$"):
        pm.match_gauss("QUA4", square, X[:6], W[:3], "gmsh")
    # the right weight count with a coordinate too few or too many: the coordinates are counted
    for xi in (X[:7], X + [0.5]):
        with pytest.raises(RuntimeError, match=rf"^QUA4: the external rule has 4 point\(s\) but {len(xi)} coordinate "
                                               r"value\(s\); its points take 8 \(2 per point\)$"):
            pm.match_gauss("QUA4", square, xi, W, "gmsh")
    with pytest.raises(RuntimeError, match=r"^TRI6: the external reference element is not an affine image of "
                                           r"pymavlor's \(node 3 does not land where the Pymavlor numbering puts it\)$"):
        pm.gauss_to_external("TRI6", [0, 0, 1, 0, 0, 1, 0.6, 0, 0.5, 0.5, 0, 0.5], "pymavlor")
    for values in ([0] * 5, [0] * 7):
        with pytest.raises(RuntimeError, match="^TRI3: the reference element holds 3 nodes of 2 coordinates, got"):
            pm.gauss_to_external("TRI3", values, "vtk")
    with pytest.raises(RuntimeError, match="^POI1: no reference element to map$"):
        pm.gauss_to_external("POI1", [], "vtk")
    # NaN never becomes a rule.
    with pytest.raises(RuntimeError, match="not a finite number"):
        pm.gauss_to_external("TRI3", [0, 0, 1, 0, 0, math.nan], "vtk")
    with pytest.raises(RuntimeError, match="not a finite number"):
        pm.match_gauss("QUA4", square, [math.nan] + list(X[1:]), W, "gmsh")
    # All nodes at one point: a zero map, every point there with weight 0.
    X0, W0 = pm.gauss_to_external("TRI3", [2, 3] * 3, "vtk")
    assert X0 == [2.0, 3.0] * 3 and W0 == [0.0] * 3
    with pytest.raises(ValueError, match="^unknown node order"):
        pm.match_gauss("QUA4", square, X, W, "abaqus")
    with pytest.raises(TypeError):
        pm.gauss_to_external(None, square, "gmsh")
    with pytest.raises(TypeError):
        pm.gauss_to_external("QUA4", "0 0", "gmsh")
