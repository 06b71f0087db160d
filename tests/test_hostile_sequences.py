"""Hostile sequences fed to every callable that reads a sequence: items made afresh on each read,
lengths that lie, reads that fail part-way, items whose conversions raise. A sequence is read by
index up to the length it reports, so a hostile one acts exactly as the plain list of what it
yields; whatever fails is an ordinary exception and leaves every object as it was."""
import importlib
import re
import resource
from dataclasses import dataclass
from types import SimpleNamespace
from typing import Callable

import pytest

import pymavlor as pm

probe = importlib.import_module("_pymavlor_probe")


class Boom(Exception):
    pass


class Seq:
    """A sequence over `items`: `length` overrides the reported length, `fresh` makes each item anew
    on every read, `fail_at` raises Boom when that index is read."""

    def __init__(self, items, length=None, fresh=None, fail_at=None):
        self.items, self.length, self.fresh, self.fail_at = list(items), length, fresh, fail_at
        self.reads = 0

    def __len__(self):
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        self.reads += 1
        if i == self.fail_at:
            raise Boom(f"read {i} failed")
        if not 0 <= i < len(self.items):
            raise IndexError(i)
        return self.fresh(self.items[i]) if self.fresh else self.items[i]


class IterRaises(Seq):
    def __iter__(self):
        raise Boom("iteration refused")


class Endless(Seq):
    """Reports 2**62 items and yields one for every index, and iterates forever."""

    def __init__(self, items):
        super().__init__(items, length=2**62)

    def __getitem__(self, i):
        self.reads += 1
        return self.items[i % len(self.items)]

    def __iter__(self):
        i = 0
        while True:
            yield self[i]
            i += 1


class BadFloat:
    def __float__(self):
        raise Boom("no float")


class BadIndex:
    def __index__(self):
        raise Boom("no index")


def world():
    w = SimpleNamespace()
    w.c = pm.Coords(2)
    w.n = [w.c.add_node([float(i % 3), float(i // 3)]) for i in range(6)]
    w.m = pm.Mesh(w.c, "TRI3")
    w.m[0].add_cell([w.n[0], w.n[1], w.n[4]])
    w.m[0].add_cell([w.n[0], w.n[4], w.n[3]])
    w.free = pm.Mesh(w.c, "TRI3")  # never sealed: add_cell works on it
    w.fes = pm.FiniteElementSpace(w.m)
    w.nf = pm.NodeField(w.m, ["T", "q"])
    w.nf[0][(w.n[4], "T")] = 2.5
    w.ef = pm.ElementField(w.fes, ["E", "G"])
    w.ef[0].set_uniform("E", -1.0)
    w.heat = pm.heat_conduction(w.fes)
    w.solid = pm.elasticity(w.fes, "plane_strain")
    w.tied, w.mults = pm.Mesh(w.c, "POI1"), pm.Mesh(w.c, "POI1")
    w.tied[0].add_cell([w.n[3]])
    w.mults[0].add_cell([w.n[5]])
    w.master = pm.Mesh(w.c, "SEG2")
    w.master[0].add_cell([w.n[1], w.n[0]])
    cloud = pm.Mesh(w.c, "POI1")
    cloud[0].add_cell([w.n[1]])
    cloud[0].add_cell([w.n[2]])
    w.k = pm.Matrix.block(cloud, cloud, ["f"], ["u"])
    w.k[0].add_entry(w.n[1], "f", w.n[2], "u", 3.0)
    w.k.finalize()
    return w


def text(obj):
    """repr without the handle tags, which differ from one world to the next."""
    return re.sub(r"#[0-9a-f]+", "#", repr(obj))


def state(w):
    c = w.c
    cells = [[w.free.node(0, i, j).id for j in range(3)] for i in range(w.free.cell_count())]
    return (c.capacity(), c.node_count(), [n.position() for n in w.n], c.permutation(), cells, text(w.nf),
            text(w.ef), len(w.fes))


def node_of(w, i):
    return w.n[i]


@dataclass
class Kind:
    plain: Callable  # (world, item) -> the item a list holds
    fresh: Callable  # (world, item) -> an equal item made anew
    bad: Callable  # () -> an item the conversion refuses


FLOAT = Kind(lambda w, x: x, lambda w, x: float(repr(x)), BadFloat)
ID = Kind(lambda w, x: x, lambda w, x: int(str(x)), BadIndex)
NODE = Kind(node_of, lambda w, i: w.c.acquire(i), BadIndex)
NAME = Kind(lambda w, x: x, lambda w, x: "".join(list(x)), object)
NAMES = Kind(lambda w, x: x, lambda w, x: list(x), lambda: [object()])
SAMPLE = Kind(lambda w, x: x, lambda w, x: tuple(list(x)), lambda: ("x", 1.0))
ZONE_SAMPLE = Kind(lambda w, x: (x[0], w.nf[x[1]]), lambda w, x: (x[0], w.nf[x[1]]), lambda: (2.0, object()))
TERM = Kind(lambda w, x: (w.tied, x[0], x[1]), lambda w, x: (w.tied, "".join(list(x[0])), float(repr(x[1]))),
            object)
CHOICE = Kind(lambda w, x: x, lambda w, x: tuple(list(x)), lambda: ("LAGRANGE1", 7))


# The module's own QUA4 element and rule, in gmsh's numbering (the same corners there).
SQUARE = [-1.0, -1.0, 1.0, -1.0, 1.0, 1.0, -1.0, 1.0]
SQUARE_XI = [
    -0.5773502691896258, -0.5773502691896258, 0.5773502691896258, -0.5773502691896258,
    0.5773502691896258, 0.5773502691896258, -0.5773502691896258, 0.5773502691896258]


def rule_import(ref_nodes, xi, weights):
    """One QUA4 cell and a field on its Gauss points, imported through an external rule."""
    return pm.from_arrays(pm.Coords(2), [1, 2, 3, 4], SQUARE, [("QUA4", [1, 2, 3, 4], [7], ["A"])],
                          cell_fields=[(["s"], [7], [0.0] * 4, [("QUA4", ref_nodes, xi, weights)])])


@dataclass
class Entry:
    name: str
    kind: Kind
    items: list
    call: Callable  # (world, sequence) -> result
    bounded: bool = False  # the count is fixed: a longer list is refused without reading on
    tries_alternatives: bool = False  # a key read as names first, then as something else


ENTRIES = [
    Entry("Coords.add_node", FLOAT, [0.5, 2.5], lambda w, s: w.c.add_node(s), bounded=True),
    Entry("Node.set_position", FLOAT, [0.5, 2.5], lambda w, s: w.n[5].set_position(s), bounded=True),
    Entry("Mesh.nearest_node", FLOAT, [0.9, 0.2], lambda w, s: w.m.nearest_node(s), bounded=True),
    Entry("Coords.set_permutation", ID, [5, 4, 3, 2, 1, 0], lambda w, s: w.c.set_permutation(s), bounded=True),
    Entry("SubMesh.add_cell", NODE, [0, 1, 4], lambda w, s: w.free[0].add_cell(s), bounded=True),
    Entry("gauss_to_external", FLOAT, [0.0, 0.0, 2.0, 0.0, 0.0, 2.0],
          lambda w, s: pm.gauss_to_external("TRI3", s, "gmsh"), bounded=True),
    Entry("match_gauss ref_nodes", FLOAT, SQUARE, lambda w, s: pm.match_gauss("QUA4", s, SQUARE_XI, [1.0] * 4, "gmsh"),
          bounded=True),
    Entry("match_gauss xi", FLOAT, SQUARE_XI, lambda w, s: pm.match_gauss("QUA4", SQUARE, s, [1.0] * 4, "gmsh"),
          bounded=True),
    Entry("match_gauss weights", FLOAT, [1.0] * 4, lambda w, s: pm.match_gauss("QUA4", SQUARE, SQUARE_XI, s, "gmsh"),
          bounded=True),
    Entry("from_arrays rule ref_nodes", FLOAT, SQUARE, lambda w, s: rule_import(s, SQUARE_XI, [1.0] * 4), bounded=True),
    Entry("from_arrays rule xi", FLOAT, SQUARE_XI, lambda w, s: rule_import(SQUARE, s, [1.0] * 4), bounded=True),
    Entry("from_arrays rule weights", FLOAT, [1.0] * 4, lambda w, s: rule_import(SQUARE, SQUARE_XI, s), bounded=True),
    Entry("NodeField", NAME, ["q", "T"], lambda w, s: pm.NodeField(w.m, s)),
    Entry("NodeField.with_components_per_submesh", NAMES, [["q", "T"]],
          lambda w, s: pm.NodeField.with_components_per_submesh(w.m, s)),
    Entry("NodeField.values", NODE, [4, 0, 1], lambda w, s: w.nf.values(s, "T")),
    Entry("NodeField.filter_components", NAME, ["q", "T"], lambda w, s: w.nf.filter_components(s),
          tries_alternatives=True),
    Entry("NodeField[names]", NAME, ["q", "T"], lambda w, s: w.nf[s], tries_alternatives=True),
    Entry("SubNodeField.filter_components", NAME, ["q", "T"], lambda w, s: w.nf[0].filter_components(s),
          tries_alternatives=True),
    Entry("SubNodeField[names]", NAME, ["q", "T"], lambda w, s: w.nf[0][s], tries_alternatives=True),
    Entry("ElementField", NAME, ["G", "E"], lambda w, s: pm.ElementField(w.fes, s)),
    Entry("ElementField.with_components_per_subspace", NAMES, [["G", "E"]],
          lambda w, s: pm.ElementField.with_components_per_subspace(w.fes, s)),
    Entry("ElementField.filter_components", NAME, ["G", "E"], lambda w, s: w.ef.filter_components(s),
          tries_alternatives=True),
    Entry("ElementField[names]", NAME, ["G", "E"], lambda w, s: w.ef[s], tries_alternatives=True),
    Entry("ElementField.mask", NAME, ["G", "E"], lambda w, s: w.ef.mask(ge=0.0, components=s)),
    Entry("SubElementField.filter_components", NAME, ["G", "E"], lambda w, s: w.ef[0].filter_components(s),
          tries_alternatives=True),
    Entry("SubElementField.mask", NAME, ["G", "E"], lambda w, s: w.ef[0].mask(lt=0.0, components=s)),
    Entry("NodeField.mask", NAME, ["q", "T"], lambda w, s: w.nf.mask(gt=1.0, components=s)),
    Entry("mask_node", NAME, ["q", "T"], lambda w, s: pm.mask_node(w.nf[0], le=1.0, components=s)),
    Entry("positions", NAME, ["Y", "X"], lambda w, s: pm.positions(w.m, s)),
    Entry("xtx", NAME, ["q", "T"], lambda w, s: pm.xtx(w.nf, s)),
    Entry("set_positions", NAME, ["T", "q"], lambda w, s: pm.set_positions(w.nf, s)),
    Entry("displace", NAME, ["q", "T"], lambda w, s: pm.displace(w.nf, s)),
    Entry("SubEvolution", SAMPLE, [(0.0, 1.0), (1.0, 3.0), (0.5, -1.0)], lambda w, s: pm.SubEvolution(s)),
    Entry("SubEvolution of zones", ZONE_SAMPLE, [(0.0, 0), (1.0, 0)], lambda w, s: pm.SubEvolution(s)),
    Entry("FiniteElementSpace.with_choices", CHOICE, [("LAGRANGE1", "REDUCED")],
          lambda w, s: pm.FiniteElementSpace.with_choices(w.m, s), bounded=True),
    Entry("Matrix.mul_dense", FLOAT, [0.5, 2.5], lambda w, s: w.k.mul_dense(s), bounded=True),
    Entry("SubMatrix.mul_dense", FLOAT, [0.5, 2.5], lambda w, s: w.k[0].mul_dense(s), bounded=True),
    Entry("mpc", TERM, [("T", 1.0), ("T", -0.5)], lambda w, s: pm.mpc(w.heat, s, w.mults)),
    Entry("contact", NAME, ["u_x", "u_y"], lambda w, s: pm.contact(w.solid, w.tied, w.master, s)),
    Entry("embedded", NAME, ["u_y", "u_x"], lambda w, s: pm.embedded(w.solid, w.tied, w.m, s)),
    Entry("list of floats", FLOAT, [1.5, -0.0, 2.5], lambda w, s: probe.convert("floats", s)),
    Entry("float array", FLOAT, [1.5, -0.0], lambda w, s: probe.convert("array_d", s)),
    Entry("int64 array", ID, [3, 0, 7], lambda w, s: probe.convert("array_q", s)),
    Entry("uint64 array", ID, [3, 0, 7], lambda w, s: probe.convert("array_Q", s)),
]


def point_entries():
    """Every point or vector argument of the mesh functions, as a function and as a Mesh method: each
    reads no more numbers than the mesh's dimension."""
    a, b = [0.0, 1.0], [2.0, 0.5]
    calls = [
        ("points_in_sphere", [None, 1.0]),
        ("points_on_sphere", [None, 1.0]),
        ("points_below_plane", [None, b]), ("points_below_plane", [a, None]),
        ("points_in_cylinder", [None, b, 1.0]), ("points_in_cylinder", [a, None, 1.0]),
        ("points_in_cone", [None, b, 1.0]), ("points_in_cone", [a, None, 1.0]),
        ("symmetry_plane", [None, a, b]), ("symmetry_plane", [a, None, b]), ("symmetry_plane", [a, b, None]),
        ("translate", [None]),
        ("rotate", [0.5, None]),
        ("extrude", [None, 2]),
        ("revolve", [0.5, 2, None]),
    ]
    out = []
    for name, args in calls:
        at = args.index(None)

        def put(s, args=args, at=at):
            return args[:at] + [s] + args[at + 1:]

        out.append(Entry(f"{name} arg {at}", FLOAT, [0.5, 2.5],
                         lambda w, s, name=name, put=put: getattr(pm, name)(w.m, *put(s)), bounded=True))
        out.append(Entry(f"Mesh.{name} arg {at}", FLOAT, [0.5, 2.5],
                         lambda w, s, name=name, put=put: getattr(w.m, name)(*put(s)), bounded=True))
    return out


ENTRIES += point_entries()
BOUNDED = [e for e in ENTRIES if e.bounded]


def outcome(entry, w, seq):
    """The call's result (or exception, without notes) and the state before and after."""
    before = state(w)
    try:
        r = entry.call(w, seq)
        got = ("ok", text(r))
    except Exception as e:  # noqa: BLE001 - any ordinary failure is compared, a PanicException is not caught
        got = (type(e), str(e))
    return got, before, state(w)


def plain(entry, w, items):
    return [entry.kind.plain(w, x) for x in items]


HOSTILE = {
    # name: (items the sequence yields when read by index, how to build the sequence)
    "fresh items": (lambda e: e.items, lambda e, w: Seq(e.items, fresh=lambda x: e.kind.fresh(w, x))),
    "length lies short": (lambda e: e.items[:1], lambda e, w: Seq(plain(e, w, e.items), length=1)),
    "iteration raises": (lambda e: e.items, lambda e, w: IterRaises(plain(e, w, e.items))),
    "bad last item": (lambda e: e.items[:-1] + [None],
                      lambda e, w: Seq(plain(e, w, e.items[:-1]) + [BAD[e.name]])),
}
BAD = {e.name: e.kind.bad() for e in ENTRIES}


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e.name)
@pytest.mark.parametrize("hostile", list(HOSTILE))
def test_a_hostile_sequence_acts_as_the_list_it_yields(entry, hostile):
    yielded, build = HOSTILE[hostile]
    w1, w2 = world(), world()
    items = [BAD[entry.name] if x is None else entry.kind.plain(w1, x) for x in yielded(entry)]
    expected = outcome(entry, w1, items)
    got = outcome(entry, w2, build(entry, w2))
    assert got == expected
    result, before, after = got
    if result[0] != "ok":
        assert after == before


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e.name)
@pytest.mark.parametrize("length", [2**62, 2**59])
def test_a_length_that_lies_long_fails_cleanly(entry, length):
    w = world()
    before = state(w)
    with pytest.raises(Exception) as e:  # a PanicException would escape this
        entry.call(w, Seq(plain(entry, w, entry.items), length=length))
    if entry.bounded:
        assert type(e.value) is RuntimeError and str(length) in str(e.value)
    elif not entry.tries_alternatives:
        assert type(e.value) is IndexError
    assert state(w) == before


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e.name)
def test_a_read_failing_part_way_passes_its_exception(entry):
    w = world()
    before = state(w)
    seq = Seq(plain(entry, w, entry.items), fail_at=len(entry.items) - 1)
    with pytest.raises(TypeError if entry.tries_alternatives else Boom):
        entry.call(w, seq)
    assert state(w) == before


@pytest.mark.parametrize("entry", BOUNDED, ids=lambda e: e.name)
def test_a_list_of_fixed_count_stops_reading_past_it(entry):
    w = world()
    before = state(w)
    seq = Endless(plain(entry, w, entry.items))
    with pytest.raises(RuntimeError, match=str(2**62)):
        entry.call(w, seq)
    assert seq.reads <= len(entry.items) and state(w) == before


def test_a_long_point_is_refused_with_its_length():
    w = world()
    with pytest.raises(RuntimeError, match=r"^nearest_node: point has 50000000 coordinates, mesh is 2-D$"):
        w.m.nearest_node(range(5 * 10**7))
    with pytest.raises(RuntimeError, match=r"^add_node: expected 2 coordinates, got 4611686018427387904$"):
        w.c.add_node(Endless([1.0]))


@pytest.mark.parametrize("entry", [e for e in BOUNDED if " arg " in e.name], ids=lambda e: e.name)
def test_a_point_reporting_a_huge_length_allocates_nothing(entry):
    w = world()
    seq = Endless([1.0])
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(RuntimeError, match=f" has {2**62} (coordinates|components)"):
        entry.call(w, seq)
    assert seq.reads == 0
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 64 * 1024  # kB


@pytest.mark.parametrize("name, message", [
    ("SubMesh.add_cell", rf"^add_cell\(TRI3\): expected 3 nodes, got {2**62}$"),
    ("gauss_to_external", rf"^TRI3: the reference element holds 3 nodes of 2 coordinates, got {2**62} values$"),
    ("match_gauss ref_nodes", rf"^QUA4: the reference element holds 4 nodes of 2 coordinates, got {2**62} values$"),
    ("match_gauss xi", rf"^QUA4: the external rule has 4 point\(s\) but {2**62} coordinate value\(s\); its points "
                       r"take 8 \(2 per point\)$"),
    ("match_gauss weights", rf"^QUA4: the external rule has {2**62} point\(s\), pymavlor's has 4$"),
    ("FiniteElementSpace.with_choices",
     rf"^FiniteElementSpace: {2**62} \(interpolation, quadrature\) pair\(s\) supplied for 1 submesh\(es\)$"),
    ("Matrix.mul_dense", rf"^mul_dense: x has length {2**62} but matrix has 2 columns$"),
    ("SubMatrix.mul_dense", rf"^mul_dense: x has length {2**62} but sub-matrix has 2 columns$"),
    ("from_arrays rule ref_nodes", rf"^QUA4: the reference element holds 4 nodes of 2 coordinates, got {2**62} "
                                   r"values$"),
    ("from_arrays rule xi", rf"^QUA4: the external rule has 4 point\(s\) but {2**62} coordinate value\(s\); its "
                            r"points take 8 \(2 per point\)$"),
    ("from_arrays rule weights", rf"^QUA4: the external rule has {2**62} point\(s\), pymavlor's has 4$"),
])
def test_a_count_the_kind_fixes_is_refused_unread(name, message):
    entry = next(e for e in ENTRIES if e.name == name)
    w = world()
    seq = Endless(plain(entry, w, entry.items))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(RuntimeError, match=message):
        entry.call(w, seq)
    assert seq.reads == 0
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 64 * 1024  # kB


def test_add_cell_checks_the_seal_before_the_count():
    w = world()
    with pytest.raises(RuntimeError, match="sealed"):
        w.m[0].add_cell(Endless([w.n[0]]))


def test_a_vector_of_three_is_refused_past_three():
    c = pm.Coords(3)
    n = [c.add_node(x) for x in ([0.0, 0, 0], [1.0, 0, 0], [0.0, 1, 0])]
    m = pm.Mesh(c, "TRI3")
    m[0].add_cell(n)
    with pytest.raises(RuntimeError, match=f"^rotate: axis has {2**62} components but must be 3-D$"):
        m.rotate(0.5, [0.0, 0, 0], Endless([1.0]))
    with pytest.raises(RuntimeError, match=f"^revolve: axis has {2**62} components but must be 3-D$"):
        pm.revolve(m, 0.5, 2, [0.0, 0, 0], Endless([1.0]))
    normal = Endless([1.0])
    with pytest.raises(RuntimeError, match=f"^circle: normal must have exactly 3 components, got {2**62}$"):
        pm.circle(n[0], normal, 1.0, 8)
    assert normal.reads == 0
    # an empty mesh compares no length: a long point passes unread past its first numbers
    assert len(pm.points_in_sphere(pm.Mesh(c), Endless([1.0]), 1.0)) == 0


def test_add_cell_holds_nodes_made_on_each_read():
    w = world()
    for ids in ([0, 1, 2], [3, 4, 5], [5, 1, 0]):
        w.free[0].add_cell(Seq(ids, fresh=w.c.acquire))
    assert state(w)[4] == [[0, 1, 2], [3, 4, 5], [5, 1, 0]]


class Meddling(Seq):
    """A sequence that runs `meddle` before each read."""

    def __init__(self, items, meddle):
        super().__init__(items)
        self.meddle = meddle

    def __getitem__(self, i):
        self.meddle()
        return super().__getitem__(i)


class MeddlingFloat:
    def __init__(self, value, meddle):
        self.value, self.meddle = value, meddle

    def __float__(self):
        self.meddle()
        return self.value


def sizes(w):
    return [len(x) for x in (w.m, w.nf, w.ef, w.fes, w.k)]


# An argument that, while the call reads it, changes an object the call is reading.
@pytest.mark.parametrize("call, meddle, changer, cls", [
    (lambda w, f: w.nf.values(Meddling([w.n[4], w.n[0]], f), "T"), lambda w: w.nf.add_sub(w.nf[0]),
     "NodeField.add_sub()", "NodeField"),
    (lambda w, f: pm.points_in_sphere(w.m, [0.0, 0.0], MeddlingFloat(1.0, f)), lambda w: w.m.add_sub(w.free[0]),
     "Mesh.add_sub()", "Mesh"),
    (lambda w, f: w.m.points_in_sphere([0.0, 0.0], MeddlingFloat(1.0, f)), lambda w: w.m.add_subs(w.free),
     "Mesh.add_subs()", "Mesh"),
    (lambda w, f: w.m.nearest_node(Meddling([0.9, 0.2], f)), lambda w: w.m.add_sub(w.free[0]),
     "Mesh.add_sub()", "Mesh"),
    (lambda w, f: pm.ElementField(w.fes, Meddling(["E"], f)), lambda w: w.fes.add_sub(w.fes.unit()),
     "FiniteElementSpace.add_sub()", "FiniteElementSpace"),
    (lambda w, f: w.k.mul_dense([MeddlingFloat(0.5, f), 2.5]), lambda w: w.k.add_sub(w.k[0]),
     "Matrix.add_sub()", "Matrix"),
    (lambda w, f: w.k.mul_dense([0.5, MeddlingFloat(2.5, f)]), lambda w: w.k.finalize(), "Matrix.finalize()", "Matrix"),
    (lambda w, f: w.k.mul_dense(Meddling([0.5, 2.5], f)), lambda w: w.k.assemble(), "Matrix.assemble()", "Matrix"),
], ids=["NodeField.values", "points_in_sphere", "Mesh.points_in_sphere", "Mesh.nearest_node",
        "ElementField of a space", "Matrix.mul_dense add_sub", "Matrix.mul_dense finalize",
        "Matrix.mul_dense assemble"])
def test_an_argument_changing_what_the_call_reads_is_refused_saying_so(call, meddle, changer, cls):
    w = world()
    before, sizes_before = state(w), sizes(w)
    with pytest.raises(RuntimeError) as e:
        call(w, lambda: meddle(w))
    refused = f"{changer} cannot change this {cls}" if changer else f"this {cls} cannot be changed"
    assert str(e.value) == (f"Already borrowed: {refused} while a call in progress reads it (the {cls} was changed "
                            "while that call read it, for instance by an argument's __getitem__, __index__ or "
                            "__float__, a signal handler, or from another thread)")
    assert state(w) == before and sizes(w) == sizes_before


@pytest.mark.parametrize("aggregate", ["m", "nf", "ef", "fes", "k", "heat", "evolution"])
def test_an_aggregate_added_to_itself_is_refused_saying_so(aggregate):
    w = world()
    w.evolution = pm.Evolution([(0.0, w.nf), (1.0, w.nf)])
    x = getattr(w, aggregate)
    cls, count = type(x).__name__, len(x)
    with pytest.raises(RuntimeError) as e:
        x.add_subs(x)
    assert str(e.value) == (f"Already mutably borrowed: {cls}.add_subs() cannot read this {cls} while a call in "
                            f"progress changes it (the {cls} was read while that call changed it, for instance as "
                            "an argument of that same call)")
    assert e.value.__notes__ == ["while processing 'other'"] and len(x) == count
