"""Direct solves, lumping and the matrix-times-field product, against scipy.sparse."""
import re

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import pymavlor as pm
from matrix_builders import field_of, from_scipy, laplace_2d, nodes_on_line, point_cloud, spring_chain

NOT_FINALIZED = "Matrix has not been finalized; call finalize() before solving"
SINGULAR = "solve: LU failed (matrix is singular)"
NOT_SYMMETRIC = (
    "solve: Cholesky needs a symmetric matrix, and this one does not declare itself symmetric. A Cholesky reads "
    "only one triangle, so it would not fail on the other half \u2014 it would quietly use the wrong one. Solve with "
    "the LU, or fix the model's symmetry declaration.")


def solution(field, cloud, name="u"):
    return np.array(field.values(cloud, name))


@pytest.mark.parametrize("method", ["lu", "cholesky"])
@pytest.mark.parametrize("build", [lambda: spring_chain(30), lambda: laplace_2d(12, 9)], ids=["springs", "laplace"])
def test_solutions_equal_spsolve(method, build):
    a = build()
    m, cloud, _ = from_scipy(a)
    m.finalize()
    b = np.sin(np.arange(a.shape[0]) + 1.0)
    x = m.solve(field_of(cloud, "f", b), method=method)
    assert len(x) == 1 and x[0].components() == ["u"]
    np.testing.assert_allclose(solution(x, cloud), spla.spsolve(a.tocsc(), b), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("ordering", ["nodes_then_vars", "vars_then_nodes"])
def test_two_variables_per_node(ordering):
    # Two uncoupled chains on the same nodes, numbered by the block's ordering.
    n = 8
    a = spring_chain(n)
    c, nodes = nodes_on_line(n)
    cloud = point_cloud(c, nodes)
    m = pm.Matrix.block(cloud, cloud, ["f", "g"], ["u", "v"], ordering=ordering, symmetry="full")
    coo = a.tocoo()
    for i, j, v in zip(coo.row, coo.col, coo.data):
        m[0].add_entry(nodes[i], "f", nodes[j], "u", v)
        m[0].add_entry(nodes[i], "g", nodes[j], "v", 2 * v)
    m.finalize()
    rhs = pm.NodeField(cloud, ["f", "g"])
    for i in range(n):
        rhs[0].set(i, 0, 1.0)
        rhs[0].set(i, 1, float(i))
    x = m.solve(rhs, method="cholesky")
    np.testing.assert_allclose(solution(x, cloud, "u"), spla.spsolve(a.tocsc(), np.ones(n)), rtol=1e-12)
    np.testing.assert_allclose(solution(x, cloud, "v"), spla.spsolve(2 * a.tocsc(), np.arange(n, dtype=float)),
                               rtol=1e-12)


def test_module_function_equals_method():
    m, cloud, _ = from_scipy(spring_chain(6))
    m.finalize()
    b = field_of(cloud, "f", np.ones(6))
    assert solution(pm.solve(m, b), cloud).tolist() == solution(m.solve(b), cloud).tolist()
    assert solution(pm.solve(m, b, "lu", True, "silent"), cloud).tolist() == solution(m.solve(b), cloud).tolist()


def test_cholesky_refused_without_declared_symmetry():
    m, cloud, _ = from_scipy(spring_chain(5), symmetry="none")
    m.finalize()
    with pytest.raises(RuntimeError) as e:
        m.solve(field_of(cloud, "f", np.ones(5)), method="cholesky")
    assert str(e.value) == NOT_SYMMETRIC


def test_cholesky_refuses_a_saddle_point_at_its_pivot():
    # [[K, c], [cᵀ, 0]]: symmetric, never positive definite; the LU solves it.
    k = spring_chain(4).toarray()
    a = np.zeros((5, 5))
    a[:4, :4] = k
    a[4, 3] = a[3, 4] = 1.0
    m, cloud, _ = from_scipy(sp.csr_matrix(a))
    m.finalize()
    b = field_of(cloud, "f", [0.0, 0.0, 0.0, 1.0, 0.5])
    with pytest.raises(RuntimeError, match=r"^solve: Cholesky refused this matrix at pivot \d+ \u2014 it is not "
                                           r"positive definite\. A Lagrange saddle-point never is; solve it with the "
                                           r"LU, or eliminate the constraints first\.$"):
        m.solve(b, method="cholesky", cache=False)
    np.testing.assert_allclose(solution(m.solve(b), cloud), np.linalg.solve(a, [0, 0, 0, 1, 0.5]), rtol=1e-12)


def test_declared_symmetric_block_with_unsymmetric_values():
    # The LU solves A·x = b with the values as stored, whatever the declaration says.
    a = np.array([[4.0, 1.0, 0.0], [3.0, 5.0, 2.0], [0.0, -1.0, 6.0]])
    m, cloud, _ = from_scipy(sp.csr_matrix(a), symmetry="full")
    m.finalize()
    assert m.symmetric
    b = np.array([1.0, 2.0, 3.0])
    x = solution(m.solve(field_of(cloud, "f", b)), cloud)
    np.testing.assert_allclose(np.array(m.dense()).reshape(3, 3) @ x, b, rtol=1e-13)
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-13)
    # The Cholesky reads the upper triangle of the rows only.
    upper = np.triu(a) + np.triu(a, 1).T
    x = solution(m.solve(field_of(cloud, "f", b), method="cholesky", cache=False), cloud)
    np.testing.assert_allclose(x, np.linalg.solve(upper, b), rtol=1e-13)


def test_non_finite_right_hand_side_and_singular_matrices():
    m, cloud, _ = from_scipy(spring_chain(4))
    m.finalize()
    with pytest.raises(RuntimeError) as e:
        m.solve(field_of(cloud, "f", [1.0, float("nan"), 0.0, 0.0]))
    assert str(e.value) == SINGULAR
    singular = spring_chain(4).toarray()
    singular[0, 0] -= 1.0  # free chain: rigid motion
    m, cloud, _ = from_scipy(sp.csr_matrix(singular))
    m.finalize()
    with pytest.raises(RuntimeError, match=r"^solve: LU failed \(singular\?\): column \d+ has no usable pivot"):
        m.solve(field_of(cloud, "f", np.ones(4)))


def test_two_column_supports_give_two_zones():
    # [[K, Cᵀ], [C, 0]] in four blocks: the displacement nodes and one multiplier node.
    n = 4
    c, nodes = nodes_on_line(n + 1)
    field_nodes = point_cloud(c, nodes[:n])
    mult = point_cloud(c, nodes[n:])
    k = spring_chain(n).toarray()
    kb = pm.Matrix.block(field_nodes, field_nodes, ["f"], ["u"])
    ct = pm.Matrix.block(field_nodes, mult, ["f"], ["lam"])
    cb = pm.Matrix.block(mult, field_nodes, ["g"], ["u"])
    for i in range(n):
        for j in range(n):
            if k[i, j]:
                kb[0].add_entry(nodes[i], "f", nodes[j], "u", k[i, j])
    ct[0].add_entry(nodes[n - 1], "f", nodes[n], "lam", 1.0)
    cb[0].add_entry(nodes[n], "g", nodes[n - 1], "u", 1.0)
    m = kb | ct | cb
    m.finalize()
    rhs = pm.NodeField(field_nodes, ["f"]) | pm.NodeField(mult, ["g"])
    rhs[1].set(0, 0, 0.25)
    rhs[0].set(1, 0, 1.0)
    x = m.solve(rhs)
    assert len(x) == 2
    assert x[0].components() == ["u"] and x[1].components() == ["lam"]
    full = np.zeros((n + 1, n + 1))
    full[:n, :n] = k
    full[n - 1, n] = full[n, n - 1] = 1.0
    ref = np.linalg.solve(full, [0.0, 1.0, 0.0, 0.0, 0.25])
    np.testing.assert_allclose(solution(x, field_nodes), ref[:n], rtol=1e-12)
    np.testing.assert_allclose(solution(x, mult, "lam"), ref[n:], rtol=1e-12)


def test_cache_is_reused_silently_whatever_the_method(capfd):
    # Not declared symmetric: only the cached LU lets "cholesky" through.
    m, cloud, _ = from_scipy(spring_chain(5), symmetry="none")
    m.finalize()
    b = field_of(cloud, "f", np.ones(5))
    first = solution(m.solve(b, verbosity="brief"), cloud)
    assert capfd.readouterr().out == "solve: 5 DOF, 13 nnz, lu\n"
    again = solution(m.solve(b, method="cholesky", verbosity="detailed"), cloud)
    assert capfd.readouterr().out == ""
    assert again.tolist() == first.tolist()
    for _ in range(2):
        m.solve(b, cache=False, verbosity="brief")
    assert capfd.readouterr().out == "solve: 5 DOF, 13 nnz, lu\n" * 2
    # Scaling carries the assembled state, never the factorization.
    (m * 2.0).solve(b, verbosity="brief")
    assert capfd.readouterr().out == "solve: 5 DOF, 13 nnz, lu\n"


def test_detailed_report(capfd):
    m, cloud, _ = from_scipy(spring_chain(5))
    m.finalize()
    m.solve(field_of(cloud, "f", np.ones(5)), method="cholesky", verbosity="detailed")
    out = capfd.readouterr().out
    assert re.fullmatch(r"solve: 5 DOF, 13 nnz, cholesky \u2014 factorized in \d+\.\d\d(s|ms|\u00b5s|ns)\n", out), out


def test_entries_added_through_a_view(capfd):
    a = spring_chain(5)
    m, cloud, nodes = from_scipy(a)
    m.finalize()
    b = field_of(cloud, "f", np.ones(5))
    before = solution(m.solve(b), cloud)
    m[0].add_entry(nodes[4], "f", nodes[4], "u", 3.0)
    # The assembled state is a snapshot; the factorization made from it is not kept.
    assert solution(m.solve(b, verbosity="brief"), cloud).tolist() == before.tolist()
    assert capfd.readouterr().out == "solve: 5 DOF, 13 nnz, lu\n"
    a = a.tolil()
    a[4, 4] += 3.0
    expected = spla.spsolve(a.tocsc(), np.ones(5))
    fresh = m[:]
    fresh.finalize()
    np.testing.assert_allclose(solution(fresh.solve(b), cloud), expected, rtol=1e-12)
    m.assemble()
    np.testing.assert_allclose(solution(m.solve(b), cloud), expected, rtol=1e-12)


def test_assembled_sums_and_differences():
    a = spring_chain(4)
    m, cloud, _ = from_scipy(a)
    m.finalize()
    twice = m + m
    twice.assemble()
    np.testing.assert_array_equal(np.array(twice.dense()), 2 * a.toarray().ravel())
    nothing = m - m
    nothing.assemble()
    assert not np.any(nothing.dense())
    # (M / dt + K) folded into one assembled matrix and solved.
    system = m / 0.5 + m
    system.assemble()
    b = field_of(cloud, "f", np.ones(4))
    np.testing.assert_allclose(solution(system.solve(b), cloud), spla.spsolve(3 * a.tocsc(), np.ones(4)), rtol=1e-12)


def test_right_hand_side_reading():
    m, cloud, nodes = from_scipy(sp.identity(4, format="csr"))
    m.finalize()
    # A DOF the field lacks reads 0.0; the first zone holding a DOF wins.
    partial = pm.NodeField(point_cloud(cloud.coords(), nodes[:2]), ["f"])
    partial[0].set(0, 0, 5.0)
    second = field_of(cloud, "f", [7.0, 7.0, 7.0, 7.0])
    partial.add_subs(second)
    assert solution(m.solve(partial), cloud).tolist() == [5.0, 0.0, 7.0, 7.0]
    assert solution(m.solve(pm.NodeField(cloud, ["other"])), cloud).tolist() == [0.0] * 4
    other = pm.Coords(1)
    foreign = pm.NodeField(point_cloud(other, [other.add_node([0.0])]), ["f"])
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        m.solve(foreign)


@pytest.mark.parametrize("finalize", [False, True])
def test_square_and_finalisation_errors(finalize):
    c, nodes = nodes_on_line(3)
    rows = point_cloud(c, nodes)
    cols = point_cloud(c, nodes[:2])
    m = pm.Matrix.block(rows, cols, ["f"], ["u"])
    m[0].add_entry(nodes[0], "f", nodes[0], "u", 1.0)
    if finalize:
        m.finalize()
    b = field_of(rows, "f", [1.0, 1.0, 1.0])
    with pytest.raises(RuntimeError, match="^solve: matrix must be square; got 3\u00d72$"):
        m.solve(b)
    square = pm.Matrix.block(rows, rows, ["f"], ["u"])
    with pytest.raises(RuntimeError) as e:
        square.solve(b)
    assert str(e.value) == NOT_FINALIZED
    empty = pm.Matrix()
    empty.finalize()
    with pytest.raises(RuntimeError, match="^solve: matrix is empty$"):
        empty.solve(b)


def test_argument_errors():
    m, cloud, _ = from_scipy(spring_chain(3))
    m.finalize()
    b = field_of(cloud, "f", np.ones(3))
    with pytest.raises(ValueError, match=r"^unknown solver method 'qr' \(expected lu\|cholesky\)"):
        m.solve(b, method=" qr ")
    with pytest.raises(ValueError, match=r"^unknown verbosity 'loud' \(expected silent\|brief\|detailed\)"):
        pm.solve(m, b, verbosity="loud")
    for kwargs in ({"cache": 1}, {"method": None}, {"verbosity": None}):
        with pytest.raises(TypeError):
            m.solve(b, **kwargs)
    with pytest.raises(TypeError):
        m.solve(m)
    with pytest.raises(TypeError):
        pm.solve(b, b)
    assert solution(m.solve(b, method=" CHOLESKY "), cloud).shape == (3,)


def test_lump_equals_row_sums_and_keeps_the_layout():
    a = laplace_2d(6, 5) + sp.diags(np.linspace(0.1, 1.0, 30))
    m, cloud, _ = from_scipy(a)
    m.finalize()
    lumped = m.lump()
    assert len(lumped) == 1 and lumped.symmetric and lumped.physics() == m.physics()
    np.testing.assert_array_equal(np.diag(np.array(lumped.dense()).reshape(30, 30)), np.asarray(a.sum(axis=1)).ravel())
    assert lumped.row_dofs() == m.row_dofs() and lumped.col_dofs() == m.col_dofs()
    assert pm.lump(m).dense() == lumped.dense()
    b = np.arange(1.0, 31.0)
    x = lumped.solve(field_of(cloud, "f", b))
    assert len(x) == 1 and x[0].components() == ["u"]
    np.testing.assert_allclose(solution(x, cloud), b / np.asarray(a.sum(axis=1)).ravel(), rtol=1e-14)
    y = lumped * field_of(cloud, "u", b)
    assert len(y) == 1 and y[0].components() == ["f"]
    np.testing.assert_allclose(np.array(y.values(cloud, "f")), np.asarray(a.sum(axis=1)).ravel() * b, rtol=1e-14)
    # Scaling and lumping again keep the layout too.
    assert len((2.0 * lumped).solve(field_of(cloud, "f", b))) == 1
    assert lumped.lump().dense() == lumped.dense()


def test_lump_edge_cases():
    m, cloud, _ = from_scipy(sp.csr_matrix(np.array([[1.0, -3.0], [0.0, 0.0]])))
    m.finalize()
    d = m.lump().dense()
    assert d[0] == -2.0 and d[3] == 0.0
    # A row without any stored entry sums to -0.0.
    c, nodes = nodes_on_line(2)
    cloud = point_cloud(c, nodes)
    m = pm.Matrix.block(cloud, cloud, ["f"], ["u"])
    m[0].add_entry(nodes[1], "f", nodes[1], "u", 1.0)
    m.finalize()
    assert str(m.lump().get(nodes[0], "f", nodes[0], "u")) == "-0.0"
    with pytest.raises(RuntimeError) as e:
        pm.Matrix.block(cloud, cloud, ["f"], ["u"]).lump()
    assert str(e.value) == NOT_FINALIZED
    c, nodes = nodes_on_line(4)
    rect = pm.Matrix.block(point_cloud(c, nodes), point_cloud(c, nodes[:3]), ["f"], ["u"])
    rect.finalize()
    with pytest.raises(RuntimeError, match="^lump: matrix must be square, got 4\u00d73$"):
        pm.lump(rect)
    empty = pm.Matrix()
    empty.finalize()
    with pytest.raises(RuntimeError, match="^solve: matrix is empty$"):
        empty.lump().solve(pm.NodeField(cloud, ["f"]))


def test_matrix_times_field():
    a = sp.random(7, 7, density=0.4, random_state=3, format="csr") + sp.identity(7)
    m, cloud, nodes = from_scipy(a, symmetry="none")
    u = np.linspace(-1.0, 2.0, 7)
    with pytest.raises(RuntimeError) as e:
        m * field_of(cloud, "u", u)
    assert str(e.value) == NOT_FINALIZED
    m.finalize()
    y = m * field_of(cloud, "u", u)
    assert len(y) == 1 and y[0].components() == ["f"]
    np.testing.assert_allclose(np.array(y.values(cloud, "f")), a @ u, rtol=1e-14)
    # Nodes and variables the field lacks read as 0.0.
    some = pm.NodeField(point_cloud(cloud.coords(), nodes[:3]), ["u"])
    for i in range(3):
        some[0].set(i, 0, u[i])
    np.testing.assert_allclose(np.array((m * some).values(cloud, "f")), a[:, :3] @ u[:3], rtol=1e-14)
    assert (m * pm.NodeField(cloud, ["w"])).values(cloud, "f") == [0.0] * 7
