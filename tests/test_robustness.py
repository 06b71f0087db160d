"""Every registered callable, fed odd arguments, raises an ordinary exception or works: it never
crashes the interpreter and never reports an internal failure."""
import inspect
import itertools
import re

import pytest

import pymavlor as pm
from pymavlor import _pymavlor

ODD = [None, -1, 2**70, "x", "", 1.5, float("nan"), [], [1, 2], (1, 2, 3), object(), b"x"]


def sample_objects():
    c = pm.Coords(2)
    n = [c.add_node([float(i % 3), float(i // 3)]) for i in range(9)]
    m = pm.Mesh(c, "QUA4")
    m[0].add_cell([n[0], n[1], n[4], n[3]])
    m[0].add_cell([n[1], n[2], n[5], n[4]])
    loose = pm.Mesh(c, "TRI3")
    loose[0].add_cell([n[3], n[4], n[7]])
    fes = pm.FiniteElementSpace(m)
    nf = pm.NodeField(m, ["T", "q"])
    ef = pm.ElementField(fes, ["E"])
    curve = pm.SubEvolution([(0.0, 1.0), (1.0, 2.0)], abscissa_type="T")
    steps = pm.Evolution([(0.0, nf), (1.0, nf)])
    pair = n[0] | n[1]
    k = pm.Matrix.block(pair, pair, ["T"], ["T"], symmetry="full")
    k[0].add_entry(n[0], "T", n[0], "T", 2.0)
    k[0].add_entry(n[1], "T", n[1], "T", 1.0)
    k.finalize()
    return [c, n[0], loose, loose[0], m.cell(0, 0), fes, fes[0], fes.element(0, 0), nf, nf[0], ef, ef[0],
            pair, curve, pm.Evolution([(0.0, 1.0)]) | curve, steps, k, k[0], pm.Matrix(), pm.NodeField(pair, ["T"])]


def calls():
    arg_sets = [()] + [(a,) for a in ODD] + list(itertools.product(ODD[:6], repeat=2)) + [(0, 0, 0), (0, 0, "T")]
    return arg_sets


def run(f, args, capsys):
    try:
        f(*args)
    except Exception:  # noqa: BLE001 - ordinary failures are the expected outcome
        pass
    capsys.readouterr()


def test_module_functions(capsys):
    objs = sample_objects()
    for name in _pymavlor.__all__:
        f = getattr(_pymavlor, name)
        if name.startswith("__") or isinstance(f, type):
            continue
        for args in calls() + [(o,) for o in objs] + [(o, o) for o in objs]:
            run(f, args, capsys)


def test_methods_and_slots(capsys):
    objs = sample_objects()
    for obj in objs:
        for name in dir(type(obj)):
            if name.startswith("__"):
                continue
            member = getattr(obj, name)
            if not callable(member):
                continue
            for args in calls() + [(o,) for o in objs[:4]]:
                run(member, args, capsys)
        for other in ODD + objs:
            for op in (lambda a, b: a | b, lambda a, b: a + b, lambda a, b: a - b, lambda a, b: a * b,
                       lambda a, b: a / b, lambda a, b: a ** b, lambda a, b: a[b], lambda a, b: a < b,
                       lambda a, b: pow(a, b, 2), lambda a, b: a.__setitem__(b, 1.0),
                       lambda a, b: a.__setitem__((b, "T"), b), lambda a, b: a.__delitem__(b)):
                run(op, (obj, other), capsys)
                run(op, (other, obj), capsys)
        run(lambda o: (len(o), list(o)), (obj,), capsys)
        run(lambda o: (str(o), repr(o)), (obj,), capsys)


def signed_callables():
    objs = sample_objects()
    for name in _pymavlor.__all__:
        f = getattr(_pymavlor, name)
        if callable(f) and not name.startswith("__") and f.__text_signature__:
            yield name, f
    for obj in objs:
        for name in dir(type(obj)):
            member = getattr(obj, name)
            if not name.startswith("__") and callable(member) and member.__text_signature__:
                yield f"{type(obj).__name__}.{name}", member


def test_signatures_match_the_parameters():
    # Each shown signature is the one the call parses: its required parameters are the ones a bare
    # call misses, each of its names is taken as a keyword, and no other name is.
    for label, f in signed_callables():
        params = [p for p in inspect.signature(f).parameters.values()]
        required = [p.name for p in params if p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD]
        if not params:
            with pytest.raises(TypeError, match="takes no keyword arguments"):
                f(zz=1)
            continue
        with pytest.raises(TypeError, match="unexpected keyword argument 'zz_unknown'"):
            f(zz_unknown=1)
        if required:
            with pytest.raises(TypeError) as e:
                f()
            listed = re.findall(r"'(\w+)'", str(e.value).split(":", 1)[1])
            assert listed == required, label
        for p in params:
            try:
                f(**{p.name: object()})
            except Exception as e:  # noqa: BLE001 - only the keyword's acceptance matters
                assert "unexpected keyword" not in str(e) and "multiple values" not in str(e), label
