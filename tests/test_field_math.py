import math
import operator

import numpy as np
import pytest

import pymavlor as pm
from meshes import quad_and_triangles

KINDS = ["NodeField", "ElementField", "SubNodeField", "SubElementField"]
ANY_FIELD = "expected a NodeField, SubNodeField, ElementField or SubElementField"

FUNCTIONS = [
    ("abs", np.abs), ("sqrt", np.sqrt), ("exp", np.exp), ("log", np.log), ("log10", np.log10), ("cos", np.cos),
    ("sin", np.sin), ("tan", np.tan), ("cosh", np.cosh), ("sinh", np.sinh), ("tanh", np.tanh),
]

# Zeros, negatives, huge values and non-numbers: domain errors and overflow are IEEE results.
SAMPLES = [0.0, -0.0, -1.0, -4.0, 0.5, 2.0, 1e-300, 750.0, -750.0, 1e300, math.inf, -math.inf, math.nan, 3.25]




def zones(x):
    return list(x) if isinstance(x, (pm.NodeField, pm.ElementField)) else [x]


def table(z):
    """A zone's values, one row per node or Gauss point."""
    if isinstance(z, pm.SubNodeField):
        return np.array([z.node_values(i) for i in range(z.node_count())])
    return np.array([z.point_values(c, g) for c in range(z.cell_count()) for g in range(z.gauss_count())])


def set_row(z, row, k, v):
    if isinstance(z, pm.SubNodeField):
        z.set(row, k, v)
    else:
        z.set(row // z.gauss_count(), row % z.gauss_count(), k, v)


def fill(x, samples):
    i = 0
    for z in zones(x):
        for row in range(len(table(z))):
            for k in range(z.component_count()):
                set_row(z, row, k, samples[i % len(samples)])
                i += 1
    return x


def make_on(m, fes, kind, components, samples):
    agg = pm.NodeField(m, list(components)) if "Node" in kind else pm.ElementField(fes, list(components))
    fill(agg, samples)
    return agg[0] if kind.startswith("Sub") else agg


def make(kind, components=("ux", "uy"), samples=SAMPLES):
    return make_on(*quad_and_triangles(), kind, components, samples)


def close(a, b):
    """The C library and NumPy may differ in the last bit; infinities and NaN must match exactly."""
    np.testing.assert_allclose(a, b, rtol=1e-15, atol=0)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name, reference", FUNCTIONS)
def test_math_functions_against_numpy(kind, name, reference):
    x = make(kind)
    before = [table(z) for z in zones(x)]
    r = getattr(pm, name)(x)
    assert type(r) is type(x) and len(zones(r)) == len(before)
    with np.errstate(all="ignore"):
        for z, rz, b in zip(zones(x), zones(r), before):
            assert rz.components() == z.components()
            close(table(rz), reference(b))
            np.testing.assert_array_equal(table(z), b)
    if "Element" in kind:
        # The methods apply the same kernels.
        for rz, mz in zip(zones(r), zones(getattr(x, name)())):
            np.testing.assert_array_equal(table(mz), table(rz))


def test_domain_errors_are_ieee_values():
    s = make("SubElementField", ["a"], [0.0, -1.0, -4.0, -0.0])
    lg, sq, ab = (table(fn(s))[:, 0] for fn in (pm.log, pm.sqrt, pm.abs))
    assert lg[0] == -math.inf and math.isnan(lg[1]) and math.isnan(sq[2])
    assert math.copysign(1.0, ab[3]) == 1.0


@pytest.mark.parametrize("kind", KINDS)
def test_results_are_new_zones(kind):
    x = make(kind)
    before = [table(z) for z in zones(x)]
    for fn in (pm.cos, pm.abs):
        for z in zones(fn(x)):
            set_row(z, 0, 0, 99.0)
    for z, b in zip(zones(x), before):
        np.testing.assert_array_equal(table(z), b)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: pm.abs(3.0), ANY_FIELD),
        (lambda f: pm.sqrt("field"), ANY_FIELD),
        (lambda f: pm.tanh(f.__class__), ANY_FIELD),
        (lambda f: pm.exp(pm.Coords(2)), ANY_FIELD),
        (lambda f: pm.abs(), "abs() missing 1 required positional argument: 'field'"),
        (lambda f: pm.log(f, f), "log() takes 1 positional arguments but 2 were given"),
        (lambda f: pm.cos(fields=f), "cos() got an unexpected keyword argument 'fields'"),
        (lambda f: pm.psca(f), "psca() missing 1 required positional argument: 'y'"),
        (lambda f: pm.psca(3.0, f), ANY_FIELD),
        (lambda f: pm.psca(f, y=f, x=f), "psca() got multiple values for argument 'x'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call(make("ElementField"))
    assert str(e.value) == message


def test_keyword_arguments():
    f = make("ElementField")
    np.testing.assert_array_equal(table(pm.abs(field=f)[1]), table(pm.abs(f)[1]))
    np.testing.assert_array_equal(table(pm.psca(y=f, x=f)[0]), table(pm.psca(f, f)[0]))


# ---- psca ----


def held_rows(kind, k):
    """The rows of zone k of a psca result: the nodes the TRI3 zone of a NodeField shares with the QUA4
    one (its rows 0 and 3) are held by the QUA4 zone only."""
    return [1, 2] if kind == "NodeField" and k == 1 else slice(None)


@pytest.mark.parametrize("kind", KINDS)
def test_psca_of_a_field_with_itself(kind):
    x = make(kind, ["a", "b", "c"], [1.0, -2.0, 0.5, 3.0, 0.0, -1.5, 2.5])
    r = pm.psca(x, x)
    assert type(r) is type(x) and len(zones(r)) == len(zones(x))
    for k, (z, rz) in enumerate(zip(zones(x), zones(r))):
        assert rz.components() == ["psca"]
        v = table(z)[held_rows(kind, k)]
        np.testing.assert_allclose(table(rz)[:, 0], (v * v).sum(axis=1), rtol=1e-15)


@pytest.mark.parametrize("kind", KINDS)
def test_psca_aligns_components_by_name(kind):
    m, fes = quad_and_triangles()
    x = make_on(m, fes, kind, ["a", "b", "c"], [1.0, -2.0, 0.5, 3.0])
    y = make_on(m, fes, kind, ["c", "z", "a"], [2.0, 7.0, -1.0, 0.25, 4.0])
    r = pm.psca(x, y)
    assert len(zones(r)) == len(zones(x))
    for k, (zx, zy, rz) in enumerate(zip(zones(x), zones(y), zones(r))):
        # y's value at a shared node is its first zone's: equal to its second zone's here only where
        # the fill repeats; the held rows read both from the first zone.
        vx, vy = table(zx)[held_rows(kind, k)], table(zy)[held_rows(kind, k)]
        np.testing.assert_allclose(table(rz)[:, 0], vx[:, 0] * vy[:, 2] + vx[:, 2] * vy[:, 0], rtol=1e-15)


def test_psca_pairs_element_zones_by_support():
    m, fes = quad_and_triangles()
    x = fill(pm.ElementField(fes, ["E", "nu"]), [1.0, 2.0, -3.0])
    y = fill(pm.ElementField(fes, ["nu", "T"]), [0.5, -1.0, 4.0, 2.0])
    r = pm.psca(x, y)
    for zx, zy, rz in zip(x, y, r):
        np.testing.assert_allclose(table(rz)[:, 0], table(zx)[:, 1] * table(zy)[:, 0], rtol=1e-15)
    # y lacks a zone on the TRI3 space: that zone of x is left out.
    only_quad = pm.psca(x, y[0:1])
    assert len(only_quad) == 1 and only_quad[0].cell_count() == 1
    assert len(pm.psca(x[0:1], y[1:])) == 0
    # Two zones of y on one space: each name read from the first carrying it.
    z = fill(pm.ElementField(fes, ["E"]), [10.0])
    r = pm.psca(x, z[0:1] | y[0:1])
    np.testing.assert_allclose(table(r[0])[:, 0], table(x[0])[:, 0] * 10.0 + table(x[0])[:, 1] * table(y[0])[:, 0],
                               rtol=1e-15)
    # Sub-fields on different spaces.
    with pytest.raises(RuntimeError, match="^pscal: operands are not on the same support$"):
        pm.psca(x[0], x[1])


OPS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv, "**": operator.pow}


def test_psca_and_xty_of_element_zones_sharing_a_support():
    """Zones of one field on one support, with other names, count as one zone there."""
    m, fes = quad_and_triangles()
    e = fill(pm.ElementField(fes, ["E"]), [2.0, -1.0, 0.5])
    nu = fill(pm.ElementField(fes, ["nu"]), [3.0, 0.25])
    split = e[0:2]
    split.add_subs(nu)
    both = fill(pm.ElementField(fes, ["nu", "E"]), [1.5, -2.0, 4.0])
    assert len(split) == 4
    want = [table(e[k])[:, 0] * table(both[k])[:, 1] + table(nu[k])[:, 0] * table(both[k])[:, 0] for k in range(2)]
    for x, y in [(split, both), (both, split)]:
        r = pm.psca(x, y)
        assert len(r) == 2
        for k in range(2):
            np.testing.assert_allclose(table(r[k])[:, 0], want[k], rtol=1e-15)
        assert pm.xty(x, y) == pytest.approx(sum(w.sum() for w in want), rel=1e-14)
    squares = pm.psca(split, split)
    assert len(squares) == 2
    np.testing.assert_allclose(table(squares[0])[:, 0], table(e[0])[:, 0] ** 2 + table(nu[0])[:, 0] ** 2, rtol=1e-15)


@pytest.mark.parametrize("symbol", OPS)
def test_element_fields_on_two_spaces_over_one_mesh_pair_point_by_point(symbol):
    """Two spaces built over one mesh place the same Gauss points: their zones pair as on one space."""
    m, fes = quad_and_triangles()
    a = fill(pm.ElementField(fes, ["E", "nu"]), [1.5, 2.0, -3.0, 0.25, 0.5])
    b = fill(pm.ElementField(pm.FiniteElementSpace(m), ["nu", "T"]), [0.5, -1.0, 4.0, 2.0, 3.0])
    op = OPS[symbol]
    r = op(a, b)
    assert len(r) == len(a)
    dot = 0.0
    for za, zb, rz, pz in zip(a, b, r, pm.psca(a, b)):
        ta, tb = table(za), table(zb)
        only_b = -tb[:, 1] if symbol == "-" else tb[:, 1]
        with np.errstate(all="ignore"):
            want = np.column_stack([ta[:, 0], op(ta[:, 1], tb[:, 0]), only_b])
        assert rz.components() == ["E", "nu", "T"]
        np.testing.assert_array_equal(table(rz), want)
        np.testing.assert_array_equal(table(pz)[:, 0], ta[:, 1] * tb[:, 0])
        dot += ta[:, 1] @ tb[:, 0]
    assert pm.xty(a, b) == pytest.approx(dot, rel=1e-14)
    # With a sub-field on the right: the zone on the other space over its submesh.
    np.testing.assert_array_equal(table(op(a, b[1])[1]), table(r[1]))
    # Other Gauss points (one point per cell) for a name both carry: refused, naming the two zones.
    c = fill(pm.ElementField(pm.FiniteElementSpace(m, quadrature="REDUCED"), ["nu"]), [7.0])
    for call in (op, pm.xty, pm.psca):
        with pytest.raises(RuntimeError, match=r"^ElementField: zone 0 \(on <SubFiniteElementSpace #\w+>\) and zone 0 "
                           r"of the other operand \(on <SubFiniteElementSpace #\w+>\) carry nu at different Gauss "
                           r"points of one submesh; their values cannot be paired$"):
            call(a, c)
    # Without a name in common nothing needs pairing: both sides are copied.
    t = fill(pm.ElementField(pm.FiniteElementSpace(m, quadrature="REDUCED"), ["T"]), [7.0])
    assert len(op(a, t)) == 4 and pm.xty(a, t) == 0.0 and len(pm.psca(a, t)) == 0
    # Another Coords is refused.
    _, fes2 = quad_and_triangles()
    elsewhere = fill(pm.ElementField(fes2, ["nu"]), [7.0])
    for call in (pm.xty, pm.psca):
        with pytest.raises(RuntimeError, match="^mismatched Coords$"):
            call(a, elsewhere)


BINARY = {**OPS, "psca": pm.psca, "xty": pm.xty}
PAIRINGS = [(s, p) for s in OPS for p in ("field/field", "field/sub", "sub/field", "sub/sub")] + [
    (s, p) for s in ("psca", "xty") for p in ("field/field", "sub/sub")
]


def operand_pair(flavour, pairing, x_mesh, y_mesh):
    """x on one mesh, y on another (or the same): whole fields or their first zones."""
    kind = flavour + "Field"
    x = make_on(*x_mesh, kind, ("ux", "uy"), [1.5, 2.0, -3.0, 0.25, 0.5])
    y = make_on(*y_mesh, kind, ("uy", "T"), [0.5, -1.0, 4.0, 2.0, 3.0])
    return tuple(f[0] if side == "sub" else f for f, side in zip((x, y), pairing.split("/")))


@pytest.mark.parametrize("flavour", ["Node", "Element"])
@pytest.mark.parametrize("symbol, pairing", PAIRINGS)
def test_binary_operations_refuse_operands_on_two_coords(flavour, symbol, pairing):
    """Fields and zones on two registries are refused, whatever the operator and operand kinds."""
    x, y = operand_pair(flavour, pairing, quad_and_triangles(), quad_and_triangles())
    if pairing == "sub/field":
        # A zone on the left takes no whole field, on one registry or two.
        with pytest.raises(TypeError, match=f"^unsupported operand: expected a float or a Sub{flavour}Field$"):
            BINARY[symbol](x, y)
        return
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        BINARY[symbol](x, y)


@pytest.mark.parametrize("flavour", ["Node", "Element"])
@pytest.mark.parametrize("symbol, pairing", [p for p in PAIRINGS if p[1] != "sub/field"])
def test_binary_operations_on_one_coords_pair_the_first_zones(flavour, symbol, pairing):
    mesh = quad_and_triangles()
    x, y = operand_pair(flavour, pairing, mesh, mesh)
    tx, ty = table(zones(x)[0]), table(zones(y)[0])
    r = BINARY[symbol](x, y)
    if symbol == "xty":
        if pairing == "sub/sub":
            assert r == pytest.approx(tx[:, 1] @ ty[:, 0], rel=1e-14)
        return
    got = table(zones(r)[0])
    if symbol == "psca":
        np.testing.assert_array_equal(got[:, 0], tx[:, 1] * ty[:, 0])
        return
    with np.errstate(all="ignore"):
        want = OPS[symbol](tx[:, 1], ty[:, 0])
    assert zones(r)[0].components() == ["ux", "uy", "T"]
    np.testing.assert_array_equal(got[:, 1], want)


@pytest.mark.parametrize(
    "x_kind, y_kind, message",
    [
        ("NodeField", "ElementField", "psca: both operands must be NodeFields"),
        ("ElementField", "NodeField", "psca: both operands must be ElementFields"),
        ("ElementField", "SubElementField", "psca: both operands must be ElementFields"),
        ("SubNodeField", "NodeField", "psca: both operands must be SubNodeFields"),
        ("SubElementField", "SubNodeField", "psca: both operands must be SubElementFields"),
        ("SubElementField", None, "psca: both operands must be SubElementFields"),
    ],
)
def test_psca_operands_of_different_classes(x_kind, y_kind, message):
    y = make(y_kind) if y_kind else 2.0
    with pytest.raises(TypeError) as e:
        pm.psca(make(x_kind), y)
    assert str(e.value) == message


def test_psca_result_is_new():
    x = make("SubElementField")
    before = table(x)
    r = pm.psca(x, x)
    set_row(r, 0, 0, 5.0)
    np.testing.assert_array_equal(table(x), before)
