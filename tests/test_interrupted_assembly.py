"""Ctrl-C during a long assembly or load: a KeyboardInterrupt "computation interrupted" soon after the
signal, not when the call would have returned, and the objects answer the next call as before.

Each case runs in its own interpreter, which another process interrupts: the call holds the
interpreter lock, so no thread of the test could send the signal at a known time."""
import os
import subprocess
import sys

import pytest

from conftest import time_budget

# They time the interrupt's latency, which a loaded machine stretches.
pytestmark = pytest.mark.serial

# interrupted(call, after): the call interrupted `after` seconds in; prints the outcome and the
# seconds from the signal to the KeyboardInterrupt.
PRELUDE = """
import os, signal, subprocess, sys, time
import numpy as np
import pymavlor as pm
from test_constrained_solves import structured_block
signal.signal(signal.SIGINT, signal.default_int_handler)

def interrupted(call, after):
    user = subprocess.Popen(["sh", "-c", "sleep %r; kill -INT %d; date +%%s.%%N" % (after, os.getpid())],
                            stdout=subprocess.PIPE, text=True)
    try:
        call()
        finished = True
    except KeyboardInterrupt as e:
        raised = time.time()
        finished = False
        print("interrupted", repr(str(e)))
    if finished:
        print("finished")
        while user.poll() is None:  # the signal may come yet
            try:
                user.wait()
            except KeyboardInterrupt:
                pass
        return
    print("late", raised - float(user.communicate()[0]))
"""


def run_apart(code, timeout):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    out = subprocess.run([sys.executable, "-c", PRELUDE + code], capture_output=True, text=True,
                         timeout=time_budget(timeout), env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout.split("\n")


def check_interrupted(lines):
    assert lines[0] == "interrupted 'computation interrupted'", lines
    late = float(lines[1].split()[1])
    assert late < time_budget(0.5), lines
    return lines[2:]


# The first assembly of a model builds its pattern beside the element blocks: an interrupt there
# must leave no half-built pattern, and the model's next stiffness is the one a fresh model gives.
@pytest.mark.parametrize("operation", ["stiffness", "assemble"])
def test_ctrl_c_stops_a_large_assembly(operation):
    lines = run_apart(f"""
_, groups, _, _ = structured_block((44, 44, 44), (1.0, 1.0, 1.0), "HEX8")
fes = pm.FiniteElementSpace(groups["body"])
model = pm.elasticity(fes, "full_3d")
mat = pm.material_field(model, [("E", 200.0), ("nu", 0.3)])
if "{operation}" == "stiffness":
    interrupted(lambda: pm.stiffness(model, mat), 0.3)
    again = pm.stiffness(model, mat)
else:
    again = pm.stiffness(model, mat)
    interrupted(again.assemble, 0.3)
    again.assemble()
fresh = pm.stiffness(pm.elasticity(fes, "full_3d"), mat)
x = np.sin(np.arange(again.n_cols()))
print(np.array_equal(np.asarray(again.mul_dense(x)), np.asarray(fresh.mul_dense(x))))
""", timeout=120)
    assert check_interrupted(lines)[0] == "True", lines


def test_ctrl_c_stops_a_large_load(tmp_path):
    path = str(tmp_path / "block.pym")
    lines = run_apart(f"""
_, groups, _, _ = structured_block((90, 90, 90), (1.0, 1.0, 1.0), "HEX8")
model = pm.heat_conduction(pm.FiniteElementSpace(groups["body"]))
pm.save({path!r}, {{"model": model, "materials": pm.material_field(model, [("k", 2.0), ("rho", 1.0), ("cp", 3.0)])}})
interrupted(lambda: pm.load({path!r}), 0.3)
again = pm.load({path!r})
print(len(again["model"]), again["materials"][0].cell_count(), again["materials"].max("cp"))
""", timeout=120)
    assert check_interrupted(lines)[0].split() == ["1", str(90 ** 3), "3.0"], lines
