import signal

import numpy as np
import pytest


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.positions(), "positions() missing 1 required positional argument: 'mesh'"),
        (lambda p: p.solve(), "solve() missing 2 required positional arguments: 'matrix' and 'rhs'"),
        (lambda p: p.merge_nodes(), "Mesh.merge_nodes() missing 4 required positional arguments: "
                                    "'tolerance', 'a', 'b', and 'c'"),
        (lambda p: p.positions("a", "b", "c"),
         "positions() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda p: p.from_arrays(1, 2, 3, 4, 5), "from_arrays() takes 4 positional arguments but 5 were given"),
        (lambda p: p.positions("m", mesh="m"), "positions() got multiple values for argument 'mesh'"),
        (lambda p: p.positions("m", colour=1), "positions() got an unexpected keyword argument 'colour'"),
        (lambda p: p.from_arrays(1, 2, 3, 4, node_fields=1, node_fields2=2),
         "from_arrays() got an unexpected keyword argument 'node_fields2'"),
    ],
)
def test_argument_parsing_messages(probe, call, message):
    with pytest.raises(TypeError) as e:
        call(probe)
    assert str(e.value) == message


def test_initialiser_refuses_a_function_missing_from_the_order(probe):
    # The probe registers `stray`, which the order table does not list: initialising a module
    # with the probe's registrations fails instead of leaving it out.
    import types
    with pytest.raises(probe.PanicException,
                       match="^module function 'stray' is registered but missing from the function order$"):
        probe.exec_into(types.ModuleType("m"))


def test_keywords_fill_slots(probe):
    assert probe.positions(components=2, mesh="m") == ("m", 2)
    assert probe.from_arrays(1, 2, 3, blocks=4, order="gmsh") == (1, 2, 3, 4, None, None, "gmsh")
    # Keyword-only parameters cannot be reached by position.
    with pytest.raises(TypeError):
        probe.from_arrays(1, 2, 3, 4, None)


def test_conversion_failure_keeps_type_and_gains_note(probe):
    with pytest.raises(TypeError) as e:
        probe.positions(3)
    assert str(e.value) == "'int' object is not an instance of 'str'"
    assert e.value.__notes__ == ["while processing 'mesh'"]
    with pytest.raises(TypeError) as e:
        probe.positions(None)
    assert str(e.value) == "'None' is not an instance of 'str'"


@pytest.mark.parametrize(
    "kind, text, exc, message",
    [
        ("io", "no such file", RuntimeError, "I/O error: no such file"),
        ("serialization", "bad varint", RuntimeError, "serialization error: bad varint"),
        ("interrupted", None, KeyboardInterrupt, "computation interrupted"),
        ("sealed", None, RuntimeError, "submesh is sealed: it is already used by a finite-element space, field or "
                                       "matrix and can no longer be modified"),
        ("message", "solve: matrix is empty", RuntimeError, "solve: matrix is empty"),
        ("bad_alloc", None, MemoryError, "out of memory"),
        ("length", None, MemoryError, "out of memory: vector::reserve"),
    ],
)
def test_core_errors_become_exceptions(probe, kind, text, exc, message):
    with pytest.raises(exc) as e:
        probe.fail(kind, text)
    assert str(e.value) == message


@pytest.mark.parametrize("kind", ["panic", "std", "unknown"])
def test_internal_failures_escape_except_exception(probe, kind):
    caught = None
    try:
        try:
            probe.fail(kind, "invariant broken")
        except Exception:  # noqa: BLE001 - must not catch a panic
            caught = "Exception"
    except BaseException as e:  # noqa: BLE001
        caught = e
    assert isinstance(caught, probe.PanicException)
    assert not isinstance(caught, Exception)
    if kind != "unknown":
        assert str(caught) == "invariant broken"


def test_cancel_check(probe):
    assert probe.cancel() is None
    old_int = signal.getsignal(signal.SIGINT)
    try:
        # The interrupt handler's KeyboardInterrupt is discarded for "computation interrupted".
        signal.signal(signal.SIGINT, signal.default_int_handler)
        with pytest.raises(KeyboardInterrupt) as e:
            probe.cancel(signal.SIGINT)
        assert str(e.value) == "computation interrupted"

        # Another handler's exception (a user's timeout) propagates unchanged.
        class Timeout(Exception):
            pass

        def handler(signum, frame):
            raise Timeout("alarm")

        signal.signal(signal.SIGUSR1, handler)
        with pytest.raises(Timeout, match="alarm"):
            probe.cancel(signal.SIGUSR1)
    finally:
        signal.signal(signal.SIGINT, old_int)
        signal.signal(signal.SIGUSR1, signal.SIG_DFL)


OPTION_CASES = [
    ("element_type", " qUa4\n", 3),
    ("element_type", "hex27", 15),
    ("interpolation", "lag2", 1),
    ("interpolation", "Her3", 2),
    ("interpolation", "embedded", 3),
    ("interpolation", "ModelEmbedded", 3),
    ("interpolation", "\u2003LAGRANGE1\u3000", 0),
    ("kinematics", "SOLID", 3),
    ("kinematics", "Plane_Strain", 1),
    ("symmetry", "Orthotropic", 1),
    ("method", "CHOLESKY", 1),
    ("verbosity", "brief", 1),
    ("relax", "OFF", 2),
    ("relax", "none", 2),
    ("relax", "along", 1),
    ("node_order", " VTK ", 0),
    ("node_order", "Pymavlor", 0),
    ("node_order", "MED", 2),
]


@pytest.mark.parametrize("kind, word, value", OPTION_CASES)
def test_option_words_accepted(probe, kind, word, value):
    assert probe.option(kind, word) == value


@pytest.mark.parametrize(
    "kind, word, message",
    [
        ("element_type", " QU A4 ", "unknown element type 'QU A4' (expected POI1|SEG2|TRI3|QUA4|TET4|PENTA6|PYRA5|"
                                    "HEX8|SEG3|TRI6|QUA8|TET10|PENTA15|HEX20|QUA9|HEX27)"),
        ("element_type", "  ", "unknown element type '' (expected POI1|SEG2|TRI3|QUA4|TET4|PENTA6|PYRA5|HEX8|SEG3|"
                               "TRI6|QUA8|TET10|PENTA15|HEX20|QUA9|HEX27)"),
        ("interpolation", "LAG3", "unknown interpolation 'LAG3' (expected LAGRANGE1|LAGRANGE2|HERMITE3|"
                                  "MODEL_EMBEDDED)"),
        ("kinematics", "3d", "unknown kinematics '3d' (expected plane_stress|plane_strain|axisymmetric|full_3d)"),
        ("symmetry", "iso", "unknown symmetry 'iso' (expected isotropic|orthotropic|anisotropic)"),
        ("method", "LDL", "unknown solver method 'LDL' (expected lu|cholesky)"),
        ("verbosity", "loud", "unknown verbosity 'loud' (expected silent|brief|detailed)"),
        ("relax", "Tight", "unknown front relaxation 'Tight' (expected free|along|none)"),
        ("node_order", " GMSH2 ", "unknown node order 'gmsh2' (expected 'pymavlor', 'gmsh' or 'med')"),
        # Only A-Z fold: a non-ASCII letter of another case is refused.
        ("symmetry", "\u0130sotropic", "unknown symmetry '\u0130sotropic' (expected isotropic|orthotropic|anisotropic)"),
    ],
)
def test_option_words_refused(probe, kind, word, message):
    with pytest.raises(ValueError) as e:
        probe.option(kind, word)
    assert str(e.value) == message
    assert e.value.__notes__ == ["while processing 'word'"]


def test_option_word_must_be_text(probe):
    with pytest.raises(TypeError) as e:
        probe.option("method", None)
    assert str(e.value) == "'None' is not an instance of 'str'"
    # An absent method is LU; None is refused as not a text.
    assert probe.solve(1, 2) == 0
    with pytest.raises(TypeError):
        probe.solve(1, 2, method=None)


class Seq:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError
        return float(i) + 0.5


@pytest.mark.parametrize(
    "target, value, expected",
    [
        ("float", 2, 2.0),
        ("float", True, 1.0),
        ("float", np.float32(0.5), 0.5),
        ("int64", np.int64(-7), -7),
        ("uint64", 2**64 - 1, 2**64 - 1),
        ("uint32", 2**32 - 1, 2**32 - 1),
        ("uint8", 255, 255),
        ("bool", True, True),
        ("bool", np.bool_(False), False),
        ("floats", (1, 2.5), [1.0, 2.5]),
        ("floats", Seq(), [0.5, 1.5]),
        ("triple", (1, 2, 3), [1.0, 2.0, 3.0]),
        ("triple", None, None),
        ("rgb", (255, 0, 7), [255, 0, 7]),
    ],
)
def test_conversions_accepted(probe, target, value, expected):
    assert probe.convert(target, value) == expected


@pytest.mark.parametrize(
    "target, value, exc, message",
    [
        ("uint64", -1, OverflowError, "convert(): value = -1 must be zero or positive"),
        ("uint64", -2**70, OverflowError, "convert(): value = -1180591620717411303424 must be zero or positive"),
        ("uint64", 2**64, OverflowError, "convert(): value = 18446744073709551616 must be at most 18446744073709551615"),
        pytest.param("uint64", 2**20000, OverflowError,  # past the digits str() writes
                     "convert(): value = an int of 20001 bits must be at most 18446744073709551615", id="uint64-huge"),
        ("uint32", -1, OverflowError, "convert(): value = -1 must be zero or positive"),
        ("uint32", 2**32, OverflowError, "convert(): value = 4294967296 must be at most 4294967295"),
        ("uint8", 256, OverflowError, "convert(): value = 256 must be at most 255"),
        ("uint8", -1, OverflowError, "convert(): value = -1 must be zero or positive"),
        ("int64", 2**63, OverflowError, "convert(): value = 9223372036854775808 must be at most 9223372036854775807"),
        ("int64", -2**63 - 1, OverflowError,
         "convert(): value = -9223372036854775809 must be at least -9223372036854775808"),
        ("int64", 1.5, TypeError, None),
        ("bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
        ("floats", "12", TypeError, None),
        ("floats", {1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ("triple", [1, 2, 3], TypeError, "'list' object is not an instance of 'tuple'"),
        ("triple", (1, 2), ValueError, "expected tuple of length 3, but got tuple of length 2"),
        ("rgb", (255, 0, 0.5), TypeError, None),
        ("text", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
    ],
)
def test_conversions_refused(probe, target, value, exc, message):
    with pytest.raises(exc) as e:
        probe.convert(target, value)
    if message is not None:
        assert str(e.value) == message
    assert e.value.__notes__ == ["while processing 'value'"]


def test_array_arguments_in_place_or_copied(probe):
    a = np.arange(5, dtype=np.float64)
    assert probe.convert("array_d", a) == (True, a.tolist())
    # Strided, non-native byte order and wrong item types take the copying path, with right values.
    assert probe.convert("array_d", a[::2]) == (False, [0.0, 2.0, 4.0])
    big = np.arange(3, dtype=">f8")
    assert probe.convert("array_d", big) == (False, [0.0, 1.0, 2.0])
    assert probe.convert("array_d", np.arange(3, dtype=np.float32)) == (False, [0.0, 1.0, 2.0])
    assert probe.convert("array_d", [1, 2]) == (False, [1.0, 2.0])
    assert probe.convert("array_q", np.array([-1, 5], dtype="<i8")) == (True, [-1, 5])
    assert probe.convert("array_q", np.array([-1, 5], dtype=">i8")) == (False, [-1, 5])
    assert probe.convert("array_Q", np.array([1, 2**63], dtype=np.uint64)) == (True, [1, 2**63])
    # A memoryview of our own Array is read in place.
    arr = probe.make_array("d", [1.0, 2.0])
    assert probe.convert("array_d", arr) == (True, [1.0, 2.0])
    with pytest.raises(TypeError):
        probe.convert("array_d", "12")
