import math
import random
import re

import numpy as np
import pytest

import pymavlor as pm

TAG = r"#[0-9a-f]{1,6}"
POLICIES = ["error", "clamp", "extrapolate"]


class Line:
    """`n` nodes on a line; a SEG2 submesh over them and its Lagrange space."""

    def __init__(self, n=6):
        self.c = pm.Coords(1)
        self.nodes = [self.c.add_node([float(i)]) for i in range(n)]
        self.mesh = pm.Mesh(self.c, "SEG2")
        for i in range(n - 1):
            self.mesh[0].add_cell(self.nodes[i:i + 2])
        self.fes = pm.FiniteElementSpace(self.mesh)

    def node_field(self, components, f, mesh=None):
        """A one-zone node field whose value at row r, component c is f(r, c)."""
        nf = pm.NodeField(mesh or self.mesh, list(components))
        z = nf[0]
        for r in range(z.node_count()):
            for c in range(len(components)):
                z.set(r, c, f(r, c))
        return nf

    def element_field(self, components, f):
        """A one-zone element field whose value at point p (cells then Gauss points), component c is f(p, c)."""
        ef = pm.ElementField(self.fes, list(components))
        z = ef[0]
        p = 0
        for cell in range(z.cell_count()):
            for g in range(z.gauss_count()):
                for c in range(len(components)):
                    z.set(cell, g, c, f(p, c))
                p += 1
        return ef


def node_rows(zone):
    return np.array([zone.node_values(r) for r in range(zone.node_count())])


def element_rows(zone):
    return np.array([zone.point_values(c, g) for c in range(zone.cell_count()) for g in range(zone.gauss_count())])


def extrapolated(x, xs, ys):
    """The line through the first two or the last two samples."""
    i = 0 if x < xs[0] else len(xs) - 2
    t = (x - xs[i]) / (xs[i + 1] - xs[i])
    return t * ys[i + 1] + (1.0 - t) * ys[i]


def expected_at(x, xs, ys, policy):
    """Reference per value: numpy.interp inside, the policy outside."""
    if xs[0] <= x <= xs[-1]:
        return np.interp(x, xs, ys)
    if policy == "clamp":
        return ys[0] if x < xs[0] else ys[-1]
    return extrapolated(x, xs, ys)


def shortest(x):
    """The shortest round-trip decimal without exponent, as messages print numbers."""
    return np.format_float_positional(x, trim="-")


# What an abscissa refused outside the range is told to do.
REMEDY = ' — out_of_range="clamp" holds the end value, "extrapolate" extends the end segment'


def fails(call, exc, message, note=None):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
    if note is not None:
        assert info.value.__notes__ == [f"while processing '{note}'"]
    return info.value


# ---- SubEvolution: construction ----------------------------------------------------------------


def test_samples_are_sorted_and_readers_copy():
    s = pm.SubEvolution([(0, 1), (1, 3)])
    assert (s.out_of_range(), s.abscissa_type(), s.ordinate_type(), len(s)) == ("error", None, None, 2)
    s = pm.SubEvolution([(1.0, 3.0), (0.0, 1.0), (-2, True)], out_of_range="  Clamp ",
                        abscissa_type="time", ordinate_type="force")
    assert s.abscissas() == [-2.0, 0.0, 1.0]
    assert s.abscissas() is not s.abscissas()
    assert (s.out_of_range(), s.abscissa_type(), s.ordinate_type()) == ("clamp", "time", "force")
    assert s.interpolate(-2.0) == 1.0


def _line_values():
    line = Line(3)
    return line.node_field(["T"], lambda r, c: 0.0)


@pytest.mark.parametrize("args, kwargs, exc, message, note", [
    (("ab",), {}, TypeError, "'str' object cannot be read as a sequence of items", "samples"),
    ((3,), {}, TypeError, None, "samples"),
    (([],), {}, RuntimeError, "SubEvolution requires at least one sample", None),
    (([[0, 1]],), {}, TypeError, None, "samples"),
    (([(0, 1, 2)],), {}, ValueError, "expected tuple of length 2, but got tuple of length 3", "samples"),
    (([("x", 1)],), {}, TypeError, None, "samples"),
    (([(0, "a")],), {}, TypeError, "evolution value must be a float, a SubNodeField or a SubElementField", None),
    (([(0, None)],), {}, TypeError, "evolution value must be a float, a SubNodeField or a SubElementField", None),
    (([(0, 1), (2, 3), (0.0, 2)],), {}, RuntimeError, "SubEvolution: duplicate abscissa 0", None),
    (([(-0.0, 1), (0.0, 2)],), {}, RuntimeError, "SubEvolution: duplicate abscissa -0", None),
    (([(1e-7, 1), (1e-7, 2)],), {}, RuntimeError, "SubEvolution: duplicate abscissa 0.0000001", None),
    (([(0, 1), (math.nan, 2)],), {}, RuntimeError, "SubEvolution: NaN abscissa", None),
    (([(0, 1)],), {"out_of_range": "linear"}, ValueError,
     "unknown out_of_range policy 'linear' (expected error|clamp|extrapolate)", "out_of_range"),
    (([(0, 1)],), {"out_of_range": " Lin ear\t"}, ValueError,
     "unknown out_of_range policy 'Lin ear' (expected error|clamp|extrapolate)", "out_of_range"),
    (([(0, 1)],), {"out_of_range": 1}, TypeError, None, "out_of_range"),
    (([(0, 1)],), {"abscissa_type": 1}, TypeError, None, "abscissa_type"),
    (([(0, 1)],), {"ordinate_type": b"x"}, TypeError, None, "ordinate_type"),
])
def test_constructor_refusals(args, kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        pm.SubEvolution(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_constructor_refuses_whole_fields_and_mixed_kinds():
    f = _line_values()
    fails(lambda: pm.SubEvolution([(0, f)]), TypeError,
          "evolution value must be a float, a SubNodeField or a SubElementField")
    fails(lambda: pm.SubEvolution([(0, 1.0), (1, f[0])]), RuntimeError,
          "SubEvolution: mixed value kinds (scalar and node)")
    fails(lambda: pm.SubEvolution([(1, f[0]), (0, 1.0)]), RuntimeError,
          "SubEvolution: mixed value kinds (scalar and node)")
    other = _line_values()
    fails(lambda: pm.SubEvolution([(0, f[0]), (1, other[0])]), RuntimeError,
          "SubEvolution: node values must share the same support and components")
    fails(lambda: pm.SubEvolution([(0, f[0])], ordinate_type="K"), RuntimeError,
          "ordinate type applies to scalar evolutions only (this one is node)")
    assert pm.SubEvolution([(0, f[0])], abscissa_type="time").abscissa_type() == "time"
    with pytest.raises(TypeError):
        pm.SubEvolution()
    with pytest.raises(TypeError):
        pm.SubEvolution([(0, 1)], "error", None, None, 5)


def test_values_are_copied_in_and_out():
    line = Line(4)
    f = line.node_field(["T"], lambda r, c: r)
    s = pm.SubEvolution([(0.0, f[0]), (1.0, f[0] * 3.0)])
    f[0].set(1, 0, 100.0)
    mid = s.interpolate(0.5)
    assert node_rows(mid)[:, 0].tolist() == [0.0, 2.0, 4.0, 6.0]
    mid.set(0, 0, -5.0)
    assert node_rows(s.interpolate(0.5))[0, 0] == 0.0


# ---- SubEvolution: interpolation ---------------------------------------------------------------


@pytest.mark.parametrize("policy", POLICIES)
def test_scalar_interpolation_against_numpy(policy):
    rng = random.Random(4)
    xs = sorted(rng.uniform(-5, 5) for _ in range(12))
    ys = [rng.uniform(-1, 1) for _ in xs]
    pairs = list(zip(xs, ys))
    rng.shuffle(pairs)
    s = pm.SubEvolution(pairs, out_of_range=policy)
    assert s.abscissas() == xs
    for x in np.linspace(-7, 7, 141):
        if policy == "error" and not xs[0] <= x <= xs[-1]:
            fails(lambda: s.interpolate(x), RuntimeError,
                  f"evolution: abscissa {shortest(x)} is outside the tabulated range "
                  f"[{shortest(xs[0])}, {shortest(xs[-1])}]" + REMEDY)
            continue
        assert s.interpolate(float(x)) == pytest.approx(expected_at(x, xs, ys, policy), rel=1e-12, abs=1e-15)
    for x, y in pairs:  # exactly at a sample: the stored value, bit for bit
        assert s.interpolate(x) == y


def test_two_samples_closed_forms_and_overrides():
    s = pm.SubEvolution([(0, 0), (1, 10)])
    assert s.interpolate(0.25) == 2.5
    assert s.interpolate(3, out_of_range="extrapolate") == 30.0
    assert s.interpolate(3, out_of_range=" CLAMP") == 10.0
    assert s.interpolate(-1, "extrapolate") == -10.0
    fails(lambda: s.interpolate(3), RuntimeError, "evolution: abscissa 3 is outside the tabulated range [0, 1]" + REMEDY)
    fails(lambda: s.interpolate(-0.5), RuntimeError,
          "evolution: abscissa -0.5 is outside the tabulated range [0, 1]" + REMEDY)
    assert s.out_of_range() == "error"
    one = pm.SubEvolution([(2.0, 7.0)], out_of_range="extrapolate")
    assert [one.interpolate(x) for x in (-9, 2, 9)] == [7.0, 7.0, 7.0]
    fails(lambda: one.interpolate(2.5, "error"), RuntimeError,
          "evolution: abscissa 2.5 is outside the tabulated range [2, 2]" + REMEDY)
    fails(lambda: s.interpolate(0.5, out_of_range="near"), ValueError,
          "unknown out_of_range policy 'near' (expected error|clamp|extrapolate)", "out_of_range")


# End segments rising, falling and flat: the line through each toward ±inf.
INFINITE_ENDS = [([0.0, 1.0, 3.0], -math.inf, math.inf), ([0.0, 5.0, 2.0], -math.inf, -math.inf),
                 ([1.0, 1.0, 2.0], 1.0, math.inf), ([4.0, 2.0, 2.0], math.inf, 2.0), ([-3.0, -3.0, -3.0], -3.0, -3.0)]


def test_extrapolation_to_infinity_follows_the_end_segments():
    xs = [0.0, 1.0, 2.0]
    for ys, low, high in INFINITE_ENDS:
        s = pm.SubEvolution(list(zip(xs, ys)), out_of_range="extrapolate")
        assert (s.interpolate(-math.inf), s.interpolate(math.inf)) == (low, high), ys
        assert pm.Evolution(list(zip(xs, ys)), out_of_range="extrapolate").interpolate(math.inf) == [high]
    # Node and element curves, and a field mapped through a curve, value by value.
    line = Line(len(INFINITE_ENDS))
    steps = [line.node_field(["T"], lambda r, c, k=k: INFINITE_ENDS[r][0][k]) for k in range(3)]
    curve = pm.SubEvolution([(x, f[0]) for x, f in zip(xs, steps)], out_of_range="extrapolate")
    for x, at in ((-math.inf, 1), (math.inf, 2)):
        assert node_rows(curve.interpolate(x))[:, 0].tolist() == [e[at] for e in INFINITE_ENDS]
    ef = [line.element_field(["s"], lambda p, c, k=k: INFINITE_ENDS[p // 2 % len(INFINITE_ENDS)][0][k])
          for k in range(3)]
    curve = pm.SubEvolution([(x, f[0]) for x, f in zip(xs, ef)], out_of_range="extrapolate")
    assert element_rows(curve.interpolate(math.inf))[:, 0].tolist() == [INFINITE_ENDS[p // 2][2] for p in range(8)]
    for ys, low, high in INFINITE_ENDS:
        mapped = pm.SubEvolution(list(zip(xs, ys)), out_of_range="extrapolate", abscissa_type="T")
        ends = line.node_field(["T"], lambda r, c: math.inf if r % 2 else -math.inf)
        assert node_rows(mapped.interpolate(ends[0]))[:2, 0].tolist() == [low, high]


@pytest.mark.parametrize("policy", POLICIES)
def test_nan_queries_are_refused_as_value_errors(policy):
    s = pm.SubEvolution([(0, 0), (1, 10)], out_of_range=policy)
    fails(lambda: s.interpolate(math.nan), ValueError,
          "interpolate: x is NaN (the abscissas of a query must be numbers)", "x")
    e = pm.Evolution([(0, 0.0), (1, 1.0)], out_of_range=policy)
    fails(lambda: e.interpolate(math.nan), ValueError,
          "interpolate: x is NaN (the abscissas of a query must be numbers)", "x")


def test_interpolate_argument_kinds():
    line = Line(3)
    f = line.node_field(["T"], lambda r, c: r)
    s = pm.SubEvolution([(0, 0), (1, 10)], abscissa_type="T")
    for bad in (f, "0.5", None, [0.5]):
        fails(lambda: s.interpolate(bad), TypeError, "interpolate expects a float, a SubNodeField or a SubElementField")
    assert s.interpolate(np.float64(0.5)) == 5.0
    assert s.interpolate(True) == 10.0


@pytest.mark.parametrize("policy", POLICIES)
def test_node_curve_at_every_node_against_numpy(policy):
    line = Line(40)
    xs = [0.0, 0.5, 2.0, 3.0]
    steps = [(x, line.node_field(["u", "v"], lambda r, c, k=k: math.sin(r + 3 * c + k * k)))
             for k, x in enumerate(xs)]
    s = pm.SubEvolution([(x, f[0]) for x, f in reversed(steps)], out_of_range=policy)
    assert s.abscissas() == xs
    series = np.array([node_rows(f[0]) for _, f in steps])  # (step, node, component)
    for x in [-1.0, 0.0, 0.2, 0.5, 1.7, 3.0, 4.5]:
        if policy == "error" and not xs[0] <= x <= xs[-1]:
            with pytest.raises(RuntimeError, match="is outside the tabulated range"):
                s.interpolate(x)
            continue
        got = node_rows(s.interpolate(x))
        want = np.array([[expected_at(x, xs, series[:, r, c], policy) for c in range(2)] for r in range(40)])
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)


def test_node_components_pair_by_name_and_names_must_agree():
    line = Line(3)
    a = line.node_field(["u", "v"], lambda r, c: r + 10 * c)
    b = line.node_field(["v", "u"], lambda r, c: 100 * (r + 10 * (1 - c)))
    s = pm.SubEvolution([(0, a[0]), (1, b[0])])
    mid = s.interpolate(0.5)
    assert mid.components() == ["u", "v"]
    assert node_rows(mid).tolist() == [[50.5 * (r + 10 * c) for c in range(2)] for r in range(3)]
    other = a[0].rename_component("v", "w")
    s = pm.SubEvolution([(0, a[0]), (1, other)])
    fails(lambda: s.interpolate(0.5), RuntimeError,
          'check_same_components: mismatched components (["u", "v"] vs ["u", "w"])')
    assert s.interpolate(1.0).components() == ["u", "w"]


def test_element_curve_against_numpy():
    line = Line(5)
    xs = [0.0, 1.0, 4.0]
    steps = [(x, line.element_field(["s", "t"], lambda p, c, k=k: (p + 1) * (c + 1) * (k + 1) ** 2))
             for k, x in enumerate(xs)]
    s = pm.SubEvolution([(x, f[0]) for x, f in steps], out_of_range="extrapolate")
    series = np.array([element_rows(f[0]) for _, f in steps])
    for x in [-2.0, 0.5, 2.5, 4.0, 6.0]:
        got = s.interpolate(x)
        assert isinstance(got, pm.SubElementField)
        want = np.array([[expected_at(x, xs, series[:, p, c], "extrapolate") for c in range(2)]
                         for p in range(series.shape[1])])
        np.testing.assert_allclose(element_rows(got), want, rtol=1e-12)


# ---- mapping a field through a scalar curve -----------------------------------------------------


def test_sub_field_mapped_through_a_curve_equals_numpy_interp():
    line = Line(50)
    f = line.node_field(["x", "T"], lambda r, c: -1.0 if c == 0 else 20.0 + 7.5 * r)
    xs, ys = [20.0, 100.0, 250.0, 400.0], [1.0, 0.5, 0.25, 0.0]
    s = pm.SubEvolution(list(zip(xs, ys)))
    fails(lambda: s.interpolate(f[0]), RuntimeError,
          "evolution: set the abscissa type to map a field (it selects which field component to look up)")
    s = pm.SubEvolution(list(zip(xs, ys)), abscissa_type="temperature")
    fails(lambda: s.interpolate(f[0]), RuntimeError,
          "evolution: the field has no component 'temperature' matching the abscissa type")
    s = pm.SubEvolution(list(zip(xs, ys)), abscissa_type="T", ordinate_type="E")
    out = s.interpolate(f[0])
    assert out.components() == ["E"]
    temps = node_rows(f[0])[:, 1]
    np.testing.assert_allclose(node_rows(out)[:, 0], np.interp(temps, xs, ys), rtol=1e-14)
    assert s.interpolate(f[0] * 2.0, out_of_range="clamp").value(line.nodes[-1], "E") == 0.0
    with pytest.raises(RuntimeError, match=r"^evolution: abscissa \d+(\.\d+)? is outside the tabulated range"):
        s.interpolate(f[0] * 2.0)
    plain = pm.SubEvolution(list(zip(xs, ys)), abscissa_type="T").interpolate(f[0])
    assert plain.components() == ["value"]

    f[0].set(3, 1, math.nan)
    fails(lambda: s.interpolate(f[0]), ValueError,
          "interpolate: the abscissa component of x holds NaN (the abscissas of a query must be numbers)", "x")
    f[0].set(3, 1, 30.0)
    f[0].set(3, 0, math.nan)  # other components are not read
    assert s.interpolate(f[0]).node_values(3) == [np.interp(30.0, xs, ys)]


def test_fields_mapped_through_an_evolution():
    line = Line(8)
    nf = line.node_field(["T"], lambda r, c: 10.0 * r)
    nf.add_subs(pm.NodeField(line.mesh, ["q"]))
    ef = line.element_field(["T"], lambda p, c: 5.0 * p)
    xs, ys = [0.0, 40.0, 100.0], [2.0, 1.0, 3.0]
    e = pm.Evolution([(x, y) for x, y in zip(xs, ys)], out_of_range="clamp", abscissa_type="T")
    fails(lambda: e.interpolate(nf), RuntimeError, "evolution: the field has no component 'T' matching the abscissa type")
    mapped = e.interpolate(nf[0:1] | nf[0:1])
    assert isinstance(mapped, pm.NodeField) and len(mapped) == 1
    np.testing.assert_allclose(node_rows(mapped[0])[:, 0], np.interp(10.0 * np.arange(8), xs, ys), rtol=1e-14)
    m = e.interpolate(ef)
    assert isinstance(m, pm.ElementField) and m[0].components() == ["value"]
    np.testing.assert_allclose(element_rows(m[0])[:, 0], np.interp(element_rows(ef[0])[:, 0], xs, ys), rtol=1e-14)
    fails(lambda: (e | pm.SubEvolution([(0, 1)])).interpolate(ef), RuntimeError,
          "evolution: mapping a field needs a single-curve evolution, but this one has 2 curve(s)")
    fails(lambda: e.interpolate(ef[0]), TypeError, "interpolate expects a float, a NodeField or an ElementField")
    ef[0].set(0, 0, 0, math.nan)
    fails(lambda: e.interpolate(ef), ValueError,
          "interpolate: the abscissa component of x holds NaN (the abscissas of a query must be numbers)", "x")


# ---- Evolution: construction and queries ---------------------------------------------------------


def test_scalar_steps_make_one_curve():
    e = pm.Evolution([(1.0, 2.0), (0.0, 1.0)])
    assert len(e) == 1 and e.interpolate(0.5) == [1.5]
    assert e.shared_abscissas() == [0.0, 1.0]
    assert e.out_of_range() == "error" and e[0].out_of_range() == "error"
    fails(lambda: e.frames(), TypeError, "frames: this evolution tabulates scalars, not fields")


@pytest.mark.parametrize("steps, exc, message", [
    ([], ValueError, "Evolution: at least one step is required"),
    ([(0, "a")], TypeError, "Evolution step value must be a float, a NodeField or an ElementField"),
    ([(0, 1.0), (0, 2.0)], RuntimeError, "SubEvolution: duplicate abscissa 0"),
])
def test_evolution_constructor_refusals(steps, exc, message):
    fails(lambda: pm.Evolution(steps), exc, message)


def test_evolution_step_kinds():
    line = Line(3)
    f = line.node_field(["T"], lambda r, c: r)
    fails(lambda: pm.Evolution([(0, f[0])]), TypeError,
          "Evolution step value must be a float, a NodeField or an ElementField")
    with pytest.raises(TypeError):
        pm.Evolution([(0, 1.0), (1, f)])
    with pytest.raises(TypeError):
        pm.Evolution([(0, f), (1, 1.0)])
    fails(lambda: pm.Evolution([(0, f)], ordinate_type="K"), RuntimeError,
          "ordinate type applies to scalar evolutions only (this one is node)")
    other = Line(3).node_field(["T"], lambda r, c: r)
    fails(lambda: pm.Evolution([(0, f), (1, other)]), RuntimeError,
          "Evolution::from_node_fields: a step is missing a zone present in the first step")
    e = pm.Evolution([(0, f)], abscissa_type="time")
    assert (e.abscissa_type(), e[0].abscissa_type(), e.ordinate_type()) == ("time", "time", None)


@pytest.mark.parametrize("policy", POLICIES)
def test_node_field_steps_interpolated_at_every_node(policy):
    line = Line(12)
    left = pm.Mesh(line.c, "SEG2")
    for i in range(5):
        left[0].add_cell(line.nodes[i:i + 2])
    xs = [3.0, 0.0, 1.0, 2.5]  # given out of order

    def field(k):
        return (line.node_field(["u", "v"], lambda r, c: math.cos(r * (k + 1) + c))
                | line.node_field(["T"], lambda r, c: r * r - k, mesh=left))

    steps = [(x, field(k)) for k, x in enumerate(xs)]
    e = pm.Evolution(steps, out_of_range=policy)
    assert len(e) == 2 and e.shared_abscissas() == sorted(xs)
    order = np.argsort(xs)
    grid = np.array(xs)[order]
    for x in [-0.5, 0.0, 0.7, 2.5, 2.9, 4.0]:
        if policy == "error" and not grid[0] <= x <= grid[-1]:
            with pytest.raises(RuntimeError, match="is outside the tabulated range"):
                e.interpolate(x)
            continue
        got = e.interpolate(x)
        assert isinstance(got, pm.NodeField) and len(got) == 2
        for z in range(2):
            series = np.array([node_rows(f[z]) for _, f in steps])[order]
            want = np.array([[expected_at(x, grid, series[:, r, c], policy) for c in range(series.shape[2])]
                             for r in range(series.shape[1])])
            np.testing.assert_allclose(node_rows(got[z]), want, rtol=1e-12, atol=1e-15)


def two_zones(a, b):
    """A node field holding both zones (| would fuse zones on one support)."""
    a.add_subs(b)
    return a


def test_frames_keep_every_zone_of_a_support():
    line = Line(5)

    def field(k):  # T and u, w on the same nodes
        return two_zones(line.node_field(["T"], lambda r, c: 100 * k + r),
                         line.node_field(["u", "w"], lambda r, c: -100 * k - r - c))

    steps = [(2.0, field(2)), (0.0, field(0)), (1.0, field(1))]
    e = pm.Evolution(steps)
    assert len(e) == 2
    frames = e.frames()
    assert len(frames) == 3
    for j, frame in enumerate(frames):
        assert isinstance(frame, pm.NodeField) and len(frame) == 2
        assert frame[0].components() == ["T"] and frame[1].components() == ["u", "w"]
        assert node_rows(frame[0])[:, 0].tolist() == [100 * j + r for r in range(5)]
        assert node_rows(frame[1])[:, 1].tolist() == [-100 * j - r - 1 for r in range(5)]
    # A later step listing the zones of the support the other way round still pairs T with T.
    swapped = two_zones(line.node_field(["u", "w"], lambda r, c: 0.0), line.node_field(["T"], lambda r, c: 7.0))
    e = pm.Evolution([(0.0, field(0)), (1.0, swapped)])
    assert node_rows(e.frames()[1][0])[:, 0].tolist() == [7.0] * 5
    mid = e.interpolate(0.5)
    assert mid[0].components() == ["T"] and mid[1].components() == ["u", "w"]


def test_element_field_steps_and_frames():
    line = Line(4)

    def field(k):  # T and u: two zones on one space (appended; `|` would fuse them)
        f = line.element_field(["T"], lambda p, c: p * k)
        f.add_subs(line.element_field(["u"], lambda p, c: -p * k))
        return f

    e = pm.Evolution([(float(k), field(k)) for k in (2, 0, 1)], out_of_range="extrapolate")
    assert len(e) == 2
    frames = e.frames()
    assert [type(f) for f in frames] == [pm.ElementField] * 3
    for j, frame in enumerate(frames):
        assert [z.components() for z in frame] == [["T"], ["u"]]
        assert element_rows(frame[0])[:, 0].tolist() == [j * p for p in range(6)]
        assert element_rows(frame[1])[:, 0].tolist() == [-j * p for p in range(6)]
    at3 = e.interpolate(3.0)
    assert element_rows(at3[0])[:, 0].tolist() == [3.0 * p for p in range(6)]
    assert element_rows(at3[1])[:, 0].tolist() == [-3.0 * p for p in range(6)]
    frames[0][0].set(0, 0, 0, 99.0)
    assert element_rows(e.frames()[0][0])[0, 0] == 0.0


def test_grids_and_empty_evolutions():
    a = pm.SubEvolution([(0, 1), (0.3, 2)])
    b = pm.SubEvolution([(0, 1), (0.1 + 0.2, 2)])
    fails(lambda: (a | b).shared_abscissas(), RuntimeError,
          "Evolution: sub-evolutions have different abscissa grids — a frame index is ambiguous")
    line = Line(3)
    n1 = pm.SubEvolution([(0, line.node_field(["T"], lambda r, c: 0)[0])])
    fails(lambda: (pm.Evolution([(0, line.node_field(["T"], lambda r, c: 0))])
                   | pm.SubEvolution([(1, n1.interpolate(0))])).frames(), RuntimeError,
          "Evolution: sub-evolutions have different abscissa grids — a frame index is ambiguous")
    empty = (a | b)[0:0]
    assert len(empty) == 0 and empty.abscissa_type() is None and empty.ordinate_type() is None
    fails(lambda: empty.frames(), RuntimeError, "Evolution: empty evolution")
    fails(lambda: empty.shared_abscissas(), RuntimeError, "Evolution: empty evolution")
    fails(lambda: empty.interpolate(0.0), RuntimeError, "Evolution: cannot interpolate an empty evolution")


def test_evolution_policy_overrides_the_curves():
    a = pm.SubEvolution([(0, 0), (1, 1)], out_of_range="clamp")
    b = pm.SubEvolution([(0, 0), (1, 2)], out_of_range="extrapolate")
    e = a | b
    assert e.out_of_range() == "error"
    with pytest.raises(RuntimeError, match="outside"):
        e.interpolate(2.0)
    assert e.interpolate(2.0, out_of_range="extrapolate") == [2.0, 4.0]
    assert e.interpolate(2.0, "clamp") == [1.0, 2.0]
    assert pm.Evolution([(0, 0.0), (1, 1.0)], out_of_range="clamp")[0:1].out_of_range() == "error"


# ---- Evolution: indexing, composition, in-place appends -----------------------------------------


def test_indexing_and_slices():
    c = [pm.SubEvolution([(0, float(i))]) for i in range(3)]
    e = c[0] | c[1] | c[2]
    assert len(e) == 3 and e[-1].interpolate(0) == 2.0
    assert repr(e[1]) == repr(c[1]) and str(e) == str(c[0] | c[1] | c[2])
    assert [s.interpolate(0) for s in e] == [0.0, 1.0, 2.0]
    assert [s.interpolate(0) for s in e[::-1]] == [2.0, 1.0, 0.0]
    assert len(e[5:]) == 0
    fails(lambda: e[3], IndexError, "Evolution index 3 out of range (len=3)")
    fails(lambda: e[-4], IndexError, "Evolution index -4 out of range (len=3)")
    fails(lambda: e[1.0], TypeError, "Evolution indices must be integers or slices")
    fails(lambda: e["a"], TypeError, "Evolution indices must be integers or slices")
    fails(lambda: e[2**70], IndexError, f"Evolution index {2**70} out of range (len=3)")
    fails(lambda: e[-2**63 - 1], IndexError, f"Evolution index {-2**63 - 1} out of range (len=3)")


def test_composition_rules():
    line = Line(2)
    s1, s2 = pm.SubEvolution([(0, 1)]), pm.SubEvolution([(0, 2)])
    node = pm.SubEvolution([(0, line.node_field(["T"], lambda r, c: 0)[0])])
    assert len(s1 | s1) == 1
    e = s1 | s2
    assert len(e | e) == 2 and len(e | s1) == 2 and len(s2 | e) == 2
    assert [s.interpolate(0) for s in s2 | e] == [2.0, 1.0]
    fails(lambda: s1 | node, RuntimeError, "Evolution: cannot mix scalar and node sub-evolutions")
    fails(lambda: e | node, RuntimeError, "Evolution: cannot mix scalar and node sub-evolutions")
    fails(lambda: node | e, RuntimeError, "Evolution: cannot mix node and scalar sub-evolutions")
    for bad in (3, "x", None, line.mesh):
        with pytest.raises(TypeError):
            s1 | bad
        with pytest.raises(TypeError):
            bad | e
    e2 = e
    e2 |= s1  # rebinds to a new object
    assert e2 is not e


def test_unit_add_sub_and_add_subs():
    line = Line(2)
    s1, s2 = pm.SubEvolution([(0, 1)]), pm.SubEvolution([(0, 2)])
    e = pm.Evolution([(0, 5.0)])
    assert e.unit().interpolate(0) == 5.0
    assert e.add_sub(s1) is None and len(e) == 2
    fails(lambda: e.unit(), RuntimeError, "expected a unitary Evolution (exactly one sub-evolution(s)), found 2")
    e.add_sub(s1)
    assert len(e) == 3 and len(e | e) == 2
    node = pm.Evolution([(0, line.node_field(["T"], lambda r, c: 0))])
    fails(lambda: node.add_sub(s1), RuntimeError, "Evolution: cannot mix node and scalar sub-evolutions")
    with pytest.raises(TypeError) as info:
        node.add_sub(node)
    assert info.value.__notes__ == ["while processing 'sub'"]
    before = len(e)
    with pytest.raises(RuntimeError, match="Already mutably borrowed") as info:
        e.add_subs(e)
    assert info.value.__notes__ == ["while processing 'other'"] and len(e) == before
    e.add_subs(s2 | s1)
    assert len(e) == before + 2
    fails(lambda: e.add_subs(node), RuntimeError, "Evolution: cannot mix scalar and node sub-evolutions")
    # A slice has a list of its own.
    part = e[0:2]
    part.add_sub(s2)
    assert len(part) == 3 and len(e) == before + 2


def test_len_counts_zones_not_samples():
    line = Line(4)
    a = pm.Mesh(line.c, "SEG2")
    a[0].add_cell(line.nodes[0:2])
    b = pm.Mesh(line.c, "SEG2")
    b[0].add_cell(line.nodes[2:4])
    e = pm.Evolution([(float(k), pm.NodeField(a | b, ["T"])) for k in range(5)])
    assert len(e) == 2 and len(e[0]) == 5
    e.add_sub(e[0])
    assert len(e) == 3


# ---- text views ------------------------------------------------------------------------------------


def dump_of(obj, capsys, *args, **kw):
    assert obj.dump(*args, **kw) is None
    return capsys.readouterr().out


def test_sub_evolution_texts(capsys):
    s = pm.SubEvolution([(2.5, -1.0), (0, 1.0 / 3.0), (1, 1e6)], out_of_range="clamp")
    assert str(s) == "SubEvolution: 3 sample(s), scalar value(s), out_of_range=clamp"
    assert repr(s) == 'SubEvolution { samples: 3, kind: "scalar", out_of_range: "clamp" }'
    assert dump_of(s, capsys) == (
        "SubEvolution: 3 sample(s), scalar value(s), out_of_range=clamp\n"
        "abscissa        value\n"
        "   0.000        0.333\n"
        "   1.000  1000000.000\n"
        "   2.500       -1.000\n\n")
    assert dump_of(s, capsys, precision=1, max_rows=1) == (
        "SubEvolution: 3 sample(s), scalar value(s), out_of_range=clamp\n"
        "abscissa  value\n"
        "     0.0    0.3\n"
        "       ⋮      ⋮\n"
        "… (2 ligne(s) de plus)\n\n")
    line = Line(3)
    n = pm.SubEvolution([(0, line.node_field(["T", "u"], lambda r, c: 0)[0])], out_of_range="extrapolate")
    assert str(n) == "SubEvolution: 1 sample(s), node value(s), out_of_range=extrapolate"
    assert dump_of(n, capsys).splitlines()[1:] == ["abscissa                    value", "   0.000  SubNodeField(3 node(s))", ""]
    el = pm.SubEvolution([(0, line.element_field(["s"], lambda p, c: 0)[0]), (1, line.element_field(["s"], lambda p, c: 1)[0])])
    assert repr(el) == 'SubEvolution { samples: 2, kind: "element", out_of_range: "error" }'
    assert dump_of(el, capsys, 0).splitlines()[2:4] == ["       0  SubElementField(2 cell(s))",
                                                          "       1  SubElementField(2 cell(s))"]


def test_evolution_texts(capsys):
    a = pm.SubEvolution([(0, 1.0)])
    b = pm.SubEvolution([(0, 2.0), (1, 3.0)], out_of_range="clamp")
    e = a | b
    assert re.fullmatch(rf"Evolution: 2 sub-evolution\(s\) \[({TAG}), ({TAG})\]", str(e))
    assert repr(e) == ('Evolution { count: 2, items: [SubEvolution { samples: 1, kind: "scalar", out_of_range: '
                       '"error" }, SubEvolution { samples: 2, kind: "scalar", out_of_range: "clamp" }] }')
    out = dump_of(e, capsys, precision=0)
    tag_a = re.search(TAG, str(e)).group(0)
    assert out == (
        f"{e}\n"
        f"── [0] <SubEvolution {tag_a}> ──\n"
        "  SubEvolution: 1 sample(s), scalar value(s), out_of_range=error\n"
        "  abscissa  value\n"
        "         0      1\n"
        f"── [1] <SubEvolution {re.findall(TAG, str(e))[1]}> ──\n"
        "  SubEvolution: 2 sample(s), scalar value(s), out_of_range=clamp\n"
        "  abscissa  value\n"
        "         0      2\n"
        "         1      3\n\n")
    four = e | pm.SubEvolution([(0, 0.0)]) | pm.SubEvolution([(0, 0.0)])
    assert re.fullmatch(rf"Evolution: 4 sub-evolution\(s\) \[{TAG}, {TAG}, {TAG}, … \+1\]", str(four))
    assert dump_of(e[0:0], capsys) == "Evolution: 0 sub-evolution(s)\n\n"
    assert pm.SubEvolution.dump.__doc__.endswith(
        "Print the full content (third display level) to stdout: values /\n"
        "topology, beyond `repr`'s bounded structure. Returns nothing.")


@pytest.mark.parametrize("args, kwargs, exc", [
    ((), {"precision": None}, TypeError),
    ((), {"max_rows": -1}, OverflowError),
    ((1, 2, 3, 4), {}, TypeError),
    ((), {"precision": 1.0}, TypeError),
    ((), {"precision": 70000}, ValueError),
])
def test_dump_argument_errors(args, kwargs, exc, capsys):
    for obj in (pm.SubEvolution([(0, 1.0)]), pm.Evolution([(0, 1.0)])):
        with pytest.raises(exc):
            obj.dump(*args, **kwargs)
        assert capsys.readouterr().out == ""


def test_docstrings_and_signatures():
    assert pm.SubEvolution.__text_signature__ == "(samples, out_of_range=None, abscissa_type=None, ordinate_type=None)"
    assert pm.Evolution.__text_signature__ == "(steps, out_of_range=None, abscissa_type=None, ordinate_type=None)"
    assert pm.SubEvolution.abscissas.__doc__ == "The sorted abscissas."
    assert pm.Evolution.shared_abscissas.__doc__.startswith("The abscissas every zone shares")
    assert pm.Evolution.interpolate.__doc__.startswith("Interpolate at `x`.")
    names = [n for n in pm._pymavlor.__all__ if n[0].isupper()]
    assert names.index("SubEvolution") + 1 == names.index("Evolution")
