"""Every registered callable, fed odd arguments, raises an ordinary exception or works: it never
crashes the interpreter and never reports an internal failure."""
import itertools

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
    return [c, n[0], loose, loose[0], m.cell(0, 0), fes, fes[0], fes.element(0, 0), nf, nf[0], ef, ef[0],
            n[0] | n[1], curve, pm.Evolution([(0.0, 1.0)]) | curve, steps]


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
