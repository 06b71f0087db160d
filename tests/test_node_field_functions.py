"""Comparisons, masks, restrictions, scalar products and node moves of node fields, as methods and
as module functions."""
import operator
import re

import numpy as np
import pytest

import pymavlor as pm
from meshes import two_segments

NAN = float("nan")
RADIUS_TAIL = " in an axisymmetric Coords (x = r ≥ 0, y = z along the axis of revolution)"


class Line:
    """Five nodes on a line; SEG2 zones a (nodes 0-2) and b (nodes 2-4) sharing node 2."""

    def __init__(self, coords=None):
        self.c, self.n, self.a, self.b = two_segments(coords)
        self.mesh = self.a | self.b

    def field(self, values, components=("T",), mesh=None):
        """A field on `mesh` (default: both zones) whose component k at node i is values[i][k]."""
        f = pm.NodeField(mesh or self.mesh, list(components))
        for z in f:
            for n in self.n:
                for k, name in enumerate(components):
                    try:
                        z[(n, name)] = values[n.id][k]
                    except RuntimeError:
                        pass  # node not in this zone
        return f


@pytest.fixture
def line():
    return Line()


def text(obj):
    return re.sub(r"#[0-9a-f]+", "#", repr(obj))


def tags(obj):
    return re.findall(r"#[0-9a-f]+", repr(obj))


def column(field, nodes, name):
    return np.array(field.values(nodes, name))


# ---- comparisons -----------------------------------------------------------------------------

OPS = [(operator.lt, "<"), (operator.le, "<="), (operator.gt, ">"), (operator.ge, ">=")]
SAMPLE = [-1.0, 0.0, 2.0, NAN, 0.0]


@pytest.mark.parametrize("op, name", OPS, ids=[o[1] for o in OPS])
@pytest.mark.parametrize("threshold", [0.0, -1.0, 2.0, NAN])
def test_comparisons_match_numpy_with_the_float_on_either_side(line, op, name, threshold):
    f = line.field([[v] for v in SAMPLE])
    want = op(np.array(SAMPLE), threshold).astype(float)
    mirrored = {"<": operator.gt, "<=": operator.ge, ">": operator.lt, ">=": operator.le}[name]
    for mask in (op(f, threshold), mirrored(threshold, f)):
        assert type(mask) is pm.NodeField
        np.testing.assert_array_equal(column(mask, line.n, "T"), want)
    zone = f[1]
    for mask in (op(zone, threshold), mirrored(threshold, zone)):
        assert type(mask) is pm.SubNodeField
        np.testing.assert_array_equal([mask.value(n, "T") for n in line.n[2:]], want[2:])


def test_a_comparison_keeps_the_supports_and_changes_nothing(line):
    f = line.field([[v] for v in SAMPLE])
    before = text(f)
    m = f >= 0.0
    assert tags(m.support_mesh()) == tags(f.support_mesh()) and m.components() == f.components()
    np.testing.assert_array_equal(column(f + m, line.n, "T"), np.array(SAMPLE) + [0, 1, 1, 0, 1])
    z = f[0] < 1
    assert [x for x in (f[0] + z).components()] == ["T"]
    assert text(f) == before


@pytest.mark.parametrize("pick", [lambda f: f, lambda f: f[0]], ids=["NodeField", "SubNodeField"])
def test_equality_is_identity_and_other_operands_are_refused(line, pick):
    x = pick(line.field([[v] for v in SAMPLE]))
    assert x == x and not (x != x)
    assert not (x == 0.0) and x != 0.0 and not (x == (x >= 0.0))
    for bad in ("1", None, [1.0]):
        with pytest.raises(TypeError, match="not supported between instances"):
            x < bad
    with pytest.raises(TypeError, match="unhashable"):
        hash(x)


# ---- masks -----------------------------------------------------------------------------------

@pytest.mark.parametrize("kw, want_t, want_u", [
    ({"ge": 1.0}, [0, 1, 1, 0], [1, 1, 1, 1]),
    ({"gt": 1.0}, [0, 0, 1, 0], [0, 1, 0, 1]),
    ({"ge": 1.0, "lt": 2.0}, [0, 1, 0, 0], [1, 0, 1, 0]),
    ({"le": 10.0}, [1, 1, 1, 0], [1, 1, 1, 1]),
    ({"gt": 1.0, "components": ["T"]}, [0, 0, 1, 0], [1, 1, 1, 1]),
    ({"le": 1.0, "components": ["U"]}, [1, 1, 1, 1], [1, 0, 1, 0]),
    ({"ge": 1.0, "components": ["T", "V"]}, [1, 1, 1, 1], [1, 1, 1, 1]),
    ({"ge": 1.0, "components": []}, [1, 1, 1, 1], [1, 1, 1, 1]),
    ({"ge": NAN}, [0, 0, 0, 0], [0, 0, 0, 0]),
    ({"gt": 1.0, "lt": 1.0}, [0, 0, 0, 0], [0, 0, 0, 0]),
    ({"ge": 1.0, "le": 1.0}, [0, 1, 0, 0], [1, 0, 1, 0]),
], ids=["ge", "gt", "ge-lt", "le-nan", "listed", "other-listed", "missing-name", "empty-list", "nan-bound",
        "empty-band", "point-band"])
def test_mask_table(kw, want_t, want_u):
    c = pm.Coords(2)
    nodes = [c.add_node([float(i), 0.0]) for i in range(4)]
    m = pm.Mesh(c, "POI1")
    for n in nodes:
        m[0].add_cell([n])
    f = pm.NodeField(m, ["T", "U"])
    for n, t, u in zip(nodes, [0.5, 1.0, 2.0, NAN], [1.0, 2.0, 1.0, 7.5]):
        f[0][(n, "T")], f[0][(n, "U")] = t, u
    for mask in (f.mask(**kw), pm.mask_node(f, **kw)):
        assert list(column(mask, nodes, "T")) == want_t and list(column(mask, nodes, "U")) == want_u
    for mask in (f[0].mask(**kw), pm.mask_node(f[0], **kw)):
        assert type(mask) is pm.SubNodeField
        assert [mask.value(n, "T") for n in nodes] == want_t and [mask.value(n, "U") for n in nodes] == want_u


def test_mask_tests_a_listed_name_only_on_the_zones_carrying_it(line):
    f = pm.NodeField.with_components_per_submesh(line.mesh, [["T"], ["T", "V"]])
    f[1][(line.n[3], "V")] = 5.0
    mask = f.mask(lt=1.0, components=["V"])
    assert mask[0].node_values(0) == [1.0] and [mask[1].value(n, "V") for n in line.n[2:]] == [1.0, 0.0, 1.0]
    assert [mask[1].value(n, "T") for n in line.n[2:]] == [1.0, 1.0, 1.0]


BAND_ERRORS = [
    ({}, "value band: at least one bound (`ge`/`gt`/`le`/`lt`) must be given"),
    ({"ge": 1.0, "gt": 0.5, "le": 2.0, "lt": 3.0}, "value band: give at most one lower bound (`ge` or `gt`, not both)"),
    ({"ge": 1.0, "gt": 1.0}, "value band: give at most one lower bound (`ge` or `gt`, not both)"),
    ({"ge": 1.0, "le": 2.0, "lt": 3.0}, "value band: give at most one upper bound (`le` or `lt`, not both)"),
    ({"ge": 2.0, "le": 1.0}, "value band: lower bound (2) is greater than upper bound (1)"),
    ({"gt": 1e20, "lt": 0.25}, "value band: lower bound (100000000000000000000) is greater than upper bound (0.25)"),
]


@pytest.mark.parametrize("kw, message", BAND_ERRORS)
@pytest.mark.parametrize("call", [lambda f, kw: f.mask(**kw), lambda f, kw: f[0].mask(**kw),
                                  lambda f, kw: pm.mask_node(f, **kw), lambda f, kw: pm.mask_node(f[1], **kw)],
                         ids=["method", "zone method", "function", "zone function"])
def test_band_errors_in_their_order(line, call, kw, message):
    with pytest.raises(RuntimeError) as e:
        call(line.field([[1.0]] * 5), kw)
    assert str(e.value) == message


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda f: f.mask(ge=0.0, components="T"), TypeError, "'str' object cannot be read as a sequence of items",
     "components"),
    (lambda f: f.mask(ge="0"), TypeError, "must be real number, not str", "ge"),
    (lambda f: pm.mask_node(f, lt=[1]), TypeError, "must be real number, not list", "lt"),
    (lambda f: pm.mask_node(f, ge=0.0, components=[1]), TypeError, "'int' object is not an instance of 'str'",
     "components"),
])
def test_mask_argument_errors(line, call, exc, message, note):
    with pytest.raises(exc, match=re.escape(message)) as e:
        call(line.field([[1.0]] * 5))
    assert e.value.__notes__ == [f"while processing '{note}'"]


def test_mask_node_refuses_other_classes(line):
    with pytest.raises(TypeError, match="^expected a PyNodeField or PySubNodeField$"):
        pm.mask_node(line.mesh, ge=0.0)


def test_a_field_times_its_mask_keeps_the_non_negative_values(line):
    f = line.field([[v] for v in SAMPLE])
    for kept in (f * f.mask(ge=0.0), f * (f >= 0.0)):
        np.testing.assert_array_equal(column(kept, line.n, "T"), [0.0, 0.0, 2.0, NAN, 0.0])
    z = f[0] * f[0].mask(ge=0.0)
    assert [z.value(n, "T") for n in line.n[:3]] == [-0.0, 0.0, 2.0]


# ---- restrictions ----------------------------------------------------------------------------

def test_restrictions_onto_one_mesh_combine_node_by_node(line):
    a = line.field([[1.0], [2.0], [3.0], [4.0], [5.0]], mesh=line.a)
    b = line.field([[10.0], [20.0], [30.0], [40.0], [50.0]])
    for ra, rb in ((pm.restrict(a, line.mesh), pm.restrict(b, line.mesh)),
                   (a.restrict(line.mesh), b.restrict(line.mesh))):
        assert len(ra) == 2 and tags(ra.support_mesh()) == tags(rb.support_mesh())
        d = ra - rb
        assert [d[0].value(n, "T") for n in line.n[:3]] == [-9.0, -18.0, -27.0]
        # Node 2, in both supports, is held once, by the first zone; a lacks nodes 3 and 4.
        assert [d[1].value(n, "T") for n in line.n[3:]] == [-40.0, -50.0]
        assert d[1].node_count() == 2 and d.sum("T") == -144.0


def test_restrict_reads_each_component_as_value_does(line):
    f = pm.NodeField.with_components_per_submesh(line.mesh, [["u_x", "u_y"], ["T"]])
    for n in line.n[:3]:
        f[0][(n, "u_x")], f[0][(n, "u_y")] = n.id + 0.5, -n.id
    for n in line.n[2:]:
        f[1][(n, "T")] = 100.0 + n.id
    r = pm.restrict(f, line.b)
    assert r.components() == ["u_x", "u_y", "T"] and len(r) == 1
    for n in line.n[2:]:
        assert r.value(n, "T") == f.value(n, "T") == 100.0 + n.id
    assert [r.value(n, "u_x") for n in line.n[2:]] == [2.5, 0.0, 0.0]


def test_restrict_like_keeps_the_target_layout(line):
    f = pm.NodeField(line.mesh, ["u_x", "u_y"])
    for z in f:
        for k in range(z.node_count()):
            z.set(k, 0, 1.0)
            z.set(k, 1, 2.0)
    target = pm.NodeField.with_components_per_submesh(line.mesh, [["u_y", "u_x"], ["w", "u_x"]])
    for r in (pm.restrict_like(f, target), f.restrict_like(target)):
        assert [z.components() for z in r] == [["u_y", "u_x"], ["w", "u_x"]]
        assert tags(r.support_mesh()) == tags(target.support_mesh())
        assert r[0].node_values(0) == [2.0, 1.0] and r[1].node_values(2) == [0.0, 1.0]
    assert pm.restrict_like(f, f).values(line.n, "u_y") == [2.0] * 5


def test_restrictions_refuse_another_coords(line):
    other = Line()
    f = line.field([[1.0]] * 5)
    g = other.field([[1.0]] * 5)
    with pytest.raises(RuntimeError, match="^restrict: mesh is not attached to the same Coords$"):
        pm.restrict(f, other.mesh)
    with pytest.raises(RuntimeError, match="^restrict_like: target is not attached to the same Coords$"):
        f.restrict_like(g)
    with pytest.raises(RuntimeError, match=r"^index 0 out of bounds \(len=0\)$"):
        pm.restrict(pm.NodeField(line.mesh, ["T"])[0:0], line.mesh)
    with pytest.raises(TypeError) as e:
        f.restrict(f)
    assert e.value.__notes__ == ["while processing 'mesh'"]


# ---- scalar products -------------------------------------------------------------------------

@pytest.fixture
def rng_fields(line):
    rng = np.random.default_rng(3)
    vals = rng.normal(size=(5, 2))
    f = line.field(vals.tolist(), components=("T", "q"))
    g = line.field(rng.normal(size=(5, 2)).tolist(), components=("T", "q"))
    return f, g


def zone_array(z):
    return np.array([z.node_values(i) for i in range(z.node_count())])


def test_xtx_and_xty_equal_numpy_dot(rng_fields):
    f, g = rng_fields
    fa = np.concatenate([zone_array(z) for z in f])
    ga = np.concatenate([zone_array(z) for z in g])
    assert pm.xtx(f) == pytest.approx(np.dot(fa.ravel(), fa.ravel()), rel=1e-14)
    assert pm.xty(f, g) == pytest.approx(np.dot(fa.ravel(), ga.ravel()), rel=1e-14)
    assert pm.xtx(f, ["q"]) == pytest.approx(np.dot(fa[:, 1], fa[:, 1]), rel=1e-14)
    assert pm.xtx(f, ["T", "T"]) == pm.xtx(f, ["T"]) == pytest.approx(np.dot(fa[:, 0], fa[:, 0]), rel=1e-14)
    s = f[1]
    assert pm.xty(s, s) == pm.xtx(s) == pytest.approx(np.dot(zone_array(s).ravel(), zone_array(s).ravel()))
    assert pm.xty(s, g[1]) == pytest.approx(np.dot(zone_array(s).ravel(), zone_array(g[1]).ravel()))


def test_scalar_products_of_element_fields(rng_fields, line):
    fes = pm.FiniteElementSpace(line.mesh)
    e = pm.ElementField(fes, ["E"])
    e[0].set_uniform("E", 2.0)
    e[1].set_uniform("E", -1.0)
    count = [e[i].cell_count() * fes[i].gauss_count() for i in range(2)]
    assert pm.xtx(e) == 4.0 * count[0] + count[1] == pm.xty(e, e)
    assert pm.xtx(e[1], ["E"]) == count[1] == pm.xty(e[1], e[1])


@pytest.mark.parametrize("call, message", [
    (lambda f, e: pm.xty(f, e), "xty: both operands must be NodeFields"),
    (lambda f, e: pm.xty(e, f), "xty: both operands must be ElementFields"),
    (lambda f, e: pm.xty(f[0], f), "xty: both operands must be SubNodeFields"),
    (lambda f, e: pm.xty(e[0], e), "xty: both operands must be SubElementFields"),
    (lambda f, e: pm.xty(1.0, f), "expected a NodeField, SubNodeField, ElementField or SubElementField"),
    (lambda f, e: pm.xtx(f.support_mesh()), "expected a NodeField, SubNodeField, ElementField or SubElementField"),
    (lambda f, e: pm.xtx(f, components="T"), "'str' object cannot be read as a sequence of items"),
])
def test_scalar_product_class_errors(line, call, message):
    f = line.field([[1.0]] * 5)
    e = pm.ElementField(pm.FiniteElementSpace(line.mesh), ["E"])
    with pytest.raises(TypeError) as err:
        call(f, e)
    assert str(err.value) == message


def test_scalar_product_core_errors(line):
    f = line.field([[1.0]] * 5)
    with pytest.raises(RuntimeError, match=r"^xtx_components: no zone defines any of"):
        pm.xtx(f, ["nope"])
    with pytest.raises(RuntimeError, match="^dot: operands are not on the same support$"):
        pm.xty(f[0], f[1])


# ---- positions and node moves ----------------------------------------------------------------

def positions_of(line):
    return [n.position() for n in line.n]


def test_explicit_names_move_the_nodes(line):
    f = line.field([[0.5, 1.0]] * 5, components=("u_x", "u_y"))
    with pytest.raises(RuntimeError, match=re.escape("component 'ux' not in field (has: [u_x, u_y])")):
        pm.displace(f)
    pm.displace(f, ["u_x", "u_y"])
    p = pm.positions(line.mesh)
    assert p.values(line.n, "X") == [i + 0.5 for i in range(5)] and p.values(line.n, "Y") == [1.0] * 5
    pm.set_positions(f, ["u_y", "u_x"])
    assert positions_of(line) == [[1.0, 0.5]] * 5
    xy = pm.positions(line.mesh)
    assert xy.components() == ["X", "Y"] and pm.positions(line.mesh, ["Y"]).components() == ["Y"]
    pm.displace(xy * 0.0 + 1.0, ["X", "Y"])
    pm.set_positions(xy)
    assert positions_of(line) == [[1.0, 0.5]] * 5


@pytest.mark.parametrize("axisymmetric, last, components, names, move, message", [
    (False, [1.0], ["u_x"], ["u_x"], pm.displace, "expected 2 component name(s) (one per axis), got 1"),
    (False, [1.0], ["u_x"], None, pm.set_positions, "component 'X' not in field (has: [u_x])"),
    (True, [-0.5, 0.0], ["u", "v"], ["u", "v"], pm.set_positions,
     "set_position: negative radius x = -0.5" + RADIUS_TAIL),
    (True, [NAN, 0.0], ["u", "v"], ["u", "v"], pm.displace, "set_position: negative radius x = NaN" + RADIUS_TAIL),
], ids=["count", "default names", "negative radius", "nan radius"])
def test_a_refused_move_changes_no_position(axisymmetric, last, components, names, move, message):
    line = Line(pm.Coords.axisymmetric() if axisymmetric else pm.Coords(2))
    f = line.field([[float(i)] * len(last) for i in range(4)] + [last], components=components)
    before = positions_of(line)
    with pytest.raises(RuntimeError) as e:
        move(f, names)
    assert str(e.value) == message and positions_of(line) == before


# ---- methods and functions -------------------------------------------------------------------

def test_each_method_equals_its_module_function(line):
    f = line.field([[float(i)] for i in range(5)])
    f.add_sub(pm.NodeField(line.a, ["q"])[0])  # a second zone on a's support: consolidation fuses them
    assert text(f.consolidate()) == text(pm.consolidate_node(f))
    assert text(f.restrict(line.b)) == text(pm.restrict(f, line.b))
    assert text(f.restrict_like(f)) == text(pm.restrict_like(f, f))
    assert text(f.mask(gt=1.0, components=["T"])) == text(pm.mask_node(f, gt=1.0, components=["T"]))
    assert text(f[2].mask(le=3.0)) == text(pm.mask_node(f[2], le=3.0))
    assert len(f) == 3 and text(pm.merge(f, f)) == text(f.consolidate())


def test_gauss_point_methods_equal_their_module_functions(line):
    f = line.field([[float(i), 2.0 * i] for i in range(5)], components=("T", "q"))
    fes = pm.FiniteElementSpace(line.mesh)
    for method, function in ((f.gradient, pm.gradient), (f.interp_to_gauss, pm.interp_to_gauss)):
        got, want = method(fes), function(f, fes)
        assert text(got) == text(want)
        assert [got[i].point_values(0, 0) for i in range(2)] == [want[i].point_values(0, 0) for i in range(2)]
    assert f.interp_to_gauss(fes).components() == ["T", "q"]
    with pytest.raises(TypeError) as e:
        f.gradient(line.mesh)
    assert e.value.__notes__ == ["while processing 'fespace'"]
