import re

import numpy as np
import pytest

import pymavlor as pm

TAG = r"#[0-9a-f]{1,6}"


def unit_square(kind="QUA4"):
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0])]
    m = pm.Mesh(c, kind)
    if kind == "QUA4":
        m[0].add_cell(n)
    else:
        m[0].add_cell([n[0], n[1], n[2]])
        m[0].add_cell([n[0], n[2], n[3]])
    return c, n, m


def seg3d(length):
    c = pm.Coords(3)
    d = np.array([1.0, 2.0, 2.0]) / 3.0 * length
    a, b = c.add_node([0.0, 0.0, 0.0]), c.add_node(d.tolist())
    m = pm.Mesh(c, "SEG2")
    m[0].add_cell([a, b])
    return m, d


def test_construction_defaults_and_sealing():
    c, n, m = unit_square()
    fes = pm.FiniteElementSpace(m)
    assert len(fes) == 1 and m[0].is_sealed
    s = fes[0]
    assert (s.element_type, s.interpolation, s.quadrature) == ("QUA4", "LAGRANGE1", "GAUSS")
    assert (s.ref_dim, s.space_dim, s.nodes_per_cell, s.is_axisymmetric) == (2, 2, 4, False)
    with pytest.raises(RuntimeError, match="^submesh is sealed"):
        m[0].add_cell(n)
    red = pm.FiniteElementSpace(m, " lag1 ", "reduced")
    assert red[0].quadrature == "REDUCED" and red[0].gauss_count() == 1
    assert pm.FiniteElementSpace.lagrange1(m)[0].gauss_count() == 4
    ch = pm.FiniteElementSpace.with_choices(m, [("LAGRANGE1", "GAUSS")])
    assert ch[0].gauss_count() == 4


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda m: pm.FiniteElementSpace(m, "LAG3"), ValueError,
         "unknown interpolation 'LAG3' (expected LAGRANGE1|LAGRANGE2|HERMITE3|MODEL_EMBEDDED)", "interpolation"),
        (lambda m: pm.FiniteElementSpace(m, None, "exact"), ValueError,
         "unknown quadrature rule 'exact' (expected GAUSS|REDUCED)", "quadrature"),
        (lambda m: pm.FiniteElementSpace(m, "LAG3", "exact"), ValueError,
         "unknown interpolation 'LAG3' (expected LAGRANGE1|LAGRANGE2|HERMITE3|MODEL_EMBEDDED)", "interpolation"),
        (lambda m: pm.FiniteElementSpace(3), TypeError, "'int' object is not an instance of 'Mesh'", "mesh"),
        (lambda m: pm.FiniteElementSpace.with_choices(m, "GAUSS"), TypeError, None, "choices"),
        (lambda m: pm.FiniteElementSpace.with_choices(m, [("LAGRANGE1",)]), ValueError,
         "expected tuple of length 2, but got tuple of length 1", "choices"),
        # An interpolation the cells do not take is named with the call that builds the space.
        (lambda m: pm.FiniteElementSpace(m, "LAGRANGE2"), RuntimeError,
         "FiniteElementSpace: interpolation LAGRANGE2 does not fit the QUA4 cells of mesh[0]"
         " (QUA4 takes LAGRANGE1 or MODEL_EMBEDDED) \u2014 call FiniteElementSpace(mesh)", None),
        (lambda m: pm.FiniteElementSpace(pm.Mesh(m.coords(), "QUA8")), RuntimeError,
         "FiniteElementSpace: interpolation LAGRANGE1 does not fit the QUA8 cells of mesh[0] (QUA8 takes LAGRANGE2 or "
         "MODEL_EMBEDDED) \u2014 call FiniteElementSpace(mesh, \"LAGRANGE2\")", None),
        (lambda m: pm.FiniteElementSpace.lagrange1(pm.Mesh(m.coords(), "QUA8")), RuntimeError,
         "FiniteElementSpace: interpolation LAGRANGE1 does not fit the QUA8 cells of mesh[0] (QUA8 takes LAGRANGE2 or "
         "MODEL_EMBEDDED) \u2014 call FiniteElementSpace(mesh, \"LAGRANGE2\")", None),
        (lambda m: pm.FiniteElementSpace(pm.Mesh(m.coords(), "TRI6"), None, "REDUCED"), RuntimeError,
         "FiniteElementSpace: interpolation LAGRANGE1 does not fit the TRI6 cells of mesh[0] (TRI6 takes LAGRANGE2 or "
         "MODEL_EMBEDDED) \u2014 call FiniteElementSpace(mesh, \"LAGRANGE2\", \"REDUCED\")", None),
        (lambda m: pm.FiniteElementSpace(m, "HERMITE3"), RuntimeError,
         "FiniteElementSpace: interpolation HERMITE3 does not fit the QUA4 cells of mesh[0]"
         " (QUA4 takes LAGRANGE1 or MODEL_EMBEDDED) \u2014 call FiniteElementSpace(mesh)", None),
        (lambda m: pm.FiniteElementSpace(m | pm.Mesh(m.coords(), "QUA8"), "LAGRANGE2"), RuntimeError,
         "FiniteElementSpace: interpolation LAGRANGE2 does not fit the QUA4 cells of mesh[0] (QUA4 takes LAGRANGE1 or "
         "MODEL_EMBEDDED) \u2014 call FiniteElementSpace.with_choices(mesh, [(\"LAGRANGE1\", \"GAUSS\"), "
         "(\"LAGRANGE2\", \"GAUSS\")])", None),
        (lambda m: pm.FiniteElementSpace.with_choices(m | pm.Mesh(m.coords(), "QUA8"), [("LAG1", "GAUSS")] * 2),
         RuntimeError,
         "FiniteElementSpace: choice 1 gives LAGRANGE1 to the QUA8 cells of mesh[1] (QUA8 takes LAGRANGE2 or "
         "MODEL_EMBEDDED) \u2014 call FiniteElementSpace.with_choices(mesh, [(\"LAGRANGE1\", \"GAUSS\"), "
         "(\"LAGRANGE2\", \"GAUSS\")])", None),
        (lambda m: pm.FiniteElementSpace.with_choices(m, []), RuntimeError,
         "FiniteElementSpace: 0 (interpolation, quadrature) pair(s) supplied for 1 submesh(es)", None),
        (lambda m: pm.FiniteElementSpace(pm.Mesh(m.coords())), RuntimeError,
         "FiniteElementSpace: mesh has no submesh", None),
        (lambda m: pm.FiniteElementSpace(pm.Mesh(m.coords(), "POI1")), RuntimeError,
         "SubFiniteElementSpace: POI1 submesh is not supported (no reference frame)", None),
    ],
)
def test_construction_errors(call, exc, message, note):
    c, n, m = unit_square()
    with pytest.raises(exc) as e:
        call(m)
    if message is not None:
        assert str(e.value) == message
    assert getattr(e.value, "__notes__", [None]) == ([f"while processing '{note}'"] if note else [None])


def test_space_dim_below_reference_dim():
    c = pm.Coords(1)
    m = pm.Mesh(c, "TRI3")
    with pytest.raises(RuntimeError, match=r"^SubFiniteElementSpace: space dim 1 < reference dim 2 of TRI3"):
        pm.FiniteElementSpace(m)


def test_gauss_rules_against_numpy():
    c = pm.Coords(1)
    a, b = c.add_node([0.0]), c.add_node([1.0])
    m = pm.Mesh(c, "SEG2")
    m[0].add_cell([a, b])
    s = pm.FiniteElementSpace(m)[0]
    pts, wts = np.polynomial.legendre.leggauss(s.gauss_count())
    got = sorted((s.gauss_xi(g)[0], s.gauss_weight(g)) for g in range(s.gauss_count()))
    np.testing.assert_allclose([p for p, _ in got], np.sort(pts), atol=1e-14)
    np.testing.assert_allclose([w for _, w in sorted(zip(pts, wts))], [w for _, w in got], atol=1e-14)


def test_unit_square_geometry():
    c, n, m = unit_square()
    for rule in ("GAUSS", "REDUCED"):
        s = pm.FiniteElementSpace(m, None, rule)[0]
        assert sum(s.gauss_weight(g) for g in range(s.gauss_count())) == pytest.approx(4.0)
        for g in range(s.gauss_count()):
            np.testing.assert_allclose(s.jacobian(0, g), [0.5, 0.0, 0.0, 0.5], atol=1e-15)
            assert s.det_jacobian(0, g) == pytest.approx(0.25)
            assert len(s.dn_at_g(g)) == 8 and sum(s.n_at_g(g)) == pytest.approx(1.0)
    s = pm.FiniteElementSpace(m)[0]
    n_g = s.gauss_count()
    with pytest.raises(RuntimeError, match=f"^SubFiniteElementSpace: gauss index {n_g} ≥ n_g {n_g}$"):
        s.gauss_xi(n_g)
    with pytest.raises(RuntimeError, match="gauss index 1000000 ≥ n_g"):
        s.jacobian(10**6, 10**6)
    with pytest.raises(RuntimeError, match="^SubFiniteElementSpace: cell index 5 ≥ cell_count 1$"):
        s.det_jacobian(5, 0)
    with pytest.raises(OverflowError) as e:
        s.gauss_xi(-1)
    assert e.value.__notes__ == ["while processing 'g'"]


def test_segment_in_3d_and_collapsed_cell():
    m, d = seg3d(3.0)
    s = pm.FiniteElementSpace(m)[0]
    assert len(s.jacobian(0, 0)) == 3 and s.det_jacobian(0, 0) == pytest.approx(1.5)
    t = d / np.linalg.norm(d)
    np.testing.assert_allclose(s.dn_dx(0, 0), np.concatenate([-t / 3.0, t / 3.0]), atol=1e-14)
    c = pm.Coords(2)
    p = [c.add_node([1.0, 1.0]) for _ in range(4)]
    q = pm.Mesh(c, "QUA4")
    q[0].add_cell(p)
    sq = pm.FiniteElementSpace(q)[0]
    assert sq.det_jacobian(0, 0) == 0.0
    with pytest.raises(RuntimeError, match="^inverse_small: singular matrix$"):
        sq.dn_dx(0, 0)


def test_elements_match_subspace():
    c, n, m = unit_square("TRI3")
    fes = pm.FiniteElementSpace(m)
    s = fes[0]
    assert len(s) == s.cell_count() == 2
    e = fes.element(0, 1)
    assert e.index == 1 and (e.nodes_per_cell, e.space_dim, e.ref_dim, e.gauss_count) == (3, 2, 2, s.gauss_count())
    for g in range(s.gauss_count()):
        assert e.jacobian(g) == s.jacobian(1, g) and e.det_jacobian(g) == s.det_jacobian(1, g)
        assert e.dn_dx(g) == s.dn_dx(1, g)
        assert e.gauss_xi(g) == fes.element(0, 0).gauss_xi(g) and e.n_at_g(g) == s.n_at_g(g)
    with pytest.raises(RuntimeError, match=r"^element index 2 out of range \(cell_count=2\)$"):
        fes.element(0, 2)
    with pytest.raises(RuntimeError, match=r"^index 1 out of bounds \(len=1\)$"):
        fes.elements(1)
    assert [x.index for x in fes.elements(0)] == [0, 1] == [x.index for x in s.elements()]
    assert s[-1].index == 1 and s.element(0).index == 0
    with pytest.raises(IndexError, match=r"^subspace element index 2 out of range \(len=2\)$"):
        s[2]
    before = c.refcount(2)
    nodes = e.nodes()
    assert [x.id for x in nodes] == [0, 2, 3] and c.refcount(2) == before + 1
    cell = e.cell()
    assert cell.index == 1 and cell.element_type == "TRI3" and fes[0][0].cell().index == 0


def test_indexing_composition_and_aggregate_methods():
    c, n, m = unit_square()
    fes = pm.FiniteElementSpace(m)
    seg = pm.Mesh(c, "SEG2")
    seg[0].add_cell(n[:2])
    other = pm.FiniteElementSpace(seg)
    both = fes | other
    assert len(both) == 2 and len(fes | fes) == 1 and len(fes[0] | fes) == 1
    assert [x.element_type for x in both] == ["QUA4", "SEG2"]
    assert [x.element_type for x in (other[0] | fes)] == ["SEG2", "QUA4"]
    assert [x.element_type for x in (fes[0] | other[0])] == ["QUA4", "SEG2"]
    assert [x.element_type for x in both[::-1]] == ["SEG2", "QUA4"]
    assert len(both[3:]) == 0
    for key in ("a", 1.5, None):
        with pytest.raises(TypeError, match="^FiniteElementSpace indices must be integers or slices$"):
            both[key]
    with pytest.raises(IndexError, match=r"^FiniteElementSpace index -3 out of range \(len=2\)$"):
        both[-3]
    assert both.mesh().element_types() == ["QUA4", "SEG2"]
    with pytest.raises(RuntimeError, match=r"^expected a unitary FiniteElementSpace \(exactly one subspace\(s\)\), "
                                           r"found 2$"):
        both.unit()
    fes.add_sub(fes.unit())
    assert len(fes) == 2
    with pytest.raises(RuntimeError) as e:
        fes.add_subs(fes)
    assert str(e.value).startswith("Already mutably borrowed: ")
    fes.add_subs(other)
    assert len(fes) == 3


@pytest.mark.parametrize("compose", [
    lambda a, b: a | b,
    lambda a, b: a | b[0],
    lambda a, b: a[0] | b,
    lambda a, b: a[0] | b[0],
    lambda a, b: a.add_sub(b[0]),
    lambda a, b: a.add_subs(b),
], ids=["space|space", "space|sub", "sub|space", "sub|sub", "add_sub", "add_subs"])
def test_spaces_on_another_coords_are_refused_at_composition(compose):
    a = pm.FiniteElementSpace(unit_square()[2])
    b = pm.FiniteElementSpace(unit_square("TRI3")[2])
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        compose(a, b)
    assert len(a) == 1 and len(b) == 1 and a.mesh().element_types() == ["QUA4"]


def test_text_views(capsys):
    c, n, m = unit_square("TRI3")
    fes = pm.FiniteElementSpace(m)
    s = fes[0]
    ng = s.gauss_count()
    assert str(s) == f"SubFiniteElementSpace<TRI3, LAGRANGE1, GAUSS>: {ng} Gauss point(s)"
    assert re.fullmatch(r"SubFiniteElementSpace \{ submesh: <SubMesh " + TAG +
                        rf">, interpolation: Lagrange1, quadrature: Gauss, space_dim: 2, n_g: {ng} \}}", repr(s))
    s.dump()
    out = capsys.readouterr().out.splitlines()
    assert out[0] == str(s) and re.fullmatch(r"  submesh: <SubMesh " + TAG + r">, space_dim: 2", out[1])
    assert out[2].split() == ["g", "ξ0", "ξ1", "weight"] and len(out) == 3 + ng + 1
    assert re.fullmatch(r"FiniteElementSpace: 1 subspace\(s\) \[" + TAG + r"\]", str(fes))
    assert repr(fes).startswith("FiniteElementSpace { count: 1, items: [SubFiniteElementSpace { submesh: <SubMesh #")
    e = fes.element(0, 1)
    handle = re.search(r"<SubFiniteElementSpace " + TAG + ">", str(e)).group(0)
    assert str(e) == f"Element #1 @ {handle}" and repr(e) == f"Element {{ fespace: {handle}, idx: 1 }}"
    assert str(fes.element(0, 0)).endswith(handle)
    e.dump()
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"Element #1 ({ng} Gauss point(s))" and out[1] == "Cell<TRI3> #1"
    fes.dump()
    out = capsys.readouterr().out.splitlines()
    assert out[0] == str(fes) and re.fullmatch(r"── \[0\] <SubFiniteElementSpace " + TAG + "> ──", out[1])
    with pytest.raises(TypeError):
        s.dump(precision=None)
    empty = fes[1:]
    assert str(empty) == "FiniteElementSpace: 0 subspace(s)"
