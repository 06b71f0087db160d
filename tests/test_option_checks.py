"""Numeric options refused when not finite or out of range, naming them; messages naming the variable the
user constrained and the argument that lacks a component, names holding a NUL shown whole, numbers of
extreme magnitude in exponent form; and the docstrings of material_field, regularize and
triangulate_surface saying what the code does."""
import math

import numpy as np
import pytest

import pymavlor as pm

from test_constrained_solves import G, Obstacle, constraint_on, imposed_values
from test_nonfinite_results import grid, nodal, transport_case
from matrix_builders import nodes_on_line, point_cloud
from meshes import planar_grid


@pytest.mark.parametrize("tol,shown", [(math.nan, "NaN must be finite"), (math.inf, "inf must be finite"),
                                       (-math.inf, "-inf must be finite"), (-1.0, "-1 must be zero or positive")])
def test_solve_unilateral_refuses_a_tolerance_that_is_not_finite_or_negative(tol, shown):
    ob = Obstacle()
    message = f"^solve_unilateral: tol = {shown}$"
    for strategy in ("schur", "refactorize"):
        with pytest.raises(RuntimeError, match=message):
            ob.k.solve_unilateral(ob.model, ob.rhs(G), active_set=strategy, tol=tol, cache=False)
        with pytest.raises(RuntimeError, match=message):
            pm.solve_unilateral(ob.k, ob.model, ob.rhs(G), active_set=strategy, tol=tol)
    # Before the model is looked at: one without unilateral relation refuses it too.
    with pytest.raises(RuntimeError, match=message):
        ob.k.solve_unilateral(ob.heat, ob.rhs(G), tol=tol)


def test_solve_unilateral_takes_a_zero_tolerance():
    ob = Obstacle()
    x = ob.k.solve_unilateral(ob.model, ob.rhs(G), cache=False)
    exact = ob.k.solve_unilateral(ob.model, ob.rhs(G), tol=0.0, cache=False)
    assert exact.values(ob.ordered, "T") == pytest.approx(x.values(ob.ordered, "T"), abs=1e-12)


@pytest.mark.parametrize("tol,shown", [(math.nan, "NaN must be finite"), (math.inf, "inf must be finite"),
                                       (-1e-3, "-0.001 must be zero or positive")])
def test_interface_transfer_refuses_a_tolerance_that_is_not_finite_or_negative(tol, shown):
    case = transport_case("interface_transfer")
    with pytest.raises(RuntimeError, match=f"^interface_transfer: tol = {shown}$"):
        pm.interface_transfer(*case.sides, case.model[:2], [("T", "q")], tol)


@pytest.mark.parametrize("strategy", ["schur", "refactorize"])
def test_a_unilateral_relation_on_a_held_dof_names_the_variable_constrained(strategy):
    """T at node 0 held by "=" and bounded by ">=": the message names T, not its dual q."""
    ob = Obstacle()
    ge, _, mults, _ = constraint_on(ob.heat, ob.coords, [ob.nodes[0]], ">=")
    model = ob.model | ge
    k = pm.stiffness(model, pm.material_field(model, [("k", 1.0)]))
    rhs = ob.rhs(G) | imposed_values(mults, [0.0])
    with pytest.raises(RuntimeError, match=rf"a DOF is imposed twice: two constraints hold node {ob.nodes[0].id}, 'T' "):
        k.solve_unilateral(model, rhs, active_set=strategy, cache=False)


def test_internal_forces_name_the_solution_when_it_lacks_a_primal_variable():
    case = transport_case("boundary_transfer")
    mat = pm.material_field(case.model, case.pairs)
    state = pm.integrate_behavior(case.model, case.deformation, mat)
    displacement = nodal(case.mesh, list(case.at.values()), ["u"])
    for model in (case.model, case.model[1:]):
        with pytest.raises(RuntimeError, match=r"^solution: missing component 'T' — expected \[\"T\"\], this field "
                                               r"carries \[\"u\"\]$"):
            pm.internal_forces(model, state, displacement, mat)


def test_a_name_holding_a_nul_is_shown_whole():
    _, at, mesh, _ = grid()
    field = pm.NodeField(mesh, ["T"])
    with pytest.raises(RuntimeError, match=r"component c\\0d\)$"):
        field.value(at[0, 0], "c\0d")
    case = transport_case("boundary_transfer")
    mat = pm.material_field(case.model, case.pairs)
    state = pm.integrate_behavior(case.model, case.deformation, mat)
    with pytest.raises(RuntimeError, match=r'this field carries \["T\\0x"\]$'):
        pm.internal_forces(case.model, state, nodal(case.mesh, list(case.at.values()), ["T\0x"]), mat)


def test_material_field_drops_names_no_sub_model_reads_as_its_docstring_says():
    space = pm.FiniteElementSpace(grid()[2])
    model = pm.drucker_prager(space, "plane_strain")
    pairs = [("E", 200.0), ("nu", 0.3), ("friction", 0.2), ("k", 0.1), ("psi", 0.1)]
    kept = pm.material_field(model, pairs + [("h", -50.0)]).components()
    assert "h" not in kept and "H" not in kept
    assert "H" in pm.material_field(model, pairs + [("H", -50.0)]).components()
    for doc in (pm.material_field.__doc__, pm.sub_material_field.__doc__, pm.material_field_per_sub_model.__doc__,
                pm.Model.material_field.__doc__):
        assert "dropped without a word" in doc and "`.components()`" in doc


def test_regularize_keeps_only_surfaces_in_a_new_mesh_and_moves_inner_lines_in_place():
    moved = pm.Coords(2)
    nodes = {(i, j): moved.add_node([float(i) + (0.3 if (i, j) == (1, 1) else 0.0), float(j)])
             for j in range(3) for i in range(3)}
    surface = pm.Mesh(moved, "QUA4")
    for j in range(2):
        for i in range(2):
            surface[0].add_cell([nodes[i, j], nodes[i + 1, j], nodes[i + 1, j + 1], nodes[i, j + 1]])
    line = pm.Mesh(moved, "SEG2")
    line[0].add_cell([nodes[1, 0], nodes[1, 1]])
    line[0].add_cell([nodes[1, 1], nodes[1, 2]])
    whole = surface | line
    fresh = pm.regularize(whole)
    assert [s.element_type for s in fresh] == ["QUA4"]
    assert nodes[1, 1].position() == [1.3, 1.0]
    kept = pm.regularize(whole, in_place=True)
    assert [s.element_type for s in kept] == ["QUA4", "SEG2"]
    assert nodes[1, 1].position()[0] < 1.3 - 0.1, "the inner line's node moved with the surface"
    doc = pm.regularize.__doc__
    assert "leaves their submeshes out" in doc and "inner line" in doc


def test_unsigned_arguments_given_a_negative_int_name_the_argument_and_the_callable():
    ob = Obstacle()
    mesh, _ = planar_grid(1, 1)
    cases = [
        (lambda: ob.k.solve_unilateral(ob.model, ob.rhs(G), max_iter=-1), "max_iter",
         "Matrix.solve_unilateral(): max_iter = -1 must be zero or positive"),
        (lambda: pm.solve_unilateral(ob.k, ob.model, ob.rhs(G), max_iter=-1), "max_iter",
         "solve_unilateral(): max_iter = -1 must be zero or positive"),
        (lambda: pm.pave_volume(mesh, layers=-1), "layers", "pave_volume(): layers = -1 must be zero or positive"),
        (lambda: mesh.pave_volume(layers=-1), "layers", "Mesh.pave_volume(): layers = -1 must be zero or positive"),
        (lambda: mesh.plot(smooth=-1), "smooth", "Mesh.plot(): smooth = -1 must be zero or positive"),
        (lambda: pm.extrude(mesh, [0, 1], -2 ** 70), "n_layers",
         "extrude(): n_layers = -1180591620717411303424 must be zero or positive"),
        (lambda: mesh.coords().is_alive(-1), "id", "Coords.is_alive(): id = -1 must be zero or positive"),
        (lambda: ob.model.constraint_rhs_by_index([(-1, 1.0)]), "imposed",
         "Model.constraint_rhs_by_index(): an item of imposed is -1; it must be zero or positive"),
    ]
    for call, name, message in cases:
        with pytest.raises(OverflowError) as e:
            call()
        assert str(e.value) == message and e.value.__notes__ == [f"while processing '{name}'"]


def test_integer_arguments_too_large_name_the_argument_and_the_callable():
    ob = Obstacle()
    mesh, _ = planar_grid(1, 1)
    c = mesh.coords()
    a, b = c.acquire(0), c.acquire(1)
    u64 = "must be at most 18446744073709551615"
    cases = [
        (lambda: c.acquire(2 ** 63), "id", "Coords.acquire(): id = 9223372036854775808 must be at most 4294967295"),
        (lambda: c.is_alive(2 ** 32), "id", "Coords.is_alive(): id = 4294967296 must be at most 4294967295"),
        (lambda: pm.line(a, b, 2 ** 64), "n_elems", f"line(): n_elems = 18446744073709551616 {u64}"),
        (lambda: pm.pave_volume(mesh, layers=2 ** 64), "layers", f"pave_volume(): layers = 18446744073709551616 {u64}"),
        (lambda: mesh.pave_volume(layers=2 ** 70), "layers",
         f"Mesh.pave_volume(): layers = 1180591620717411303424 {u64}"),
        (lambda: pm.extrude(mesh, [0, 1], 2 ** 64), "n_layers", f"extrude(): n_layers = 18446744073709551616 {u64}"),
        (lambda: ob.k.solve_unilateral(ob.model, ob.rhs(G), max_iter=2 ** 64), "max_iter",
         f"Matrix.solve_unilateral(): max_iter = 18446744073709551616 {u64}"),
        (lambda: ob.model.constraint_rhs_by_index([(2 ** 64, 1.0)]), "imposed",
         f"Model.constraint_rhs_by_index(): an item of imposed is 18446744073709551616; it {u64}"),
        (lambda: pm.from_arrays(pm.Coords(2), [1, 2 ** 64], [0.0] * 4, [("POI1", [1], ["g"])]), "node_tags",
         f"from_arrays(): an item of node_tags is 18446744073709551616; it {u64}"),
        (lambda: pm.from_arrays(pm.Coords(2), [1], [0.0] * 2, [("POI1", [2 ** 64], ["g"])]), "blocks",
         f"from_arrays(): an item of blocks is 18446744073709551616; it {u64}"),
        (lambda: pm.from_arrays(pm.Coords(2), np.array([1], dtype=np.int64), [0.0] * 2,
                                [("POI1", [2 ** 63], ["g"])]), "blocks",
         "from_arrays(): an item of blocks is 9223372036854775808; it must be at most 9223372036854775807"),
    ]
    for call, name, message in cases:
        with pytest.raises(OverflowError) as e:
            call()
        assert str(e.value) == message and e.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize("tol,shown", [(-1.0, "-1 must be zero or positive"), (math.nan, "NaN must be finite"),
                                       (-math.inf, "-inf must be finite"), (math.inf, "inf must be finite")])
def test_embedded_refuses_a_tolerance_that_is_not_finite_or_negative(tol, shown):
    mesh, nodes = planar_grid(2, 2)
    solid = pm.elasticity(pm.FiniteElementSpace(mesh), "plane_stress")
    c = mesh.coords()
    bar = pm.Mesh(c, "SEG2")
    bar[0].add_cell([c.add_node([0.25, 0.5]), c.add_node([0.75, 0.5])])
    with pytest.raises(RuntimeError, match=f"^embedded: tol = {shown}$"):
        pm.embedded(solid, bar, mesh, ["u_x", "u_y"], tol)
    assert len(pm.embedded(solid, bar, mesh, ["u_x", "u_y"], 0.0)) == 1


def test_numbers_of_extreme_magnitude_are_shown_in_exponent_form(capfd):
    mesh, _ = planar_grid(1, 1)
    pm.merge_nodes(mesh, 1e308)
    assert capfd.readouterr().out.endswith(", tol = 1e308\n")
    space = pm.FiniteElementSpace(mesh)
    law = pm.drucker_prager(space, "plane_strain")
    huge_nu = pm.material_field(law, [("E", 200.0), ("nu", 1e154), ("friction", 0.2), ("k", 0.1), ("psi", 0.1)])
    cases = [
        (lambda: pm.merge_nodes(mesh, -5e-324), "merge_nodes: tol must be ≥ 0, got -5e-324$"),
        (lambda: pm.merge_nodes(mesh, -1e-9), "merge_nodes: tol must be ≥ 0, got -0.000000001$"),  # ordinary: kept
        (lambda: pm.stiffness(law, huge_nu), r"plasticity \(drucker_prager\): nu = 1e154 must lie in \(-1, 0.5\)"),
        (lambda: pm.NodeField(mesh, ["T"]).mask(gt=1e300, lt=0.0),
         r"value band: lower bound \(1e300\) is greater than upper bound \(0\)$"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError, match="^" + message):
            call()


def test_a_matrix_scaled_past_the_largest_double_is_refused_as_overflowed_at_assembly():
    mesh, _ = planar_grid(2, 2)
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    k = pm.stiffness(heat, pm.material_field(heat, [("k", 20.0)]))
    scaled = k * 1e300
    scaled.assemble()
    np.testing.assert_allclose(np.asarray(scaled.dense()), np.asarray(k.dense()) * 1e300, rtol=1e-15)
    with pytest.raises(OverflowError, match=r"^assemble: the assembled Stiffness matrix overflowed at row \(node \d+, "
                                            r"'q'\), column \(node \d+, 'T'\): its block 0 is scaled by 1e308, which "
                                            r"takes the values past the largest double; scale it less$"):
        (pm.Matrix() + k[0] * 1e308).assemble()


def literal_pair():
    """A literal block holding 4 at (node 1, 'f'), (node 1, 'u'), and the lumped conductivity of a grid."""
    c, nodes = nodes_on_line(3)
    cloud = point_cloud(c, nodes)
    m = pm.Matrix.block(cloud, cloud, ["f"], ["u"])
    m[0].add_entry(nodes[1], "f", nodes[1], "u", 4.0)
    mesh, _ = planar_grid(2, 2)
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    return m, pm.lump(pm.stiffness(heat, pm.material_field(heat, [("k", 20.0)])))


SCALED = r"past the largest double$"
ENTRY = r"the entry of {} at row \(node 1, 'f'\), column \(node 1, 'u'\) would be {} \(4 {}\), "


@pytest.mark.parametrize("scale,message", [
    # Factors past the largest double only as a product go into a literal block's entries, each checked.
    (lambda m, lumped: m * 1e300 * 1e100, "^matrix scaling by 1e100: " + ENTRY.format("block 0", "inf", "× 1e100")
     .replace(r"\(4 ", r"\(4e300 ")),
    (lambda m, lumped: -1e100 * (m * 1e300), "^matrix scaling by -1e100: " + ENTRY.format("block 0", "-inf", "× -1e100")
     .replace(r"\(4 ", r"\(4e300 ")),
    (lambda m, lumped: m / 1e-300 / 1e-100, "^matrix division by 1e-100: " + ENTRY.format("block 0", "inf", "/ 1e-100")
     .replace(r"\(4 ", r"\([\d.]+e300 ")),
    (lambda m, lumped: m * 1e308, "^matrix scaling by 1e308: " + ENTRY.format("block 0", "inf", "× 1e308")),
    (lambda m, lumped: 1e308 * m[0], "^sub_matrix scaling by 1e308: " + ENTRY.format("the block", "inf", "× 1e308")),
    (lambda m, lumped: (m[0] * 4e307) / -0.25,
     r"^sub_matrix division by -0.25: the entry of the block at row \(node 1, 'f'\), column \(node 1, 'u'\) would be "
     r"-inf \(1.6e308 / -0.25\), "),
])
def test_a_literal_block_scaled_past_the_largest_double_is_refused_at_the_scaling(scale, message):
    m, lumped = literal_pair()
    before = (m[0].dense(), lumped.dense())
    with pytest.raises(OverflowError, match=message + SCALED):
        scale(m, lumped)
    assert (m[0].dense(), lumped.dense()) == before
    # Up to the largest double the values are scaled, read from the block or assembled.
    big = m * 4e307
    assert max(big[0].dense()) == 1.6e308
    big.assemble()
    assert max(big.dense()) == 1.6e308


def test_triangulate_surface_edges_follow_size_as_its_docstring_says():
    # A contour cut at `size` or finer: the case where the docstring says `size` holds.
    for size in (0.2, 0.1):
        c = pm.Coords(2)
        count = math.ceil(2 * math.pi / size)
        ring = [c.add_node([math.cos(2 * math.pi * k / count), math.sin(2 * math.pi * k / count)])
                for k in range(count)]
        contour = pm.Mesh(c, "SEG2")
        for a, b in zip(ring, ring[1:] + ring[:1]):
            contour[0].add_cell([a, b])
        mesh = pm.triangulate_surface(contour, "TRI3", size)
        corners = [[np.array(n.position()) for n in mesh.cell(0, i).nodes()] for i in range(len(mesh[0]))]
        edges = np.array([np.linalg.norm(p[a] - p[a - 1]) for p in corners for a in range(3)]) / size
        equilateral = math.pi / (math.sqrt(3) / 4 * size ** 2)
        assert 0.65 < edges.mean() < 0.75 and edges.max() < 1.2
        assert 1.7 < len(mesh[0]) / equilateral < 2.3
    for doc in (pm.triangulate_surface.__doc__, pm.Mesh.triangulate_surface.__doc__):
        flat = " ".join(doc.split())
        assert "the edges average about 0.7 of `size`" in flat and "about 2.1 times as many cells" in flat
