"""Elimination of equality constraints and the active-set solver for unilateral ones, against the
multiplier solve, scipy and a brute-force enumeration of active sets."""
import itertools
import math
import re

import numpy as np
import pytest
import scipy.optimize as so
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import pymavlor as pm
from test_constraints import fresh, points
from test_model import bar, imposed_values, plate

MAT = [("k", 1.5), ("rho", 1.0), ("cp", 1.0)]


def constraint_on(model, coords, targets, sense="="):
    """A Dirichlet on `targets` with one fresh multiplier node each: (sub-model, imposed mesh, multipliers,
    multiplier nodes)."""
    imposed, mults = pm.Mesh(coords, "POI1"), pm.Mesh(coords, "POI1")
    mult_nodes = []
    for n in targets:
        imposed[0].add_cell([n])
        mult_nodes.append(coords.add_node(list(n.position())))
        mults[0].add_cell([mult_nodes[-1]])
    return pm.dirichlet(model, "T", imposed, mults, sense), imposed, mults, mult_nodes


class Plate:
    """A heat plate clamped on its boundary at given values, under a uniform source."""

    def __init__(self, kind="QUA4"):
        self.coords, self.nodes, self.mesh, self.boundary = plate(kind)
        self.heat = pm.heat_conduction(pm.FiniteElementSpace(self.mesh))
        self.clamp, self.imposed, self.mults, self.mult_nodes = constraint_on(self.heat, self.coords, self.boundary)
        self.model = self.heat | self.clamp
        mat = pm.material_field(self.model, MAT)
        self.k = pm.stiffness(self.model, mat)
        self.g = [0.1 * i - 0.4 for i in range(len(self.boundary))]
        self.load = pm.mass(self.model, mat) * (pm.NodeField(self.mesh, ["T"]) + 1.0)
        self.rhs = self.load | imposed_values(self.mults, self.g)


@pytest.mark.parametrize("kind", ["TRI3", "QUA4"])
def test_elimination_equals_the_multiplier_solve(kind):
    p = Plate(kind)
    full = p.k.solve(p.rhs, cache=False)
    inner = [n for n in p.nodes if n not in p.boundary]
    for x in (p.k.solve_eliminate(p.model, p.rhs), pm.solve_eliminate(p.k, p.model, p.rhs, cache=False)):
        assert len(x) == 1 and x[0].components() == ["T", "q"]
        np.testing.assert_allclose(x.values(p.nodes, "T"), full.values(p.nodes, "T"), rtol=0, atol=1e-12)
        np.testing.assert_allclose(x.values(p.boundary, "T"), p.g, rtol=0, atol=1e-14)
        # The reaction at each clamped node is the multiplier of its relation; inner nodes carry none.
        np.testing.assert_allclose(x.values(p.boundary, "q"), full.values(p.mult_nodes, "lambda_T"),
                                   rtol=1e-10, atol=1e-12)
        assert x.values(inner, "q") == [0.0] * len(inner)


def test_reduced_system_against_scipy_and_cholesky():
    p = Plate()
    kh = pm.stiffness(p.heat, pm.material_field(p.heat, MAT))
    ids = [node for node, _ in kh.row_dofs()]
    n = len(ids)
    a = np.array(kh.dense()).reshape(n, n)
    by_id = {nd.id: nd for nd in p.nodes}
    fixed = {b.id: i for i, b in enumerate(p.boundary)}
    free = [q for q, i in enumerate(ids) if i not in fixed]
    held = [q for q, i in enumerate(ids) if i in fixed]
    u = np.zeros(n)
    u[held] = [p.g[fixed[ids[q]]] for q in held]
    f = np.array(p.load.values([by_id[i] for i in ids], "q"))
    u[free] = spla.spsolve(sp.csc_matrix(a[np.ix_(free, free)]), f[free] - a[np.ix_(free, held)] @ u[held])
    # The saddle-point matrix is refused by the Cholesky; the reduced one is positive definite.
    with pytest.raises(RuntimeError, match="not positive definite"):
        p.k.solve(p.rhs, method="cholesky", cache=False)
    for method in ("lu", "cholesky"):
        x = p.k.solve_eliminate(p.model, p.rhs, method=method, cache=False)
        np.testing.assert_allclose(x.values([by_id[i] for i in ids], "T"), u, rtol=0, atol=1e-12)


def test_condensation_cache_is_keyed_by_the_sub_models(capfd):
    p = Plate()
    p.k.solve_eliminate(p.model, p.rhs, verbosity="brief")
    assert re.fullmatch(r"solve: \d+ DOF, \d+ nnz, lu\n", capfd.readouterr().out)
    # Another right-hand side, and a new Model of the same sub-models, reuse it silently.
    twice = p.rhs * 2.0
    x = p.k.solve_eliminate(p.heat | p.clamp, twice, verbosity="brief")
    assert capfd.readouterr().out == ""
    np.testing.assert_allclose(x.values(p.nodes, "T"), p.k.solve(twice, cache=False).values(p.nodes, "T"),
                               rtol=0, atol=1e-12)
    # Other sub-models (a clamp of only some nodes on the same multipliers) build their own.
    half = pm.dirichlet(p.heat, "T", p.imposed, p.mults)
    p.k.solve_eliminate(p.heat | half, p.rhs, verbosity="brief")
    assert capfd.readouterr().out.startswith("solve: ")
    # A model without any constraint is handed to the direct solve.
    x = p.k.solve_eliminate(p.heat, p.rhs, cache=False)
    assert x.values(p.nodes, "T") == p.k.solve(p.rhs, cache=False).values(p.nodes, "T")


def test_elimination_refusals():
    p = Plate()
    ge, _, _, mn = constraint_on(p.heat, p.coords, p.boundary[:2], ">=")
    model = p.model | ge
    k = pm.stiffness(model, pm.material_field(model, MAT))
    with pytest.raises(RuntimeError, match=r"^elimination: relation at multiplier node %d is unilateral \('>='\) "
                                           r"\u2014 solve it with solve_unilateral$" % mn[0].id):
        k.solve_eliminate(model, p.rhs)
    # Clamping a node twice, by two constraints or by one listing it twice: named as `solve` names it.
    again, _, _, mn = constraint_on(p.heat, p.coords, p.boundary[:1])
    rim, _, _, rim_mn = constraint_on(p.heat, p.coords, p.boundary[:1] + p.boundary[:1])
    for model, second, first in ((p.model | again, mn[0].id, None), (p.heat | rim, rim_mn[1].id, rim_mn[0].id)):
        k = pm.stiffness(model, pm.material_field(model, MAT))
        with pytest.raises(RuntimeError, match=r"^elimination: relation at multiplier node %d repeats the one at "
                           r"multiplier node %s \u2014 a DOF is imposed twice: two constraints hold node %d, 'T' by the "
                           r"same relation; keep one of them$" % (second, first or r"\d+", p.boundary[0].id)):
            k.solve_eliminate(model, p.rhs)
        with pytest.raises(RuntimeError, match=r"a DOF is imposed twice: two constraints hold node %d, 'T' "
                           % p.boundary[0].id):
            k.solve(p.rhs, cache=False)
    with pytest.raises(RuntimeError, match="^Matrix has not been finalized"):
        (p.k + p.k).solve_eliminate(p.model, p.rhs)
    # A floating plate tied at two nodes: the reduced matrix's singular column is named by its DOF.
    tie = pm.mpc(p.heat, [(points(p.coords, p.nodes[:1]), "T", 1.0), (points(p.coords, p.nodes[1:2]), "T", -1.0)],
                 fresh(p.coords, p.nodes[:1]))
    model = p.heat | tie
    k = pm.stiffness(model, pm.material_field(model, MAT))
    with pytest.raises(RuntimeError, match=r"^solve: LU failed \(singular\?\): column \d+ \(node \d+, 'T'\) has no "
                                           r"usable pivot .* is every body held against rigid motion\?$"):
        k.solve_eliminate(model, p.load, cache=False)


@pytest.mark.parametrize("degrees", [0.0, 35.0, 50.0])
def test_a_turned_rigid_link_is_eliminated(degrees):
    """Two Bernoulli beams of length 1 and EI = 1 along the axis e turned by `degrees`: A clamped at the
    origin, B starting at A's end p shifted by the rigid link (a, b) = (0.5, 0.98) in the turned frame and
    loaded at its tip by P = 1 across e. A carries the shear P and the moment M = P(a + 1) at p, so
    v_p = P/3 + M/2 and θ_p = P/2 + M; the tip moves across e by v_p + θ_p(a + 1) + P/3 = 53/12.
    Turned, the link's relation on u_x holds r_z(p) with the coefficient a·sin + b·cos > 1: the largest,
    yet r_z(p) is in the two other relations, so u_x must be the slave."""
    t = math.radians(degrees)
    e, f = (math.cos(t), math.sin(t)), (-math.sin(t), math.cos(t))
    (a, b), n = (0.5, 0.98), 4
    c = pm.Coords(2)
    at = lambda s, h: [s * e[0] + h * f[0], s * e[1] + h * f[1]]
    beam_a = [c.add_node(at(i / n, 0.0)) for i in range(n + 1)]
    beam_b = [c.add_node(at(1.0 + a + i / n, b)) for i in range(n + 1)]
    mesh = pm.Mesh(c, "SEG2")
    for chain in (beam_a, beam_b):
        for u, v in zip(chain, chain[1:]):
            mesh[0].add_cell([u, v])
    beams = pm.bernoulli(pm.FiniteElementSpace(mesh, "HERMITE3"))
    p, q = points(c, [beam_a[-1]]), points(c, [beam_b[0]])
    dx, dy = (x - y for x, y in zip(beam_b[0].position(), beam_a[-1].position()))
    model = beams
    for terms in ([(q, "u_x", 1.0), (p, "u_x", -1.0), (p, "r_z", dy)],
                  [(q, "u_y", 1.0), (p, "u_y", -1.0), (p, "r_z", -dx)],
                  [(q, "r_z", 1.0), (p, "r_z", -1.0)]):
        model = model | pm.mpc(beams, terms, fresh(c, beam_a[-1:]))
    for v in ("u_x", "u_y", "r_z"):
        model = model | pm.dirichlet(beams, v, points(c, beam_a[:1]), fresh(c, beam_a[:1]))
    k = pm.stiffness(model, pm.material_field(model, [("E", 1.0), ("A", 100.0), ("I", 1.0)]))
    load = pm.NodeField(points(c, beam_b[-1:]), ["f_x", "f_y"])
    load[0].set(0, 0, f[0])
    load[0].set(0, 1, f[1])
    tip = beam_b[-1:]
    across = []
    for x in (k.solve(load, cache=False), k.solve_eliminate(model, load, cache=False)):
        across.append(x.values(tip, "u_x")[0] * f[0] + x.values(tip, "u_y")[0] * f[1])
    assert across == pytest.approx([53.0 / 12.0] * 2, rel=1e-9)


# ---- active set ----

class Obstacle:
    """A bar clamped at both ends (or not), pushed down by a source onto lower bounds T >= g at inner nodes."""

    def __init__(self, count=9, clamp_ends=True, bounded=None, source=-4.0):
        xs = list(np.linspace(0.0, 2.0, count))
        self.coords, self.nodes, self.mesh = bar(xs)
        self.heat = pm.heat_conduction(pm.FiniteElementSpace(self.mesh))
        self.bounded = self.nodes[1:-1] if bounded is None else bounded
        self.ge, _, self.ge_mults, self.ge_nodes = constraint_on(self.heat, self.coords, self.bounded, ">=")
        self.model = self.heat
        self.ends = [self.nodes[0], self.nodes[-1]] if clamp_ends else []
        if clamp_ends:
            eq, _, self.eq_mults, _ = constraint_on(self.heat, self.coords, self.ends)
            self.model = self.model | eq
        self.model = self.model | self.ge
        mat = pm.material_field(self.model, MAT)
        self.k = pm.stiffness(self.model, mat)
        self.load = pm.mass(self.model, mat) * (pm.NodeField(self.mesh, ["T"]) + source)
        kh = pm.stiffness(self.heat, pm.material_field(self.heat, MAT))
        self.ids = [node for node, _ in kh.row_dofs()]
        n = len(self.ids)
        self.a = np.array(kh.dense()).reshape(n, n)
        by_id = {nd.id: nd for nd in self.nodes}
        self.ordered = [by_id[i] for i in self.ids]
        self.f = np.array(self.load.values(self.ordered, "q"))

    def rhs(self, g):
        r = self.load | imposed_values(self.ge_mults, g)
        if self.ends:
            r = r | imposed_values(self.eq_mults, [0.0, 0.0])
        return r

    def positions(self, nodes):
        return [self.ids.index(n.id) for n in nodes]

    def brute_force(self, g):
        """Every active set: u on the active bounds and ends, the rest solved; kept when feasible with
        reactions pushing up."""
        n = len(self.ids)
        ends, bnd = self.positions(self.ends), self.positions(self.bounded)
        found = []
        for mask in itertools.product([0, 1], repeat=len(bnd)):
            held = ends + [b for b, m in zip(bnd, mask) if m]
            vals = [0.0] * len(ends) + [gi for gi, m in zip(g, mask) if m]
            free = [i for i in range(n) if i not in held]
            u = np.zeros(n)
            u[held] = vals
            u[free] = np.linalg.solve(self.a[np.ix_(free, free)], self.f[free] - self.a[np.ix_(free, held)] @ u[held])
            reaction = self.a @ u - self.f
            ok = all(u[b] >= gi - 1e-12 for b, gi in zip(bnd, g))
            ok = ok and all(reaction[b] >= -1e-12 for b, m in zip(bnd, mask) if m)
            if ok:
                found.append(u)
        assert len(found) >= 1
        return found[0]

    def slsqp(self, g):
        n = len(self.ids)
        ends, bnd = self.positions(self.ends), self.positions(self.bounded)
        cons = [{"type": "ineq", "fun": lambda u, b=b, gi=gi: u[b] - gi} for b, gi in zip(bnd, g)]
        cons += [{"type": "eq", "fun": lambda u, e=e: u[e]} for e in ends]
        res = so.minimize(lambda u: 0.5 * u @ self.a @ u - self.f @ u, np.zeros(n),
                          jac=lambda u: self.a @ u - self.f, constraints=cons, method="SLSQP",
                          options={"ftol": 1e-14, "maxiter": 500})
        assert res.success
        return res.x


G = [-0.3, -0.35, -0.4, -0.45, -0.5, -0.55, -0.8]


@pytest.mark.parametrize("strategy", [None, "schur", "Refactorize"])
def test_active_set_matches_brute_force_and_slsqp(strategy):
    ob = Obstacle()
    x = ob.k.solve_unilateral(ob.model, ob.rhs(G), active_set=strategy, cache=False)
    u = np.array(x.values(ob.ordered, "T"))
    exact = ob.brute_force(G)
    np.testing.assert_allclose(u, exact, rtol=0, atol=1e-12)
    np.testing.assert_allclose(u, ob.slsqp(G), rtol=0, atol=1e-6)
    # Active relations report their (pushing) multiplier, released ones exactly nothing.
    lam = np.array(x.values(ob.ge_nodes, "lambda_T"))
    bnd = ob.positions(ob.bounded)
    on = np.isclose(u[bnd], G, rtol=0, atol=1e-12)
    assert on.any() and (~on).any()
    assert np.all(lam[on] <= 0.0) and np.all(np.abs(lam[~on]) < 1e-12)
    module = pm.solve_unilateral(ob.k, ob.model, ob.rhs(G), active_set=strategy, cache=False)
    assert module.values(ob.ordered, "T") == x.values(ob.ordered, "T")


@pytest.mark.parametrize("strategy", ["schur", "refactorize"])
def test_warm_start_converges_in_one_solve(strategy):
    ob = Obstacle()
    first = ob.k.solve_unilateral(ob.model, ob.rhs(G), active_set=strategy)
    # One more solve is all a second call may do: max_iter=1 succeeds only from the converged statuses.
    again = ob.k.solve_unilateral(ob.model, ob.rhs(G), active_set=strategy, max_iter=1)
    np.testing.assert_allclose(again.values(ob.ordered, "T"), first.values(ob.ordered, "T"), rtol=0, atol=1e-13)
    with pytest.raises(RuntimeError, match="did not converge in 1 iterations"):
        ob.k.solve_unilateral(ob.model, ob.rhs(G), active_set=strategy, max_iter=1, cache=False)


@pytest.mark.parametrize(
    "word, strategy",
    [("schur", "schur"), ("Schur", "schur"), ("refactorize", "refactorize"), ("Refactorize", "refactorize")],
)
def test_active_set_words_choose_the_strategy(word, strategy):
    # Each strategy keeps its own warm start: one solve is enough only after a call of the same strategy.
    other = {"schur": "refactorize", "refactorize": "schur"}[strategy]
    ob = Obstacle()
    first = ob.k.solve_unilateral(ob.model, ob.rhs(G), active_set=strategy)
    again = ob.k.solve_unilateral(ob.model, ob.rhs(G), active_set=word, max_iter=1)
    np.testing.assert_allclose(again.values(ob.ordered, "T"), first.values(ob.ordered, "T"), rtol=0, atol=1e-13)
    with pytest.raises(RuntimeError, match="did not converge in 1 iterations"):
        ob.k.solve_unilateral(ob.model, ob.rhs(G), active_set=other, max_iter=1)


def test_max_iter_zero_and_option_errors():
    ob = Obstacle()
    msg = ("^solve_unilateral: the active set did not converge in 0 iterations (max_iter = 0 allows no status "
           "solve; give max_iter \u2265 1)$")
    for strategy in ("schur", "refactorize"):
        with pytest.raises(RuntimeError, match=re.escape(msg[1:-1])):
            ob.k.solve_unilateral(ob.model, ob.rhs(G), active_set=strategy, max_iter=0)
    cases = [
        (dict(active_set="lu"), ValueError, "unknown active-set method 'lu' (expected 'schur' or 'refactorize')"),
        (dict(active_set=" schur"), ValueError, "unknown active-set method ' schur' (expected 'schur' or 'refactorize')"),
        (dict(active_set="SCHUR"), ValueError, "unknown active-set method 'SCHUR' (expected 'schur' or 'refactorize')"),
        (dict(active_set=""), ValueError, "unknown active-set method '' (expected 'schur' or 'refactorize')"),
        (dict(active_set=1), TypeError, "active_set"),
        (dict(method="qr"), ValueError, "unknown solver method 'qr'"),
        (dict(cache=1), TypeError, "cache"),
        (dict(max_iter=-1), OverflowError, ""),
        (dict(max_iter=1.5), TypeError, "max_iter"),
        (dict(tol="x"), TypeError, "tol"),
        (dict(verbosity="loud"), ValueError, "unknown verbosity 'loud'"),
    ]
    for kwargs, kind, text in cases:
        pattern = re.escape(text) if text else None
        with pytest.raises(kind, match=pattern):
            ob.k.solve_unilateral(ob.model, ob.rhs(G), **kwargs)
        with pytest.raises(kind, match=pattern):
            pm.solve_unilateral(ob.k, ob.model, ob.rhs(G), **kwargs)
    with pytest.raises(TypeError, match="model"):
        ob.k.solve_unilateral(ob.rhs(G), ob.rhs(G))


def test_bound_exactly_met_keeps_its_status():
    # With tol far above the gaps, nothing flips from "all active": every inner node sits on its bound.
    ob = Obstacle()
    x = ob.k.solve_unilateral(ob.model, ob.rhs(G), tol=1e9, cache=False)
    np.testing.assert_allclose(np.array(x.values(ob.bounded, "T")), G, rtol=0, atol=1e-13)


def test_body_held_only_by_unilateral_relations():
    # No clamp: with every relation released the bar floats, so the base is singular; the statuses are
    # factorized instead, on this call and on the next one with the cached state.
    ob = Obstacle(clamp_ends=False, bounded=None)
    g = [-0.1] * len(ob.bounded)
    ob.bounded = ob.nodes[1:-1]
    for _ in range(2):
        x = ob.k.solve_unilateral(ob.model, ob.rhs(g))
        np.testing.assert_allclose(x.values(ob.bounded, "T"), g, rtol=0, atol=1e-12)
    lam = np.array(x.values(ob.ge_nodes, "lambda_T"))
    np.testing.assert_allclose(lam.sum(), ob.f.sum(), rtol=1e-12)


class Dome:
    """P1 heat on the unit square (scikit-fem's n × n × 2 TRI3 mesh, k = 1.5), T = 0 on the boundary, a uniform
    sink, and T >= psi (a dome of height `top`) at every node of a disc of radius 0.35 about the centre."""

    def __init__(self, n):
        skfem = pytest.importorskip("skfem")
        from skfem.models.poisson import laplace
        self.ref = skfem.MeshTri.init_tensor(np.linspace(0, 1, n + 1), np.linspace(0, 1, n + 1))
        c = pm.Coords(2)
        self.nodes = [c.add_node([float(x), float(y)]) for x, y in self.ref.p.T]
        mesh = pm.Mesh(c, "TRI3")
        for t in self.ref.t.T:
            mesh[0].add_cell([self.nodes[i] for i in t])
        heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
        self.edge = self.ref.boundary_nodes()
        self.disc = np.flatnonzero(np.hypot(*(self.ref.p - 0.5)) < 0.35)
        eq, _, self.eq_mults, _ = constraint_on(heat, c, [self.nodes[i] for i in self.edge])
        ge, _, self.ge_mults, self.ge_nodes = constraint_on(heat, c, [self.nodes[i] for i in self.disc], ">=")
        self.model = heat | eq | ge
        mat = pm.material_field(self.model, MAT)
        self.k = pm.stiffness(self.model, mat)
        self.load = pm.mass(self.model, mat) * (pm.NodeField(mesh, ["T"]) - 20.0)
        self.a = (skfem.asm(laplace, skfem.Basis(self.ref, skfem.ElementTriP1())) * MAT[0][1]).tocsr()
        self.f = np.array(self.load.values(self.nodes, "q"))

    def psi(self, top):
        return top - 9.0 * ((self.ref.p[0, self.disc] - 0.5) ** 2 + (self.ref.p[1, self.disc] - 0.5) ** 2)

    def rhs(self, top):
        return (self.load | imposed_values(self.eq_mults, [0.0] * len(self.edge))
                | imposed_values(self.ge_mults, self.psi(top)))

    def primal_dual(self, top):
        """The primal-dual active set on scikit-fem's matrix: (T, number of active bounds)."""
        g, m = self.psi(top), len(self.nodes)
        active = np.ones(len(self.disc), dtype=bool)
        for _ in range(100):
            held = np.concatenate([self.edge, self.disc[active]])
            u = np.zeros(m)
            u[self.disc[active]] = g[active]
            free = np.setdiff1d(np.arange(m), held)
            u[free] = spla.spsolve(self.a[free][:, free].tocsc(), self.f[free] - self.a[free][:, held] @ u[held])
            reaction = self.a @ u - self.f
            new = np.where(active, reaction[self.disc] >= -1e-12, u[self.disc] < g - 1e-12)
            if (new == active).all():
                return u, int(active.sum())
            active = new
        raise AssertionError("the reference active set did not converge")


@pytest.mark.parametrize("strategy", [None, "refactorize"])
def test_hundreds_of_relations_match_a_primal_dual_active_set(strategy):
    # 609 relations; the second and third calls start from the statuses of the one before.
    dome = Dome(40)
    counts = []
    for top in (-0.45, -0.8, -0.45):
        x = dome.k.solve_unilateral(dome.model, dome.rhs(top), active_set=strategy)
        u, active = dome.primal_dual(top)
        counts.append(active)
        np.testing.assert_allclose(x.values(dome.nodes, "T"), u, rtol=0, atol=1e-12)
        lam = np.array(x.values(dome.ge_nodes, "lambda_T"))
        assert np.all(lam <= 1e-12) and np.count_nonzero(lam < -1e-12) == active
    assert len(dome.disc) == 609 and 0 < counts[1] < counts[0] < 609


def test_active_set_reports_at_brief_and_detailed(capfd):
    ob = Obstacle()
    solve = lambda strategy, verbosity: ob.k.solve_unilateral(ob.model, ob.rhs(G), active_set=strategy,
                                                              cache=False, verbosity=verbosity)
    iteration = r"solve_unilateral: iteration (\d+), (\d+) of 7 relation\(s\) active, (\d+) status change\(s\)"
    factorized = r"solve: 18 DOF, \d+ nnz, lu"
    for strategy in (None, "refactorize"):
        capfd.readouterr()
        solve(strategy, "silent")
        assert capfd.readouterr().out == ""
        for verbosity, tail in (("brief", ""), ("detailed", " \u2014 (factorized|Schur correction) in [0-9.]+[mµn]?s")):
            solve(strategy, verbosity)
            lines = capfd.readouterr().out.splitlines()
            steps = [re.fullmatch(iteration + tail, line) for line in lines]
            assert all(s or re.fullmatch(factorized + tail.replace("(factorized|Schur correction)", "factorized"), line)
                       for s, line in zip(steps, lines)), lines
            steps = [s for s in steps if s]
            # All active first; the counts follow the changes; the last changes nothing.
            assert [int(s[1]) for s in steps] == list(range(1, len(steps) + 1))
            assert int(steps[0][2]) == 7 and int(steps[-1][3]) == 0 and len(steps) >= 2
            assert lines[0].startswith("solve: 18 DOF")
            if verbosity == "detailed" and strategy == "refactorize":
                assert all(s[4] == "factorized" for s in steps)


def test_two_identical_relations():
    # Twin relations on one node: the Schur correction splits the reaction between them; the refactorized
    # status system, with both rows active, is singular.
    ob = Obstacle()
    twin, _, twin_mults, twin_nodes = constraint_on(ob.heat, ob.coords, [ob.nodes[4]], ">=")
    model = ob.model | twin
    k = pm.stiffness(model, pm.material_field(model, MAT))
    rhs = ob.rhs(G) | imposed_values(twin_mults, [G[3]])
    x = k.solve_unilateral(model, rhs, cache=False)
    np.testing.assert_allclose(x.values(ob.ordered, "T"), ob.brute_force(G), rtol=0, atol=1e-12)
    single = ob.k.solve_unilateral(ob.model, ob.rhs(G), cache=False).value(ob.ge_nodes[3], "lambda_T")
    assert single < 0.0
    np.testing.assert_allclose(x.value(ob.ge_nodes[3], "lambda_T") + x.value(twin_nodes[0], "lambda_T"), single,
                               rtol=1e-12)
    with pytest.raises(RuntimeError, match=re.escape("solve: LU failed (singular?): ")):
        k.solve_unilateral(model, rhs, active_set="refactorize", cache=False)


def test_models_without_unilateral_relations_are_solved_directly():
    p = Plate()
    x = p.k.solve_unilateral(p.model, p.rhs)
    assert x.values(p.nodes, "T") == p.k.solve(p.rhs, cache=False).values(p.nodes, "T")
    ob = Obstacle()
    other = pm.stiffness(p.model, pm.material_field(p.model, MAT))
    with pytest.raises(RuntimeError, match=r"^solve_unilateral: constraint row \(\d+, 'imposed_T'\) is not a row of "
                                           r"the matrix \u2014 was it assembled from this model\?$"):
        other.solve_unilateral(ob.model, p.rhs)


# ---- large cantilevers: every direct solve against scipy on the same assembled system ----

def structured_block(shape, lengths, kind):
    """A grid of `kind` cells (QUA4 or HEX8) with `shape` cells a side over a box of `lengths`, from
    arrays, with POI1 groups of all its nodes, of its clamped face x = 0 and of a tip node. Node ids
    follow the grid: id = index · strides. Returns (coords, groups, grid index of each node id,
    strides)."""
    dim = len(shape)
    c = pm.Coords(dim)
    strides = np.cumprod([1] + [s + 1 for s in shape[::-1]])[:-1][::-1]
    idx = np.stack([a.ravel() for a in np.meshgrid(*[np.arange(s + 1) for s in shape], indexing="ij")], axis=1)
    idx = idx[np.argsort(idx @ strides)]
    tags = 1 + idx @ strides
    xyz = idx * (np.asarray(lengths) / np.asarray(shape))
    corners = [(0, 0), (1, 0), (1, 1), (0, 1)] if dim == 2 else \
        [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
    cells = np.stack([a.ravel() for a in np.meshgrid(*[np.arange(s) for s in shape], indexing="ij")], axis=1)
    conn = np.stack([1 + (cells + np.asarray(o)) @ strides for o in corners], axis=1).ravel()
    tip = np.array([1 + np.array([shape[0]] + [s // 2 for s in shape[1:]]) @ strides])
    groups, _, _ = pm.from_arrays(c, tags, xyz.ravel(), [
        (kind, conn, ["body"]), ("POI1", tags, ["nodes"]), ("POI1", tags[idx[:, 0] == 0], ["left"]),
        ("POI1", tip, ["tip"])])
    return c, groups, idx, strides


def multiplier_nodes(coords, positions):
    tags = np.arange(1, len(positions) + 1)
    groups, _, _ = pm.from_arrays(coords, tags, np.asarray(positions, dtype=float).ravel(), [("POI1", tags, ["m"])])
    return groups["m"]


def probed_csr(k, grid_index, strides, held, variables):
    """The assembled matrix as scipy CSR, read exactly through products with 0/1 vectors: columns of one
    variable at nodes of equal grid indices modulo 3 share no row, nor do the multiplier columns of one
    variable. `held` maps each multiplier node id to the body node it holds; body nodes come first."""
    rows, cols = k.row_dofs(), k.col_dofs()
    n_body = len(grid_index)
    names = {name: i for i, name in enumerate(variables + ["lambda_" + v for v in variables])}
    col_at = np.full((max(n for n, _ in cols) + 1, len(names)), -1)
    for j, (n, name) in enumerate(cols):
        col_at[n, names[name]] = j
    mult_col = np.full((n_body, len(variables)), -1)
    for m, n in held.items():
        for i, v in enumerate(variables):
            if col_at[m, names["lambda_" + v]] >= 0:
                mult_col[n, i] = col_at[m, names["lambda_" + v]]
    row_node = np.array([n for n, _ in rows])
    is_mult = row_node >= n_body
    body_of = np.where(is_mult, [held.get(n, 0) for n in row_node], row_node)
    parts = []

    def probe(x_cols, target):
        x = np.zeros(len(cols))
        x[x_cols] = 1.0
        y = np.array(k.mul_dense(x.tolist()))
        r = np.nonzero(y)[0]
        c = target(r)
        assert np.isin(c, x_cols).all()
        parts.append((y[r], r, c))

    for residue in itertools.product(range(3), repeat=grid_index.shape[1]):
        nodes = np.nonzero((grid_index % 3 == residue).all(axis=1))[0]
        for i, v in enumerate(variables):
            def target(r, i=i, residue=residue):
                # A multiplier row sees the held node itself; a body row, its neighbour of this residue.
                g = grid_index[body_of[r]]
                near = g + np.array([0, 1, -1])[(np.asarray(residue) - g) % 3]
                return np.where(is_mult[r], col_at[body_of[r], i], col_at[near @ strides, i])
            probe(col_at[nodes, i], target)
    for i in range(len(variables)):
        m_cols = mult_col[:, i][mult_col[:, i] >= 0]
        probe(m_cols, lambda r, i=i: mult_col[row_node[r], i])
    vals, r, c = (np.concatenate(p) for p in zip(*parts))
    return sp.csr_matrix((vals, (r, c)), shape=(len(rows), len(cols)))


CANTILEVERS = [("QUA4", (256, 64), (4.0, 1.0), "plane_strain"), ("HEX8", (40, 10, 10), (4.0, 1.0, 1.0), "full_3d")]


@pytest.mark.parametrize("kind,shape,lengths,kinematics", CANTILEVERS, ids=["qua4_256x64", "hex8_40x10x10"])
def test_every_direct_solve_agrees_with_spsolve_on_a_large_cantilever(kind, shape, lengths, kinematics):
    c, g, grid_index, strides = structured_block(shape, lengths, kind)
    variables = ["u_x", "u_y", "u_z"][:len(shape)]
    solid = pm.elasticity(pm.FiniteElementSpace(g["body"]), kinematics)
    clamped = np.nonzero(grid_index[:, 0] == 0)[0]
    positions = grid_index[clamped] * (np.asarray(lengths) / np.asarray(shape))
    model, held = solid, {}
    for v in variables:
        mults = multiplier_nodes(c, positions)
        ids = [mults.cell(0, i).nodes()[0].id for i in (0, len(clamped) - 1)]
        held.update(zip(range(ids[0], ids[1] + 1), clamped))
        model = model | pm.dirichlet(solid, v, g["left"], mults)
    # A modulus of 1e5: in pascals the unit multiplier rows would sit 1e11 below the stiffness rows, and
    # spsolve (SuperLU without scaling) would lose digits of u there.
    materials = [("E", 1e5), ("nu", 0.3)]
    k = pm.stiffness(model, pm.material_field(model, materials))
    tip = g["tip"].cell(0, 0).nodes()[0]
    # A unilateral bound far below the tip: released, it changes nothing.
    bound = multiplier_nodes(c, [tip.position()])
    bounded = model | pm.dirichlet(solid, "u_y", g["tip"], bound, ">=")
    kb = pm.stiffness(bounded, pm.material_field(bounded, materials))
    load = pm.NodeField(g["tip"], ["f_y"])
    load[0].set(0, 0, -1.0)
    answers = {
        "solve": k.solve(load, cache=False),
        "eliminate lu": k.solve_eliminate(model, load, method="lu", cache=False),
        "eliminate cholesky": k.solve_eliminate(model, load, method="cholesky", cache=False),
        "unilateral": kb.solve_unilateral(bounded, load | imposed_values(bound, [-1.0], "imposed_u_y"), cache=False),
    }
    a = probed_csr(k, grid_index, strides, held, variables)
    b = np.zeros(a.shape[0])
    b[k.row_dofs().index((tip.id, "f_y"))] = -1.0
    ref = spla.spsolve(a.tocsc(), b)
    # The probed matrix is the assembled one: it gives back the same products.
    x = np.sin(np.arange(a.shape[1]))
    np.testing.assert_array_equal(a @ x, k.mul_dense(x.tolist()))
    col_of = {d: j for j, d in enumerate(k.col_dofs())}
    expected = np.array([[ref[col_of[(n, v)]] for n in range(len(grid_index))] for v in variables])
    scale = np.abs(expected).max()
    got = {name: np.array([x.values(g["nodes"], v) for v in variables]) for name, x in answers.items()}
    for name, u in got.items():
        # With each other more closely than with SuperLU, which does not refine.
        assert np.abs(u - got["eliminate cholesky"]).max() <= 1e-10 * scale, name
        assert np.abs(u - expected).max() <= 1e-9 * scale, name


HELD = re.escape(" \u2014 is every body held against rigid motion?") + "$"


def test_a_body_held_against_nothing_is_refused():
    c, g, _, _ = structured_block((64, 16), (4.0, 1.0), "QUA4")
    model = pm.elasticity(pm.FiniteElementSpace(g["body"]), "plane_strain")
    k = pm.stiffness(model, pm.material_field(model, [("E", 210e9), ("nu", 0.3)]))
    load = pm.NodeField(g["tip"], ["f_y"])
    load[0].set(0, 0, 1.0)
    no_pivot = r"column \d+ \(node \d+, 'u_[xy]'\) has no usable pivot \(the matrix is singular or nearly so\)"
    singular = r"^solve: LU failed \(singular\?\): " + no_pivot + HELD
    for solve in (lambda: k.solve(load, cache=False), lambda: k.solve_eliminate(model, load, cache=False),
                  lambda: k.solve_unilateral(model, load, cache=False)):
        with pytest.raises(RuntimeError, match=singular):
            solve()
    # Whether round-off left the pivot negative or positive, the Cholesky says the same.
    with pytest.raises(RuntimeError, match=r"^solve: Cholesky could not be set up: " + no_pivot + HELD):
        k.solve(load, method="cholesky", cache=False)
