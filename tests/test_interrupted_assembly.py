"""Ctrl-C during a long assembly, behaviour integration, force sum, save or load: a KeyboardInterrupt
"computation interrupted" soon after the signal, not when the call would have returned, and the objects
answer the next call as before.

Each case runs in its own interpreter, which another process interrupts: the call holds the
interpreter lock, so no thread of the test could send the signal at a known time. The case is sized
on the machine that runs it (conftest.sized_case): it grows until an uninterrupted call lasts long
enough, and the signal comes at fractions of that call's time, so that a call which looks for Ctrl-C
only when it returns would be late by far more than the bound."""
import os
import subprocess
import sys

import pytest

from conftest import time_budget

# They time the interrupt's latency, which a loaded machine stretches.
pytestmark = pytest.mark.serial

# interrupted(call, after): the call interrupted `after` seconds in; prints the outcome and the
# seconds from the signal to the KeyboardInterrupt. timed(call): (seconds, value) of one call.
# cube(size): a HEX8 block of about `size` cells, with its side, groups and space.
PRELUDE = """
import hashlib, os, signal, subprocess, sys, time
import numpy as np
import pymavlor as pm
from conftest import sized_case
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

def timed(call):
    start = time.perf_counter()
    value = call()
    return time.perf_counter() - start, value

def cube(size):
    n = max(2, round(size ** (1 / 3)))
    _, groups, _, _ = structured_block((n, n, n), (1.0, 1.0, 1.0), "HEX8")
    return n, groups, pm.FiniteElementSpace(groups["body"])

def bits(mesh, field):
    # A digest of the bits of every value of a node field, or of an element field at its Gauss points.
    if isinstance(field, pm.NodeField):
        values = pm.to_arrays({"m": mesh}, node_fields=[field])["node_fields"][0][2]
    else:
        values = pm.to_arrays({"m": mesh}, element_fields=[field], gauss=True)["cell_fields"][0][2]
    return hashlib.sha256(np.asarray(values)).hexdigest()

def file_bits(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()
"""

# Where the signals come, in parts of the measured call's time.
FRACTIONS = (0.15, 0.5)


def run_apart(code, timeout):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    out = subprocess.run([sys.executable, "-c", PRELUDE + code], capture_output=True, text=True,
                         timeout=time_budget(timeout), env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout.split("\n")


def check_interrupted(lines, times=1):
    """The lines after `times` interrupted calls, each raising "computation interrupted" within the bound."""
    for _ in range(times):
        assert lines[0] == "interrupted 'computation interrupted'", lines
        late = float(lines[1].split()[1])
        assert late < time_budget(0.5), lines
        lines = lines[2:]
    return lines


# The first assembly of a model builds its pattern beside the element blocks: an interrupt there
# must leave no half-built pattern, and the model's next stiffness is the one a fresh model gives.
# A re-assembly waits for the element blocks evaluated beside its pattern without looking for
# Ctrl-C (they run in an arena of their own): at sizes of seconds that wait reaches 0.5-0.8 s.
@pytest.mark.parametrize("operation", ["stiffness", pytest.param("assemble", marks=pytest.mark.xfail(
    reason="the wait for the element blocks evaluated beside the pattern does not look for Ctrl-C", strict=False))])
def test_ctrl_c_stops_a_large_assembly(operation):
    lines = run_apart(f"""
def attempt(size):
    _, _, fes = cube(size)
    mat = pm.material_field(pm.elasticity(fes, "full_3d"), [("E", 200.0), ("nu", 0.3)])
    model = pm.elasticity(fes, "full_3d")
    if "{operation}" == "stiffness":
        seconds, k = timed(lambda: pm.stiffness(model, mat))
    else:
        k = pm.stiffness(model, mat)
        seconds, _ = timed(k.assemble)
    return seconds, (fes, mat, k)

_, seconds, (fes, mat, fresh) = sized_case(attempt, 16 ** 3, 1.5)
model = pm.elasticity(fes, "full_3d")
if "{operation}" == "stiffness":
    interrupted(lambda: pm.stiffness(model, mat), seconds / 3)
    again = pm.stiffness(model, mat)
else:
    again = pm.stiffness(model, mat)
    interrupted(again.assemble, seconds / 3)
    again.assemble()
x = np.sin(np.arange(again.n_cols()))
print(np.array_equal(np.asarray(again.mul_dense(x)), np.asarray(fresh.mul_dense(x))))
""", timeout=300)
    assert check_interrupted(lines)[0] == "True", lines


def test_ctrl_c_stops_a_large_load(tmp_path):
    path = str(tmp_path / "block.pym")
    lines = run_apart(f"""
def attempt(size):
    n, groups, fes = cube(size)
    model = pm.heat_conduction(fes)
    pm.save({path!r}, {{"model": model, "materials": pm.material_field(model, [("k", 2.0), ("rho", 1.0), ("cp", 3.0)])}})
    return timed(lambda: pm.load({path!r}))[0], n

_, seconds, n = sized_case(attempt, 30 ** 3, 1.5)
interrupted(lambda: pm.load({path!r}), seconds / 3)
again = pm.load({path!r})
print(n, len(again["model"]), again["materials"][0].cell_count() == n ** 3, again["materials"].max("cp"))
""", timeout=300)
    assert check_interrupted(lines)[0].split()[1:] == ["1", "True", "3.0"], lines


# The model calls that loop over cells or Gauss points, at a size where they take seconds: each
# interrupted at two points of its run, then called again uninterrupted, which gives the bits of
# the measured call. Behaviour integration returns a new state, so the fields it read are as they
# were; Ottosen's return, plastic at every point, is the costliest.
MODEL_CALLS = {
    "integrate_behavior": """
LAW = [("E", 30000.0), ("nu", 0.2), ("a", 1.2759), ("b", 3.1962), ("k_1", 11.7365), ("k_2", 0.9801), ("sigma_c", 30.0)]
STRAINS = ["eps_xx", "eps_yy", "eps_zz", "eps_yz", "eps_xz", "eps_xy"]

def case(size):
    _, groups, fes = cube(size)
    model = pm.ottosen(fes, "full_3d")
    mat = pm.material_field(model, LAW)
    strain = pm.ElementField(fes, STRAINS)
    for name, v in zip(STRAINS, [3e-3, -1e-3, 5e-4, 1e-3, -2e-3, 1.5e-3]):
        strain[0].set_uniform(name, v)
    prev = pm.integrate_behavior(model, strain * 0.5, mat)
    inputs = [bits(groups["body"], f) for f in (strain, prev, mat)]
    return groups["body"], (lambda: pm.integrate_behavior(model, strain, mat, prev=prev)), \\
        (lambda: [bits(groups["body"], f) for f in (strain, prev, mat)] == inputs)

def checked(state):
    assert len(state) == 1 and state.min("p") > 0  # plastic everywhere
    return state
""",
    "external_forces": """
def case(size):
    _, groups, fes = cube(size)
    solid = pm.elasticity(fes, "full_3d")
    loaded = solid | pm.flux(fes, solid, "f_x")
    mat = pm.material_field(loaded, [("E", 200.0), ("nu", 0.3), ("phi_f_x", 2.0)])
    return groups["body"], (lambda: pm.external_forces(loaded, mat)), (lambda: True)

def checked(forces):
    assert len(forces) == 1 and abs(forces.sum("f_x") - 2.0) < 1e-9
    return forces
""",
    "internal_forces": """
def case(size):
    _, groups, fes = cube(size)
    solid = pm.elasticity(fes, "full_3d")
    mat = pm.material_field(solid, [("E", 200.0), ("nu", 0.3)])
    u = (pm.positions(groups["body"]).sin() * 1e-3).rename_component("X", "u_x")
    u = u.rename_component("Y", "u_y").rename_component("Z", "u_z")
    state = pm.integrate_behavior(solid, pm.deformation(u, fes), mat)
    return groups["body"], (lambda: pm.internal_forces(solid, state, u, mat)), (lambda: True)

def checked(forces):
    assert len(forces) == 1 and forces[0].components() == ["f_x", "f_y", "f_z"]
    return forces
""",
    # A field function over the Gauss points.
    "deformation": """
def case(size):
    _, groups, fes = cube(size)
    u = (pm.positions(groups["body"]).sin() * 1e-3).rename_component("X", "u_x")
    u = u.rename_component("Y", "u_y").rename_component("Z", "u_z")
    return groups["body"], (lambda: pm.deformation(u, fes)), (lambda: True)

def checked(strain):
    assert len(strain) == 1 and "eps_xx" in strain[0].components()
    return strain
""",
}


# The sum of the external forces has stretches without a look for Ctrl-C outside its per-cell loop
# (the density's zone, the sum on the model's dual layout) that reach 0.5 s at sizes of 3 s.
SLOW_TO_STOP = {"external_forces": "external_forces has stretches outside its per-cell loop that do not look for Ctrl-C"}


@pytest.mark.parametrize("call", [pytest.param(c, marks=pytest.mark.xfail(reason=SLOW_TO_STOP[c], strict=False))
                                  if c in SLOW_TO_STOP else c for c in MODEL_CALLS])
def test_ctrl_c_stops_a_long_model_call(call):
    lines = run_apart(MODEL_CALLS[call] + f"""
def attempt(size):
    mesh, run, unchanged = case(size)
    seconds, result = timed(run)
    return seconds, (mesh, run, unchanged, bits(mesh, checked(result)))

_, seconds, (mesh, run, unchanged, first) = sized_case(attempt, 16 ** 3, 3.0)
for part in {FRACTIONS!r}:
    interrupted(run, seconds * part)
print(unchanged(), bits(mesh, checked(run())) == first)
""", timeout=600)
    assert check_interrupted(lines, len(FRACTIONS))[0] == "True True", lines


def test_ctrl_c_stops_a_long_save(tmp_path):
    # An interrupted save leaves the file it would replace; the next one writes the same bytes.
    path = str(tmp_path / "block.pym")
    lines = run_apart(f"""
def attempt(size):
    _, _, fes = cube(size)
    model = pm.heat_conduction(fes)
    objects = {{"model": model, "materials": pm.material_field(model, [("k", 2.0), ("rho", 1.0), ("cp", 3.0)])}}
    seconds, _ = timed(lambda: pm.save({path!r}, objects))
    return seconds, (objects, file_bits({path!r}))

_, seconds, (objects, first) = sized_case(attempt, 30 ** 3, 3.0)
pm.save({path!r}, {{"version": 1}})
old = file_bits({path!r})
for part in {FRACTIONS!r}:
    interrupted(lambda: pm.save({path!r}, objects), seconds * part)
kept = file_bits({path!r}) == old
pm.save({path!r}, objects)
print(kept, file_bits({path!r}) == first)
""", timeout=600)
    assert check_interrupted(lines, len(FRACTIONS))[0] == "True True", lines
    assert sorted(os.listdir(tmp_path)) == ["block.pym"]
