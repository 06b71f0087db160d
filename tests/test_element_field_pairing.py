"""Element fields whose components lie in several zones of one point set: each (cell, Gauss point,
component) is one value, read from the first zone holding it, paired once with the other operand's value
there, and held once in the result."""
import operator

import numpy as np
import pytest

import pymavlor as pm
from meshes import planar_grid, quad_and_triangles

OPS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv, "**": operator.pow}


def uniform(fes, **values):
    """A one-zone field on the first sub-space of `fes`, each component uniform."""
    f = pm.ElementField(fes, list(values))
    for name, v in values.items():
        f[0].set_uniform(name, v)
    return f[0:1]


def appended(*fields):
    """The zones of the fields one after the other, as they are (`|` would fuse zones on one space)."""
    out = fields[0][0:len(fields[0])]
    for f in fields[1:]:
        out.add_subs(f)
    return out


def first_values(f):
    """[(components, their values at cell 0, Gauss point 0)] per zone."""
    return [(z.components(), [z.value(0, 0, n) for n in z.components()]) for z in f]


@pytest.fixture
def two_quads():
    """Two spaces over one mesh of two QUA4 cells: the same Gauss points, 8 in all."""
    mesh, _ = planar_grid(2, 1)
    return pm.FiniteElementSpace(mesh), pm.FiniteElementSpace(mesh)


# ---- the layouts that went wrong -----------------------------------------------------------------

@pytest.mark.parametrize("y_on", [0, 1])
def test_names_on_two_spaces_over_one_mesh_pair_as_one_support(two_quads, y_on):
    """x = (a on fes) | (b on fes2), y carrying a and b on either space."""
    fes, fes2 = two_quads
    x = uniform(fes, a=1.0) | uniform(fes2, b=10.0)
    y = uniform(two_quads[y_on], a=4.0, b=5.0)
    assert first_values(x + y) == [(["a"], [5.0]), (["b"], [15.0])]
    assert first_values(x * y) == [(["a"], [4.0]), (["b"], [50.0])]
    assert first_values(x - y) == [(["a"], [-3.0]), (["b"], [5.0])]
    assert pm.xty(x, y) == (1 * 4 + 10 * 5) * 8 == 432
    p = pm.psca(x, y)
    assert len(p) == 1 and p[0].value(1, 3, "psca") == 54.0
    assert (x + y).max("b") == 15.0 and (x + y).sum("b") == 120.0
    for r in (x + y, x * y, x / y, x ** y):
        assert len(r.consolidate()) == 2


def test_a_support_split_over_two_zones_of_one_space(two_quads):
    fes, _ = two_quads
    x = appended(uniform(fes, a=1.0), uniform(fes, b=10.0))
    y = uniform(fes, a=4.0)
    r = x + y
    assert first_values(r) == [(["a"], [5.0]), (["b"], [10.0])]
    assert r.min("a") == 5.0 and r.sum("a") == 40.0
    assert [z.components() for z in r.consolidate()] == [["a", "b"]]
    assert first_values(x - y) == [(["a"], [-3.0]), (["b"], [10.0])]
    assert first_values(x / y) == [(["a"], [0.25]), (["b"], [10.0])]
    # The same with y's zone on the right as a sub-field.
    assert first_values(x + y[0]) == first_values(r)


def test_a_name_held_twice_counts_once_from_its_first_zone(two_quads):
    fes, fes2 = two_quads
    x = appended(uniform(fes, a=1.0, b=2.0), uniform(fes2, a=7.0, c=3.0))
    assert x.sum("a") == 8.0 and x.max("a") == 1.0 and x.max() == 3.0 and x.min() == 1.0
    assert pm.xtx(x) == (1 + 4 + 9) * 8 and pm.xtx(x, ["a"]) == 8.0
    assert first_values(x[["a", "c"]]) == [(["a"], [1.0]), (["c"], [3.0])]
    assert first_values(x * 2.0) == [(["a", "b"], [2.0, 4.0]), (["a", "c"], [14.0, 6.0])]  # maps keep the zones
    with pytest.raises(RuntimeError, match=r"^incoherent ElementField: cell 0, gauss 0, component a: 1 ≠ 7$"):
        x.consolidate()
    with pytest.raises(RuntimeError, match=r"^incoherent ElementField: cell 0, gauss 0, component a: 1 ≠ 7$"):
        uniform(fes, a=1.0) | uniform(fes2, a=7.0)


def test_masks_test_a_listed_name_in_any_zone_of_its_point_set(two_quads):
    fes, fes2 = two_quads
    x = uniform(fes, a=1.0) | uniform(fes2, b=-1.0)
    m = x.mask(ge=0.0, components=["a", "b"])
    assert first_values(m) == [(["a"], [1.0]), (["b"], [0.0])]
    # A name the point set lacks: nothing is tested there.
    assert first_values(x.mask(ge=0.0, components=["b", "c"])) == [(["a"], [1.0]), (["b"], [1.0])]


def test_union_fuses_zones_on_one_space_and_keeps_spaces_apart(two_quads):
    fes, fes2 = two_quads
    a, b, c = uniform(fes, a=1.0), uniform(fes, b=2.0), uniform(fes2, c=3.0)
    u = a | c | b
    assert first_values(u) == [(["a", "b"], [1.0, 2.0]), (["c"], [3.0])]
    assert u[1].value(0, 0, "c") == 3.0 and (c | c)[0].value(0, 0, "c") == 3.0
    c[0].set_value(0, 0, "c", 9.0)
    assert u[1].value(0, 0, "c") == 9.0  # a zone alone on its space is shared


def test_coupled_recipe_integrates_without_consolidating():
    """Solid and heat on one space: (deformation - thermal_strain) | gradient feeds integrate_behavior."""
    mesh, _ = planar_grid(2, 2)
    fes = pm.FiniteElementSpace(mesh)
    model = pm.elasticity(fes, "plane_strain") | pm.heat_conduction(fes)
    mats = pm.material_field(model, [("E", 1000.0), ("nu", 0.3), ("alpha", 1e-3), ("k", 2.0)])
    u = pm.NodeField(mesh, ["u_x", "u_y"])
    t = (pm.positions(mesh) * 3.0).rename_component("X", "T")["T"]  # ∇T = (3, 0)
    temp = pm.ElementField(fes, ["T"])
    temp[0].set_uniform("T", 10.0)
    inputs = (pm.deformation(u, fes) - pm.thermal_strain(temp, mats, fes, 0.0)) | pm.gradient(t, fes)
    assert len(inputs) == 1
    state = pm.integrate_behavior(model, inputs, mats)
    names = state.components()
    assert names == ["sigma_xx", "sigma_yy", "sigma_xy", "flux_x", "flux_y"]
    # The heat model read ∇T from the fused zone: |flux_x| = k·3 everywhere.
    for read in (state.min, state.max):
        assert abs(read("flux_x")) == pytest.approx(6.0, rel=1e-12)
    np.testing.assert_allclose(state.max("sigma_xx"), -1000.0 * 1e-3 * 10.0 / (1 - 2 * 0.3), rtol=1e-12)


# ---- other Gauss points ----------------------------------------------------------------------

def test_a_name_at_other_gauss_points_of_one_submesh_is_refused():
    m, fes = quad_and_triangles()
    x = pm.ElementField(fes, ["a", "b"])
    reduced = pm.FiniteElementSpace(m, quadrature="REDUCED")
    for call in (operator.add, operator.mul, pm.psca, pm.xty, lambda p, q: p - q[1]):
        with pytest.raises(RuntimeError, match=r"^ElementField: zone \d \(on <SubFiniteElementSpace #\w+>\) and zone 0 "
                           r"of the other operand \(on <SubFiniteElementSpace #\w+>\) carry b at different Gauss points"):
            call(x, pm.ElementField(reduced, ["b"]))


# ---- a seeded sweep against numpy --------------------------------------------------------------

NAMES = "abcd"
# (cells, Gauss points) of a zone → its point set: the QUA4 or TRI3 sub-space, full or reduced rule.
POINT_SET = {(1, 4): "Q", (2, 3): "T", (1, 1): "q", (2, 1): "t"}


def table(z):
    return np.array([z.point_values(c, g) for c in range(z.cell_count())
                     for g in range(z.gauss_count())]).reshape(-1, z.component_count())


class Layout:
    """1–3 zones on the QUA4 or TRI3 sub-space of two spaces placing the same points (or, rarely, of a
    reduced one), 1–3 names each; values with zeros and, in some layouts, NaN."""

    def __init__(self, spaces, rng):
        nan = 0.05 if rng.random() < 0.25 else 0.0
        self.zones = []
        for _ in range(rng.integers(1, 4)):
            space = spaces[2] if rng.random() < 0.1 else spaces[int(rng.random() < 0.4)]
            names = [str(n) for n in rng.choice(list(NAMES), size=int(rng.integers(1, 4)), replace=False)]
            z = pm.ElementField(space, names)[int(rng.integers(0, 2))]
            v = np.round(rng.uniform(-4, 4, size=(z.cell_count() * z.gauss_count(), len(names))), 2)
            v[rng.random(v.shape) < nan] = np.nan
            v[rng.random(v.shape) < 0.05] = 0.0
            for p, row in enumerate(v):
                for k, value in enumerate(row):
                    z.set(p // z.gauss_count(), p % z.gauss_count(), k, float(value))
            self.zones.append((z, POINT_SET[(z.cell_count(), z.gauss_count())], names, v))
        self.field = appended(*[z | z for z, *_ in self.zones])

    def read(self, zones=None):
        """{(point set, name): values}, each from the first zone holding it."""
        out = {}
        for _, at, names, v in zones or self.zones:
            for k, n in enumerate(names):
                out.setdefault((at, n), v[:, k])
        return out

    def point_sets(self):
        return {at for _, at, _, _ in self.zones}


def held(field):
    """{(point set, name): values} of a result, each held once."""
    out = {}
    for z in field:
        for k, n in enumerate(z.components()):
            key = (POINT_SET[(z.cell_count(), z.gauss_count())], n)
            assert key not in out, f"{key} held twice"
            out[key] = table(z)[:, k]
    return out


def expect_held(field, want, rtol=0.0):
    got = held(field)
    assert sorted(got) == sorted(want)
    for key, v in want.items():
        np.testing.assert_allclose(got[key], v, rtol=rtol, atol=0)
    field.consolidate()


def combined(x, y, symbol):
    out = {}
    for key in x.keys() | y.keys():
        if key in x and key in y:
            with np.errstate(all="ignore"):
                out[key] = OPS[symbol](x[key], y[key])
        else:
            out[key] = x[key] if key in x else (-y[key] if symbol == "-" else y[key])
    return out


def close(a, b):
    assert (np.isnan(a) and np.isnan(b)) or a == pytest.approx(b, rel=1e-12, abs=1e-12)


def other_points(lx, ly):
    """A name both carry over one submesh at other Gauss points."""
    return any(a.lower() == b.lower() and a != b and set(na) & set(nb)
               for _, a, na, _ in lx.zones for _, b, nb, _ in ly.zones)


def nan_extremum(values, pick):
    v = np.concatenate(values)
    return np.nan if np.isnan(v).all() else float(pick(v))


def test_random_layouts_against_numpy():
    m, fes = quad_and_triangles()
    spaces = (fes, pm.FiniteElementSpace(m), pm.FiniteElementSpace(m, quadrature="REDUCED"))
    rng = np.random.default_rng(105)
    refused = 0
    for _ in range(240):
        lx, ly = Layout(spaces, rng), Layout(spaces, rng)
        x, y, X, Y = lx.field, ly.field, lx.read(), ly.read()
        # Reductions, reads by name and masks of x alone.
        for name in NAMES:
            parts = [v for (_, n), v in X.items() if n == name]
            if not parts:
                continue
            close(x.sum(name), float(sum(np.sum(v) for v in parts)))
            close(x.min(name), nan_extremum(parts, np.nanmin))
        close(x.max(), nan_extremum(list(X.values()), np.nanmax))
        close(pm.xtx(x), sum(float(np.sum(v * v)) for v in X.values()))
        if any(n in "ab" for _, n in X):
            expect_held(x[["a", "b"]], {k: v for k, v in X.items() if k[1] in "ab"})
        for z, (_, at, names, v) in zip(x.mask(ge=0.0, components=["a", "b"]), lx.zones):
            tested = [n in "ab" and (at, "a") in X and (at, "b") in X for n in names]
            with np.errstate(invalid="ignore"):
                np.testing.assert_array_equal(table(z), np.where(tested, np.where(v >= 0.0, 1.0, 0.0), 1.0))
        if all(np.array_equal(v[:, k], X[(at, n)]) for _, at, names, v in lx.zones for k, n in enumerate(names)):
            expect_held(x.consolidate(), X)
        # Pairings of x with y and with y's first zone.
        if other_points(lx, ly):
            refused += 1
            for call in (operator.add, pm.psca, pm.xty):
                with pytest.raises(RuntimeError, match="at different Gauss points of one submesh"):
                    call(x, y)
            continue
        for symbol, op in OPS.items():
            expect_held(op(x, y), combined(X, Y, symbol), 4e-16 if symbol == "**" else 0.0)
        first = ly.zones[0][1]
        if first in lx.point_sets():
            expect_held(x - y[0], combined(X, ly.read(ly.zones[:1]), "-"))
        else:
            with pytest.raises(RuntimeError, match="^merge_subfield: no zone shares the sub-field's support$"):
                x - y[0]
        products = {}
        for (at, n), v in X.items():
            if at in ly.point_sets():
                products[(at, "psca")] = products.get((at, "psca"), 0.0) + (v * Y[(at, n)] if (at, n) in Y else np.zeros_like(v))
        got = held(pm.psca(x, y))
        assert sorted(got) == sorted(products)
        for key, v in products.items():
            np.testing.assert_allclose(got[key], v, rtol=1e-14, atol=1e-14)
        close(pm.xty(x, y), sum(float(np.sum(v * Y[k])) for k, v in X.items() if k in Y))
    assert 10 < refused < 100
