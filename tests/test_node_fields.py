import gc
import math
import operator
import re

import numpy as np
import pytest

import pymavlor as pm
from meshes import two_segments
from test_composed_loads import pair_op, read

TAG = r"#[0-9a-f]{1,6}"


class Two:
    """Five nodes on a line; two SEG2 submeshes sharing node 2; a field with T and q."""

    def __init__(self, components=("T", "q")):
        self.c, self.n, a, b = two_segments()
        self.mesh = a | b
        self.f = pm.NodeField(self.mesh, list(components))


@pytest.fixture
def two():
    return Two()


def poi1(c, nodes):
    m = pm.Mesh(c, "POI1")
    for n in nodes:
        m[0].add_cell([n])
    return m


def values_of(zone, component=None):
    """Every value of a zone, node-major, or one component."""
    names = zone.components()
    rows = [zone.node_values(i) for i in range(zone.node_count())]
    if component is None:
        return [v for r in rows for v in r]
    return [r[names.index(component)] for r in rows]


def support_tag(zone):
    return re.search(r"support: <SubMesh (" + TAG + ")>", repr(zone)).group(1)


def zone_tags(agg):
    """The identity tags of an aggregate's first three zones, from its summary."""
    return re.findall(TAG, str(agg).split("]")[0])


# ---- construction ----------------------------------------------------------------------------


def test_construction_one_zero_zone_per_submesh(two):
    f = two.f
    assert len(f) == 2 and type(f) is pm.NodeField
    assert f.components() == ["T", "q"]
    assert [z.node_count() for z in f] == [3, 3]
    assert f.node_count() == 5  # node 2 is in both zones, counted once
    assert all(v == 0.0 for z in f for v in values_of(z))
    supports = f.support_mesh()
    assert len(supports) == 2 and supports.element_types() == ["POI1", "POI1"]
    assert all(s.is_sealed for s in supports)
    assert [support_tag(z) for z in f] == zone_tags(supports)
    # Zones on a SubMesh: one zone; a POI1 submesh is used as the support itself.
    p = poi1(two.c, [two.n[4], two.n[0]])
    g = pm.NodeField(p[0], ["T"])
    assert len(g) == 1 and p[0].is_sealed
    assert g.values(p, "T") == [0.0, 0.0]
    assert [support_tag(g[0])] == zone_tags(p)


@pytest.mark.parametrize("support, components, exc, message", [
    ("mesh", "T", TypeError, "cannot be read as a sequence"),
    ("mesh", ["T", 1], TypeError, "not an instance of 'str'"),
    ("empty", ["T"], RuntimeError, "NodeField: mesh has no submesh"),
    ("mesh", [], RuntimeError, "SubNodeField requires at least one component"),
    ("mesh", ["T", "q", "T"], RuntimeError, "duplicate component name: T"),
    (1.0, ["T"], TypeError, "expected a Mesh or a SubMesh"),
    (1.0, "T", TypeError, "cannot be read as a sequence"),  # components are read first
])
def test_construction_errors(two, support, components, exc, message):
    support = {"mesh": two.mesh, "empty": pm.Mesh(two.c)}.get(support, support)
    with pytest.raises(exc, match=re.escape(message)):
        pm.NodeField(support, components)


def test_with_components_per_submesh(two):
    f = pm.NodeField.with_components_per_submesh(two.mesh, [["a", "b"], ("b", "c")])
    assert [z.components() for z in f] == [["a", "b"], ["b", "c"]]
    assert f.components() == ["a", "b", "c"]
    with pytest.raises(RuntimeError, match=re.escape("NodeField: 1 component list(s) supplied for 2 submesh(es)")):
        pm.NodeField.with_components_per_submesh(two.mesh, [["a"]])
    with pytest.raises(RuntimeError, match="^NodeField: mesh has no submesh$"):
        pm.NodeField.with_components_per_submesh(pm.Mesh(two.c), [])
    with pytest.raises(TypeError) as e:
        pm.NodeField.with_components_per_submesh(two.mesh[0], [["a"]])
    assert "while processing 'mesh'" in e.value.__notes__
    with pytest.raises(TypeError, match="cannot be read as a sequence"):
        pm.NodeField.with_components_per_submesh(two.mesh, ["a", "b"])


def test_sub_node_field_has_no_constructor():
    with pytest.raises(TypeError):
        pm.SubNodeField()


# ---- values and reductions ---------------------------------------------------------------------


def test_writes_are_seen_by_every_reader(two):
    f, n = two.f, two.n
    z0, z1 = f[0], f[1]
    z0.set_value(n[0], "T", 1.5)
    z0[n[1], "q"] = -2.0
    z1.set(2, 0, 7.0)  # row 2 of zone 1 is node 4
    z1.set_by_node(n[3], 1, 0.25)
    assert f.value(n[0], "T") == 1.5 and z0.value(n[1], "q") == -2.0
    assert z0[n[0], "T"] == 1.5 and z0[(n[1], "q")] == -2.0
    assert z0.get(1, 1) == -2.0 and z1.get_by_node(n[4], 0) == 7.0
    assert z0.node_values(1) == [0.0, -2.0] and len(z0.node_values(0)) == len(z0.components())
    assert z1.node_values(1) == [0.0, 0.25]
    # values: a POI1 submesh in its own order, a mesh concatenated, Nodes with repeats.
    assert f.values(poi1(two.c, [n[4], n[0], n[1]]), "T") == [7.0, 1.5, 0.0]
    assert f.values(two.mesh, "T") == [1.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 7.0]  # SEG2 cells, in order
    assert f.values(two.mesh[0], "q") == [0.0, -2.0, -2.0, 0.0]  # SEG2: node 1 twice
    assert f.values([n[4], n[4], n[1]], "T") == [7.0, 7.0, 0.0]
    assert f.values([], "nope") == []
    assert f.check() is None


def test_first_zone_answers_and_check(two):
    f, n = two.f, two.n
    f[0].set_value(n[2], "T", 1.0)
    f[1].set_value(n[2], "T", 2.0)
    assert f.value(n[2], "T") == 1.0 and f.values([n[2]], "T") == [1.0]
    assert f.values(f.support_mesh(), "T") == [0.0, 0.0, 1.0, 1.0, 0.0, 0.0]  # zone 1's rows too
    with pytest.raises(RuntimeError, match="^incoherent NodeField: node 2, component T: 1 ≠ 2$"):
        f.check()
    f[1].set_value(n[2], "T", 1.0)
    assert f.check() is None
    f[0].set_value(n[2], "q", math.nan)
    f[1].set_value(n[2], "q", math.nan)
    with pytest.raises(RuntimeError, match="component q: NaN ≠ NaN"):
        f.check()
    lone = pm.NodeField(two.mesh[0], ["T"]) * math.nan
    assert lone.check() is None


def test_zone_lacking_the_component_is_passed_over(two):
    f = pm.NodeField.with_components_per_submesh(two.mesh, [["T"], ["T", "U"]])
    f[1].set_value(two.n[2], "U", 4.0)
    f[1].set_value(two.n[2], "T", 9.0)
    assert f.value(two.n[2], "U") == 4.0
    assert f.value(two.n[2], "T") == 0.0


@pytest.mark.parametrize("call, exc, message", [
    (lambda z, n: z.get(3, 0), RuntimeError, "node index 3 ≥ node_count 3"),
    (lambda z, n: z.get(0, 2), RuntimeError, "component index 2 ≥ component_count 2"),
    (lambda z, n: z.get(-1, 0), OverflowError, ""),
    (lambda z, n: z.set(3, 0, 1.0), RuntimeError, "node index 3 ≥ node_count 3"),
    (lambda z, n: z.set(0, 0, "x"), TypeError, ""),
    (lambda z, n: z.node_values(3), RuntimeError, "node index 3 ≥ node_count 3"),
    (lambda z, n: z.get_by_node(n[4], 9), RuntimeError, "node 4 not in field support"),  # node checked first
    (lambda z, n: z.set_by_node(n[0], 2, 1.0), RuntimeError, "component index 2 ≥ component_count 2"),
    (lambda z, n: z.value(n[4], "T"), RuntimeError, "node 4 not in field support"),
    (lambda z, n: z.value(n[0], "X"), RuntimeError, "unknown component: X"),
    (lambda z, n: z.set_value(n[0], "X", 1.0), RuntimeError, "unknown component: X"),
    (lambda z, n: z.value(0, "T"), TypeError, "not an instance of 'Node'"),
    (lambda z, n: z.value(n[0], 1), TypeError, "not an instance of 'str'"),
    (lambda z, n: z.min("X"), RuntimeError, "unknown component: X"),
    (lambda z, n: z.sum("X"), RuntimeError, "unknown component: X"),
    (lambda z, n: z.component_index(1), TypeError, ""),
])
def test_zone_accessor_errors(two, call, exc, message):
    with pytest.raises(exc, match=re.escape(message) if message else None):
        call(two.f[0], two.n)
    assert all(v == 0.0 for v in values_of(two.f[0]))  # a failed write changes nothing


@pytest.mark.parametrize("call, exc, message", [
    (lambda f, n: f.value(n[0], "X"), RuntimeError, "no subfield defines (node 0, component X)"),
    (lambda f, n: f.values([n[0], n[1], "n"], "T"), TypeError, "expected a list of Node, a SubMesh, or a Mesh"),
    (lambda f, n: f.values(1.0, "T"), TypeError, "expected a list of Node, a SubMesh, or a Mesh"),
    (lambda f, n: f.values(f[0], "T"), TypeError, "expected a list of Node, a SubMesh, or a Mesh"),
    (lambda f, n: f.values(1.0, 2), TypeError, "not an instance of 'str'"),  # component read first
    (lambda f, n: f.value(0, "T"), TypeError, "not an instance of 'Node'"),
    (lambda f, n: f.min("X"), RuntimeError, "min: no sub-field defines component X"),
    (lambda f, n: f.max("X"), RuntimeError, "max: no sub-field defines component X"),
    (lambda f, n: f.sum("X"), RuntimeError, "sum: no sub-field defines component X"),
    (lambda f, n: f.sum(), TypeError, "component"),
    (lambda f, n: f.filter_components(1.0), TypeError, "components: expected a str or a list of str"),
    (lambda f, n: f.rename_component("T", 2), TypeError, "not an instance of 'str'"),
])
def test_field_reader_errors(two, call, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        call(two.f, two.n)


def test_values_stop_at_the_first_undefined_node(two):
    f = pm.NodeField(two.mesh[0], ["T"])
    with pytest.raises(RuntimeError, match=re.escape("no subfield defines (node 4, component T)")):
        f.values([two.n[0], two.n[1], two.n[4], two.n[3]], "T")


def test_node_of_another_coords_is_refused(two):
    f, n = two.f, two.n
    f[0].set_value(n[0], "T", 3.0)
    stranger = pm.Coords(2).add_node([0.0, 0.0])  # id 0 too
    assert stranger.id == n[0].id
    z = f[0]
    other_mesh = pm.Mesh(stranger.coords(), "POI1")
    other_mesh[0].add_cell([stranger])
    for call in (lambda: f.value(stranger, "T"), lambda: f.value(stranger, "X"), lambda: z.value(stranger, "T"),
                 lambda: z[stranger, "T"], lambda: z.set_value(stranger, "T", 1.0),
                 lambda: z.get_by_node(stranger, 0), lambda: z.set_by_node(stranger, 0, 1.0),
                 lambda: f.values([stranger], "T"), lambda: f.values(other_mesh, "T")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "mismatched Coords"
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        z[stranger, "T"] = 1.0
    assert z.value(n[0], "T") == 3.0


def test_reductions_with_nan_and_shared_nodes(two):
    f, n = two.f, two.n
    z = f[0]
    for node, v in zip(n[:3], (3.0, math.nan, -1.0)):
        z.set_value(node, "T", v)
    assert z.min() == -1.0 and z.max() == 3.0 and z.min("T") == -1.0 and z.max("q") == 0.0
    assert f.min() == -1.0 and f.max("T") == 3.0
    assert z.sum("T") != z.sum("T")  # NaN sums to NaN
    z.set_value(n[1], "T", 0.0)
    f[1].set_value(n[2], "T", -1.0)
    assert f.sum("T") == 3.0 + -1.0 + -1.0  # node 2 counted once per zone
    assert (z * math.nan).min() != (z * math.nan).min()  # all NaN gives NaN
    assert (f * math.nan).max("T") != (f * math.nan).max("T")


def test_empty_support(two):
    f = pm.NodeField(pm.Mesh(two.c, "POI1"), ["T"])
    z = f[0]
    assert z.node_count() == 0 and f.node_count() == 0
    assert z.sum("T") == 0.0 and f.sum("T") == 0.0
    with pytest.raises(RuntimeError, match=re.escape("min: no value for component T (empty support)")):
        z.min("T")
    with pytest.raises(RuntimeError, match=re.escape("max: no value for component T (empty support)")):
        f.max("T")
    with pytest.raises(RuntimeError, match="^min: the field holds no value$"):
        f.min()
    with pytest.raises(RuntimeError, match="^max: the field holds no value$"):
        z.max()
    assert len(f.sqrt()) == 1 and f.sqrt()[0].node_count() == 0


# ---- element-wise math -------------------------------------------------------------------------

SAMPLES = [-4.0, -0.0, 0.0, 9.0, 0.5, -0.5, 1e300, -1e-300, 710.0, math.inf, -math.inf, math.nan, 1.0, 100.0,
           math.pi / 2, 3.0]
MATH = ["abs", "sqrt", "exp", "log", "log10", "sin", "cos", "tan", "sinh", "cosh", "tanh"]


def sample_field():
    c = pm.Coords(1)
    m = poi1(c, [c.add_node([float(i)]) for i in range(len(SAMPLES) // 2)])
    f = pm.NodeField(m, ["a", "b"])
    for i, v in enumerate(SAMPLES):
        f[0].set(i // 2, i % 2, v)
    return f


def same_floats(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    assert np.array_equal(np.signbit(got[~np.isnan(got)]), np.signbit(want[~np.isnan(want)]))
    np.testing.assert_allclose(got, want, rtol=1e-15, atol=0.0, equal_nan=True)  # a few ulp: libm vs numpy


@pytest.mark.parametrize("name", MATH)
def test_math_matches_numpy(name):
    f = sample_field()
    with np.errstate(all="ignore"):
        want = getattr(np, "absolute" if name == "abs" else name)(np.array(SAMPLES))
    for result in (getattr(f, name)()[0], getattr(f[0], name)()):
        assert type(result) is pm.SubNodeField
        got = values_of(result)
        if name in ("abs", "sqrt"):
            assert [v.hex() for v in got] == [v.hex() for v in want]  # exact IEEE operations
        else:
            same_floats(got, want)
    assert values_of(f[0]) == pytest.approx(SAMPLES, nan_ok=True)  # the source is unchanged


def test_math_edge_values():
    c = pm.Coords(1)
    f = pm.NodeField(poi1(c, [c.add_node([float(i)]) for i in range(3)]), ["v"])
    for i, v in enumerate((-4.0, 0.0, 9.0)):
        f[0].set(i, 0, v)
    s = f[0]
    assert values_of(s.abs()) == [4.0, 0.0, 9.0]
    r = values_of(s.sqrt())
    assert math.isnan(r[0]) and r[1:] == [0.0, 3.0]
    r = values_of(s.log())
    assert math.isnan(r[0]) and r[1] == -math.inf and r[2] == pytest.approx(2.1972245773362196)
    assert math.copysign(1.0, values_of((s * -0.0).abs())[1]) == 1.0
    assert math.copysign(1.0, values_of((s * -0.0).sqrt())[1]) == -1.0
    with pytest.raises(TypeError):
        s.sin(1)


def test_math_keeps_structure_but_not_zones(two):
    f = pm.NodeField.with_components_per_submesh(two.mesh, [["a", "b"], ["b"]])
    f[0].set(0, 1, 4.0)
    g = f.sqrt()
    assert type(g) is pm.NodeField and len(g) == len(f)
    assert [z.components() for z in g] == [["a", "b"], ["b"]]
    assert [support_tag(z) for z in g] == [support_tag(z) for z in f]
    assert not set(zone_tags(g)) & set(zone_tags(f))
    g[0].set(0, 1, -1.0)
    h = f.sqrt()
    assert f[0].get(0, 1) == 4.0 and h[0].get(0, 1) == 2.0
    s = f[0]
    assert values_of(s + s.exp(), "b")[0] == 4.0 + math.exp(4.0)  # same support, so + accepts it


# ---- indexing ----------------------------------------------------------------------------------


@pytest.fixture
def three(two):
    extra = pm.Mesh(two.c, "POI1")
    extra[0].add_cell([two.n[0]])
    mesh = two.mesh | extra
    return pm.NodeField.with_components_per_submesh(mesh, [["u_x", "T"], ["T"], ["q"]])


@pytest.mark.parametrize("key, exc, message", [
    (3, IndexError, "NodeField index 3 out of range (len=3)"),
    (-4, IndexError, "NodeField index -4 out of range (len=3)"),
    (1.0, TypeError, "NodeField indices must be integers or slices"),
    ([1, 2], TypeError, "NodeField indices must be integers or slices"),
    (None, TypeError, "NodeField indices must be integers or slices"),
    ("nope", RuntimeError, 'filter_components: no zone carries any of ["nope"]'),
    (["nope", "nix"], RuntimeError, 'filter_components: no zone carries any of ["nope", "nix"]'),
])
def test_index_errors(three, key, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        three[key]


def test_index_kinds(three):
    f = three
    assert f[-1].components() == ["q"] and f[True].components() == ["T"]
    assert [z.components() for z in f] == [["u_x", "T"], ["T"], ["q"]]  # iteration stops at IndexError
    only = f["u_x"]
    assert type(only) is pm.NodeField and [z.components() for z in only] == [["u_x"]]
    assert [z.components() for z in f[("T", "u_x")]] == [["u_x", "T"], ["T"]]  # each zone's own order
    assert [z.components() for z in f[["q", "nope"]]] == [["q"]]
    assert [z.components() for z in f[::-2]] == [["q"], ["u_x", "T"]]
    assert len(f[5:]) == 0 and str(f[5:]) == "NodeField: 0 subfield(s)"
    with pytest.raises(ValueError):
        f[::0]


def test_views_write_through_and_selections_copy(three):
    f = three
    f[0].set(0, 0, 5.0)
    assert f[0].get(0, 0) == 5.0
    f[1:2][0].set(0, 0, 6.0)
    assert f[1].get(0, 0) == 6.0
    f[2:3].unit().add_to_component("q", 1.0)
    assert f[2].get(0, 0) == 1.0
    # Name selections, filters and renames never hand out the source's zones, even a zone whose
    # components are all kept.
    for copy in (f["q"], f[["q"]], f.filter_components("q"), f.rename_component("T", "theta")[2:3],
                 f[2]["q"], f[2].filter_components(["q"]), f[2].rename_component("q", "r")):
        zone = copy[0] if type(copy) is pm.NodeField else copy
        zone.set(0, 0, -9.0)
        assert f[2].get(0, 0) == 1.0


def test_slicing_fuses_zones_on_one_support(two):
    f = two.f
    g = pm.NodeField(two.mesh[0], ["U"])
    both = f | g
    assert len(both) == 2 and both[0].components() == ["T", "q", "U"]
    assert support_tag(both[0]) == support_tag(f[0])


# ---- component arithmetic ----------------------------------------------------------------------


def test_component_arithmetic_on_a_field(two):
    f, n = two.f, two.n
    f[0].set_value(n[0], "T", 2.0)
    f.add_to_component("T", 10.0)
    assert f[0].value(n[0], "T") == 12.0 and f[1].value(n[4], "T") == 10.0
    f.mul_to_component("T", 0.5)
    f.sub_to_component("T", 1.0)
    f.div_to_component("T", 4.0)
    assert f.values([n[0], n[4]], "T") == [1.25, 1.0]
    assert values_of(f[0], "q") == [0.0, 0.0, 0.0]
    g = pm.NodeField(two.mesh, ["q"])
    with pytest.raises(RuntimeError, match="^no sub-field defines component T$"):
        g.add_to_component("T", 10.0)
    with pytest.raises(RuntimeError, match="^div_to_component: division by zero$"):
        f.div_to_component("nope", 0.0)


@pytest.mark.parametrize("call, exc, message", [
    (lambda z: z.div_to_component("T", 0.0), RuntimeError, "div_to_component: division by zero"),
    (lambda z: z.div_to_component("nope", -0.0), RuntimeError, "div_to_component: division by zero"),
    (lambda z: z.add_to_component("nope", 1.0), RuntimeError, "unknown component: nope"),
    (lambda z: z.mul_to_component(1, 1.0), TypeError, "not an instance of 'str'"),
    (lambda z: z.sub_to_component("T", "1"), TypeError, ""),
])
def test_zone_component_arithmetic_errors(two, call, exc, message):
    z = two.f[0]
    z.set(0, 0, 3.0)
    with pytest.raises(exc, match=re.escape(message) if message else None):
        call(z)
    assert values_of(z) == [3.0, 0.0, 0.0, 0.0, 0.0, 0.0]


def test_zone_component_arithmetic_and_nan(two):
    z = two.f[0]
    z.set(1, 1, 2.0)
    z.add_to_component("q", 1.0)
    z.div_to_component("q", math.nan)
    assert all(math.isnan(v) for v in values_of(z, "q")) and values_of(z, "T") == [0.0] * 3
    z.mul_to_component("T", math.nan)
    assert all(math.isnan(v) for v in values_of(two.f[0]))


def test_argument_notes(two):
    with pytest.raises(TypeError) as e:
        two.f[0].add_to_component("T", None)
    assert "while processing 'scalar'" in e.value.__notes__
    with pytest.raises(OverflowError) as e:
        two.f[0].get(0, -1)
    assert "while processing 'comp_idx'" in e.value.__notes__


# ---- operators and composition -----------------------------------------------------------------


def test_field_arithmetic(two):
    f, n = two.f, two.n
    f[0].set_value(n[0], "T", -4.0)
    f[1].set_value(n[4], "q", 2.0)
    assert (f + 1).value(n[0], "T") == -3.0
    assert (f + True).value(n[0], "T") == -3.0
    assert (f * np.float64(2.0)).value(n[0], "T") == -8.0
    assert (f - f).value(n[0], "T") == 0.0  # zones paired by support
    assert (f / f[1]).value(n[4], "q") == 1.0  # the zone on the sub-field's support
    d = (f / 0.0)
    assert d.value(n[0], "T") == -math.inf and math.isnan(d.value(n[1], "T"))
    assert math.isnan((f ** 0.5).value(n[0], "T")) and pow(f, 2).value(n[0], "T") == 16.0
    old = f
    f += 1.0
    assert f is not old and old.value(n[0], "T") == -4.0


@pytest.mark.parametrize("expr, message", [
    (lambda f: f + "x", "unsupported operand: expected a float, a NodeField, or a SubNodeField"),
    (lambda f: f * [1.0], "unsupported operand: expected a float, a NodeField, or a SubNodeField"),
    (lambda f: pow(f, 2, 5), "field ** exponent does not support a modulo argument"),
    (lambda f: f[0] + "x", "unsupported operand: expected a float or a SubNodeField"),
    (lambda f: f[0] - f, "unsupported operand: expected a float or a SubNodeField"),
    (lambda f: pow(f[0], 2, 5), "field ** exponent does not support a modulo argument"),
    (lambda f: 1.0 + f, "unsupported operand type"),
    (lambda f: 2.0 * f[0], "unsupported operand type"),
    (lambda f: -f, "bad operand type"),
    (lambda f: f[0] | 1, "unsupported operand type"),
])
def test_operator_type_errors(two, expr, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        expr(two.f)


def test_zone_arithmetic(two):
    n = two.n
    f = pm.NodeField.with_components_per_submesh(two.mesh, [["u_x"], ["u_x"]])
    s1 = f[0]
    s1.set_value(n[0], "u_x", 1.0)
    s2 = (pm.NodeField(two.mesh[0], ["u_x", "T"]) + 2.0)[0]
    s2.set_value(n[0], "T", 7.0)
    r = s1 + s2
    assert r.components() == ["u_x", "T"] and r.value(n[0], "u_x") == 3.0 and r.value(n[0], "T") == 7.0
    assert (s1 - s2).value(n[0], "T") == -7.0  # carried by the right side only: s1 + (-1)·s2
    assert (s1 / s2).value(n[0], "T") == 7.0 and (s1 * s2).value(n[0], "T") == 7.0  # copied
    assert (s1 + s1).value(n[0], "u_x") == 2.0
    assert (s1 ** 0.5).value(n[0], "u_x") == 1.0 and (s1 / 0.0).value(n[1], "u_x") != (s1 / 0.0).value(n[1], "u_x")
    with pytest.raises(RuntimeError, match="^merge_components: operands are not on the same support$"):
        s1 + f[1]
    p = pm.NodeField(pm.Mesh(two.c, "POI1"), ["u_x"])[0]
    with pytest.raises(RuntimeError, match="^merge_components: operands are not on the same support$"):
        p + pm.NodeField(pm.Mesh(two.c, "POI1"), ["u_x"])[0]  # equal contents, other handle


def dense(field, nodes, names):
    """Σ over the zones of each (node, name) a zone holds, as an array [node, name]."""
    out = np.zeros((len(nodes), len(names)))
    at = {n.id: i for i, n in enumerate(nodes)}
    for zone in field:
        for cell in zone.support_submesh():
            node = cell.nodes()[0]
            for j, name in enumerate(names):
                if name in zone.components():
                    out[at[node.id], j] += zone.value(node, name)
    return out


def random_field(c, zones, seed):
    """One zone per (nodes, names) entry, on that node list's POI1 mesh (a str reuses a mesh)."""
    rng = np.random.default_rng(seed)
    f = None
    for support, names in zones:
        z = pm.NodeField(support, names)
        for cell in support[0]:
            for name in names:
                z[0].set_value(cell.nodes()[0], name, float(rng.normal()))
        f = z if f is None else f | z
    return f


@pytest.mark.parametrize("case", ["disjoint", "overlapping", "shared", "shared and apart"])
def test_subtraction_is_adding_the_negated_right_operand(two, case):
    c, n = two.c, two.n
    left, middle, right = poi1(c, n[0:2]), poi1(c, n[1:4]), poi1(c, n[3:5])
    a_zones = {"disjoint": [(left, ["u"])], "overlapping": [(left, ["u"])], "shared": [(middle, ["u"])],
               "shared and apart": [(middle, ["u", "v"])]}[case]
    b_zones = {"disjoint": [(right, ["u", "v"])], "overlapping": [(middle, ["u"])],
               "shared": [(middle, ["v", "u"])], "shared and apart": [(right, ["v"]), (middle, ["u"])]}[case]
    a, b = random_field(c, a_zones, 1), random_field(c, b_zones, 2)
    names = ["u", "v"]
    want = dense(a, n, names) - dense(b, n, names)
    np.testing.assert_array_equal(dense(a - b, n, names), want)
    np.testing.assert_array_equal(dense(a + b * -1.0, n, names), want)
    # The reading a solver makes: the value of the first zone holding a pair.
    if case == "disjoint":
        assert (a - b).value(n[3], "u") == -b.value(n[3], "u") and len(a - b) == 2
    # + adds up at shared pairs; *, / and ** likewise take each pair both hold from the two reads, once;
    # what one side holds alone is copied unchanged.
    np.testing.assert_array_equal(dense(a + b, n, names), dense(a, n, names) + dense(b, n, names))
    for op in (operator.mul, operator.truediv, operator.pow):
        r = op(a, b)
        r.check()
        np.testing.assert_array_equal(dense(r, n, names), pairwise(a, b, n, names, op))


def pairwise(a, b, nodes, names, op):
    """op of the values a and b read at each (node, name) both define, the one value where one does."""
    out = np.zeros((len(nodes), len(names)))
    for i, node in enumerate(nodes):
        for j, name in enumerate(names):
            v = pair_op(read(a, node, name), read(b, node, name), op)
            out[i, j] = 0.0 if v is None else v
    return out


def psca_fixture():
    """Nodes n0, n1; full = zone {A: 2, 3} | zone {B: 3, 4}; x = full's A restricted to n0, then full."""
    c = pm.Coords(1)
    n = [c.add_node([float(i)]) for i in range(2)]
    both = poi1(c, n)
    a, b = pm.NodeField(both, ["A"]), pm.NodeField(both, ["B"])
    for node, va, vb in zip(n, [2.0, 3.0], [3.0, 4.0]):
        a[0].set_value(node, "A", va)
        b[0].set_value(node, "B", vb)
    full = a | b
    x = pm.restrict(full["A"], poi1(c, n[:1])) | full
    x.check()
    return n, full, x


@pytest.mark.parametrize("operands", ["x, full", "x, x", "full, x"])
def test_psca_of_zones_sharing_a_node_with_other_names_holds_one_value(operands):
    n, full, x = psca_fixture()
    r = pm.psca(*[{"x": x, "full": full}[k] for k in operands.split(", ")])
    r.check()
    assert r.values(n, "psca") == [13.0, 25.0]
    assert sum(len(values_of(z)) for z in r) == 2  # each node held once


def test_operands_on_one_layout_whose_zones_carry_other_names(two):
    """x: zone {u} on n0, n1 and zone {u, v} on n1, n2; y: {u, v} on both supports."""
    c, n = two.c, two.n
    s1, s2 = poi1(c, n[0:2]), poi1(c, n[1:3])
    x = (pm.NodeField(s1, ["u"]) + 1.0) | (pm.NodeField(s2, ["u", "v"]) + 1.0)
    y = (pm.NodeField(s1, ["u", "v"]) + 2.0) | (pm.NodeField(s2, ["u", "v"]) + 2.0)
    for r, v in [(x + y, [2.0, 3.0, 3.0]), (x - y, [-2.0, -1.0, -1.0]), (y + x, [2.0, 3.0, 3.0])]:
        r.check()
        assert r.values(n[0:3], "v") == v
    p = pm.psca(x, y)
    p.check()
    assert p.values(n[0:3], "psca") == [2.0, 4.0, 4.0]
    # y's values, each times x's value of its pair: (n0, v) alone is not defined by x.
    assert pm.xty(y, x) == 14.0 and pm.xty(x, y) == 12.0


def zone_nodes(zone):
    return [cell.nodes()[0] for cell in zone.support_submesh()]


def coherent_field(rng, c, nodes, supports, names):
    """1 to 3 zones, each on one of `supports` (node index lists) with some of `names` in a random
    order; every zone reads its values from one table, so zones agree where they overlap."""
    table = rng.uniform(0.5, 2.0, size=(len(nodes), len(names)))
    f = None
    for _ in range(rng.integers(1, 4)):
        mesh, rows = supports[rng.integers(len(supports))]
        chosen = [names[j] for j in rng.permutation(len(names))[:rng.integers(1, len(names) + 1)]]
        z = pm.NodeField(mesh, chosen)
        for i in rows:
            for name in chosen:
                z[0].set_value(nodes[i], name, float(table[i, names.index(name)]))
        f = z if f is None else f | z
    return f


def sweep_pairs(count, seed, first_id=0):
    rng = np.random.default_rng(seed)
    c = pm.Coords(1)
    if first_id:  # ids far past the count of nodes the fields hold: their tables go by rank
        pm.line(c.add_node([0.0]), c.add_node([1.0]), first_id - 1)
    nodes = [c.add_node([float(i)]) for i in range(6)]
    assert nodes[0].id == max(first_id, 0)
    for _ in range(count):
        supports = []
        for _ in range(3):
            rows = sorted(rng.choice(len(nodes), size=rng.integers(1, len(nodes) + 1), replace=False).tolist())
            supports.append((poi1(c, [nodes[i] for i in rows]), rows))
        names = ["a", "b", "c"]
        x = coherent_field(rng, c, nodes, supports, names)
        y = x * 1.5 if rng.random() < 0.2 else coherent_field(rng, c, nodes, supports, names)
        yield nodes, names, x, (x if rng.random() < 0.1 else y)


@pytest.mark.parametrize("count, first_id", [(200, 0), (40, 20_000)])
def test_products_and_operators_on_overlapping_zones_match_numpy(count, first_id):
    ops = [(operator.add, False), (operator.sub, True), (operator.mul, False), (operator.truediv, False),
           (operator.pow, False)]
    for nodes, names, x, y in sweep_pairs(count, 97, first_id):
        xv = np.array([[read(x, n, name) for name in names] for n in nodes], dtype=float)  # NaN: undefined
        yv = np.array([[read(y, n, name) for name in names] for n in nodes], dtype=float)
        for op, negates in ops:
            r = op(x, y)
            r.check()
            with np.errstate(all="ignore"):
                want = np.where(np.isnan(xv), -yv if negates else yv, np.where(np.isnan(yv), xv, op(xv, yv)))
            got = np.array([[read(r, n, name) for name in names] for n in nodes], dtype=float)
            np.testing.assert_allclose(got, want, rtol=1e-14)
        p = pm.psca(x, y)
        p.check()
        per_node = np.nansum(xv * np.nan_to_num(yv), axis=1)
        held = [i for i, n in enumerate(nodes) if read(p, n, "psca") is not None]
        assert {i for i in range(len(nodes)) if np.any(~np.isnan(xv[i]) & ~np.isnan(yv[i]))} <= set(held)
        np.testing.assert_allclose([read(p, nodes[i], "psca") for i in held], per_node[held], rtol=1e-14)
        # xty: every value x's zones hold, times y's value of that pair (0.0 where y has none).
        want = sum(zone.value(n, name) * (read(y, n, name) or 0.0)
                   for zone in x for n in zone_nodes(zone) for name in zone.components())
        assert pm.xty(x, y) == pytest.approx(want, rel=1e-14, abs=1e-300)


def test_composition(two):
    f = two.f
    a, b = f[0], f[1]
    assert [support_tag(z) for z in a | b] == [support_tag(a), support_tag(b)]
    assert [support_tag(z) for z in b | f] == [support_tag(b), support_tag(a)]
    assert [support_tag(z) for z in f | a] == [support_tag(a), support_tag(b)]
    assert str(f | f) == str(f)  # each zone once, the same handles
    other = pm.Coords(2)
    stray = pm.NodeField(poi1(other, [other.add_node([0.0, 0.0])]), ["T"])
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        f | stray


def test_item_assignment_errors(two):
    z = two.f[0]
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del z[two.n[0], "T"]
    with pytest.raises(RuntimeError, match="^unknown component: X$"):
        z[two.n[0], "X"] = 1.0
    with pytest.raises(RuntimeError, match="^node 4 not in field support$"):
        z[two.n[4], "T"] = 1.0
    with pytest.raises(TypeError) as e:
        z["T"] = 1.0
    assert "while processing 'key'" in e.value.__notes__
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        z[two.n[0], "T", 1] = 1.0
    with pytest.raises(TypeError) as e:
        z[two.n[0], "T"] = "1"
    assert "while processing 'value'" in e.value.__notes__
    assert values_of(z) == [0.0] * 6
    with pytest.raises(TypeError, match="components: expected a str or a list of str"):
        list(z)


# ---- aggregate members and zone structure ------------------------------------------------------


def test_aggregate_members(two):
    f = two.f
    with pytest.raises(RuntimeError, match=re.escape("expected a unitary NodeField (exactly one subfield(s)), found 2")):
        f.unit()
    g = f[1:2]
    g.add_sub(f[0])
    assert len(g) == 2 and support_tag(g[1]) == support_tag(f[0])
    g.add_subs(f)
    assert len(g) == 4
    other = pm.Coords(2)
    stray = pm.NodeField(poi1(other, [other.add_node([0.0, 0.0])]), ["T"])
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        g.add_sub(stray[0])
    with pytest.raises(RuntimeError):
        g.add_subs(g)
    assert len(g) == 4
    g.add_to_component("T", 1.0)  # a zone held twice is updated once
    assert f.values([two.n[0]], "T") == [1.0]
    with pytest.raises(TypeError) as e:
        g.add_sub(f)
    assert "while processing 'sub'" in e.value.__notes__


def test_zone_structure(two):
    z = (pm.NodeField(two.mesh[0], ["a", "b"]) + 1.0)[0]
    assert z.component_count() == 2 and z.component_index("a") == 0 and z.component_index("c") is None
    assert z.filter_components(["b", "a"]).components() == ["a", "b"]
    assert z.filter_components(("b", "zz")).components() == ["b"]
    assert z["b"].components() == ["b"] and z[["b"]].components() == ["b"]
    with pytest.raises(RuntimeError, match=re.escape('select_components: this sub-field carries none of ["x", "y"]')):
        z.filter_components(["x", "y"])
    with pytest.raises(RuntimeError, match="^rename_component: target `b` already names another component$"):
        z.rename_component("a", "b")
    assert z.rename_component("a", "c").components() == ["c", "b"]
    with pytest.raises(RuntimeError, match="^unknown component: x$"):
        z.rename_component("x", "y")
    with pytest.raises(TypeError, match="^components: expected a str or a list of str$"):
        z[1.0]
    assert z.components() == ["a", "b"]
    sub = z.support_submesh()
    assert not sub.is_sealed and sub.element_type == "POI1" and len(sub) == 3
    sub.add_cell([two.n[4]])  # a copy: the zone's support is untouched
    assert z.node_count() == 3 and len(z.support_mesh()) == 1 and z.support_mesh()[0].cell_count() == 3


def test_field_structure(two):
    f = pm.NodeField.with_components_per_submesh(two.mesh, [["a", "b"], ["b", "c"]])
    assert [z.components() for z in f.filter_components("b")] == [["b"], ["b"]]
    assert [z.components() for z in f.filter_components(["c", "zz"])] == [["c"]]
    assert [z.components() for z in f.rename_component("b", "B")] == [["a", "B"], ["B", "c"]]
    with pytest.raises(RuntimeError, match="^rename_component: no zone carries component `x`$"):
        f.rename_component("x", "y")
    with pytest.raises(RuntimeError, match="^rename_component: target `b` already names another component$"):
        f.rename_component("a", "b")
    with pytest.raises(RuntimeError, match=re.escape('filter_components: no zone carries any of ["x"]')):
        f.filter_components("x")


# ---- text views --------------------------------------------------------------------------------


def test_zone_texts(two, capsys):
    f, n = two.f, two.n
    z = f[0]
    z.set_value(n[1], "T", 2.5)
    z.set_value(n[2], "q", -0.0)
    assert str(z) == "SubNodeField: 3 node(s), 2 component(s) [T, q]"
    assert re.fullmatch(r'SubNodeField \{ support: <SubMesh ' + TAG + r'>, node_count: 3, components: \["T", "q"\] \}',
                        repr(z))
    assert z.dump(precision=1) is None
    out = capsys.readouterr().out
    assert re.fullmatch(
        r"SubNodeField: 3 node\(s\), 2 component\(s\) \[T, q\]\n"
        r"  support: <SubMesh " + TAG + r">\n"
        r"node    T     q\n"
        r"   0  0\.0   0\.0\n"
        r"   1  2\.5   0\.0\n"
        r"   2  0\.0  -0\.0\n\n", out)
    z.dump(max_rows=1, max_cols=1, precision=0)
    assert capsys.readouterr().out.splitlines()[2:] == [
        "node  T  …", "   0  0  …", "   ⋮  ⋮  ⋮", "… (2 ligne(s) de plus)", "… (1 colonne(s) de plus)", ""]
    with pytest.raises(OverflowError):
        z.dump(max_rows=-1)
    with pytest.raises(TypeError):
        f.dump(precision=None)
    assert capsys.readouterr().out == ""


def test_field_texts(two, capsys):
    f = two.f
    assert re.fullmatch(r"NodeField: 2 subfield\(s\) \[(" + TAG + r"), (" + TAG + r")\]", str(f))
    items = r'SubNodeField \{ support: <SubMesh ' + TAG + r'>, node_count: 3, components: \["T", "q"\] \}'
    assert re.fullmatch(r"NodeField \{ count: 2, items: \[" + items + ", " + items + r"\] \}", repr(f))
    f.dump(precision=0, max_rows=2)
    lines = capsys.readouterr().out.splitlines()
    zone = [r"  SubNodeField: 3 node\(s\), 2 component\(s\) \[T, q\]", r"    support: <SubMesh " + TAG + ">",
            r"  node  T  q", r"     \d  0  0", r"     \d  0  0", r"     ⋮  ⋮  ⋮", r"  … \(1 ligne\(s\) de plus\)"]
    want = [re.escape(str(f)), r"── \[0\] <SubNodeField " + TAG + "> ──", *zone,
            r"── \[1\] <SubNodeField " + TAG + "> ──", *zone, ""]
    assert len(lines) == len(want)
    for line, pattern in zip(lines, want):
        assert re.fullmatch(pattern, line), (line, pattern)
    four = f | pm.NodeField(two.mesh[0], ["U"]) | pm.NodeField(poi1(two.c, [two.n[0]]), ["V"])
    four.add_sub(f[1])
    assert re.fullmatch(r"NodeField: 4 subfield\(s\) \[(" + TAG + r", ){2}" + TAG + r", … \+1\]", str(four))
    assert str(f[5:]) == "NodeField: 0 subfield(s)" and repr(f[5:]) == "NodeField { count: 0, items: [] }"


def test_many_rows_are_cut(capsys):
    c = pm.Coords(1)
    f = pm.NodeField(poi1(c, [c.add_node([float(i)]) for i in range(25)]), ["T", "q"])
    f[0].dump(max_rows=20)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2 + 1 + 20 + 2 + 1
    assert lines[-3] == "   ⋮      ⋮      ⋮" and lines[-2] == "… (5 ligne(s) de plus)"


def test_bulk_read_matches_numpy():
    c = pm.Coords(1)
    nodes = [c.add_node([float(i)]) for i in range(1000)]
    m = poi1(c, nodes)
    x = pm.NodeField(m, ["X"])
    for i in range(1000):
        x[0].set(i, 0, i * 0.5)
    got = np.array(x.values(m, "X"))
    assert got.shape == (1000,) and np.array_equal(got, np.arange(1000) * 0.5)


def test_operands_of_one_layout_hold_a_shared_pair_once():
    """Zones {n0: 1, n1: 2} and {n1: 10, n2: 20} sharing n1: n1 reads 2 (the first zone), and a result
    holds it once, whether the other operand has the same two zones or one zone over every node."""
    c = pm.Coords(1)
    n = [c.add_node([float(i)]) for i in range(3)]
    a = pm.NodeField(poi1(c, n[:2]), ["v"])
    a.add_subs(pm.NodeField(poi1(c, n[1:]), ["v"]))
    for zone, values in zip(a, ([1.0, 2.0], [10.0, 20.0])):
        for row, v in enumerate(values):
            zone.set(row, 0, v)
    b_one = pm.NodeField(poi1(c, n), ["v"])
    for row, v in enumerate([1.0, 2.0, 20.0]):
        b_one[0].set(row, 0, v)
    for b in (a * 1.0, b_one):
        r = a + b
        r.check()
        assert r.sum("v") == 46.0 and r.values(n, "v") == [2.0, 4.0, 40.0]
        assert pm.psca(a, b).sum("psca") == 1 + 4 + 400
        # x's zones each count (n1 twice), y read from its first zone there.
        assert pm.xty(a, b) == 1 + 2 * 2 + 10 * 2 + 400


def two_strips():
    """Five nodes on a line and a mesh of two SEG2 submeshes sharing the middle one."""
    c = pm.Coords(1)
    n = [c.add_node([float(i)]) for i in range(5)]
    left, right = pm.Mesh(c, "SEG2"), pm.Mesh(c, "SEG2")
    for k in range(2):
        left[0].add_cell([n[k], n[k + 1]])
        right[0].add_cell([n[k + 2], n[k + 3]])
    return n, left | right


def test_operators_on_a_shared_layout_read_the_values_of_every_call():
    # The pairing of two layouts is made on their first call and kept: later calls on the same
    # layouts read their own operands' values through it.
    n, mesh = two_strips()
    a, b = pm.NodeField(mesh, ["u", "v"]), pm.NodeField(mesh, ["u", "v"])
    rng = np.random.default_rng(3)
    for _ in range(3):
        for f in (a, b):
            for zone in f:
                for i in range(zone.node_count()):
                    for j in range(2):
                        zone.set(i, j, float(rng.normal()))
        first = lambda f, name: [f.value(x, name) for x in n]  # noqa: E731
        au, av, bu, bv = first(a, "u"), first(a, "v"), first(b, "u"), first(b, "v")
        # Each pair held once, its value from the two first reads.
        assert dense(a + b, n, ["u", "v"]).tolist() == [[p + q, r + s] for p, q, r, s in zip(au, bu, av, bv)]
        assert dense(pm.psca(a, b), n, ["psca"])[:, 0].tolist() == [0.0 + p * q + r * s
                                                                   for p, q, r, s in zip(au, bu, av, bv)]
        # Every zone of x counts, the shared node twice.
        want = sum(zone.value(x, name) * b.value(x, name) for zone in a for cell in zone.support_submesh()
                   for x in cell.nodes() for name in "uv")
        assert pm.xty(a, b) == pytest.approx(want, rel=1e-14)


@pytest.mark.parametrize("op", [operator.add, operator.sub, operator.mul])
@pytest.mark.parametrize("names", [["u", "v"], ["v", "u"]])
@pytest.mark.parametrize("reverse", [False, True])
def test_operators_on_shared_layouts_take_the_first_holders_values(op, names, reverse):
    # The zones disagree at their shared node; the right operand's zones in the left's order or
    # reversed, its names in the left's order or not: each pair takes op of the first holders' values.
    n, mesh = two_strips()
    a, b = pm.NodeField(mesh, ["u", "v"]), pm.NodeField(mesh, names)
    rng = np.random.default_rng(5)
    for f in (a, b):
        for zone in f:
            for i in range(zone.node_count()):
                for j in range(2):
                    zone.set(i, j, float(rng.normal()))
    if reverse:
        b, first = b[1:], b[0]
        b.add_sub(first)
    for _ in range(2):  # the pairing made, then reused
        r = op(a, b)
        r.check()
        want = [[op(a.value(x, name), b.value(x, name)) for name in "uv"] for x in n]
        assert dense(r, n, ["u", "v"]).tolist() == want


def test_operators_on_large_shared_layouts_hold_each_pair_once_with_the_first_holders_values():
    # Zones of thousands of rows, each written in several tasks: rows shared at a zone's end, spread
    # through it, and held in part (one name held by an earlier zone, another not).
    c = pm.Coords(1)
    nodes = [c.add_node([float(i)]) for i in range(6000)]
    rows = [list(range(3500)), list(range(5999, 2499, -1)), list(range(1000, 5000, 3))]
    meshes = [poi1(c, [nodes[i] for i in r]) for r in rows]
    names = ["u", "v", "w"]
    rng = np.random.default_rng(11)

    def field(zones):
        """Zones (support, names) of random values, and the first holder's value of each pair (NaN: none)."""
        f, first = None, np.full((len(nodes), len(names)), np.nan)
        for s, chosen in zones:
            z = pm.NodeField(meshes[s], chosen)
            values = rng.normal(size=(len(rows[s]), len(chosen)))
            for i in range(len(rows[s])):
                for j in range(len(chosen)):
                    z[0].set(i, j, float(values[i, j]))
            for j, name in enumerate(chosen):
                k = names.index(name)
                fresh = np.isnan(first[rows[s], k])
                first[np.array(rows[s])[fresh], k] = values[fresh, j]
            if f is None:
                f = z
            else:
                f.add_subs(z)
        return f, first

    x, xv = field([(0, ["u", "v"]), (1, ["v", "w"]), (2, ["u", "w"])])
    y, yv = field([(1, ["u", "v", "w"]), (0, ["w", "u"]), (2, ["v"])])
    two, two_v = field([(0, ["u", "v"]), (1, ["v", "w"])])
    sub, sub_v = field([(2, ["w", "v"])])
    # Zones paired with other names or orders, with their own names in order, left alone on the
    # right (y's third zone), and a sub-field.
    cases = [(operator.add, x, xv, y, yv), (operator.sub, x, xv, y, yv), (operator.mul, y, yv, x, xv),
             (operator.sub, x, xv, x * 2.0, xv * 2.0), (operator.sub, two, two_v, y, yv),
             (operator.sub, x, xv, sub[0], sub_v)]
    for op, a, av, b, bv in cases:
        for _ in range(2):  # the layouts paired, then the plan reused
            r = op(a, b)
            r.check()
            want = np.where(np.isnan(av), -bv if op is operator.sub else bv, np.where(np.isnan(bv), av, op(av, bv)))
            assert sum(z.node_count() * z.component_count() for z in r) == np.count_nonzero(~np.isnan(want))
            for j, name in enumerate(names):
                at = np.flatnonzero(~np.isnan(want[:, j]))
                np.testing.assert_array_equal(r.values([nodes[i] for i in at], name), want[at, j])
    p = pm.psca(x, y)
    p.check()
    held = [cell.nodes()[0].id for z in p for cell in z.support_submesh()]
    assert len(held) == len(set(held))  # each node once
    assert set(np.flatnonzero(np.any(~np.isnan(xv) & ~np.isnan(yv), axis=1))) <= set(held)
    per_node = np.nansum(xv * np.nan_to_num(yv), axis=1)
    np.testing.assert_allclose(p.values([nodes[i] for i in held], "psca"), per_node[held], rtol=1e-14)


@pytest.mark.parametrize("op", [operator.add, pm.psca], ids=["add", "psca"])
def test_operators_on_shared_layouts_keep_no_node_alive_once_their_fields_are_gone(op):
    def run():
        _, mesh = two_strips()
        a, b = pm.NodeField(mesh, ["u"]), pm.NodeField(mesh, ["u"])
        assert len(op(a, b)) == 2  # the second zone cut off the node it shares
        return mesh.coords()

    c = run()
    gc.collect()
    c.gc()
    assert c.node_count() == 0


@pytest.mark.parametrize("op, name, want", [(operator.sub, "u", lambda x: x - 10.0),
                                            (pm.psca, "psca", lambda x: x * 10.0)], ids=["sub", "psca"])
def test_operators_on_shared_layouts_give_results_that_outlive_their_operands(op, name, want):
    # Each pair of fields is dropped before the next is made on the same mesh, then the mesh
    # before the results: every result keeps its values and nodes, and no node outlives them.
    n, mesh = two_strips()
    c = mesh.coords()

    def filled(v):
        f = pm.NodeField(mesh, ["u"])
        for zone in f:
            for i in range(zone.node_count()):
                zone.set(i, 0, v)
        return f

    results = [op(filled(float(k)), filled(10.0)) for k in range(3)]
    del mesh
    gc.collect()
    c.gc()
    for k, r in enumerate(results):
        r.check()
        assert len(r) == 2
        assert list(r.values(n, name)) == [want(float(k))] * len(n)
    del n, r, results
    gc.collect()
    c.gc()
    assert c.node_count() == 0
