import math
import os
import random
import re
import struct
import subprocess
import sys
import textwrap

import pytest

import pymavlor as pm

TAG = r"#[0-9a-f]{1,6}"
HEADER = b"PYMAVLOR" + (1).to_bytes(4, "little")


# ---- an independent encoder and decoder of the format --------------------------------------------


def varint(v):
    if v <= 250:
        return bytes([v])
    if v <= 0xFFFF:
        return b"\xfb" + v.to_bytes(2, "little")
    if v <= 0xFFFFFFFF:
        return b"\xfc" + v.to_bytes(4, "little")
    return b"\xfd" + v.to_bytes(8, "little")


def zigzag(v):
    return 2 * v if v >= 0 else -2 * v - 1


def string(s):
    b = s.encode() if isinstance(s, str) else s
    return varint(len(b)) + b


def f64s(xs):
    return varint(len(xs)) + struct.pack(f"<{len(xs)}d", *xs)


def record(n, tag, payload):
    return varint(n) + string(tag) + varint(len(payload)) + payload


def archive_bytes(records, roots):
    """roots: list of (name, entry bytes) in the order to write."""
    return (HEADER + string("0.10.0") + varint(len(records)) + b"".join(records) + varint(len(roots))
            + b"".join(string(k) + e for k, e in roots))


def ref(n):
    return b"\x00" + varint(n)


def inline(tag, payload):
    return b"\x01" + string(tag) + varint(len(payload)) + payload


def coords_payload(xy, dim=2, alive=None, names=("default",), active=0, perm=None, frame=0):
    alive = [1] * (len(xy) // dim) if alive is None else alive
    p = bytes([dim]) + varint(frame) + varint(len(names)) + b"".join(f64s(xy) for _ in names)
    p += varint(len(names)) + b"".join(string(n) for n in names) + varint(active)
    p += varint(len(alive)) + bytes(alive)
    p += b"\x00" if perm is None else b"\x01" + varint(len(perm)) + b"".join(varint(i) for i in perm)
    return p


def submesh_payload(kind, coords, conn, color=(180, 200, 230), sealed=0):
    return varint(kind) + varint(coords) + varint(len(conn)) + b"".join(varint(i) for i in conn) + bytes(color) \
        + bytes([sealed])


class Cursor:
    def __init__(self, b):
        self.b, self.i = b, 0

    def take(self, n):
        assert self.i + n <= len(self.b)
        out = self.b[self.i:self.i + n]
        self.i += n
        return out

    def varint(self):
        m = self.take(1)[0]
        if m <= 250:
            return m
        return int.from_bytes(self.take({251: 2, 252: 4, 253: 8}[m]), "little")

    def string(self):
        return self.take(self.varint()).decode()

    def zigzag(self):
        z = self.varint()
        return z // 2 if z % 2 == 0 else -(z + 1) // 2


def parse(b):
    """(records as (number, tag, payload), roots as {name: (kind, content)})."""
    assert b[:12] == HEADER
    c = Cursor(b[12:])
    assert c.string() == "0.10.0"
    records = [(c.varint(), c.string(), c.take(c.varint())) for _ in range(c.varint())]
    roots = {}
    for _ in range(c.varint()):
        name = c.string()
        kind = c.varint()
        if kind == 0:
            roots[name] = ("ref", c.varint())
        elif kind == 1:
            roots[name] = ("inline", c.string(), c.take(c.varint()))
        else:
            roots[name] = ("plain", plain_value(c))
    return records, roots


def plain_value(c):
    kind = c.varint()
    one = [lambda: c.take(1)[0] == 1, c.zigzag, lambda: struct.unpack("<d", c.take(8))[0], c.string][kind % 4]
    return one() if kind < 4 else [one() for _ in range(c.varint())]


def saved(tmp_path, objects, name="a.pym"):
    path = str(tmp_path / name)
    pm.save(path, objects)
    return path, open(path, "rb").read()


def write(tmp_path, data, name="x.pym"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


# ---- the file format ------------------------------------------------------------------------------


def test_worked_examples(tmp_path):
    _, b = saved(tmp_path, {"n": 3})
    assert b == HEADER + bytes.fromhex("06") + b"0.10.0" + bytes.fromhex("00 01 01 6e 02 01 06")
    _, b = saved(tmp_path, {})
    assert len(b) == 21 and pm.load(str(tmp_path / "a.pym")) == {}

    c = pm.Coords(2)
    n = [c.add_node([0.0, 0.0]), c.add_node([1.0, 0.5])]
    records, roots = parse(saved(tmp_path, {"c": c})[1])
    assert roots == {"c": ("ref", 0)} and [r[:2] for r in records] == [(0, "Coords")]
    assert records[0][2] == bytes.fromhex(
        "02 00 01 04 0000000000000000 0000000000000000 000000000000F03F 000000000000E03F"
        " 01 07 64656661756C74 00 02 01 01 00")

    poi = pm.Mesh(c, "POI1")
    for node in n:
        poi[0].add_cell([node])
    records, roots = parse(saved(tmp_path, {"m": poi})[1])
    assert [r[:2] for r in records] == [(1, "Coords"), (0, "SubMesh")]
    assert records[1][2] == bytes.fromhex("00 01 02 00 01 B4 C8 E6 00")
    assert roots["m"][:2] == ("inline", "Mesh") and roots["m"][2] == bytes([1, 0])

    s = pm.SubEvolution([(0.0, 1.0), (1.0, 3.0)], out_of_range="clamp")
    records, _ = parse(saved(tmp_path, {"s": s})[1])
    assert records[0][2] == bytes.fromhex(
        "02 0000000000000000 000000000000F03F 02 00 000000000000F03F 00 0000000000000840 01 00 00")
    s = pm.SubEvolution([(0.0, 1.0)], abscissa_type="time")
    assert parse(saved(tmp_path, {"s": s})[1])[0][0][2].endswith(b"\x01\x04time\x00")
    e = pm.Evolution([(0.0, 1.0)])[0:0]
    assert parse(saved(tmp_path, {"e": e})[1])[1]["e"] == ("inline", "Evolution", b"\x00\x00")


@pytest.mark.parametrize("value, encoded", [
    (0, "00"), (-1, "01"), (1, "02"), (-3, "05"), (125, "FA"), (-126, "FB FB 00"), (32767, "FB FE FF"),
    (32768, "FC 00 00 01 00"), (2**32, "FD 00 00 00 00 02 00 00 00"),
    (2**63 - 1, "FD FE FF FF FF FF FF FF FF"), (-2**63, "FD FF FF FF FF FF FF FF FF"),
])
def test_integers_are_zigzag_varints(tmp_path, value, encoded):
    path, b = saved(tmp_path, {"n": value})
    assert b[-len(bytes.fromhex(encoded)) - 2:] == b"\x02\x01" + bytes.fromhex(encoded)
    assert pm.load(path) == {"n": value}


def test_plain_values_round_trip(tmp_path):
    objects = {"b": True, "f": False, "x": -0.0, "nan": math.nan, "inf": -math.inf, "s": "héllo wörld [m/s]",
               "empty": [], "bs": [True, False], "is": [1, -2**63, 2**63 - 1], "fs": [0.1, 1e300],
               "ts": ["", "ü"], "é [kg]": 1}
    path, _ = saved(tmp_path, objects)
    got = pm.load(path)
    assert list(got) == sorted(objects, key=lambda k: k.encode())
    assert got["b"] is True and got["f"] is False and got["empty"] == []
    assert math.copysign(1.0, got["x"]) == -1.0 and math.isnan(got["nan"]) and got["inf"] == -math.inf
    for k in ("s", "bs", "is", "fs", "ts", "é [kg]"):
        assert got[k] == objects[k]
    assert [type(v) for v in got["bs"]] == [bool, bool]


@pytest.mark.parametrize("objects, message", [
    ({1: 2}, "archive keys must be strings"),
    ({"k": 2**63}, '"k": integer too large for the archive, which stores 64 bits (|value| < 2^63). '
                   'Save it as a str if you need it exact.'),
    ({"k": [1, 2**64]}, '"k": integer too large for the archive, which stores 64 bits (|value| < 2^63). '
                        'Save it as a str if you need it exact.'),
    ({"k": (1, 2)}, '"k": tuple cannot be archived. Save a pymavlor object, a bool, an int, a float, a str, '
                    'or a homogeneous list of those.'),
    ({"k": None}, '"k": NoneType cannot be archived. Save a pymavlor object, a bool, an int, a float, a str, '
                  'or a homogeneous list of those.'),
    ({"k": [1, 2.0]}, '"k": a list must be homogeneous; item 0 is int and item 1 is float'),
    ({"k": [True, 1]}, '"k": a list must be homogeneous; item 0 is bool and item 1 is int'),
    ({"k": [[1]]}, '"k": a list may hold bool, int, float or str — not list. Nested lists and dicts are not archived.'),
])
def test_refused_values(tmp_path, objects, message):
    path = str(tmp_path / "r.pym")
    with pytest.raises(TypeError) as info:
        pm.save(path, objects)
    assert str(info.value) == message
    assert not os.path.exists(path)


def test_a_key_not_encodable_as_utf8_is_refused(tmp_path):
    path = str(tmp_path / "r.pym")
    with pytest.raises(ValueError) as info:
        pm.save(path, {"ok": 1, "\ud800x": 1})
    assert str(info.value) == ("archive key '\\ud800x' cannot be encoded as UTF-8 (a lone surrogate): archive keys "
                               "are stored as UTF-8 text")
    assert not os.path.exists(path)


def test_argument_types(tmp_path):
    with pytest.raises(TypeError):
        pm.save(tmp_path / "p.pym", {})
    with pytest.raises(TypeError):
        pm.save(str(tmp_path / "p.pym"), [("a", 1)])
    with pytest.raises(TypeError):
        pm.load(tmp_path / "p.pym")
    c = pm.Coords(1)
    node = c.add_node([0.0])
    with pytest.raises(TypeError, match='^"k": Node cannot be archived'):
        pm.save(str(tmp_path / "p.pym"), {"k": node})
    with pytest.raises(UnicodeEncodeError):
        pm.save(str(tmp_path / "p.pym"), {"k": "\ud800"})


# ---- object graphs --------------------------------------------------------------------------------


class Model:
    """Two QUA4 cells and a TRI3 cell on one registry, a space, fields and an evolution."""

    def __init__(self):
        self.c = pm.Coords(2)
        self.n = [self.c.add_node(p) for p in ([0, 0], [1, 0], [2, 0], [0, 1], [1, 1], [2, 1], [3, 0.5])]
        q = pm.Mesh(self.c, "QUA4")
        q[0].add_cell([self.n[i] for i in (0, 1, 4, 3)])
        q[0].add_cell([self.n[i] for i in (1, 2, 5, 4)])
        t = pm.Mesh(self.c, "TRI3")
        t[0].add_cell([self.n[i] for i in (2, 6, 5)])
        self.mesh = q | t
        self.fes = pm.FiniteElementSpace(self.mesh)
        self.nf = pm.NodeField(self.mesh, ["T", "u"])
        for z, zone in enumerate(self.nf):
            for r in range(zone.node_count()):
                zone.set(r, 0, 10 * z + r)
                zone.set(r, 1, -r - 0.5)
        self.ef = pm.ElementField(self.fes, ["s"])
        self.ef[1].set(0, 2, 0, 7.25)
        self.ev = pm.Evolution([(0.0, self.nf), (2.0, self.nf * 3.0)], out_of_range="extrapolate",
                               abscissa_type="time")
        self.scalar = pm.SubEvolution([(0, 1), (1, 2)], abscissa_type="T", ordinate_type="E")

    def objects(self):
        return {"coords": self.c, "mesh": self.mesh, "quads": self.mesh[0], "also quads": self.mesh[0],
                "fes": self.fes, "sub space": self.fes[1], "nf": self.nf, "zone": self.nf[0], "ef": self.ef,
                "ezone": self.ef[1], "ev": self.ev, "curve": self.scalar, "steps": [0.0, 2.0]}


def support_tag(zone):
    return re.search(r"support: <\w+ (" + TAG + ")>", repr(zone)).group(1)


def test_graph_round_trip_keeps_values_and_sharing(tmp_path):
    m = Model()
    path, first = saved(tmp_path, m.objects())
    assert saved(tmp_path, m.objects(), "b.pym")[1] == first
    records, roots = parse(first)
    tags = [t for _, t, _ in records]
    assert tags.count("Coords") == 1 and tags.count("SubFiniteElementSpace") == 2
    assert roots["quads"] == roots["also quads"] and roots["quads"][0] == "ref"

    got = pm.load(path)
    assert list(got) == sorted(m.objects(), key=lambda k: k.encode())
    # One submesh under two names, and the same one inside the mesh.
    assert len(got["quads"] | got["also quads"]) == 1
    assert len(got["mesh"] | got["quads"]) == 2
    assert str(got["mesh"]) != str(m.mesh)
    # Zones and the space stand on the loaded supports.
    assert support_tag(got["ef"][1]) == support_tag(got["ezone"])
    assert [support_tag(z) for z in got["ef"]] == re.findall(TAG, str(got["fes"]))
    assert len(got["fes"] | got["sub space"]) == 2
    assert support_tag(got["zone"]) == support_tag(got["nf"][0])
    assert support_tag(got["ev"].frames()[0][0]) == support_tag(got["nf"][0])
    # Values.
    for z in range(2):
        assert [got["nf"][z].node_values(r) for r in range(got["nf"][z].node_count())] == \
               [m.nf[z].node_values(r) for r in range(m.nf[z].node_count())]
    assert got["ef"][1].get(0, 2, 0) == 7.25 and got["ezone"].get(0, 2, 0) == 7.25
    assert got["ev"].out_of_range() == "extrapolate" and got["ev"].abscissa_type() == "time"
    assert got["ev"].interpolate(4.0)[1].node_values(1) == m.ev.interpolate(4.0)[1].node_values(1)
    assert (got["curve"].abscissa_type(), got["curve"].ordinate_type()) == ("T", "E")
    assert got["steps"] == [0.0, 2.0]
    # Sealed submeshes stay sealed; the loaded objects are new.
    assert got["quads"].is_sealed
    with pytest.raises(RuntimeError, match="submesh is sealed"):
        got["quads"].add_cell([m.n[0]] * 4)
    got["zone"].set(0, 0, 99.0)
    assert m.nf[0].get(0, 0) == 0.0


def test_reference_counts_are_recounted(tmp_path):
    c = pm.Coords(1)
    n = [c.add_node([float(i)]) for i in range(4)]
    m = pm.Mesh(c, "SEG2")
    m[0].add_cell([n[0], n[1]])
    m[0].add_cell([n[1], n[2]])
    other = pm.Mesh(c, "POI1")
    other[0].add_cell([n[1]])
    path, _ = saved(tmp_path, {"m": m, "p": other})
    got = pm.load(path)
    coords = got["m"].coords()
    assert [coords.refcount(i) for i in range(4)] == [1, 3, 1, 0]
    assert coords.gc() == 1 and not coords.is_alive(3) and coords.is_alive(1)
    del got
    assert c.refcount(3) == 1  # the original registry is untouched: its Node still holds node 3


# ---- failures -------------------------------------------------------------------------------------


def test_save_failures_leave_the_old_archive(tmp_path):
    path, old = saved(tmp_path, {"x": 1.0})
    script = textwrap.dedent(f"""
        import resource, signal, sys
        import pymavlor as pm
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            pm.save({path!r}, {{"big": [float(i) for i in range(10000)]}})
        except RuntimeError as e:
            print(e)
            sys.exit(3)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
    assert r.returncode == 3, r.stderr
    assert r.stdout.startswith(f"I/O error: writing {path}: File too large")
    assert open(path, "rb").read() == old
    assert os.listdir(tmp_path) == ["a.pym"]
    with pytest.raises(RuntimeError, match=r"^I/O error: writing .*/missing/a\.pym: No such file or directory$"):
        pm.save(str(tmp_path / "missing" / "a.pym"), {})
    with pytest.raises(RuntimeError, match=r"^I/O error: reading .*nothing\.pym: No such file or directory$"):
        pm.load(str(tmp_path / "nothing.pym"))
    # A NUL byte never shortens the path to another file's name.
    with pytest.raises(RuntimeError, match="Invalid argument"):
        pm.save(str(tmp_path / "a.pym") + "\0x", {"x": 2.0})
    with pytest.raises(RuntimeError, match="Invalid argument"):
        pm.load(str(tmp_path / "a.pym") + "\0x")
    assert open(path, "rb").read() == old and sorted(os.listdir(tmp_path)) == ["a.pym"]


def _base_records():
    return [record(0, "Coords", coords_payload([0, 0, 1, 0, 1, 1])),
            record(1, "SubMesh", submesh_payload(2, 0, [0, 1, 2]))]


DAMAGED = [
    (b"hello world, not an archive", "{path} is not a pymavlor archive (bad signature)"),
    (HEADER[:11], "{path} is not a pymavlor archive (bad signature)"),
    (b"PYMAVLOR" + (2).to_bytes(4, "little"),
     "{path} is in archive format 2, this build reads format 1. Before version 1.0.0 no conversion is offered."),
    (HEADER, "serialization error: UnexpectedEnd { additional: 1 }"),
    (HEADER + b"\x06" + b"0.10", "serialization error: UnexpectedEnd { additional: 2 }"),
    (HEADER + b"\x00\x01\xfd" + bytes(8), "serialization error: InvalidIntegerType { expected: U32, found: U64 }"),
    (HEADER + b"\x00\xff", "serialization error: InvalidIntegerType { expected: Usize, found: Reserved }"),
    (HEADER + b"\x01\xff", "serialization error: Utf8 { inner: Utf8Error { valid_up_to: 0, error_len: Some(1) } }"),
    (HEADER + b"\x02a\xe2", "serialization error: Utf8 { inner: Utf8Error { valid_up_to: 1, error_len: None } }"),
    (archive_bytes([], [("k", b"\x05")]),
     'serialization error: OtherString("invalid value: integer `5`, expected variant index 0 <= i < 3")'),
    (archive_bytes([], [("k", b"\x02\x09")]),
     'serialization error: OtherString("invalid value: integer `9`, expected variant index 0 <= i < 8")'),
    (archive_bytes([], [("k", b"\x02\x00\x02")]), "serialization error: InvalidBooleanValue(2)"),
    (archive_bytes([], [("k", b"\x02\x01\xfe")]),
     "serialization error: InvalidIntegerType { expected: U64, found: U128 }"),
    (archive_bytes([], [("k", ref(4))]), "archive: root points at unknown object #4"),
    (archive_bytes([record(0, "Gadget", b"")], []),
     'archive: unknown object type "Gadget" — the file was written by a build that knows a type this one does not'),
    (archive_bytes([], [("k", inline("Gadget", b""))]),
     'archive: unknown object type "Gadget" — the file was written by a build that knows a type this one does not'),
    (archive_bytes([record(1, "SubMesh", submesh_payload(2, 0, [0, 1, 2]))], []),
     'serialization error: OtherString("archive: object #0 is referenced before it is defined — the file is damaged '
     'or was written by another tool")'),
    (archive_bytes(_base_records() + [record(2, "SubMesh", submesh_payload(2, 1, [0, 1, 2]))], []),
     'serialization error: OtherString("archive: object #1 is not a Coords — the file is damaged")'),
    (archive_bytes([record(0, "SubMesh", submesh_payload(16, 0, []))], []),
     'serialization error: OtherString("invalid value: integer `16`, expected variant index 0 <= i < 16")'),
    (archive_bytes([record(0, "Coords", coords_payload([0, 0, 1, 0, 1, 1])),
                    record(1, "SubMesh", submesh_payload(2, 0, [0, 1, 2], sealed=2))], []),
     "serialization error: InvalidBooleanValue(2)"),
    (archive_bytes([record(0, "Coords", coords_payload([0, 0, 1, 0, 1, 1]) [:-1] + b"\x02")], []),
     'serialization error: UnexpectedVariant { type_name: "Option<T>", allowed: Range { min: 0, max: 1 }, found: 2 }'),
    # Records that break the containers' invariants.
    (archive_bytes([record(0, "Coords", coords_payload([0, 0, 1, 0, 1]))], []),
     'serialization error: OtherString("Coords: a configuration does not hold dim values per slot")'),
    (archive_bytes([record(0, "Coords", coords_payload([0, 0, 1, 0], active=1))], []),
     'serialization error: OtherString("Coords: active configuration out of range")'),
    (archive_bytes([record(0, "Coords", coords_payload([0, 0, 1, 0], perm=[0, 7]))], []), None),
    (archive_bytes([record(0, "Coords", coords_payload([0, 0, 1, 0, 1, 1])),
                    record(1, "SubMesh", submesh_payload(2, 0, [0, 1, 9]))], []),
     'serialization error: OtherString("SubMesh: node 9 not found or collected")'),
    (archive_bytes([record(0, "Coords", coords_payload([0, 0, 1, 0, 1, 1], alive=[1, 0, 1])),
                    record(1, "SubMesh", submesh_payload(2, 0, [0, 1, 2]))], []),
     'serialization error: OtherString("SubMesh: node 1 not found or collected")'),
    (archive_bytes([record(0, "Coords", coords_payload([0, 0, 1, 0, 1, 1])),
                    record(1, "SubMesh", submesh_payload(2, 0, [0, 1]))], []), None),
    (archive_bytes(_base_records() + [record(2, "SubNodeField", varint(1) + varint(1) + string("T")
                                             + f64s([1.0, 2.0, 3.0]))], []), None),
    (archive_bytes([record(0, "Coords", coords_payload([0, 0, 1, 0, 1, 1])),
                    record(1, "SubMesh", submesh_payload(0, 0, [0, 1, 2])),
                    record(2, "SubNodeField", varint(1) + varint(1) + string("T") + f64s([1.0, 2.0]))], []), None),
    (archive_bytes([record(0, "SubEvolution", f64s([0.0, 1.0]) + varint(1) + b"\x00" + bytes(8) + b"\x00\x00\x00")],
                   []), 'serialization error: OtherString("SubEvolution: 2 abscissa(s) for 1 value(s)")'),
    (archive_bytes([record(0, "SubEvolution", f64s([1.0, 0.0]) + varint(2) + (b"\x00" + bytes(8)) * 2
                           + b"\x00\x00\x00")], []),
     'serialization error: OtherString("SubEvolution: the abscissas are not strictly increasing")'),
    (archive_bytes([record(0, "SubEvolution", f64s([0.0]) + varint(1) + b"\x03")], []),
     'serialization error: OtherString("invalid value: integer `3`, expected variant index 0 <= i < 3")'),
    (archive_bytes([record(0, "SubEvolution", f64s([0.0]) + varint(1) + b"\x00" + bytes(5))], []),
     "serialization error: UnexpectedEnd { additional: 3 }"),
]


@pytest.mark.parametrize("data, message", DAMAGED)
def test_damaged_archives_are_refused(tmp_path, data, message):
    path = write(tmp_path, data)
    with pytest.raises(RuntimeError) as info:
        pm.load(path)
    if message is None:
        assert str(info.value).startswith('serialization error: OtherString("'), str(info.value)
    else:
        assert str(info.value) == message.replace("{path}", path)


def test_appended_bytes_are_ignored_and_duplicate_roots_keep_the_last(tmp_path):
    path, b = saved(tmp_path, {"x": 1.5})
    assert pm.load(write(tmp_path, b + b"garbage")) == {"x": 1.5}
    data = archive_bytes([], [("k", b"\x02\x01\x02"), ("k", b"\x02\x01\x04")])
    assert pm.load(write(tmp_path, data)) == {"k": 2}


def test_every_cut_and_many_flips_fail_cleanly(tmp_path):
    m = Model()
    _, b = saved(tmp_path, m.objects())
    for k in range(0, len(b), max(1, len(b) // 400)):
        with pytest.raises(RuntimeError):
            pm.load(write(tmp_path, b[:k]))
    rng = random.Random(7)
    for _ in range(300):
        d = bytearray(b)
        for _ in range(rng.randint(1, 4)):
            d[rng.randrange(12, len(d))] = rng.randrange(256)
        try:
            pm.load(write(tmp_path, bytes(d)))
        except RuntimeError:
            pass


def test_spill_stats_reports_no_spilling():
    s = pm.spill_stats()
    assert list(s.items()) == [("threshold", None), ("count", 0), ("largest", 0), ("live", 0), ("peak", 0)]
    assert pm.spill_stats() is not s
    assert pm.spill_stats.__doc__.startswith("Counters of the spilling allocator, as a dictionary.\n\nKeys: `threshold`")
    assert pm.save.__text_signature__ == "(path, objects)" and pm.load.__text_signature__ == "(path)"


def test_records_are_checked_against_what_they_stand_on(tmp_path):
    line = pm.Coords(1)
    n = [line.add_node([float(i)]) for i in range(3)]
    m = pm.Mesh(line, "SEG2")
    m[0].add_cell(n[:2])
    m[0].add_cell(n[1:])
    ef = pm.ElementField(pm.FiniteElementSpace(m), ["s"])
    records, roots = parse(saved(tmp_path, {"ef": ef})[1])
    numbers = {tag: num for num, tag, _ in records}

    def rebuilt(tag, payload):
        recs = [record(num, t, payload if t == tag else p) for num, t, p in records]
        return archive_bytes(recs, [("ef", inline("ElementField", bytes([1, numbers["SubElementField"]])))])

    zone = varint(numbers["SubFiniteElementSpace"]) + varint(1) + string("s") + varint(3) + varint(2) + f64s([0.0] * 6)
    space = dict((t, p) for _, t, p in records)["SubFiniteElementSpace"]
    k = len(varint(numbers["SubMesh"])) + 2
    cases = [
        (rebuilt("SubElementField", zone),
         'SubElementField: 3 cell(s) × 2 point(s) stored for a space of 2 cell(s) × 2 point(s)'),
        (rebuilt("SubFiniteElementSpace", space[:k] + b"\x02" + space[k + 1:]),
         "SubFiniteElementSpace: space_dim 2 or its frame does not match the registry of its submesh"),
    ]
    two = archive_bytes([record(0, "Coords", coords_payload([0, 1], dim=1)), record(1, "SubMesh", submesh_payload(1, 0, [0, 1])),
                         record(2, "Coords", coords_payload([0, 1], dim=1)), record(3, "SubMesh", submesh_payload(1, 2, [0, 1]))],
                        [("m", inline("Mesh", bytes([2, 1, 3])))])
    cases.append((two, "mismatched Coords"))
    field_curve = archive_bytes(
        [record(0, "Coords", coords_payload([0, 1], dim=1)), record(1, "SubMesh", submesh_payload(0, 0, [0, 1])),
         record(2, "SubEvolution", f64s([0.0]) + varint(1) + b"\x01" + varint(1) + varint(1) + string("T")
                + f64s([1.0, 2.0]) + b"\x00\x00\x01" + string("K"))], [])
    cases.append((field_curve, "ordinate type applies to scalar evolutions only (this one is node)"))
    for data, reason in cases:
        with pytest.raises(RuntimeError) as info:
            pm.load(write(tmp_path, data))
        assert str(info.value) == f'serialization error: OtherString("{reason}")'
    assert pm.load(write(tmp_path, rebuilt("none", b"")))["ef"][0].cell_count() == 2


def test_counts_from_the_file_never_size_an_allocation(tmp_path):
    # 60000 nodes × 60000 components would be 29 GB of zeros if the zone were made before its
    # values were checked.
    n = 60000
    data = archive_bytes([record(0, "Coords", coords_payload(list(map(float, range(n))), dim=1)),
                          record(1, "SubMesh", submesh_payload(0, 0, list(range(n)))),
                          record(2, "SubNodeField", varint(1) + varint(n) + b"".join(string(f"c{i}") for i in range(n))
                                 + f64s([1.0]))], [])
    with pytest.raises(RuntimeError) as info:
        pm.load(write(tmp_path, data))
    assert str(info.value) == f'serialization error: OtherString("SubNodeField: 1 value(s) for {n} node(s) × {n} component(s)")'
