import math
import operator
import re

import numpy as np
import pytest

import pymavlor as pm
from meshes import quad_and_triangles

TAG = r"#[0-9a-f]{1,6}"




def close(a, b):
    """Equal up to the last bits (the C library and NumPy may round pow differently); NaN equals NaN."""
    np.testing.assert_allclose(a, b, rtol=4e-16, atol=0)


def values(sub):
    """A zone's values as an array (cell, gauss, component)."""
    return np.array([[sub.point_values(c, g) for g in range(sub.gauss_count())] for c in range(sub.cell_count())])


def fill(field, start=1.0):
    """Distinct values at every point of every zone, alternating in sign."""
    v = start
    for i in range(len(field)):
        s = field[i]
        for c in range(s.cell_count()):
            for g in range(s.gauss_count()):
                for k in range(s.component_count()):
                    s.set(c, g, k, v if k % 2 == 0 else -v)
                    v += 0.5
    return field


@pytest.fixture
def fes():
    return quad_and_triangles()[1]


@pytest.fixture
def f(fes):
    return fill(pm.ElementField(fes, ["E", "nu"]))


# ---- construction ----


def test_construction_builds_one_zero_zone_per_subspace(fes):
    f = pm.ElementField(fes, ["E", "nu"])
    assert len(f) == 2 and f.components() == ["E", "nu"]
    shapes = [(s.cell_count(), s.gauss_count(), s.component_count(), s.components()) for s in f]
    assert shapes == [(1, 4, 2, ["E", "nu"]), (2, 3, 2, ["E", "nu"])]
    assert all(not values(s).any() for s in f)
    g = pm.ElementField.with_components_per_subspace(fes, [["E"], ("T", "E")])
    assert [s.components() for s in g] == [["E"], ["T", "E"]]
    assert g.components() == ["E", "T"]


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda fes: pm.ElementField(fes[0], ["E"]), TypeError,
         "'SubFiniteElementSpace' object is not an instance of 'FiniteElementSpace'", "fespace"),
        (lambda fes: pm.ElementField(fes, "E"), TypeError, None, "components"),
        (lambda fes: pm.ElementField(fes, []), RuntimeError, "SubElementField requires at least one component", None),
        (lambda fes: pm.ElementField(fes, ["E", "E"]), RuntimeError, "duplicate component name: E", None),
        (lambda fes: pm.ElementField.with_components_per_subspace(fes, [["E"]]), RuntimeError,
         "ElementField: 1 component list(s) supplied for 2 subspace(s)", None),
        (lambda fes: pm.ElementField.with_components_per_subspace(fes, ["E", "T"]), TypeError, None,
         "components_per_subspace"),
        (lambda fes: pm.ElementField(fes), TypeError,
         "ElementField() missing 1 required positional argument: 'components'", None),
    ],
)
def test_construction_errors(fes, call, exc, message, note):
    with pytest.raises(exc) as e:
        call(fes)
    if message is not None:
        assert str(e.value) == message
    assert getattr(e.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_zone_class_cannot_be_called(f):
    with pytest.raises(TypeError):
        type(f[0])()


# ---- indexing ----


def test_integer_indexing_gives_views_of_the_zones(f):
    f[-1].set_value(1, 2, "E", 42.0)
    assert f[1].value(1, 2, "E") == 42.0
    f[-2].set_value(0, 3, "nu", 7.0)
    assert f[0].get(0, 3, 1) == 7.0
    assert f[True].cell_count() == 2  # an object with an integer value


@pytest.mark.parametrize(
    "key, exc, message",
    [
        (2, IndexError, "ElementField index 2 out of range (len=2)"),
        (-3, IndexError, "ElementField index -3 out of range (len=2)"),
        (1.5, TypeError, "ElementField indices must be integers or slices"),
        ([0, 1], TypeError, "ElementField indices must be integers or slices"),
        (2**63, IndexError, f"ElementField index {2**63} out of range (len=2)"),
        (None, TypeError, "ElementField indices must be integers or slices"),
        ("T", RuntimeError, 'filter_components: no zone carries any of ["T"]'),
        ([], RuntimeError, "filter_components: no zone carries any of []"),
    ],
)
def test_indexing_errors(f, key, exc, message):
    with pytest.raises(exc) as e:
        f[key]
    assert str(e.value) == message


def test_slices_share_zones_and_keep_order(f):
    empty = f[1:1]
    assert len(empty) == 0 and str(empty) == "ElementField: 0 subfield(s)"
    with pytest.raises(RuntimeError, match=r"^expected a unitary ElementField \(exactly one subfield\(s\)\), found 0$"):
        empty.unit()
    rev = f[::-1]
    assert [s.cell_count() for s in rev] == [2, 1]
    rev[0].set_value(0, 0, "E", -5.0)
    assert f[1].value(0, 0, "E") == -5.0
    assert f[0:1].unit().cell_count() == 1
    with pytest.raises(ValueError):
        f[::0]


def test_name_indexing_filters(fes):
    g = pm.ElementField.with_components_per_subspace(fes, [["T"], ["E", "nu", "T"]])
    only_t = g["T"]
    assert [s.components() for s in only_t] == [["T"], ["T"]]
    # New zones, the zone carrying T alone as well: writing into them leaves the source as it was.
    only_t[0].set_value(0, 0, "T", 3.0)
    only_t[1].set_value(0, 0, "T", 4.0)
    assert g[0].value(0, 0, "T") == 0.0 and g[1].value(0, 0, "T") == 0.0
    by_list = g[["nu", "E", "X"]]
    assert len(by_list) == 1 and by_list[0].components() == ["E", "nu"]
    by_tuple = g[("nu", "E")]
    assert len(by_tuple) == 1 and by_tuple[0].components() == ["E", "nu"]
    assert g.filter_components("E").components() == ["E"]


def test_iteration_and_truth(f):
    assert [s.gauss_count() for s in f] == [4, 3]
    assert bool(f) and not f[0:0]


# ---- add_sub, add_subs, unit ----


def test_add_sub_of_an_own_zone(f):
    first = f[0]
    f.add_sub(first)
    assert len(f) == 3
    f[-1].set_value(0, 0, "E", 11.0)
    assert f[0].value(0, 0, "E") == 11.0
    # Updated once, not once per holder.
    f.add_to_component("E", 1.0)
    assert f[0].value(0, 0, "E") == 12.0
    with pytest.raises(RuntimeError) as e:
        f[0:3]
    assert re.fullmatch(
        r"ElementField: component E is carried by two zones on the same support <SubFiniteElementSpace " + TAG +
        r">\. Component fields must be unique per support; call consolidate to fuse zones that legitimately share "
        r"a support\.", str(e.value))
    assert len(f | f) == 2


def test_add_subs(f, fes):
    other = pm.ElementField(fes, ["T"])
    f.add_subs(other)
    assert [s.components() for s in f] == [["E", "nu"], ["E", "nu"], ["T"], ["T"]]
    f.add_subs(other)
    assert len(f) == 6
    with pytest.raises(RuntimeError) as e:
        f.add_subs(f)
    assert str(e.value).startswith("Already mutably borrowed: ") and e.value.__notes__ == ["while processing 'other'"]
    assert len(f) == 6


@pytest.mark.parametrize(
    "call, note",
    [(lambda f: f.add_sub(f), "sub"), (lambda f: f.add_sub(3), "sub"), (lambda f: f.add_subs(f[0]), "other")],
)
def test_add_sub_argument_errors(f, call, note):
    with pytest.raises(TypeError) as e:
        call(f)
    assert e.value.__notes__ == [f"while processing '{note}'"]
    assert len(f) == 2


def test_unit(f):
    with pytest.raises(RuntimeError, match=r"^expected a unitary ElementField \(exactly one subfield\(s\)\), found 2$"):
        f.unit()
    u = f[1:].unit()
    u.set_value(0, 0, "nu", 9.0)
    assert f[1].value(0, 0, "nu") == 9.0


# ---- component operations and reductions ----


@pytest.mark.parametrize(
    "method, fn",
    [
        ("add_to_component", lambda v, s: v + s),
        ("sub_to_component", lambda v, s: v - s),
        ("mul_to_component", lambda v, s: v * s),
        ("div_to_component", lambda v, s: v / s),
    ],
)
@pytest.mark.parametrize("on_zone", [False, True])
def test_component_operations_change_one_component_in_place(f, method, fn, on_zone):
    before = [values(s) for s in f]
    target = f[1] if on_zone else f
    getattr(target, method)("nu", 4)
    for i, s in enumerate(f):
        expected = before[i].copy()
        if not on_zone or i == 1:
            expected[..., 1] = fn(expected[..., 1], 4.0)
        np.testing.assert_array_equal(values(s), expected)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda f: f.add_to_component("T", 1.0), RuntimeError, "no sub-field defines component T"),
        (lambda f: f.div_to_component("E", 0.0), RuntimeError, "div_to_component: division by zero"),
        (lambda f: f.div_to_component("T", -0.0), RuntimeError, "div_to_component: division by zero"),
        (lambda f: f[0].mul_to_component("T", 2.0), RuntimeError, "unknown component: T"),
        (lambda f: f[0].div_to_component("E", -0.0), RuntimeError, "div_to_component: division by zero"),
        (lambda f: f[0].set_uniform("T", 1.0), RuntimeError, "unknown component: T"),
        (lambda f: f.add_to_component("E", "1"), TypeError, None),
        (lambda f: f[0].sub_to_component(1, 1.0), TypeError, None),
    ],
)
def test_component_operation_errors_change_nothing(f, call, exc, message):
    before = [values(s) for s in f]
    with pytest.raises(exc) as e:
        call(f)
    if message:
        assert str(e.value) == message
    for s, b in zip(f, before):
        np.testing.assert_array_equal(values(s), b)


def test_division_by_nan_is_written(f):
    f[0].div_to_component("E", math.nan)
    assert np.isnan(values(f[0])[..., 0]).all() and not np.isnan(values(f[0])[..., 1]).any()


def test_reductions_against_numpy(f):
    allv = np.concatenate([values(s).reshape(-1, 2) for s in f])
    assert f.min() == f.min(None) == f.min(component=None) == allv.min()
    assert f.max() == allv.max()
    assert f.min("E") == allv[:, 0].min() and f.max("nu") == allv[:, 1].max()
    assert f.sum("E") == pytest.approx(allv[:, 0].sum())
    z = values(f[1])
    assert f[1].min() == z.min() and f[1].max(None) == z.max()
    assert f[1].sum("nu") == pytest.approx(z[..., 1].sum())
    assert f[1].max("E") == z[..., 0].max()


def test_extrema_ignore_nan(f):
    f[0].set_value(0, 0, "E", math.nan)
    assert f.max("E") == max(v for s in f for v in values(s)[..., 0].ravel() if not math.isnan(v))
    f[0].set_uniform("E", math.nan)
    f[1].set_uniform("E", math.nan)
    assert math.isnan(f.min("E")) and math.isnan(f[0].max("E"))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f.max("T"), "max: no sub-field defines component T"),
        (lambda f: f.sum("T"), "sum: no sub-field defines component T"),
        (lambda f: f[0].min("T"), "unknown component: T"),
        (lambda f: f[0].sum("T"), "unknown component: T"),
    ],
)
def test_reduction_errors(f, call, message):
    with pytest.raises(RuntimeError) as e:
        call(f)
    assert str(e.value) == message


def test_reductions_of_a_zone_without_cells():
    c = pm.Coords(2)
    s = pm.ElementField(pm.FiniteElementSpace(pm.Mesh(c, "QUA4")), ["E"])[0]
    total = s.sum("E")
    assert total == 0.0 and math.copysign(1.0, total) == -1.0
    with pytest.raises(RuntimeError, match=r"^min: no value for component E \(empty support\)$"):
        s.min("E")
    with pytest.raises(RuntimeError, match="^max: the field holds no value$"):
        s.max()


def test_consolidate(fes):
    a = pm.ElementField(fes, ["T"])
    b = pm.ElementField(fes, ["q"])
    a[0].set_uniform("T", 2.0)
    b[0].set_uniform("q", 3.0)
    both = a[0:2]
    both.add_subs(b)
    assert len(both) == 4
    fused = both.consolidate()
    assert [s.components() for s in fused] == [["T", "q"], ["T", "q"]]
    assert (values(fused[0]) == [2.0, 3.0]).all()
    assert len(both) == 4
    # `|` fuses the zones on one space as consolidate does.
    joined = a | b
    assert [s.components() for s in joined] == [["T", "q"], ["T", "q"]]
    np.testing.assert_array_equal(values(joined[0]), values(fused[0]))
    clash = pm.ElementField(fes, ["T"])
    clash[0].set_value(0, 2, "T", 1.0)
    a.add_sub(clash[0])
    with pytest.raises(RuntimeError, match="^incoherent ElementField on shared support: cell 0, gauss 0"):
        a.consolidate()


# ---- the zone class ----


def test_zone_accessors(f):
    s = f[1]
    assert (s.cell_count(), s.gauss_count(), s.component_count(), s.components()) == (2, 3, 2, ["E", "nu"])
    assert s.component_index("nu") == 1 and s.component_index("E") == 0 and s.component_index("e") is None
    s.set_value(1, 2, "nu", 5.5)
    assert s.get(1, 2, 1) == s.value(1, 2, "nu") == s[1, 2, "nu"] == 5.5
    s.set(0, 1, 0, -1.25)
    assert s.point_values(0, 1)[0] == -1.25
    s.set_cell_uniform(1, "E", 8.0)
    assert (values(s)[1, :, 0] == 8.0).all() and values(s)[0, 0, 0] != 8.0
    before = values(s)
    s.set_uniform("nu", 0.3)
    after = values(s)
    assert (after[..., 1] == 0.3).all() and (after[..., 0] == before[..., 0]).all()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.get(2, 0, 0), "SubElementField: cell index 2 ≥ cell_count 2"),
        (lambda s: s.get(0, 3, 5), "SubElementField: gauss index 3 ≥ gauss_count 3"),
        (lambda s: s.set(0, 0, 2, 1.0), "SubElementField: component index 2 ≥ component_count 2"),
        (lambda s: s.value(9, 0, "T"), "unknown component: T"),
        (lambda s: s.set_value(0, 7, "E", 1.0), "SubElementField: gauss index 7 ≥ gauss_count 3"),
        (lambda s: s.point_values(2, 0), "SubElementField: cell index 2 ≥ cell_count 2"),
        (lambda s: s.set_cell_uniform(5, "T", 1.0), "SubElementField: cell index 5 ≥ cell_count 2"),
        (lambda s: s.set_cell_uniform(0, "T", 1.0), "unknown component: T"),
    ],
)
def test_zone_index_errors(f, call, message):
    s = f[1]
    before = values(s)
    with pytest.raises(RuntimeError) as e:
        call(s)
    assert str(e.value) == message
    np.testing.assert_array_equal(values(s), before)


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda s: s.get(-1, 0, 0), OverflowError, "cell"),
        (lambda s: s.get(0, 1.0, 0), TypeError, "gauss"),
        (lambda s: s.value(0, 0, 1), TypeError, "component"),
        (lambda s: s.set_value(0, 0, "E", "x"), TypeError, "value"),
        (lambda s: s.add_to_component("E", None), TypeError, "scalar"),
    ],
)
def test_zone_argument_errors(f, call, exc, note):
    with pytest.raises(exc) as e:
        call(f[0])
    assert e.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "key, exc, message",
    [
        ((2, 0, "E"), ValueError, "SubElementField: cell index 2 ≥ cell_count 2"),
        ((0, 0, "T"), ValueError, "unknown component: T"),
        ((-1, 0, "E"), TypeError, "components: expected a str or a list of str"),
        ((0, 0, 1), TypeError, "components: expected a str or a list of str"),
        (3, TypeError, "components: expected a str or a list of str"),
        ("T", RuntimeError, 'select_components: this sub-field carries none of ["T"]'),
    ],
)
def test_zone_indexing_errors(f, key, exc, message):
    with pytest.raises(exc) as e:
        f[1][key]
    assert str(e.value) == message


def test_zone_indexing_by_names_copies(f, fes):
    s = pm.ElementField(fes, ["E", "nu", "rho"])[0]
    e_only = s["E"]
    assert e_only.components() == ["E"]
    e_only.set_value(0, 0, "E", 1.0)
    assert s.value(0, 0, "E") == 0.0
    assert s[("rho", "X", "E")].components() == ["E", "rho"]
    assert s.filter_components(["nu"]).components() == ["nu"]
    assert f[0][("E", "nu", "E")].components() == ["E", "nu"]
    # The copy lies on the same support: it composes with the source's field.
    assert (f[0].filter_components("E") + f[0]).components() == ["E", "nu"]


def test_zone_has_no_length_and_does_not_iterate(f):
    with pytest.raises(TypeError):
        len(f[0])
    with pytest.raises(TypeError, match="^components: expected a str or a list of str$"):
        list(f[0])


@pytest.mark.parametrize("target", ["field", "zone"])
@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda x: x.filter_components(5), TypeError, "components: expected a str or a list of str"),
        (lambda x: x.filter_components(["E", 1]), TypeError, "components: expected a str or a list of str"),
        (lambda x: x.rename_component("T", "S"), RuntimeError, None),
        (lambda x: x.rename_component("E", "nu"), RuntimeError,
         "rename_component: target `nu` already names another component"),
    ],
)
def test_filter_and_rename_errors(f, target, call, exc, message):
    x = f if target == "field" else f[0]
    with pytest.raises(exc) as e:
        call(x)
    if message:
        assert str(e.value) == message
    else:
        expected = "rename_component: no zone carries component `T`" if target == "field" else "unknown component: T"
        assert str(e.value) == expected


def test_rename_copies_every_zone(fes):
    g = pm.ElementField.with_components_per_subspace(fes, [["E", "nu"], ["T"]])
    r = g.rename_component("E", "Y")
    assert [s.components() for s in r] == [["Y", "nu"], ["T"]]
    r[0].set_value(0, 0, "Y", 1.0)
    r[1].set_value(0, 0, "T", 2.0)
    assert g[0].value(0, 0, "E") == 0.0 and g[1].value(0, 0, "T") == 0.0
    s = g[0].rename_component("nu", "nu")
    assert s.components() == ["E", "nu"]


# ---- masks ----


@pytest.mark.parametrize(
    "kw, test",
    [
        (dict(ge=2.0), lambda v: v >= 2.0),
        (dict(gt=2.0), lambda v: v > 2.0),
        (dict(le=-3.0), lambda v: v <= -3.0),
        (dict(lt=-3.0), lambda v: v < -3.0),
        (dict(ge=-4, lt=4), lambda v: (v >= -4) & (v < 4)),
        (dict(gt=1.5, le=1.5), lambda v: (v > 1.5) & (v <= 1.5)),
    ],
)
def test_mask_against_numpy(f, kw, test):
    m = f.mask(**kw)
    for s, ms in zip(f, m):
        v = values(s)
        np.testing.assert_array_equal(values(ms), test(v).astype(float))
    np.testing.assert_array_equal(values(f[1].mask(**kw)), test(values(f[1])).astype(float))


def test_mask_of_listed_components(fes, f):
    m = f.mask(gt=0.0, components=["nu"])
    for s, ms in zip(f, m):
        np.testing.assert_array_equal(values(ms)[..., 0], 1.0)
        np.testing.assert_array_equal(values(ms)[..., 1], (values(s)[..., 1] > 0).astype(float))
    g = pm.ElementField.with_components_per_subspace(fes, [["E"], ["T"]])
    g[1].set_uniform("T", -1.0)
    m = g.mask(ge=0.0, components=["T"])
    assert (values(m[0]) == 1.0).all() and (values(m[1]) == 0.0).all()
    assert (values(g[1].mask(ge=0.0, components=["E"])) == 1.0).all()
    assert (values(g[1].mask(ge=0.0, components=[])) == 1.0).all()


@pytest.mark.parametrize("on_zone", [False, True])
@pytest.mark.parametrize(
    "kw, exc, message",
    [
        (dict(), RuntimeError, "value band: at least one bound (`ge`/`gt`/`le`/`lt`) must be given"),
        (dict(ge=None, lt=None), RuntimeError, "value band: at least one bound (`ge`/`gt`/`le`/`lt`) must be given"),
        (dict(ge=1, gt=1), RuntimeError, "value band: give at most one lower bound (`ge` or `gt`, not both)"),
        (dict(le=1, lt=1), RuntimeError, "value band: give at most one upper bound (`le` or `lt`, not both)"),
        (dict(ge=2.5, le=1), RuntimeError, "value band: lower bound (2.5) is greater than upper bound (1)"),
        (dict(ge=0, components="E"), TypeError, None),
        (dict(ge="0"), TypeError, None),
    ],
)
def test_mask_errors(f, on_zone, kw, exc, message):
    x = f[0] if on_zone else f
    with pytest.raises(exc) as e:
        x.mask(**kw)
    if message:
        assert str(e.value) == message
    else:
        assert len(e.value.__notes__) == 1


def test_mask_accepts_a_one_name_list(f):
    assert len(f.mask(ge=0, components=["E"])) == 2


# ---- operators ----

ARITH = [operator.add, operator.sub, operator.mul, operator.truediv, operator.pow]


@pytest.mark.parametrize("op", ARITH)
@pytest.mark.parametrize("rhs", [2.5, 3, True, np.float64(-1.5), np.int32(2)])
def test_arithmetic_with_a_number(f, op, rhs):
    for x in (f, f[1]):
        with np.errstate(invalid="ignore"):
            r = op(x, rhs)
            assert type(r) is type(x)
            got = [values(s) for s in (r if x is f else [r])]
            expected = [op(values(s), float(rhs)) for s in (f if x is f else [f[1]])]
        for a, b in zip(got, expected):
            close(a, b)


def test_ieee_results_raise_nothing(f):
    z = f * 0.0
    q = (f / 0.0)[0]
    with np.errstate(divide="ignore", invalid="ignore"):
        np.testing.assert_array_equal(values(q), values(f[0]) / 0.0)
    assert np.isnan(values((z / 0.0)[0])).all()
    assert np.isnan(values((f[1] ** 0.5))[..., 1]).all()


@pytest.mark.parametrize("op", ARITH)
def test_arithmetic_of_two_fields_pairs_zones_by_support(fes, op):
    x = fill(pm.ElementField(fes, ["E", "nu"]), start=2.0)
    y = fill(pm.ElementField.with_components_per_subspace(fes, [["nu", "T"], ["T"]]), start=0.5)
    r = op(x, y)
    assert [s.components() for s in r] == [["E", "nu", "T"], ["E", "nu", "T"]]
    vx, vy, vr = values(x[0]), values(y[0]), values(r[0])
    np.testing.assert_array_equal(vr[..., 0], vx[..., 0])
    with np.errstate(invalid="ignore"):
        close(vr[..., 1], op(vx[..., 1], vy[..., 0]))
    # What only the right side carries is copied; a subtraction adds it negated (x + (-1)·y).
    sign = -1.0 if op is operator.sub else 1.0
    np.testing.assert_array_equal(vr[..., 2], sign * vy[..., 1])
    s = op(x[1], y[1])
    np.testing.assert_array_equal(values(s)[..., :2], values(x[1]))
    np.testing.assert_array_equal(values(s)[..., 2], sign * values(y[1])[..., 0])
    # A sub-field right of a field combines with the zones on its support, copies the others.
    m = op(x, y[0])
    np.testing.assert_array_equal(values(m[0]), vr)
    np.testing.assert_array_equal(values(m[1]), values(x[1]))


def test_same_operand_on_both_sides(f):
    np.testing.assert_array_equal(values((f + f)[1]), 2 * values(f[1]))
    np.testing.assert_array_equal(values(f[0] * f[0]), values(f[0]) ** 2)
    np.testing.assert_array_equal(values((f - f[0])[0]), 0.0)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda f: f + "1", TypeError, "unsupported operand: expected a float, an ElementField, or a SubElementField"),
        (lambda f: f * [1.0], TypeError, "unsupported operand: expected a float, an ElementField, or a SubElementField"),
        (lambda f: f[0] - "1", TypeError, "unsupported operand: expected a float or a SubElementField"),
        (lambda f: f[0] + f, TypeError, "unsupported operand: expected a float or a SubElementField"),
        (lambda f: f[0] + f[1], RuntimeError, "merge_components: operands are not on the same support"),
        (lambda f: f[1:] + f[0], RuntimeError, "merge_subfield: no zone shares the sub-field's support"),
        (lambda f: pow(f, 2, 5), TypeError, "field ** exponent does not support a modulo argument"),
        (lambda f: pow(f[0], "x", 5), TypeError, "field ** exponent does not support a modulo argument"),
        (lambda f: 1 + f, TypeError, None),
        (lambda f: 2.0 - f[0], TypeError, None),
        (lambda f: 2 ** f, TypeError, None),
        (lambda f: -f, TypeError, None),
        (lambda f: f // 2, TypeError, None),
        (lambda f: f < f, TypeError, None),
        (lambda f: f[0] >= "1", TypeError, None),
        (lambda f: f | 1, TypeError, None),
        (lambda f: f[0] | 1, TypeError, None),
        (lambda f: 1 | f[0], TypeError, None),
    ],
)
def test_operator_errors(f, call, exc, message):
    with pytest.raises(exc) as e:
        call(f)
    if message:
        assert str(e.value) == message


def test_power_without_modulo(f):
    np.testing.assert_array_equal(values(pow(f, 2, None)[1]), values(f[1]) ** 2)
    np.testing.assert_array_equal(values(pow(f[1], 3)), values(f[1]) ** 3)


def test_results_share_no_zone_and_augmented_assignment_rebinds(f):
    keep = f
    zone = f[0]
    before = values(zone)
    f += 1.0
    assert f is not keep and (values(f[0]) == before + 1).all()
    np.testing.assert_array_equal(values(keep[0]), before)
    for r in (zone.sqrt(), zone + 0, zone < 0, keep.exp()[0], (keep * keep)[0], (keep >= 1)[0], keep + zone):
        s = r if isinstance(r, pm.SubElementField) else r[0]
        s.set_value(0, 0, "E", 123.0)
    np.testing.assert_array_equal(values(zone), before)


@pytest.mark.parametrize(
    "compare, band",
    [
        (lambda x, v: x < v, lambda a, v: a < v),
        (lambda x, v: x <= v, lambda a, v: a <= v),
        (lambda x, v: x > v, lambda a, v: a > v),
        (lambda x, v: x >= v, lambda a, v: a >= v),
        (lambda x, v: v < x, lambda a, v: a > v),
        (lambda x, v: v >= x, lambda a, v: a <= v),
    ],
)
def test_comparisons_give_masks(f, compare, band):
    f[0].set_value(0, 1, "nu", math.nan)
    f[1].set_value(0, 0, "E", 2.0)
    for x in (f, f[1]):
        m = compare(x, 2)
        assert type(m) is type(x)
        for s, ms in zip(f if x is f else [x], m if x is f else [m]):
            v = values(s)
            with np.errstate(invalid="ignore"):
                np.testing.assert_array_equal(values(ms), band(v, 2.0).astype(float))
    assert values(compare(f, 2)[0])[0, 1, 1] == 0.0


def test_equality_is_identity(f):
    s = f[0]
    assert (f == 1.0) is False and (f != 1.0) is True and f == f and s == s and s != f[0]
    for x in (f, s):
        with pytest.raises(TypeError, match="unhashable"):
            hash(x)


def test_union(f, fes):
    a, b = f[0], f[1]
    assert len(a | a) == 1
    ab = a | b
    assert isinstance(ab, pm.ElementField) and [s.cell_count() for s in ab] == [1, 2]
    assert [s.cell_count() for s in (b | f)] == [2, 1]
    assert [s.cell_count() for s in (f | a)] == [1, 2]
    assert len(f | f) == 2
    t = pm.ElementField(fes, ["T"])
    assert [s.components() for s in (f[1:] | t[0])] == [["E", "nu"], ["T"]]
    # Zones on one space fuse into a new zone, the first one's names first.
    assert [s.components() for s in (t[0] | f)] == [["T", "E", "nu"], ["E", "nu"]]
    (t | f)[0].set_value(0, 0, "E", 77.0)
    assert f[0].value(0, 0, "E") != 77.0
    # A zone alone on its space is shared.
    (f[1:] | t[0])[1].set_value(0, 0, "T", 77.0)
    assert t[0].value(0, 0, "T") == 77.0
    with pytest.raises(RuntimeError, match="^ElementField: component E is carried by two zones on the same support"):
        f | pm.ElementField(fes, ["E"])
    with pytest.raises(RuntimeError, match="^ElementField: component E is carried by two zones"):
        a | pm.ElementField(fes, ["E"])[0]


def test_item_assignment(f):
    s = f[0]
    s[0, 2, "E"] = 2
    assert f[0][0, 2, "E"] == 2.0
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del s[0, 0, "E"]
    with pytest.raises(RuntimeError, match="^unknown component: T$"):
        s[0, 0, "T"] = 1.0
    with pytest.raises(RuntimeError, match="^SubElementField: cell index 1 ≥ cell_count 1$"):
        s[1, 0, "E"] = 1.0
    with pytest.raises(TypeError):
        f[0] = s
    for key, value, note in [((0, 0), 1.0, "key"), ([0, 0, "E"], 1.0, "key"), ((0, -1, "E"), 1.0, "key"),
                             ((0, 0, "E"), "1", "value"), (0, 1.0, "key")]:
        with pytest.raises((TypeError, ValueError, OverflowError)) as e:
            s[key] = value
        assert e.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("key", [(-1, 0, "E"), (0, -1, "E")])
def test_a_negative_index_written_is_refused_as_an_item_of_the_key(f, key):
    with pytest.raises(OverflowError) as e:
        f[0][key] = 1.0
    assert str(e.value) == "an item of key is -1; it must be zero or positive"
    assert e.value.__notes__ == ["while processing 'key'"]


# ---- text views ----


def test_text_views(fes):
    f = pm.ElementField(fes, ["E", "nu"])
    f[0].set_value(0, 1, "nu", 0.25)
    assert re.fullmatch(rf"ElementField: 2 subfield\(s\) \[{TAG}, {TAG}\]", str(f))
    assert str(f[1]) == "SubElementField: 2 cell(s) × 3 gauss × 2 component(s) [E, nu]"

    def sub_repr(cells, gauss):
        return (r"SubElementField \{ support: <SubFiniteElementSpace " + TAG + rf">, cell_count: {cells}, "
                rf'gauss_count: {gauss}, components: \["E", "nu"\] \}}')

    assert re.fullmatch(sub_repr(2, 3), repr(f[1]))
    assert re.fullmatch(r"ElementField \{ count: 2, items: \[" + sub_repr(1, 4) + ", " + sub_repr(2, 3) + r"\] \}",
                        repr(f))
    tags = re.findall(TAG, str(f))
    assert tags == [re.search(TAG, str(f[0:1])).group(), re.search(TAG, str(f[1:2])).group()]
    g = f[0:2]
    for name in "ab":
        g.add_subs(pm.ElementField(fes, [name]))
    assert re.fullmatch(rf"ElementField: 6 subfield\(s\) \[{TAG}, {TAG}, {TAG}, … \+3\]", str(g))


def test_dump(fes, capsys):
    f = pm.ElementField(fes, ["E", "nu"])
    f[0].set_value(0, 1, "nu", 0.25)
    f[0].dump()
    out = capsys.readouterr().out
    head, table = out.split("\n", 2)[:2], out.split("\n", 2)[2]
    assert head[0] == "SubElementField: 1 cell(s) × 4 gauss × 2 component(s) [E, nu]"
    assert re.fullmatch(r"  support: <SubFiniteElementSpace " + TAG + ">", head[1])
    assert table == (
        "cell  gauss      E     nu\n"
        "   0      0  0.000  0.000\n"
        "   0      1  0.000  0.250\n"
        "   0      2  0.000  0.000\n"
        "   0      3  0.000  0.000\n\n")
    f.dump(precision=1, max_rows=2, max_cols=1)
    out = capsys.readouterr().out
    pattern = (
        r"ElementField: 2 subfield\(s\) \[(#[0-9a-f]+), (#[0-9a-f]+)\]\n"
        r"── \[0\] <SubElementField \1> ──\n"
        r"  SubElementField: 1 cell\(s\) × 4 gauss × 2 component\(s\) \[E, nu\]\n"
        r"    support: <SubFiniteElementSpace #[0-9a-f]+>\n"
        r"  cell  gauss  …\n"
        r"     0      0  …\n"
        r"     0      1  …\n"
        r"     ⋮      ⋮  ⋮\n"
        r"  … \(2 ligne\(s\) de plus\)\n"
        r"  … \(2 colonne\(s\) de plus\)\n"
        r"── \[1\] <SubElementField \2> ──\n"
        r"  SubElementField: 2 cell\(s\) × 3 gauss × 2 component\(s\) \[E, nu\]\n"
        r"    support: <SubFiniteElementSpace #[0-9a-f]+>\n"
        r"  cell  gauss  …\n"
        r"     0      0  …\n"
        r"     0      1  …\n"
        r"     ⋮      ⋮  ⋮\n"
        r"  … \(4 ligne\(s\) de plus\)\n"
        r"  … \(2 colonne\(s\) de plus\)\n\n")
    assert re.fullmatch(pattern, out)
    f[1:1].dump()
    assert capsys.readouterr().out == "ElementField: 0 subfield(s)\n\n"


@pytest.mark.parametrize(
    "kw, exc",
    [(dict(precision=None), TypeError), (dict(max_rows=-1), OverflowError), (dict(max_cols=1.0), TypeError)],
)
def test_dump_argument_errors(f, capsys, kw, exc):
    for x in (f, f[0]):
        with pytest.raises(exc):
            x.dump(**kw)
    assert capsys.readouterr().out == ""
