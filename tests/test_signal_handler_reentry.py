"""A Python signal handler (a progress or timeout hook on SIGALRM) that calls the module back while a
long call runs: the poll for Ctrl-C runs it inside the call, where the call holds its containers. Its
call finishes, or is refused as a borrow; it never waits for what the interrupted call holds.

Each case runs in its own interpreter under a time limit: a call that waited would hang it. The
case grows until the handler has run inside the long call (more than a poll interval after its
start, before its end), so it holds on a machine of any speed."""
import os
import subprocess
import sys

import pytest

from conftest import time_budget

PRELUDE = """
import faulthandler, signal, sys, time
import numpy as np
import pymavlor as pm
from test_constrained_solves import structured_block

LIMIT = float(sys.argv[1])

def world(n):
    coords, groups, _, _ = structured_block((n, n, n), (1.0, 1.0, 1.0), "HEX8")
    fes = pm.FiniteElementSpace(groups["body"])
    model = pm.elasticity(fes, "full_3d")
    mat = pm.material_field(model, [("E", 200.0), ("nu", 0.3)])
    return coords, groups, fes, model, mat

# The handler makes its call at most three times per long call, never inside itself, and keeps
# the outcomes of those made inside the long call (more than a poll interval after its start).
def handler(signum, frame):
    global busy
    if busy or len(outcomes) >= 3:
        return
    busy, at = True, time.perf_counter()
    try:
        reenter()
        result = "finished"
    except RuntimeError as e:
        result = str(e)
    if at > start + 0.005:
        outcomes.append(result)
    busy = False

# Runs long() with the handler on SIGALRM every 20 ms, growing the case until the handler's call
# gave `wanted` inside the call (any outcome when wanted is None); prints the outcomes seen. A call
# that hangs is ended after LIMIT seconds, with the stacks written out.
def run(setup, wanted):
    global start, outcomes, busy, reenter
    signal.signal(signal.SIGALRM, handler)
    seen, n = set(), 12
    for attempt in range(10):
        long, reenter = setup(n)
        outcomes, busy = [], False
        faulthandler.dump_traceback_later(LIMIT, exit=True)
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        start = time.perf_counter()
        long()
        signal.setitimer(signal.ITIMER_REAL, 0)
        faulthandler.cancel_dump_traceback_later()
        seen.update(outcomes)
        if outcomes and (wanted is None or wanted in seen):
            break
        n = int(n * 1.26) + 1
    print(repr(sorted(seen)))
"""


def run_apart(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    out = subprocess.run([sys.executable, "-c", PRELUDE + code, str(time_budget(5))], capture_output=True,
                         text=True, timeout=time_budget(120), env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout.split("\n")


def borrowed(callable_, cls):
    return (f"Already borrowed: {callable_} cannot change this {cls} while a call in progress reads it (the {cls} "
            "was changed while that call read it, for instance by an argument's __getitem__, __index__ or "
            "__float__, a signal handler, or from another thread)")


def mutably_borrowed(cls, callable_=None):
    refused = f"{callable_} cannot read this {cls}" if callable_ else f"this {cls} cannot be read"
    return (f"Already mutably borrowed: {refused} while a call in progress changes it (the {cls} was read while "
            "that call changed it, for instance as an argument of that same call)")


# (long call, the handler's call, what the handler's call gives). The long call is stiffness(model, mat)
# or k.assemble() of a stiffness of the same model.
STIFFNESS = "lambda: pm.stiffness(model, mat)"
ASSEMBLE = "k.assemble"
CASES = [
    (STIFFNESS, "mat[0].set_value(0, 0, 'E', 100.0)", borrowed("SubElementField.set_value()", "SubElementField")),
    (STIFFNESS, "groups['body'][0].add_cell(corners)", borrowed("SubMesh.add_cell()", "SubMesh")),
    (STIFFNESS, "coords.add_node([2.0, 2.0, 2.0])", borrowed("Coords.add_node()", "Coords")),
    (STIFFNESS, "coords.gc()", borrowed("Coords.gc()", "Coords")),
    (STIFFNESS, "pm.stiffness(model, mat)", "finished"),
    (STIFFNESS, "other.assemble()", "finished"),
    (ASSEMBLE, "k.assemble()", borrowed("Matrix.assemble()", "Matrix")),
    (ASSEMBLE, "other.assemble()", "finished"),
    (ASSEMBLE, "k * 2.0", mutably_borrowed("Matrix")),
    (ASSEMBLE, "k.mul_dense(x)", mutably_borrowed("Matrix", "Matrix.mul_dense()")),
    (ASSEMBLE, "k.n_cols()", mutably_borrowed("Matrix", "Matrix.n_cols()")),
    (ASSEMBLE, "mat[0].set_value(0, 0, 'E', 100.0)", borrowed("SubElementField.set_value()", "SubElementField")),
    (ASSEMBLE, "coords.add_node([2.0, 2.0, 2.0])", borrowed("Coords.add_node()", "Coords")),
]


# What a call gives at a poll where the long call holds no lock, when it is not "finished": the
# body's submesh is sealed by the space over it.
OUTSIDE = {"groups['body'][0].add_cell(corners)": "submesh is sealed: it is already used by a finite-element space, "
           "field or matrix and can no longer be modified"}


@pytest.mark.parametrize("long, call, expected", CASES,
                         ids=[f"{'stiffness' if c[0] == STIFFNESS else 'assemble'}: {c[1]}" for c in CASES])
def test_a_handler_calling_back_finishes_or_is_refused(long, call, expected):
    # A refusal is what a call meeting the long call's locks gets; the same call made at a poll
    # where they are not held finishes.
    lines = run_apart(f"""
def setup(n):
    global coords, groups, fes, model, mat, k, other, x, corners
    coords, groups, fes, model, mat = world(n)
    k = pm.stiffness(model, mat)
    other = pm.stiffness(model, mat)
    x = np.ones(k.n_cols())
    corners = [coords.acquire(i) for i in range(8)]
    return {long}, lambda: {call}
run(setup, {None if expected == "finished" else expected!r})
""")
    seen = eval(lines[0])
    assert seen and set(seen) <= {expected, OUTSIDE.get(call, "finished")}, lines
    assert expected in seen, lines


def test_a_node_dropped_by_a_handler_is_given_back_after_the_call():
    # Dropping the last Python reference to a Node gives its reference back under the registry's
    # write lock, which the call holds for reading: it is given back once the call has let go.
    lines = run_apart("""
held = []
def setup(n):
    global coords, groups, fes, model, mat, before
    coords, groups, fes, model, mat = world(n)
    before = coords.refcount(0)
    held[:] = [coords.acquire(0) for i in range(3)]
    return lambda: pm.stiffness(model, mat), lambda: held.pop() if held else None
run(setup, None)
print(before, coords.refcount(0) - len(held))
""")
    before, after = map(int, lines[1].split())
    assert after == before, lines
