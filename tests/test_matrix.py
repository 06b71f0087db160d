"""The Python classes Matrix and SubMatrix: construction, queries, views, operators and texts."""
import math
import subprocess
import sys
import textwrap

import pytest

import pymavlor as pm
from matrix_builders import nodes_on_line, point_cloud
from meshes import planar_grid

NOT_FINALIZED = "Matrix has not been finalized; call finalize() before solving"


@pytest.fixture
def cloud3():
    c, nodes = nodes_on_line(3)
    return c, nodes, point_cloud(c, nodes)


def diag_block(cloud, nodes, values, symmetry="none", dual="f", primal="u"):
    m = pm.Matrix.block(cloud, cloud, [dual], [primal], symmetry=symmetry)
    for n, v in zip(nodes, values):
        m[0].add_entry(n, dual, n, primal, v)
    return m


def test_new_matrix(cloud3):
    m = pm.Matrix()
    assert (len(m), m.entry_count(), m.physics(), m.field_names(), m.n_rows(), m.n_cols()) == (0, 0, [], [], 0, 0)
    assert m.symmetric and not m
    with pytest.raises(RuntimeError) as e:
        m.dense()
    assert str(e.value) == NOT_FINALIZED
    with pytest.raises(TypeError):
        pm.Matrix(1)
    with pytest.raises(TypeError):
        pm.SubMatrix()


def test_block_supports_and_words(cloud3):
    c, nodes, cloud = cloud3
    m = pm.Matrix.block(cloud[0], cloud[0], ["T"], ["T"])
    assert len(m) == 1 and repr(m[0]).endswith("symmetry: None, dual_vars: [\"T\"], primal_vars: [\"T\"], "
                                                "ordering: NodesThenVars, factor: 1.0 }")
    assert m.unit().field_names() == ["T"] and m[0].physics() == [] and cloud[0].is_sealed
    assert pm.Matrix.block(cloud, cloud, ["T"], ["T"], symmetry=" FULL ").symmetric
    two = cloud | point_cloud(c, nodes[:1])
    with pytest.raises(RuntimeError, match=r"^expected a unitary Mesh \(exactly one submesh\(es\)\), found 2$"):
        pm.Matrix.block(two, cloud, ["T"], ["T"])
    with pytest.raises(TypeError, match="^expected a SubMesh or a unitary Mesh$"):
        pm.Matrix.block(cloud, nodes[0], ["T"], ["T"])
    for bad in ({"dual_vars": "T"}, {"primal_vars": "T"}, {"ordering": None}, {"symmetry": None}):
        kwargs = {"dual_vars": ["T"], "primal_vars": ["T"], **bad}
        with pytest.raises(TypeError):
            pm.Matrix.block(cloud, cloud, **kwargs)
    with pytest.raises(ValueError, match=r"^unknown symmetry 'half' \(expected full\|none\)"):
        pm.Matrix.block(cloud, cloud, ["T"], ["T"], symmetry=" half")


@pytest.mark.parametrize("word, shown", [("nodes_then_vars", "NodesThenVars"), ("vars_then_nodes", "VarsThenNodes")])
def test_block_ordering_words_accepted(cloud3, word, shown):
    _, _, cloud = cloud3
    m = pm.Matrix.block(cloud, cloud, ["T"], ["T"], ordering=word)
    assert f"ordering: {shown}," in repr(m[0])


@pytest.mark.parametrize(
    "word, message",
    [
        # Matched byte for byte: case and surrounding blanks count.
        (word, f"unknown ordering '{word}'; expected 'nodes_then_vars' or 'vars_then_nodes'")
        for word in ("Nodes_then_vars", " nodes_then_vars", "NODES_THEN_VARS", "vars_then_nodes\t", "nodes-then-vars", "")
    ],
)
def test_block_ordering_words_refused(cloud3, word, message):
    _, _, cloud = cloud3
    with pytest.raises(ValueError) as e:
        # The ordering is refused before the supports are read.
        pm.Matrix.block(None, None, ["T"], ["T"], ordering=word)
    assert str(e.value) == message


def test_indexing_slices_and_composition(cloud3):
    _, nodes, cloud = cloud3
    a = diag_block(cloud, nodes, [1, 2, 3])
    b = diag_block(cloud, nodes, [4, 5, 6])
    m = a | b
    assert m[-1].get(nodes[0], "f", nodes[0], "u") == 4.0
    for key in (2, -3):
        with pytest.raises(IndexError, match=rf"^Matrix index {key} out of range \(len=2\)$"):
            m[key]
    for key in ("0", 1.0):
        with pytest.raises(TypeError, match="^Matrix indices must be integers or slices$"):
            m[key]
    assert [blk.dense() for blk in m[::-1]] == [b[0].dense(), a[0].dense()]
    assert len(m[5:]) == 0 and len(list(m)) == 2
    with pytest.raises(RuntimeError, match=r"^expected a unitary Matrix \(exactly one sub-matrix\(es\)\), found 0$"):
        pm.Matrix().unit()
    m.add_sub(m[0])
    assert len(m) == 3 and m.entry_count() == 9
    with pytest.raises(RuntimeError, match="^Already mutably borrowed"):
        m.add_subs(m)
    assert len(m) == 3
    m.add_subs(a)
    assert len(m) == 4
    with pytest.raises(TypeError):
        m.add_sub(a)


def test_filter_and_physics(cloud3):
    _, nodes, cloud = cloud3
    m = diag_block(cloud, nodes, [1, 2, 3])
    assert len(m.filter(" Thermal ")) == 0 and m.physics() == []
    with pytest.raises(ValueError, match=r"^unknown physics 'heat' \(expected mechanical\|thermal\|constraint\|other\|"
                                         r"diffusion\|radiation\)"):
        m.filter("heat")
    with pytest.raises(TypeError):
        m.filter(1)


def test_get_and_assembled_snapshot(cloud3):
    _, nodes, cloud = cloud3
    a = diag_block(cloud, nodes, [1, 2, 3])
    b = diag_block(cloud, nodes, [10, 20, 30])
    m = a | b
    assert m.get(nodes[1], "f", nodes[1], "u") == 22.0
    assert math.copysign(1, a[0].get(nodes[0], "f", nodes[1], "u")) == -1  # a position without entry
    assert math.copysign(1, a[0].get(nodes[0], "g", nodes[1], "u")) == 1  # a name outside the block
    assert m.get(nodes[0], "f", nodes[1], "u") == 0.0 and m.get(nodes[0], "q", nodes[0], "u") == 0.0
    m.finalize()
    m[0].add_entry(nodes[0], "f", nodes[0], "u", 100.0)
    assert m.get(nodes[0], "f", nodes[0], "u") == 11.0
    m.finalize()
    assert m.dense()[0] == 11.0
    fresh = m[:]
    assert fresh.get(nodes[0], "f", nodes[0], "u") == 111.0
    fresh.finalize()
    assert fresh.dense()[0] == 111.0
    with pytest.raises(RuntimeError, match="^mul_dense: x has length 2 but matrix has 3 columns$"):
        m.mul_dense([1.0, 2.0])
    with pytest.raises(TypeError):
        m.mul_dense("abc")
    assert m.mul_dense([1, 1, 1]) == [11.0, 22.0, 33.0]
    other = pm.Coords(1)
    stranger = other.add_node([0.0])
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        m.get(stranger, "f", nodes[0], "u")
    with pytest.raises(RuntimeError, match="^mismatched Coords$"):
        a[0].add_entry(nodes[0], "f", stranger, "u", 1.0)


def test_submatrix_members(cloud3):
    c, nodes, cloud = cloud3
    m = pm.Matrix.block(cloud, point_cloud(c, nodes[:2]), ["f", "g"], ["u"], ordering="vars_then_nodes",
                        symmetry="full")
    blk = m[0]
    assert not blk and len(blk) == 0 and blk.memory_bytes() == 0 and blk.is_symmetric and blk.factor == 1.0
    assert (blk.n_rows(), blk.n_cols()) == (6, 2)
    assert blk.row_dofs() == [(0, "f"), (1, "f"), (2, "f"), (0, "g"), (1, "g"), (2, "g")]
    assert blk.col_dofs() == [(0, "u"), (1, "u")]
    assert blk.field_names() == ["f", "g", "u"]
    blk.add_entry(nodes[2], "g", nodes[1], "u", 1.0)
    blk.add_entry(nodes[2], "g", nodes[1], "u", 2.0)
    assert len(blk) == 2 and blk and blk.memory_bytes() == 48
    assert blk.entries() == [(2, "g", 1, "u", 1.0), (2, "g", 1, "u", 2.0)]
    assert blk.get(nodes[2], "g", nodes[1], "u") == 3.0 and blk.dense()[5 * 2 + 1] == 3.0
    assert blk.mul_dense([1.0, 10.0]) == [0.0] * 5 + [30.0]
    with pytest.raises(RuntimeError, match="^mul_dense: x has length 1 but sub-matrix has 2 columns$"):
        blk.mul_dense([1.0])
    for args, message in [((nodes[0], "f", nodes[2], "u"), "add_entry: col node 2 not in col_support"),
                          ((nodes[0], "h", nodes[0], "u"), "add_entry: row var 'h' not in dual_vars"),
                          ((nodes[0], "f", nodes[0], "w"), "add_entry: col var 'w' not in primal_vars")]:
        with pytest.raises(RuntimeError) as e:
            blk.add_entry(*args, 1.0)
        assert str(e.value) == message
    c2, extra = nodes_on_line(8)
    tall = pm.Matrix.block(point_cloud(c2, extra[:2]), point_cloud(c2, extra[:2]), ["f"], ["u"])
    with pytest.raises(RuntimeError, match="^add_entry: row node 7 not in row_support$"):
        tall[0].add_entry(extra[7], "f", extra[0], "u", 1.0)
    assert len(blk) == 2
    with pytest.raises(OverflowError):
        blk.dump(precision=-1)
    with pytest.raises(TypeError):
        blk.add_entry(0, "f", nodes[0], "u", 1.0)
    with pytest.raises(AttributeError):
        blk.factor = 2.0
    assert m.entries() == blk.entries()


def test_negation_and_scaling_of_assembled_values(cloud3):
    _, nodes, cloud = cloud3
    m = diag_block(cloud, nodes, [1.0, -2.0, 0.0])
    m.add_sub((m[0] * 2.0))
    m.finalize()
    zero = m * 0.0
    assert [b.factor for b in zero] == [0.0, 0.0]
    assert str(zero.get(nodes[1], "f", nodes[1], "u")) == "-0.0"
    neg = -m
    assert str(neg.get(nodes[2], "f", nodes[2], "u")) == "-0.0"
    assert [b.factor for b in -neg] == [1.0, 2.0]
    twice = [2 * v for v in m.dense()]
    for other in (m * 2, 2 * m, m / 0.5, -(-m) * 2):
        assert other.dense() == twice
    assert (m * math.inf)[0].factor == math.inf
    s = m[0]
    assert ((s * 2) * 3).factor == 6.0 and s.factor == 1.0 and (-(-s)).factor == 1.0


def pair_at_node_1(cloud3, values, finalized=False):
    """A one-block matrix holding `values` as entries at (node 1, 'f'), (node 1, 'u'), and 1 at node 0."""
    _, nodes, cloud = cloud3
    m = diag_block(cloud, nodes[:1], [1.0])
    for v in values:
        m[0].add_entry(nodes[1], "f", nodes[1], "u", v)
    if finalized:
        m.finalize()
    return m


def conduction(k=3.0):
    """The stiffness of one unit QUA4 cell, its diagonal 2/3 k (2 for k = 3)."""
    mesh, _ = planar_grid(1, 1)
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    return pm.stiffness(heat, pm.material_field(heat, [("k", k)]))


def scaled_in_place(m, s):
    m *= s
    return m


AT_1 = r"at row \(node 1, 'f'\), column \(node 1, 'u'\) would be"
SUMMED = r"the sum of the 2 entries of {} " + AT_1
STIFF_AT_0 = r"row \(node 0, 'q'\), column \(node 0, 'T'\)"
PAST = r", past the largest double$"
# Every path on which a finite scale takes a value past the largest double: the call that refuses
# (the scaling itself, or the assembly of computed blocks whose values it cannot see) and its message.
OVERFLOWS = [
    ("pair m*s", lambda c: pair_at_node_1(c, [0.8e308, 0.8e308]) * 1.2,
     "^matrix scaling by 1.2: " + SUMMED.format("block 0") + r" inf \(1.6e308 × 1.2\)" + PAST),
    ("pair s*m[0]", lambda c: 1.2 * pair_at_node_1(c, [0.8e308, 0.8e308])[0],
     "^sub_matrix scaling by 1.2: " + SUMMED.format("the block") + r" inf \(1.6e308 × 1.2\)" + PAST),
    ("pair m/s", lambda c: pair_at_node_1(c, [0.8e308, 0.8e308]) / -0.8,
     "^matrix division by -0.8: " + SUMMED.format("block 0") + r" -inf \(1.6e308 / -0.8\)" + PAST),
    ("pair m*=s", lambda c: scaled_in_place(pair_at_node_1(c, [0.8e308, 0.8e308]), 1.2),
     "^matrix scaling by 1.2: " + SUMMED.format("block 0") + r" inf \(1.6e308 × 1.2\)" + PAST),
    ("pair finalized", lambda c: pair_at_node_1(c, [0.8e308, 0.8e308], finalized=True) * 1.2,
     "^matrix scaling by 1.2: " + SUMMED.format("block 0") + r" inf \(1.6e308 × 1.2\)" + PAST),
    ("pair lumped", lambda c: pm.lump(pair_at_node_1(c, [0.8e308, 0.8e308], finalized=True)) * 1.2,
     r"^matrix scaling by 1.2: the entry of block 0 " + AT_1 + r" inf \(1.6e308 × 1.2\)" + PAST),
    ("one entry", lambda c: pair_at_node_1(c, [1.6e308]) * 1.2,
     r"^matrix scaling by 1.2: the entry of block 0 " + AT_1 + r" inf \(1.6e308 × 1.2\)" + PAST),
    ("computed assembled", lambda c: conduction() * 1.7e308,
     rf"^matrix scaling by 1.7e308: the assembled value at {STIFF_AT_0} would be inf \([\d.]+ × 1.7e308\)" + PAST),
    ("computed", lambda c: (lambda k: ((k + k) * 1.7e308).assemble())(conduction()),
     rf"^assemble: the assembled Stiffness matrix overflowed at {STIFF_AT_0}: its block 0 is scaled by 1.7e308, "
     r"which takes the values past the largest double; scale it less$"),
    ("computed block", lambda c: (pm.Matrix() + conduction()[0] * 1.7e308).assemble(),
     rf"^assemble: the assembled Stiffness matrix overflowed at {STIFF_AT_0}: its block 0 is scaled by 1.7e308, "),
]


@pytest.mark.parametrize("make, message", [o[1:] for o in OVERFLOWS], ids=[o[0] for o in OVERFLOWS])
def test_a_finite_scale_past_the_largest_double_is_refused_naming_the_operation(cloud3, make, message):
    with pytest.raises(OverflowError, match=message):
        make(cloud3)


def test_a_scale_that_stays_finite_scales_exactly_and_assembles(cloud3):
    m = pair_at_node_1(cloud3, [0.8e308, 0.8e308], finalized=True)
    for scaled in (m * 1.1, m / 0.9, m[0] * 1.1 + m[0] * 0.0):
        scaled.assemble()
        assert all(math.isfinite(v) for v in scaled.dense() + pm.lump(scaled).dense())
    assert (m * 0.5).dense()[4] == 0.8e308 and (m * 0.5)[0].dense()[4] == 0.8e308
    k = conduction()
    twice = k * 2.0
    assert twice.dense() == [2.0 * v for v in k.dense()]
    twice.assemble()
    assert twice.dense() == [2.0 * v for v in k.dense()]
    big = (k + k) * 1e307
    big.assemble()
    assert max(big.dense()) == pytest.approx(4e307)


def big_pair(values=(1e308, 1e308)):
    """A literal 2×2 block on nodes 0 and 1 holding `values` on its diagonal, as a unit Matrix."""
    c, nodes = nodes_on_line(2)
    return diag_block(point_cloud(c, nodes), nodes, values), nodes


def heat_mass(rho, size=(2.0, 2.0), kind="TRI3"):
    """The heat mass matrix of a square of `size` cut into two TRI3 cells (or one QUA4 cell) and its
    mesh: rho = 1.79e308 gives entries up to 1.19e308 and row sums past the largest double."""
    mesh, _ = planar_grid(1, 1, kind=kind, size=size)
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    return pm.mass(heat, pm.material_field(heat, [("k", 1.0), ("rho", rho), ("cp", 1.0)])), mesh


def conduction_plus_literal(k, value):
    """conduction(k) + a literal block holding `value` at (node 0, 'q'), (node 0, 'T') of its mesh."""
    mesh, nodes = planar_grid(1, 1)
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    stiff = pm.stiffness(heat, pm.material_field(heat, [("k", k)]))
    cloud = point_cloud(mesh.coords(), nodes)
    extra = pm.Matrix.block(cloud, cloud, ["q"], ["T"])
    extra[0].add_entry(nodes[0], "q", nodes[0], "T", value)
    return stiff + extra


def finalized(m):
    m.finalize()
    return m


def assembled(m):
    m.assemble()
    return m


def added_twice(value):
    a, nodes = big_pair((1.0, 1.0))
    a[0].add_entry(nodes[0], "f", nodes[0], "u", value)
    a[0].add_entry(nodes[0], "f", nodes[0], "u", value)


def added_to_scaled():
    a, nodes = big_pair((1.0, 1.0))
    (a[0] * 1e300).add_entry(nodes[1], "f", nodes[0], "u", 1e10)


def row_of_two():
    """A finalized block whose row 0 holds 1e308 twice: finite, its product with ones is not."""
    a, nodes = big_pair((1e308, 1.0))
    a[0].add_entry(nodes[0], "f", nodes[1], "u", 1e308)
    return finalized(a)


def each_block_twice(make):
    a = big_pair()[0]
    return make(a)


BLOCK_SUM = r"the sum of the 2 entries of blocks 0, 1 at row \(node 0, 'f'\), column \(node 0, 'u'\) would be inf"
ROW_0 = r"row \(node 0, 'f'\) would be inf"
MASS_ROW = r"row \(node \d+, 'q'\) would be inf"
SUMMED_STIFF = rf"^HeatConduction: the assembled Stiffness matrix at {STIFF_AT_0} \(summed over the cells holding it, "
# Every arithmetic path past the largest double, by operation and by where the values come from (a
# literal block, assembled computed blocks, a scaled block): each raises OverflowError naming the
# operation and the position.
SUMS = [
    ("a + a finalize", lambda: each_block_twice(lambda a: finalized(a[0] + a[0])), "^finalize: " + BLOCK_SUM + PAST),
    ("a - (-a) finalize", lambda: each_block_twice(lambda a: finalized(a[0] - (-a[0]))), "^finalize: " + BLOCK_SUM),
    ("M + M finalize", lambda: each_block_twice(lambda a: finalized(a + a)), "^finalize: " + BLOCK_SUM),
    ("-M - a finalize", lambda: each_block_twice(lambda a: finalized(-a - a[0])),
     "^finalize: " + BLOCK_SUM.replace("inf", "-inf")),
    ("a + a assemble", lambda: each_block_twice(lambda a: assembled(a[0] + a[0])), "^assemble: " + BLOCK_SUM + PAST),
    ("a + a get", lambda: (lambda a, n: (a[0] + a[0]).get(n[0], "f", n[0], "u"))(*big_pair()),
     r"^get: the sum of the blocks' values at row \(node 0, 'f'\), column \(node 0, 'u'\) would be inf" + PAST),
    ("add_entry twice", lambda: added_twice(1e308),
     r"^add_entry: the sum of the 3 entries at row \(node 0, 'f'\), column \(node 0, 'u'\) would be inf" + PAST),
    ("add_entry twice negative", lambda: added_twice(-1e308),
     r"^add_entry: the sum of the 3 entries at row \(node 0, 'f'\), column \(node 0, 'u'\) would be -inf" + PAST),
    ("add_entry scaled", added_to_scaled,
     r"^add_entry: the entry at row \(node 1, 'f'\), column \(node 0, 'u'\) would be inf "
     r"\(10000000000 × 1e300\)" + PAST),
    ("mul_dense literal", lambda: row_of_two().mul_dense([1.0, 1.0]), "^mul_dense: the product at " + ROW_0 + PAST),
    ("mul_dense block", lambda: row_of_two()[0].mul_dense([1.0, 1.0]), "^mul_dense: the product at " + ROW_0 + PAST),
    ("lump literal", lambda: pm.lump(row_of_two()), "^lump: the sum of " + ROW_0 + PAST),
    ("stiffness k + k", lambda: (lambda k: assembled(k + k))(conduction(1.5e308)), SUMMED_STIFF),
    ("stiffness + literal", lambda: assembled(conduction_plus_literal(1.5e308, 1e308)), SUMMED_STIFF),
    ("mass lump", lambda: heat_mass(1.79e308)[0].lump(), "^lump: the sum of " + MASS_ROW + PAST),
    ("mass mul_dense", lambda: heat_mass(1.79e308)[0].mul_dense([1.0] * 4), "^mul_dense: the product at " + MASS_ROW),
    ("mass * field", lambda: (lambda m, mesh: m * (pm.NodeField(mesh, ["T"]) + 1.0))(*heat_mass(1.79e308)),
     "^mul_node_field: the product at " + MASS_ROW + PAST),
    ("scaled mass lump", lambda: (heat_mass(1.0)[0] * 1.79e308).lump(), "^lump: the sum of " + MASS_ROW + PAST),
    ("scaled blocks assemble", lambda: each_block_twice(lambda a: assembled((a[0] * 0.6) * 2.0 + a[0] * 1.0)),
     "^assemble: " + BLOCK_SUM + PAST),
]


@pytest.mark.parametrize("make, message", [o[1:] for o in SUMS], ids=[o[0] for o in SUMS])
def test_a_value_past_the_largest_double_is_refused_naming_the_operation_and_position(make, message):
    with pytest.raises(OverflowError, match=message):
        make()


@pytest.mark.parametrize("value", [1e308, -1e308])
def test_a_refused_entry_leaves_the_block_as_it_was(value):
    a, nodes = big_pair((value, 1.0))
    with pytest.raises(OverflowError):
        a[0].add_entry(nodes[0], "f", nodes[0], "u", value)
    assert len(a[0]) == 2 and a[0].get(nodes[0], "f", nodes[0], "u") == value
    a[0].add_entry(nodes[0], "f", nodes[0], "u", -value)  # cancelling stays finite
    assert a[0].dense() == [0.0, 0.0, 0.0, 1.0]


def test_values_given_as_non_finite_pass_through():
    a, nodes = big_pair((math.inf, 1.0))
    a[0].add_entry(nodes[0], "f", nodes[0], "u", 1e308)
    assert a[0].get(nodes[0], "f", nodes[0], "u") == math.inf
    assert finalized(a + a).dense()[0] == math.inf
    assert math.isnan(row_of_two().mul_dense([math.nan, 1.0])[0])


# Scalings whose factors overflow only as their product: every entry stays finite and equals the
# product taken one factor after the other, within rounding.
SCALINGS = [
    ("1e300 then 1.35e9", lambda m: (m * 1e300) * 1.35e9, lambda v: v * 1e300 * 1.35e9),
    ("1.35e9 then 1e300", lambda m: 1e300 * (1.35e9 * m), lambda v: v * 1.35e9 * 1e300),
    ("negative", lambda m: -((m * -1e300) * 1.35e9), lambda v: v * 1e300 * 1.35e9),
    ("1e250 then 1e59", lambda m: (m * 1e250) * 1e59, lambda v: v * 1e250 * 1e59),
    ("divided", lambda m: (m * 1e300) / 1e-9, lambda v: v * 1e300 / 1e-9),
    ("three factors", lambda m: ((m * 1e300) * 1e8) * 10.0, lambda v: v * 1e300 * 1e8 * 10.0),
]


@pytest.mark.parametrize("scale, expected", [o[1:] for o in SCALINGS], ids=[o[0] for o in SCALINGS])
def test_factors_that_overflow_only_as_a_product_give_finite_entries(scale, expected):
    mass, _ = heat_mass(1.0, size=(1.0, 1.0), kind="QUA4")
    reference = [expected(v) for v in mass.dense()]
    assert all(math.isfinite(v) for v in reference) and max(map(abs, reference)) > 1e307
    carried = scale(mass).dense()  # the assembled values carried over
    again = assembled(scale(mass)).dense()  # the computed blocks assembled again, with both factors
    assert carried == pytest.approx(reference, rel=1e-14) and again == pytest.approx(reference, rel=1e-14)
    with pytest.raises(OverflowError, match=r"^factor: this block is scaled by \S+ × \S+, past the largest double"):
        scale(mass)[0].factor


def test_a_literal_block_takes_factors_that_overflow_as_a_product_into_its_entries():
    a, nodes = big_pair((1e-300, -3e-300))
    a[0].add_entry(nodes[0], "f", nodes[1], "u", 2e-300)
    for scaled in ((a * 1e300) * 1e300, pm.Matrix() + (a[0] * 1e300) * 1e300, (a / 1e-300) * 1e300):
        assert scaled[0].factor == 1.0
        assert finalized(scaled).dense() == pytest.approx([1e300, 2e300, 0.0, -3e300], rel=1e-15)
    assert a[0].factor == 1.0 and a[0].dense() == [1e-300, 2e-300, 0.0, -3e-300]  # the operand is unchanged
    with pytest.raises(OverflowError, match=r"^matrix scaling by 1e300: the entry of block 0 at row \(node 0, 'f'\), "
                                            r"column \(node 0, 'u'\) would be inf \(1e300 × 1e300\)" + PAST):
        ((a * 1e300) * 1e300) * 1e300


def test_a_block_scaled_by_two_factors_scales_back_and_refuses_to_be_saved(tmp_path):
    mass, _ = heat_mass(1.0, size=(1.0, 1.0), kind="QUA4")
    big = (mass * 1e300) * 1.35e9
    assert repr(big[0]).endswith("factor: 1e300 × 1350000000.0 }")
    back = big / 1.35e9
    assert back[0].factor == pytest.approx(1e300, rel=1e-15)
    assert assembled(back / 1e300).dense() == pytest.approx(mass.dense(), rel=1e-14)
    with pytest.raises(OverflowError, match=r"^save: a matrix block scaled by 1e300 × 1350000000 cannot be stored"):
        pm.save(str(tmp_path / "big.pym"), {"m": big})
    with pytest.raises(OverflowError, match=r"^matrix scaling by 1e300: the factor of block 0 would be inf "
                                            r"\(1e300 × 1350000000 × 1e300\)" + PAST):
        big * 1e300


@pytest.mark.parametrize("scale, shown", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_a_computed_block_scaled_by_a_non_finite_number_names_the_scale_at_assembly(scale, shown):
    scaled = conduction() * scale  # accepted: the values it carries are the scale's
    value = "NaN" if math.isnan(scale) else shown
    with pytest.raises(RuntimeError, match=rf"^assemble: the assembled Stiffness matrix at {STIFF_AT_0} is not finite "
                                           rf"\({value}\): its block 0 is scaled by {shown}$"):
        scaled.assemble()


# The operator table: result class, then per block of the result its source ("M0", "M1", "N0", "s" is M0,
# "t" is N0), whether it is that block itself (shared) or a copy, and the factor; then whether the result
# carries an assembled state (M and N are finalized).
OPERATORS = [
    ("-M", lambda M, N, s, t: -M, "Matrix", [("M0", False, -1), ("M1", False, -1)], True),
    ("M*x", lambda M, N, s, t: M * 2, "Matrix", [("M0", False, 2), ("M1", False, 2)], True),
    ("x*M", lambda M, N, s, t: 2 * M, "Matrix", [("M0", False, 2), ("M1", False, 2)], True),
    ("M/x", lambda M, N, s, t: M / 4, "Matrix", [("M0", False, 0.25), ("M1", False, 0.25)], True),
    ("M+N", lambda M, N, s, t: M + N, "Matrix", [("M0", True, 1), ("M1", True, 1), ("N0", True, 1)], False),
    ("M+M", lambda M, N, s, t: M + M, "Matrix", [("M0", True, 1), ("M1", True, 1), ("M0", True, 1),
                                                 ("M1", True, 1)], False),
    ("M+t", lambda M, N, s, t: M + t, "Matrix", [("M0", True, 1), ("M1", True, 1), ("N0", False, 1)], False),
    ("M-N", lambda M, N, s, t: M - N, "Matrix", [("M0", True, 1), ("M1", True, 1), ("N0", False, -1)], False),
    ("M-t", lambda M, N, s, t: M - t, "Matrix", [("M0", True, 1), ("M1", True, 1), ("N0", False, -1)], False),
    ("M|N", lambda M, N, s, t: M | N, "Matrix", [("M0", True, 1), ("M1", True, 1), ("N0", True, 1)], False),
    ("M|M", lambda M, N, s, t: M | M, "Matrix", [("M0", True, 1), ("M1", True, 1)], False),
    ("M|s", lambda M, N, s, t: M | s, "Matrix", [("M0", True, 1), ("M1", True, 1)], False),
    ("M|t", lambda M, N, s, t: M | t, "Matrix", [("M0", True, 1), ("M1", True, 1), ("N0", True, 1)], False),
    ("t|M", lambda M, N, s, t: t | M, "Matrix", [("N0", True, 1), ("M0", True, 1), ("M1", True, 1)], False),
    ("s|M", lambda M, N, s, t: s | M, "Matrix", [("M0", True, 1), ("M1", True, 1)], False),
    ("-s", lambda M, N, s, t: -s, "SubMatrix", [("M0", False, -1)], None),
    ("s*x", lambda M, N, s, t: s * 3, "SubMatrix", [("M0", False, 3)], None),
    ("x*s", lambda M, N, s, t: 3 * s, "SubMatrix", [("M0", False, 3)], None),
    ("s/x", lambda M, N, s, t: s / 8, "SubMatrix", [("M0", False, 0.125)], None),
    ("s+t", lambda M, N, s, t: s + t, "Matrix", [("M0", False, 1), ("N0", False, 1)], False),
    ("s+s", lambda M, N, s, t: s + s, "Matrix", [("M0", False, 1), ("M0", False, 1)], False),
    ("t+M", lambda M, N, s, t: t + M, "Matrix", [("N0", False, 1), ("M0", True, 1), ("M1", True, 1)], False),
    ("s-t", lambda M, N, s, t: s - t, "Matrix", [("M0", False, 1), ("N0", False, -1)], False),
    ("t-M", lambda M, N, s, t: t - M, "Matrix", [("N0", False, 1), ("M0", False, -1), ("M1", False, -1)], False),
    ("s-M", lambda M, N, s, t: s - M, "Matrix", [("M0", False, 1), ("M0", False, -1), ("M1", False, -1)], False),
    ("s|t", lambda M, N, s, t: s | t, "Matrix", [("M0", True, 1), ("N0", True, 1)], True),
    ("s|s", lambda M, N, s, t: s | s, "Matrix", [("M0", True, 1)], True),
]


@pytest.mark.parametrize("name, op, kind, blocks, assembled", OPERATORS, ids=[o[0] for o in OPERATORS])
def test_operator_table(cloud3, name, op, kind, blocks, assembled):
    _, nodes, cloud = cloud3
    m0 = diag_block(cloud, nodes, [1, 2, 3], symmetry="full")
    m1 = diag_block(cloud, nodes, [0, 5, 0], symmetry="full")
    n = diag_block(cloud, nodes, [7, 0, 9], symmetry="full")
    M = m0 | m1
    M.finalize()
    N = n[:]
    N.finalize()
    before = M.dense()
    result = op(M, N, M[0], N[0])
    assert type(result).__name__ == kind
    views = [result] if kind == "SubMatrix" else list(result)
    assert len(views) == len(blocks)
    sources = {"M0": M[0], "M1": M[1], "N0": N[0]}
    for view, (source, shared, factor) in zip(views, blocks):
        assert view.factor == factor and view.dense() == [factor * v for v in sources[source].dense()]
    for view, (source, shared, factor) in zip(views, blocks):
        src = sources[source]
        count = len(view)
        src.add_entry(nodes[0], "f", nodes[0], "u", 1.0)
        assert len(view) == count + (1 if shared else 0)
    assert M.dense() == before  # operands keep their assembled state
    if assembled is None:
        return
    if assembled:
        assert len(result.dense()) == 9
    else:
        with pytest.raises(RuntimeError) as e:
            result.dense()
        assert str(e.value) == NOT_FINALIZED


def test_operator_refusals(cloud3):
    _, nodes, cloud = cloud3
    m = diag_block(cloud, nodes, [1, 2, 3])
    s = m[0]
    for divisor in (0, -0.0):
        with pytest.raises(ZeroDivisionError, match="^matrix division by zero$"):
            m / divisor
    with pytest.raises(ZeroDivisionError, match="^sub_matrix division by zero$"):
        s / 0
    for divisor, text in ((math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "NaN")):
        with pytest.raises(ValueError) as e:
            m / divisor
        assert str(e.value) == f"matrix division by {text}: every value of the result would be non-finite"
        with pytest.raises(ValueError, match=f"^sub_matrix division by {text}:"):
            s / divisor
    for op, text in ((lambda: m + 1, "matrix + x"), (lambda: m - "x", "matrix - x"),
                     (lambda: s + 1, "sub_matrix + x"), (lambda: s - None, "sub_matrix - x")):
        with pytest.raises(TypeError) as e:
            op()
        assert str(e.value) == f"{text}: the right-hand side must be a Matrix or a SubMatrix"
    # Declined by both classes (the interpreter's message), or the float conversion's own error.
    for op in (lambda: 1 + m, lambda: m / "x", lambda: m * "x", lambda: m * s, lambda: s * m, lambda: m / s,
               lambda: s | 1, lambda: 1 | m, lambda: 1 - s, lambda: "x" * s, lambda: m * m):
        with pytest.raises(TypeError):
            op()


def test_text_views_golden(cloud3, capsys):
    c, nodes, cloud = cloud3
    m = diag_block(cloud, nodes, [1.0, 2.5, -3.0], symmetry="full")
    blk = m[0]
    assert str(blk) == "SubMatrix: 3 row(s) \u00d7 3 col(s), 3 entries, symmetric"
    assert repr(blk) == ('SubMatrix { n_rows: 3, n_cols: 3, entries: 3, memory: 72 B, symmetry: Full, '
                         'dual_vars: ["f"], primal_vars: ["u"], ordering: NodesThenVars, factor: 1.0 }')
    assert str(blk * 0.5) == "SubMatrix: 3 row(s) \u00d7 3 col(s), 3 entries, symmetric, \u00d70.5"
    assert str(blk * 2) == "SubMatrix: 3 row(s) \u00d7 3 col(s), 3 entries, symmetric, \u00d72"
    assert str(blk * 1) == str(blk)
    tag = repr(m).split("items")[0]
    assert str(m).startswith("Matrix: 1 sub-matrix(es) [#") and str(m).endswith(
        "], 3 row(s) \u00d7 3 col(s), symmetric, ~72 B")
    assert tag == "Matrix { count: 1, summary: 3 row(s) \u00d7 3 col(s), symmetric, ~72 B, "
    (blk * 0.5).dump(precision=2)
    assert capsys.readouterr().out == textwrap.dedent("""\
        SubMatrix: 3 row(s) \u00d7 3 col(s), 3 entries, symmetric, \u00d70.5
          symmetry: full, ordering: NodesThenVars, factor: 0.5
          dual_vars: [f], primal_vars: [u]
               (0,u)  (1,u)  (2,u)
        (0,f)   0.50   0.00   0.00
        (1,f)   0.00   1.25   0.00
        (2,f)   0.00   0.00  -1.50

        """)
    m.dump(max_rows=1, max_cols=2)
    assert capsys.readouterr().out == str(m) + "\n" + textwrap.dedent("""\
               (0,u)  (1,u)  \u2026
        (0,f)  1.000  0.000  \u2026
            \u22ee      \u22ee      \u22ee  \u22ee
        \u2026 (2 ligne(s) de plus)
        \u2026 (1 colonne(s) de plus)

        """)
    m.finalize()
    assert str(m).endswith(", ~200 B")  # 72 + 8 × (3 + 3 + 4 + 3 + 3)
    big = pm.Matrix.block(cloud, cloud, ["f"], ["u"])
    for k in range(100):
        big[0].add_entry(nodes[k % 3], "f", nodes[0], "u", 1.0)
    assert "memory: 2.3 kB" in repr(big[0]) and str(big).endswith("~2.3 kB")
    # A layout that cannot be numbered: the summary shows 0 × 0, the dump the reason.
    rect = pm.Matrix.block(cloud, point_cloud(c, nodes[:2]), ["f"], ["u"], symmetry="full")
    assert str(rect).endswith("0 row(s) \u00d7 0 col(s), symmetric, ~0 B")
    rect.dump()
    assert capsys.readouterr().out == str(rect) + (
        "\n<Matrix: a Full block faces 3 row DOF(s) with 2 column DOF(s); a block declaring symmetry must be "
        "square, and the two members of a pair must be each other's transpose>\n")
    with pytest.raises(RuntimeError, match="^Matrix: a Full block faces 3 row DOF"):
        rect.n_rows()


def test_dump_of_a_large_matrix_builds_only_what_it_shows():
    # 2·10⁵ DOFs: a dense copy would need 320 GB; the dumps must stay small.
    script = textwrap.dedent("""
        import resource, pymavlor as pm
        n = 200_000
        c = pm.Coords(1)
        mesh = pm.Mesh(c, "POI1")
        nodes = [c.add_node([float(i)]) for i in range(n)]
        for x in nodes:
            mesh[0].add_cell([x])
        m = pm.Matrix.block(mesh, mesh, ["f"], ["u"])
        for i in range(0, n, 1000):
            m[0].add_entry(nodes[i], "f", nodes[i], "u", 1.0)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        m.dump(max_rows=3, max_cols=3)
        m.finalize()
        m.dump(max_rows=3, max_cols=3)
        m[0].dump(max_rows=3, max_cols=3)
        print("grew", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
        """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.count("(199997 ligne(s) de plus)") == 3
    assert int(out.rsplit("grew", 1)[1]) < 200_000  # kB
