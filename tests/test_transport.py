"""Diffusion, film exchange and interface exchange from Python: the builders and their refusals, and
closed forms solved through the model API (a slab with a film, a two-layer wall with a contact
conductance, radial diffusion through an axisymmetric wall, the decay of a Fourier mode)."""
import math
import re

import numpy as np
import pytest

import pymavlor as pm

from test_model import bar, clamp, imposed_values
from test_nonfinite_results import Case, grid, nodal, transport_case


def strip(coords, x0, x1, n, height=1.0):
    """n QUA4 cells over [x0, x1] × [0, height]; the mesh and its bottom and top node rows."""
    xs = np.linspace(x0, x1, n + 1)
    bottom = [coords.add_node([float(x), 0.0]) for x in xs]
    top = [coords.add_node([float(x), height]) for x in xs]
    mesh = pm.Mesh(coords, "QUA4")
    for i in range(n):
        mesh[0].add_cell([bottom[i], bottom[i + 1], top[i + 1], top[i]])
    return mesh, bottom, top


def edge(coords, a, b):
    m = pm.Mesh(coords, "SEG2")
    m[0].add_cell([a, b])
    return pm.FiniteElementSpace(m)


def fix(model, coords, nodes, variable="T"):
    imposed, mults = pm.Mesh(coords, "POI1"), pm.Mesh(coords, "POI1")
    for n in nodes:
        imposed[0].add_cell([n])
        mults[0].add_cell([coords.add_node(list(n.position()))])
    return pm.dirichlet(model, variable, imposed, mults), mults


def test_slab_with_a_film_is_exact_at_the_nodes():
    """T₀ held at x = 0, a film (h, T∞) at x = L: T(L) = (T₀ + Bi·T∞)/(1 + Bi), Bi = hL/k, linear in x."""
    length, k, h, t0, t_inf = 2.0, 3.0, 5.0, 100.0, 20.0
    c = pm.Coords(2)
    mesh, bottom, top = strip(c, 0.0, length, 4)
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    film = pm.boundary_transfer(edge(c, bottom[-1], top[-1]), heat, [("T", "q")])
    assert film[0].material_components() == ["h_T", "a_ext_T"] and film[0].physics() == ["thermal"]
    held, mults = fix(heat, c, [bottom[0], top[0]])
    model = heat | film | held
    k_matrix = pm.stiffness(model, pm.material_field(model, [("k", k), ("h_T", h), ("a_ext_T", t_inf)]))
    # The ambient term h·a_ext·∫N: half the unit edge on each of its nodes.
    loaded = pm.Mesh(c, "POI1")
    for n in (bottom[-1], top[-1]):
        loaded[0].add_cell([n])
    ambient = pm.NodeField(loaded, ["q"])
    for i in range(2):
        ambient[0].set(i, 0, h * t_inf * 0.5)
    t = k_matrix.solve(imposed_values(mults, [t0, t0]) | ambient)
    bi = h * length / k
    t_end = (t0 + bi * t_inf) / (1 + bi)
    want = [t0 + (t_end - t0) * n.position()[0] / length for n in bottom]
    np.testing.assert_allclose(t.values(bottom, "T"), want, rtol=1e-13)
    np.testing.assert_allclose(t.values(top, "T"), want, rtol=1e-13)


def test_two_layer_wall_with_a_contact_conductance():
    """Flux ΔT/(L₁/k₁ + 1/h + L₂/k₂) through both layers, temperature jump q/h at the interface, signed per
    side in the jump field."""
    l1, l2, k1, k2, h, ta, tb = 1.0, 2.0, 2.0, 0.5, 4.0, 100.0, 10.0
    c = pm.Coords(2)
    m1, b1, t1 = strip(c, 0.0, l1, 3)
    m2, b2, t2 = strip(c, l1, l1 + l2, 4)
    heat = pm.heat_conduction(pm.FiniteElementSpace(m1)) | pm.heat_conduction(pm.FiniteElementSpace(m2))
    side_a, side_b = edge(c, b1[-1], t1[-1]), edge(c, b2[0], t2[0])
    interface = pm.interface_transfer(side_a, side_b, heat, [("T", "q")])
    assert str(interface[0]) == "SubModel<InterfaceTransfer>" and interface[0].material_components() == ["h_T"]
    held, mults = fix(heat, c, [b1[0], t1[0], b2[-1], t2[-1]])
    model = heat | interface | held
    materials = pm.material_field_per_sub_model(model, [[("k", k1)], [("k", k2)], [("h_T", h)], []])
    t = pm.stiffness(model, materials).solve(imposed_values(mults, [ta, ta, tb, tb]))
    q = (ta - tb) / (l1 / k1 + 1 / h + l2 / k2)
    want1 = [ta - q * n.position()[0] / k1 for n in b1]
    want2 = [tb + q * (l1 + l2 - n.position()[0]) / k2 for n in b2]
    np.testing.assert_allclose(t.values(b1, "T"), want1, rtol=1e-13)
    np.testing.assert_allclose(t.values(t2, "T"), want2, rtol=1e-13)
    assert t.values([b1[-1]], "T")[0] - t.values([b2[0]], "T")[0] == pytest.approx(q / h, rel=1e-12)
    # The exchange forces h·jump·N, the jump signed per side: q leaves side a and enters side b.
    forces = pm.internal_forces(interface, materials, t.filter_components(["T"]), materials)
    assert sum(forces.values([b1[-1], t1[-1]], "q")) == pytest.approx(q, rel=1e-12)
    assert sum(forces.values([b2[0], t2[0]], "q")) == pytest.approx(-q, rel=1e-12)
    # The whole solution reads the same: its multipliers, on nodes of their own, are not asked for.
    assert pm.internal_forces(interface, materials, t, materials).values([b1[-1], b2[0]], "q") == \
        forces.values([b1[-1], b2[0]], "q")
    # A side node the solution does not hold is refused, not read as 0.
    one_side = pm.restrict(t["T"], m1)
    with pytest.raises(RuntimeError, match=rf"^InterfaceTransfer: no subfield defines \(node {b2[0].id}, component "
                                           r"T\) of cell 0 of the FE subspace$"):
        pm.internal_forces(interface, materials, one_side, materials)
    film = pm.boundary_transfer(side_b, heat, [("T", "q")])
    with pytest.raises(RuntimeError, match=rf"^BoundaryTransfer: no subfield defines \(node {b2[0].id}, component "
                                           r"T\) of cell 0 of the FE subspace$"):
        film_materials = pm.material_field(film, [("h_T", h), ("a_ext_T", 0.0)])
        pm.internal_forces(film, film_materials, one_side, film_materials)


def test_builder_refusals_and_empty_spaces():
    c = pm.Coords(2)
    mesh, bottom, top = strip(c, 0.0, 1.0, 1)
    space = pm.FiniteElementSpace(mesh)
    heat = pm.heat_conduction(space)
    solid = pm.elasticity(space, "plane_strain")
    boundary = edge(c, bottom[-1], top[-1])
    three = edge(c, bottom[0], top[0]) | boundary | edge(c, bottom[0], bottom[1])
    cases = [
        (lambda: pm.fick(space, ""), RuntimeError, "Fick: a diffusing species must be named"),
        (lambda: pm.fick(space, "H2", "cubic"), ValueError, "unknown symmetry 'cubic'"),
        (lambda: pm.fick(space[0], "H2"), TypeError, ""),
        (lambda: pm.radiation(boundary, solid), RuntimeError,
         "Radiation: the model it couples into assembles no `T` paired with `q`"),
        (lambda: pm.radiation(boundary, heat[0]), TypeError, ""),
        (lambda: pm.boundary_transfer(boundary, heat, []), RuntimeError,
         "BoundaryTransfer: nothing to transfer — give at least one (primal, dual) pair, e.g. [(\"T\", \"q\")]"),
        (lambda: pm.boundary_transfer(boundary, heat, "Tq"), TypeError, ""),
        (lambda: pm.boundary_transfer(boundary, heat, [("T", "q", "x")]), ValueError, "expected tuple of length 2"),
        (lambda: pm.boundary_transfer(boundary, heat, [["T", "q"]]), TypeError, ""),
        (lambda: pm.boundary_transfer(boundary, heat | solid, [("T", "q"), ("u_x", "f_x")]), RuntimeError,
         "BoundaryTransfer: `(u_x, f_x)` belongs to a mechanical physics and the pairs before it to a thermal one"),
        (lambda: pm.interface_transfer(edge(c, top[0], top[1]) | boundary, three, heat, []), RuntimeError,
         "interface_transfer: the two sides must hold the same number of FE subspaces — 2 facing 3"),
        (lambda: pm.interface_transfer(boundary, boundary, heat, [("T", "q")], None), TypeError, ""),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value).startswith(message), str(info.value)
    # A space without sub-spaces builds an empty model without examining the other arguments.
    empty = pm.FiniteElementSpace(mesh)[0:0]
    assert len(pm.fick(empty, "")) == 0
    assert len(pm.boundary_transfer(empty, heat, [])) == 0
    assert len(pm.radiation(empty, solid)) == 0
    assert len(pm.interface_transfer(empty, empty, heat, [])) == 0
    # One sub-model per boundary sub-space, natures thermal and radiation.
    rad = pm.radiation(three, heat)
    assert len(rad) == 3 and rad[0].physics() == ["thermal", "radiation"]
    assert rad[0].material_components() == ["emis", "T_inf"]
    # A distance of exactly `tol` passes.
    c2 = pm.Coords(2)
    a = edge(c2, c2.add_node([0.0, 0.0]), c2.add_node([1.0, 0.0]))
    b = edge(c2, c2.add_node([0.0, 0.0]), c2.add_node([1.0, 0.25]))
    host, _, _ = strip(c2, 0.0, 1.0, 1)
    target = pm.heat_conduction(pm.FiniteElementSpace(host))
    assert len(pm.interface_transfer(a, b, target, [("T", "q")], tol=0.25)) == 1
    with pytest.raises(RuntimeError, match=r"slot 1 is 2\.500e-1 apart \(tolerance 1\.000e-9\)"):
        pm.interface_transfer(a, b, target, [("T", "q")])


def dense(matrix):
    n = matrix.n_rows()
    return np.asarray(matrix.dense()).reshape(n, n), [d[0] for d in matrix.row_dofs()]


def test_fick_radial_diffusion_through_an_axisymmetric_wall_converges_to_the_log_profile():
    """c(a) = 1, c(b) = 0 across a ring a ≤ r ≤ b: c = ln(b/r)/ln(b/a); the nodal error falls with the
    mesh size."""
    a, b = 1.0, 3.0
    errors = []
    for n in (4, 8, 16):
        c = pm.Coords.axisymmetric()
        mesh, bottom, top = strip(c, a, b, n, height=0.5)
        model = pm.fick(pm.FiniteElementSpace(mesh), "O2")
        k, ids = dense(pm.stiffness(model, pm.material_field(model, [("D_O2", 1.7)])))
        nodes = bottom + top
        index = {ids[i]: i for i in range(len(ids))}
        r = np.empty(len(ids))
        for node in nodes:
            r[index[node.id]] = node.position()[0]
        fixed = np.isclose(r, a) | np.isclose(r, b)
        u = np.where(np.isclose(r, a), 1.0, 0.0)
        free = ~fixed
        u[free] = np.linalg.solve(k[np.ix_(free, free)], -k[np.ix_(free, fixed)] @ u[fixed])
        errors.append(np.abs(u - np.log(b / r) / np.log(b / a)).max())
    assert errors[1] < 0.35 * errors[0] and errors[2] < 0.35 * errors[1], errors
    assert errors[-1] < 1e-3


def test_fick_first_fourier_mode_decays_as_the_closed_form():
    """c(0) = c(L) = 0, c = sin(πx/L) at t = 0, implicit Euler on (M + Δt·K): the amplitude follows
    exp(−Dπ²t/L²) to discretisation accuracy."""
    length, d, poro, dt, steps = 2.0, 0.3, 2.0, 1e-3, 400
    c = pm.Coords(1)
    xs = np.linspace(0.0, length, 81)
    nodes = [c.add_node([float(x)]) for x in xs]
    mesh = pm.Mesh(c, "SEG2")
    for p, q in zip(nodes, nodes[1:]):
        mesh[0].add_cell([p, q])
    model = pm.fick(pm.FiniteElementSpace(mesh), "H2", "orthotropic")
    pairs = [("D_1_H2", d), ("D_2_H2", 5.0), ("D_3_H2", 7.0), ("V1X", 1.0), ("V1Y", 0.0), ("V1Z", 0.0),
             ("V2X", 0.0), ("V2Y", 1.0), ("V2Z", 0.0), ("poro", poro)]
    materials = pm.material_field(model, pairs)
    k, ids = dense(pm.stiffness(model, materials))
    m, _ = dense(pm.mass(model, materials))
    x = np.array([nodes[[n.id for n in nodes].index(i)].position()[0] for i in ids])
    free = ~(np.isclose(x, 0.0) | np.isclose(x, length))
    u = np.sin(math.pi * x / length)[free]
    a = (m + dt * k)[np.ix_(free, free)]
    mf = m[np.ix_(free, free)]
    for _ in range(steps):
        u = np.linalg.solve(a, mf @ u)
    amplitude = u @ np.sin(math.pi * x[free] / length) / (np.sin(math.pi * x[free] / length) ** 2).sum()
    assert amplitude == pytest.approx(math.exp(-d / poro * math.pi ** 2 * dt * steps / length ** 2), rel=2e-3)


def radiating_fin(n, k=2.0, emis=1.0, sigma=0.05, t_inf=1.0, t0=3.0, length=1.0):
    """−k T'' + σε(T⁴ − T∞⁴) = 0 on a bar of n SEG2 cells, T(0) = T₀, adiabatic tip: Newton on the conduction
    stiffness plus the radiation tangent, the residual from the internal forces. Returns the nodal T and the
    residual norms."""
    c = pm.Coords(1)
    nodes = [c.add_node([length * i / n]) for i in range(n + 1)]
    mesh = pm.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        mesh[0].add_cell([a, b])
    # Radiation on its own space over the same cells, so each behaviour keeps its own state zone.
    conduction, surface = pm.FiniteElementSpace(mesh), pm.FiniteElementSpace(mesh)
    heat = pm.heat_conduction(conduction)
    rad = pm.radiation(surface, heat)
    body = heat | rad
    mat = pm.material_field_per_sub_model(body, [[("k", k)], [("emis", emis), ("T_inf", t_inf), ("sigma", sigma)]])
    t, norms = np.full(n + 1, t0), []
    for _ in range(12):
        u = pm.NodeField(mesh, ["T"])
        for node, v in zip(nodes, t):
            u[0].set_value(node, "T", float(v))
        deformation = pm.gradient(u, conduction) | pm.interp_to_gauss(u, surface)
        state = pm.integrate_behavior(body, deformation, mat)
        r = np.array(pm.internal_forces(body, state, u, mat).values(nodes, "q"))
        r[0] = 0.0  # T(0) held
        norms.append(np.linalg.norm(r))
        if norms[-1] < 1e-12:
            break
        j = sum(np.asarray(m.dense()).reshape(n + 1, n + 1)
                for m in (pm.stiffness(heat, mat), pm.tangent(rad, mat, deformation)))
        j[0, :] = 0.0
        j[0, 0] = 1.0
        t = t - np.linalg.solve(j, r)
    return t, norms


def test_radiating_fin_converges_quadratically_and_to_the_bvp_solution():
    solve_bvp = pytest.importorskip("scipy.integrate").solve_bvp
    k, emis, sigma, t_inf, t0 = 2.0, 1.0, 0.05, 1.0, 3.0
    a = sigma * emis / k
    reference = solve_bvp(lambda x, y: np.vstack([y[1], a * (y[0] ** 4 - t_inf ** 4)]),
                          lambda ya, yb: np.array([ya[0] - t0, yb[1]]), np.linspace(0, 1, 50),
                          np.vstack([np.full(50, t0), np.zeros(50)]), tol=1e-10, max_nodes=100000)
    assert reference.status == 0
    errors = []
    for n in (4, 8, 16):
        t, norms = radiating_fin(n)
        assert norms[-1] < 1e-12 and len(norms) <= 8, norms
        for before, after in zip(norms[1:], norms[2:]):
            if before < 1e-2 and after > 1e-12:
                assert after < 10 * before * before, norms
        errors.append(np.abs(t - reference.sol(np.linspace(0, 1, n + 1))[0]).max())
    assert errors[1] < 0.35 * errors[0] and errors[2] < 0.35 * errors[1], errors


def radiating_strip(n, film):
    """A strip of n cells conducting (k = 2) with its right edge radiating with `film`: the mesh, its bottom and top
    nodes, the two spaces, the two sub-models and their materials."""
    c = pm.Coords(2)
    mesh, bottom, top = strip(c, 0.0, 2.0, n)
    conduction, surface = pm.FiniteElementSpace(mesh), edge(c, bottom[-1], top[-1])
    heat = pm.heat_conduction(conduction)
    rad = pm.radiation(surface, heat)
    return mesh, bottom, top, conduction, surface, heat, rad, pm.material_field_per_sub_model(
        heat | rad, [[("k", 2.0)], film])


def test_a_newton_residual_with_conduction_rows_needs_a_tangent_with_them():
    """The residual of conduction and radiation solved with the radiation tangent alone: its conduction
    rows have no row of the matrix and are refused; the full tangent takes them."""
    mesh, bottom, top, conduction, surface, heat, rad, mat = radiating_strip(
        4, [("emis", 1.0), ("T_inf", 1.0), ("sigma", 0.05)])
    body = heat | rad
    u = pm.NodeField(mesh, ["T"])
    for n in bottom + top:
        u[0].set_value(n, "T", 3.0 - n.position()[0])
    deformation = pm.gradient(u, conduction) | pm.interp_to_gauss(u, surface)
    residual = pm.internal_forces(body, pm.integrate_behavior(body, deformation, mat), u, mat) * -1.0
    radiation_only = pm.tangent(rad, mat, deformation)
    radiation_only.assemble()
    with pytest.raises(RuntimeError, match=r"^solve: the matrix has no row for node 0, 'q', where the right-hand "
                                           r"side holds -?\d.*; the matrix's rows are q$"):
        pm.solve(radiation_only, residual)
    full = pm.stiffness(heat, mat) + pm.tangent(rad, mat, deformation)
    full.assemble()
    step = pm.solve(full, residual)
    assert all(np.isfinite(step.values(bottom + top, "T")))


@pytest.mark.parametrize("t_inf,refusal", [
    (-300.0, "T_inf = -300 must be zero or positive"),
    (-20.0, "T_inf = -20 must be zero or positive"),  # a far field in Celsius
    (math.nan, "T_inf = NaN must be finite"),
    (0.0, None),  # radiation into a black sky
])
def test_radiation_takes_an_absolute_far_field_temperature(t_inf, refusal):
    mesh, _, _, conduction, surface, heat, rad, mat = radiating_strip(2, [("emis", 0.5), ("T_inf", t_inf)])
    body = heat | rad
    t = pm.NodeField(mesh, ["T"]) + 300.0
    deformation = pm.gradient(t, conduction) | pm.interp_to_gauss(t, surface)
    runs = [(1, lambda: pm.stiffness(body, mat)), (1, lambda: pm.integrate_behavior(body, deformation, mat)),
            (0, lambda: pm.tangent(rad, mat, deformation))]
    if refusal is None:
        film = pm.stiffness(rad, mat)
        assert not np.any(np.asarray(film.dense())), "the film linearised at 0 K vanishes"
        flux = pm.integrate_behavior(body, deformation, mat)[1]
        assert flux.point_values(0, 0) == pytest.approx([5.670374419e-8 * 0.5 * 300.0 ** 4], rel=1e-14)
        for _, run in runs:
            run()
        return
    for index, run in runs:
        with pytest.raises(RuntimeError, match=rf"^Radiation: {refusal} — the far-field temperature is absolute "
                                               rf"\(kelvin with the default sigma\) — in sub-model {index} "
                                               r"\(Radiation\)$"):
            run()


def test_integrate_behavior_names_the_behaviour_whose_input_is_missing():
    """A heat model with radiation fed the conduction's gradient alone: the radiation, which reads T
    at the Gauss points of its boundary space, is named with what it expects."""
    c = pm.Coords(2)
    a, b, d, e = (c.add_node(p) for p in ([0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]))
    body, edge = pm.Mesh(c, "QUA4"), pm.Mesh(c, "SEG2")
    body[0].add_cell([a, b, d, e])
    edge[0].add_cell([a, b])
    body_space, edge_space = pm.FiniteElementSpace(body), pm.FiniteElementSpace(edge)
    heat = pm.heat_conduction(body_space)
    model = heat | pm.radiation(edge_space, heat)
    mat = pm.material_field(model, [("k", 1.0), ("emis", 1.0), ("T_inf", 300.0)])
    t = pm.NodeField(body, ["T"]) + 300.0
    with pytest.raises(RuntimeError) as info:
        pm.integrate_behavior(model, pm.gradient(t, body_space), mat)
    assert re.fullmatch(
        r"integrate_behavior: sub-model 1 \(Radiation\) expects a zone of `deformation` on its space "
        r"\(SubFiniteElementSpace<SEG2, LAGRANGE1, GAUSS> over 1 cell\(s\)\) with the components T; none of the 1 "
        r"zone\(s\) lies on it\. Build each "
        r"behaviour's input on its own space and compose them with \|, e\.g\. gradient\(T, body space\) \| "
        r"interp_to_gauss\(T, boundary space\) for heat_conduction with radiation", str(info.value))
    inputs = pm.gradient(t, body_space) | pm.interp_to_gauss(t, edge_space)
    state = pm.integrate_behavior(model, inputs, mat)
    with pytest.raises(RuntimeError, match=r"^integrate_behavior: sub-model 0 \(HeatConduction\) expects a zone of "
                       r"`prev` on its space .* with the components flux_x, flux_y; none of the 1 zone\(s\) lies on it\. "
                       r"Pass the whole state integrate_behavior returned at the previous step$"):
        pm.integrate_behavior(model, inputs, mat, prev=state[1:])
    # The tangent covers the radiation alone: heat conduction's is empty.
    assert pm.tangent(heat, mat, inputs).n_rows() == 0
    assert pm.tangent(model, mat, inputs).n_rows() == 2  # the two nodes of the radiating edge
    # A previous state missing the radiation's zone is named the same way in the tangent.
    with pytest.raises(RuntimeError, match=r" — tangent: sub-model 1 \(Radiation\) expects a zone of `prev` on its "
                       r"space \(SubFiniteElementSpace<SEG2, LAGRANGE1, GAUSS> over 1 cell\(s\)\) with the components "
                       r".*; none of the 1 zone\(s\) lies on it\. Pass the whole state integrate_behavior returned at "
                       r"the previous step$"):
        pm.tangent(model, mat, inputs, prev=state[:1])


@pytest.mark.parametrize("name,index,physics,cells", [
    ("boundary_transfer", 1, "BoundaryTransfer", 2),
    ("interface_transfer", 2, "InterfaceTransfer", 2),
])
def test_a_tangent_given_a_transfer_says_to_leave_it_out(name, index, physics, cells):
    """A transfer has no behaviour and no tangent: handed to `tangent`, it is refused with the words of the
    lookup, then the sub-model, its space in Python's words and the call to make instead; that call runs."""
    case = transport_case(name)
    mat = pm.material_field(case.model, case.pairs)
    state = pm.integrate_behavior(case.model, case.deformation, mat)
    why = (rf" — tangent: sub-model {index} \({physics}\) expects a zone of `deformation` on its space "
           rf"\(SubFiniteElementSpace<SEG2, LAGRANGE1, GAUSS> over {cells} cell\(s\)\); none of the "
           rf"{len(case.deformation)} zone\(s\) lies on it\. {physics} has no behaviour and adds nothing to a tangent: "
           r"leave it out of the model given to tangent and add its stiffness, as in stiffness\(model, materials\) \+ "
           r"tangent\(behaviours, materials, deformation\)$")
    for prev in (None, state):
        with pytest.raises(RuntimeError, match="^no SubElementField in this ElementField matches the FE space .*" + why):
            pm.tangent(case.model, mat, case.deformation, prev)
    behaviours = pm.Model()
    for i in range(len(case.model)):
        if case.model[i].has_behavior():
            behaviours = behaviours | case.model[i]
    k = pm.stiffness(case.model, mat) + pm.tangent(behaviours, mat, case.deformation)
    k.assemble()
    assert k.dense() == pm.stiffness(case.model, mat).dense()  # the conductions' tangents are empty


# ---- Constants with signs: conductivities, diffusivities, capacities, films, emissivities ----------------

def rod_middle(k_per_cell):
    """A unit rod of two SEG2 cells (k given per cell), T held at 0 at both ends, a unit source at the
    middle: T there is PL/(4k)."""
    c, nodes, mesh = bar([0.0, 0.5, 1.0])
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    model, mults = clamp(heat, c, [nodes[0], nodes[-1]])
    materials = pm.material_field(model, [("k", 1.0)])
    for cell, k in enumerate(k_per_cell):
        materials[0].set_cell_uniform(cell, "k", k)
    middle = pm.Mesh(c, "POI1")
    middle[0].add_cell([nodes[1]])
    t = pm.solve(pm.stiffness(model, materials), (pm.NodeField(middle, ["q"]) + 1.0) | imposed_values(mults, [0, 0]))
    return t.value(nodes[1], "T")


def test_a_rod_refuses_a_conductivity_that_is_not_positive():
    assert rod_middle([1.0, 1.0]) == pytest.approx(0.25, rel=1e-14)
    for k in ("-1", "0"):
        with pytest.raises(RuntimeError, match=rf"^isotropic conduction: k = {k} must be positive — in sub-model 0 "
                                               r"\(HeatConduction\)$"):
            rod_middle([float(k)] * 2)
    # In one cell only, that cell is named with its nodes.
    with pytest.raises(RuntimeError, match=r"^isotropic conduction: k = -1 must be positive — in HeatConduction at "
                                           r"cell 1 \(nodes 1, 2\)"):
        rod_middle([1.0, -1.0])


def oriented_conduction(symmetry, pairs):
    """Heat conduction on the 2 × 2 grid in an oriented symmetry, with its stiffness and flux."""
    c, at, mesh, _ = grid()
    fes = pm.FiniteElementSpace(mesh)
    t = nodal(mesh, list(at.values()), ["T"], 300.0)
    return Case(pm.heat_conduction(fes, symmetry), pairs, pm.gradient(t, fes), t, ("stiffness", "state"))


ORTHOTROPIC = [("k_1", 2.0), ("k_2", 1.0), ("k_3", 1.0), ("V1X", 3.0), ("V1Y", 4.0)]
ANISOTROPIC = [("k_11", 1.0), ("k_12", 0.5), ("k_13", 0.0), ("k_22", 1.0), ("k_23", 0.0), ("k_33", 1.0),
               ("V1X", 1.0), ("V1Y", 1.0)]
TENSOR = r"k_11 = 1, k_12 = {}, k_13 = 0, k_22 = 1, k_23 = 0, k_33 = {} must form a positive definite tensor"


@pytest.mark.parametrize("make,values,ops,message", [
    (lambda: transport_case("heat_conduction"), {"k": 0.0}, ("stiffness", "state", "internal"),
     r"isotropic conduction: k = 0 must be positive — in sub-model 0 \(HeatConduction\)"),
    (lambda: transport_case("heat_conduction"), {"rho": -1.0}, ("mass",),
     r"HeatConduction capacity matrix: rho = -1 must be zero or positive — in sub-model 0 \(HeatConduction\)"),
    (lambda: transport_case("heat_conduction"), {"cp": math.nan}, ("mass",),
     r"HeatConduction capacity matrix: cp = NaN must be finite — in sub-model 0 \(HeatConduction\)"),
    (lambda: oriented_conduction("orthotropic", ORTHOTROPIC), {"k_2": -1.0}, ("stiffness", "state"),
     r"orthotropic conduction: k_2 = -1 must be positive — in sub-model 0 \(HeatConduction\)"),
    (lambda: oriented_conduction("orthotropic", ORTHOTROPIC), {"k_3": 0.0}, ("stiffness", "state"),
     r"orthotropic conduction: k_3 = 0 must be positive — in sub-model 0 \(HeatConduction\)"),
    (lambda: oriented_conduction("orthotropic", ORTHOTROPIC), {"V1Y": math.inf}, ("stiffness", "state"),
     r"orthotropic conduction: V1Y = inf must be finite — in sub-model 0 \(HeatConduction\)"),
    (lambda: oriented_conduction("anisotropic", ANISOTROPIC), {"k_12": 2.0}, ("stiffness", "state"),
     "anisotropic conduction: " + TENSOR.format(2, 1) + r" — in sub-model 0 \(HeatConduction\)"),
    (lambda: oriented_conduction("anisotropic", ANISOTROPIC), {"k_33": -1.0}, ("stiffness", "state"),
     "anisotropic conduction: " + TENSOR.format(0.5, -1) + r" — in sub-model 0 \(HeatConduction\)"),
    (lambda: oriented_conduction("anisotropic", ANISOTROPIC), {"k_13": math.nan}, ("stiffness", "state"),
     r"anisotropic conduction: k_13 = NaN must be finite — in sub-model 0 \(HeatConduction\)"),
    (lambda: transport_case("fick"), {"D_h": -2.0}, ("stiffness", "state"),
     r"isotropic diffusion: D_h = -2 must be positive — in sub-model 0 \(Fick\)"),
    (lambda: transport_case("fick"), {"poro": -0.5}, ("mass",),
     r"Fick storage matrix: poro = -0.5 must be zero or positive — in sub-model 0 \(Fick\)"),
    (lambda: transport_case("boundary_transfer"), {"h_T": -5.0}, ("stiffness", "external", "internal"),
     r"BoundaryTransfer: h_T = -5 must be zero or positive — in sub-model 1 \(BoundaryTransfer\)"),
    (lambda: transport_case("interface_transfer"), {"h_T": -4.0}, ("stiffness", "internal"),
     r"InterfaceTransfer: h_T = -4 must be zero or positive — in sub-model 2 \(InterfaceTransfer\)"),
    (lambda: transport_case("radiation"), {"emis": 1.5}, ("stiffness", "tangent", "state"),
     r"Radiation: emis = 1.5 must lie in \[0, 1\] — in sub-model 1 \(Radiation\)"),
    (lambda: transport_case("radiation"), {"emis": -0.25}, ("stiffness", "tangent", "state"),
     r"Radiation: emis = -0.25 must lie in \[0, 1\] — in sub-model 1 \(Radiation\)"),
    (lambda: transport_case("radiation"), {"sigma": -1.0}, ("stiffness", "tangent", "state"),
     r"Radiation: sigma = -1 must be zero or positive — in sub-model 1 \(Radiation\)"),
])
def test_transport_constants_with_the_wrong_sign_are_refused_by_name(make, values, ops, message):
    case = make()
    pairs = [(n, values.get(n, v)) for n, v in case.pairs]
    for op in ops:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            case.run(op, pm.material_field(case.model, pairs))


@pytest.mark.parametrize("make,values", [
    (lambda: transport_case("heat_conduction"), {"rho": 0.0}),  # no capacity, as no density is no mass
    (lambda: transport_case("boundary_transfer"), {"h_T": 0.0}),  # an insulated edge
    (lambda: transport_case("radiation"), {"emis": 0.0}),
    (lambda: transport_case("radiation"), {"emis": 1.0}),  # a black body
    (lambda: transport_case("fick"), {"poro": 0.0}),
    (lambda: oriented_conduction("anisotropic", ANISOTROPIC), {"k_12": -0.9}),
    (lambda: oriented_conduction("orthotropic", ORTHOTROPIC), {"k_1": 1e-3}),
])
def test_transport_constants_at_the_edge_of_their_range_stay_accepted(make, values):
    case = make()
    materials = pm.material_field(case.model, [(n, values.get(n, v)) for n, v in case.pairs])
    for op in case.ops:
        assert all(math.isfinite(v) for v in case.run(op, materials)), op


SPACE = r"\(SubFiniteElementSpace<{}, LAGRANGE1, GAUSS> over {} cell\(s\)\)"


@pytest.mark.parametrize("call,tail", [
    (lambda c, mat, state: pm.stiffness(c.model, state),
     r"stiffness: sub-model 0 \(HeatConduction\) expects a zone of `materials` on its space " + SPACE.format("QUA4", 4)
     + r" with the components k; the 1 zone\(s\) on it do not carry them all\. Build it with material_field \(or "
     r"material_field_per_sub_model\) on the model given here"),
    (lambda c, mat, state: pm.external_forces(c.model, state),
     r"external_forces: sub-model 1 \(BoundaryTransfer\) expects a zone of `materials` on its space "
     + SPACE.format("SEG2", 2) + r" with the components h_T, a_ext_T; none of the 1 zone\(s\) lies on it\. Build it"),
    (lambda c, mat, state: pm.integrate_behavior(c.model, c.deformation, state),
     r"integrate_behavior: sub-model 0 \(HeatConduction\) expects a zone of `materials` .* with the components k; "
     r"the 1 zone\(s\) on it do not carry them all\. Build it"),
    (lambda c, mat, state: pm.internal_forces(c.model, pm.ElementField(c.edge_space, ["flux_x"]), c.solution, mat),
     r"internal_forces: sub-model 0 \(HeatConduction\) expects a zone of `state` on its space "
     + SPACE.format("QUA4", 4) + r" with the components flux_x, flux_y; none of the 1 zone\(s\) lies on it\. Pass the "
     r"whole state integrate_behavior returned for this model"),
    (lambda c, mat, state: pm.geometric(c.model, mat, pm.ElementField(c.edge_space, ["flux_x"])),
     r"geometric: sub-model 0 \(HeatConduction\) expects a zone of `stress` on its space " + SPACE.format("QUA4", 4)
     + r" with the components flux_x, flux_y; none of the 1 zone\(s\) lies on it\. Pass the whole state"),
])
def test_a_field_without_the_zone_a_sub_model_reads_is_refused_in_python_words(call, tail):
    """The lookup's words, then the operation, the sub-model, its space as Python prints it and what to pass."""
    case = transport_case("boundary_transfer")
    case.edge_space = pm.FiniteElementSpace(case.edge)
    mat = pm.material_field(case.model, case.pairs)
    state = pm.integrate_behavior(case.model, case.deformation, mat)
    with pytest.raises(RuntimeError, match=r"^(no SubElementField|\d zones) .* — " + tail):
        call(case, mat, state)
