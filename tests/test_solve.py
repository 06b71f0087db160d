"""Direct solves, lumping and the matrix-times-field product, against scipy.sparse."""
import re

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import pymavlor as pm
from conftest import sized_case, timed
from matrix_builders import field_of, from_scipy, laplace_2d, nodes_on_line, point_cloud, spring_chain
from meshes import planar_grid
from test_forces import clamp

NOT_FINALIZED = "Matrix has not been finalized; call finalize() before solving"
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


HELD = re.escape(" \u2014 is every body held against rigid motion?") + "$"
NO_PIVOT = r"column \d+ \(node \d+, 'u'\) has no usable pivot \(the matrix is singular or nearly so\)"
NOT_DEFINITE = r"^solve: Cholesky refused this matrix at pivot \d+ \u2014 it is not positive definite\. "


def free_chain():
    """The spring chain untied from the ground: a rigid motion is left free."""
    a = spring_chain(5).toarray()
    a[0, 0] -= 1.0
    return a


def held_by_multipliers(times):
    """[[K, C^T], [C, 0]]: the tied chain with its last DOF imposed by `times` multiplier rows."""
    n = 4
    a = np.zeros((n + times, n + times))
    a[:n, :n] = spring_chain(n).toarray()
    for r in range(n, n + times):
        a[r, n - 1] = a[n - 1, r] = 1.0
    return a


def negative_spring():
    a = spring_chain(4).toarray()
    a[2:, 2:] -= 6.0 * np.array([[1.0, -1.0], [-1.0, 1.0]])
    return a


def ulp_noise(a, seed):
    """Every non-zero entry moved by one ulp up or down at random, symmetrically."""
    rng = np.random.default_rng(seed)
    up = np.triu(rng.integers(0, 2, a.shape).astype(bool))
    up = up | up.T
    b = np.where(up, np.nextafter(a, np.inf), np.nextafter(a, -np.inf))
    return np.where(a != 0.0, b, 0.0)


@pytest.mark.parametrize("build, method, expected", [
    (free_chain, "lu", r"^solve: LU failed \(singular\?\): " + NO_PIVOT + HELD),
    (free_chain, "cholesky", r"^solve: Cholesky could not be set up: " + NO_PIVOT + HELD),
    (lambda: held_by_multipliers(2), "lu", r"^solve: LU failed \(singular\?\): column \d+ \(node \d+, 'u'\) has no "
     r"usable pivot \(the matrix is singular or nearly so\) \u2014 a DOF is imposed twice: two constraints hold node "
     r"3, 'u' by the same relation \(dependent multiplier rows\); keep one of them$"),
    (lambda: held_by_multipliers(1), "cholesky", NOT_DEFINITE + r"A Lagrange saddle-point never is; solve it with the "
     r"LU, or eliminate the constraints first\.$"),
    (negative_spring, "cholesky", NOT_DEFINITE + r"Solve it with the LU\.$"),
], ids=["free body lu", "free body cholesky", "imposed twice lu", "saddle point cholesky", "indefinite cholesky"])
def test_refusals_name_the_likely_cause_whatever_the_last_bit(build, method, expected):
    # The exact matrix and copies moved by one ulp leave pivots that are exactly zero, or at round-off
    # level of either sign: one message for all of them, whichever kernel ran.
    a = build()
    texts = set()
    for entries in [a] + [ulp_noise(a, seed) for seed in range(4)]:
        m, cloud, _ = from_scipy(sp.csr_matrix(entries))
        m.finalize()
        with pytest.raises(RuntimeError, match=expected) as e:
            m.solve(field_of(cloud, "f", np.ones(len(a))), method=method)
        texts.add(str(e.value))
    assert len(texts) == 1, texts


def test_a_dof_imposed_twice_through_the_model():
    from test_model import bar, clamp, imposed_values
    c, nodes, mesh = bar()
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    model, mults = clamp(heat, c, [nodes[0], nodes[-1]])
    model, again = clamp(model, c, [nodes[0]])
    k = pm.stiffness(model, pm.material_field(model, [("k", 2.0), ("rho", 1.0), ("cp", 1.0)]))
    rhs = imposed_values(mults, [1.0, 3.0]) | imposed_values(again, [1.0])
    with pytest.raises(RuntimeError, match=r"^solve: LU failed \(singular\?\): column \d+ \(node \d+, '\w+'\) has no "
                                           r"usable pivot \(the matrix is singular or nearly so\) \u2014 a DOF is imposed "
                                           r"twice: two constraints hold node %d, 'T' by the same relation" % nodes[0].id):
        k.solve(rhs)


@pytest.mark.parametrize("method", ["lu", "cholesky"])
def test_non_finite_and_overflowing_entries_are_named(method):
    m, cloud, nodes = from_scipy(spring_chain(4))
    m.finalize()
    for value, shown in [(float("nan"), "nan"), (float("inf"), "inf"), (-float("inf"), "-inf")]:
        with pytest.raises(RuntimeError) as e:
            m.solve(field_of(cloud, "f", [1.0, value, 0.0, 0.0]), method=method)
        assert str(e.value) == f"solve: the right-hand side is not finite at node {nodes[1].id}, 'f' ({shown})"
    # Finite, but the solution's entries pass the largest double: the load is named.
    with pytest.raises(RuntimeError, match=r"^solve: the solution overflows at node \d+, 'u' \((-?inf|nan)\): the "
                                           r"right-hand side reaches 1e308 at node %d, 'f' " % nodes[3].id):
        m.solve(field_of(cloud, "f", [0.0, 0.0, 0.0, 1e308]), method=method)
    a = spring_chain(4).toarray()
    a[1, 2] = a[2, 1] = float("nan")
    bad, cloud, nodes = from_scipy(sp.csr_matrix(a))
    bad.finalize()
    with pytest.raises(RuntimeError, match=r"^solve: the matrix holds a non-finite entry \(nan\) at row 1 \(node %d, "
                                           r"'f'\), column 2 \(node %d, 'u'\)$" % (nodes[1].id, nodes[2].id)):
        bad.solve(field_of(cloud, "f", np.ones(4)), method=method)


def test_non_finite_imposed_values_are_named():
    # A NaN where a constraint reads its imposed value, through each solver that reads it its own way.
    from test_constrained_solves import G, Obstacle, Plate
    from test_model import imposed_values
    p = Plate()
    g = list(p.g)
    g[2] = float("nan")
    rhs = p.load | imposed_values(p.mults, g)
    expected = r"^solve: the right-hand side is not finite at node %d, 'imposed_T' \(nan\)$" % p.mult_nodes[2].id
    for solve in (lambda: p.k.solve(rhs, cache=False), lambda: p.k.solve_eliminate(p.model, rhs, cache=False)):
        with pytest.raises(RuntimeError, match=expected):
            solve()
    ob = Obstacle()
    g = list(G)
    g[2] = float("inf")
    with pytest.raises(RuntimeError, match=r"^solve_unilateral: the right-hand side is not finite at node %d, "
                                           r"'imposed_T' \(inf\)$" % ob.ge_nodes[2].id):
        ob.k.solve_unilateral(ob.model, ob.rhs(g), cache=False)


def heat_cube(cells):
    """(K + M, M·1) of the heat equation on a cube of cells³ HEX8 cells: (K + M)·1 = M·1."""
    from test_constrained_solves import structured_block
    _, groups, _, _ = structured_block((cells, cells, cells), (1.0, 1.0, 1.0), "HEX8")
    heat = pm.heat_conduction(pm.FiniteElementSpace(groups["body"]))
    mat = pm.material_field(heat, [("k", 1.0), ("rho", 1.0), ("cp", 1.0)])
    a = pm.stiffness(heat, mat) + pm.mass(heat, mat)
    a.assemble()
    return a, pm.mass(heat, mat) * (pm.NodeField(groups["body"], ["T"]) + 1.0), groups["body"]


@pytest.mark.serial  # aims its interrupt a third of a timed solve into the next one
@pytest.mark.parametrize("method", ["lu", "cholesky"])
def test_ctrl_c_stops_a_large_solve(method, sigint_after):
    # A heat cube of n³ cells: n grows until its solve lasts a second or more here, and the signal
    # (Python's own handler: gmsh, once initialised, leaves SIGINT to kill the process) comes a third
    # of that time in.
    def attempt(size):
        n = round(size ** (1 / 3))
        a, rhs, _ = heat_cube(n)
        return timed(lambda: a.solve(rhs, method=method))[0], n

    _, seconds, n = sized_case(attempt, 20 ** 3, 1.0)
    a, rhs, body = heat_cube(n)
    returned = []
    with sigint_after(seconds / 3), pytest.raises(KeyboardInterrupt, match="^computation interrupted$"):
        returned.append(a.solve(rhs, method=method))
    assert not returned
    # Nothing half-built was kept: the next solve is right.
    x = np.array(a.solve(rhs, method=method).values(body, "T"))
    np.testing.assert_allclose(x, 1.0, rtol=1e-10)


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
    # A field that meets no column at all would give zeros: refused.
    with pytest.raises(RuntimeError, match=r"^mul_node_field: no \(node, variable\) pair of the field is a column of "
                                           r"the matrix — the field holds w; the matrix's columns are u$"):
        m * pm.NodeField(cloud, ["w"])


def test_a_model_matrix_times_a_field_reads_the_columns_it_meets():
    mesh, nodes = planar_grid(3, 3)
    c = mesh.coords()
    fes = pm.FiniteElementSpace(mesh)
    heat = pm.heat_conduction(fes)
    k = pm.stiffness(heat, pm.material_field(heat, [("k", 2.0)]))
    dense = np.array(k.dense()).reshape(k.n_rows(), k.n_cols())
    by_id = {n.id: n for n in nodes}
    x = pm.positions(mesh, ["X", "Y"])
    t = x["X"].rename_component("X", "T") * 3.0 + x["Y"].rename_component("Y", "T") ** 2
    q = k * t
    want = dense @ np.array([t.value(by_id[i], v) for i, v in k.col_dofs()])
    got = np.array([q.value(by_id[i], v) for i, v in k.row_dofs()])
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-13 * np.abs(want).max())
    assert np.abs(want).max() > 0.5
    # Named otherwise, the same values meet no column.
    for field, held in ((t.rename_component("T", "Temp"), "Temp"),
                        (t.rename_component("T", "T_x") | x["Y"].rename_component("Y", "Temp"), "T_x, Temp")):
        with pytest.raises(RuntimeError, match=rf"the field holds {held}; the matrix's columns are T$"):
            k * field
    elastic = pm.elasticity(fes, "plane_strain")
    ke = pm.stiffness(elastic, pm.material_field(elastic, [("E", 1.0), ("nu", 0.3)]))
    u = x.rename_component("X", "ux").rename_component("Y", "uy")
    with pytest.raises(RuntimeError, match=r"^mul_node_field: .* the field holds ux, uy; the matrix's columns are "
                                           r"u_x, u_y$"):
        ke * u
    # A solution also holds its multipliers, on nodes of their own: they meet no column of the
    # physics' matrix and are left out, the rest is read.
    left = [n for n in nodes if n.position()[0] == 0.0]
    model = clamp(elastic, c, left, ["u_x", "u_y"])
    solved = pm.stiffness(model, pm.material_field(model, [("E", 1.0), ("nu", 0.3)])).solve(
        pm.NodeField(mesh, ["f_y"]) + 0.01)
    assert "lambda_u_x" in solved.components()
    f = ke * solved
    dense = np.array(ke.dense()).reshape(ke.n_rows(), ke.n_cols())
    want = dense @ np.array([solved.value(by_id[i], v) for i, v in ke.col_dofs()])
    got = np.array([f.value(by_id[i], v) for i, v in ke.row_dofs()])
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())
    # K·u is the load away from the held edge.
    rows = ke.row_dofs()
    free = [k for k, (i, _) in enumerate(rows) if by_id[i] not in left]
    np.testing.assert_allclose(got[free], [0.01 if rows[k][1] == "f_y" else 0.0 for k in free], rtol=0, atol=1e-12)


# ---- right-hand side values without a row ----

LENGTH, E, AREA, INERTIA, LOAD = 2.0, 210e3, 10.0, 8.0, -1000.0


def cantilever(unilateral=False):
    """A plane Bernoulli cantilever along x, clamped at x = 0 through multipliers; with `unilateral`,
    also held by u_y >= g at the tip (g given at the returned multiplier node). Returns the coords,
    the tip node, the assembled stiffness, the model and that multiplier node (or None)."""
    c = pm.Coords(2)
    nodes = [c.add_node([LENGTH * k / 4, 0.0]) for k in range(5)]
    mesh = pm.Mesh(c, "SEG2")
    for p, q in zip(nodes, nodes[1:]):
        mesh[0].add_cell([p, q])
    beam = pm.bernoulli(pm.FiniteElementSpace(mesh, "HERMITE3"))
    model = beam
    for var in ("u_x", "u_y", "r_z"):
        model = model | pm.dirichlet(beam, var, point_cloud(c, [nodes[0]]), point_cloud(c, [c.add_node([0.0, 0.0])]))
    stop = None
    if unilateral:
        stop = c.add_node(nodes[-1].position())
        model = model | pm.dirichlet(beam, "u_y", point_cloud(c, [nodes[-1]]), point_cloud(c, [stop]), sense=">=")
    k = pm.stiffness(model, pm.material_field(model, [("E", E), ("A", AREA), ("I", INERTIA)]))
    k.assemble()
    return c, nodes[-1], k, model, stop


def point_load(c, node, name, value=LOAD):
    f = pm.NodeField(point_cloud(c, [node]), [name])
    f[0].set(0, 0, value)
    return f


SOLVERS = {
    "solve": (False, "solve", lambda k, model, rhs: pm.solve(k, rhs)),
    "Matrix.solve": (False, "solve", lambda k, model, rhs: k.solve(rhs)),
    "solve_eliminate": (False, "solve", lambda k, model, rhs: pm.solve_eliminate(k, model, rhs)),
    "Matrix.solve_eliminate": (False, "solve", lambda k, model, rhs: k.solve_eliminate(model, rhs)),
    "solve_unilateral": (True, "solve_unilateral", lambda k, model, rhs: pm.solve_unilateral(k, model, rhs)),
    "Matrix.solve_unilateral": (True, "solve_unilateral",
                                lambda k, model, rhs: k.solve_unilateral(model, rhs, active_set="refactorize")),
}


def loaded(solver, load):
    """The cantilever of the solver's kind, its tip and the solver's result for `load(c, tip)`; the
    unilateral stop sits at u_y >= -1, well below the tip's deflection."""
    unilateral, _, run = SOLVERS[solver]
    c, tip, k, model, stop = cantilever(unilateral)
    rhs = load(c, tip)
    if stop is not None:
        rhs = rhs | point_load(c, stop, "imposed_u_y", -1.0)
    return c, tip, lambda: run(k, model, rhs)


@pytest.mark.parametrize("solver", SOLVERS)
def test_a_tip_load_at_its_row_bends_the_cantilever_by_pl3_over_3ei(solver):
    c, tip, run = loaded(solver, lambda c, tip: point_load(c, tip, "f_y"))
    assert run().value(tip, "u_y") == pytest.approx(LOAD * LENGTH ** 3 / (3 * E * INERTIA), rel=1e-9)
    # Zeros are read nowhere and refused nowhere: under a name or at a node of no row.
    for zeros in (lambda c, tip: point_load(c, tip, "fy", 0.0),
                  lambda c, tip: point_load(c, c.add_node(tip.position()), "f_y", 0.0),
                  lambda c, tip: point_load(c, tip, "u_y", 0.0)):
        c, tip, run = loaded(solver, lambda c, tip: point_load(c, tip, "f_y") | zeros(c, tip))
        assert run().value(tip, "u_y") == pytest.approx(LOAD * LENGTH ** 3 / (3 * E * INERTIA), rel=1e-9)
    # A field on another Coords is refused, zeros or not.
    other = pm.Coords(2)
    unilateral, _, run = SOLVERS[solver]
    _, _, k, model, _ = cantilever(unilateral)
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        run(k, model, point_load(other, other.add_node([0.0, 0.0]), "f_y", 0.0))


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("misdirected", [
    lambda c, tip: (tip, "fy"),                              # a name the rows do not have
    lambda c, tip: (c.add_node(tip.position()), "f_y"),      # a second node at the tip's place
    lambda c, tip: (tip, "u_y"),                             # the primal's name
], ids=["fy", "twin node", "u_y"])
def test_a_load_without_a_row_is_refused_by_name(solver, misdirected):
    placed = {}

    def load(c, tip):
        placed["node"], placed["name"] = misdirected(c, tip)
        return point_load(c, tip, "f_x", 0.0) | point_load(c, placed["node"], placed["name"])

    c, tip, run = loaded(solver, load)
    rows = "f_x, f_y, m_z, imposed_u_x, imposed_u_y, imposed_r_z"
    with pytest.raises(RuntimeError) as err:
        run()
    assert str(err.value) == (f"{SOLVERS[solver][1]}: the matrix has no row for node {placed['node'].id}, "
                              f"'{placed['name']}', where the right-hand side holds -1000.0; the matrix's rows are "
                              f"{rows}")
