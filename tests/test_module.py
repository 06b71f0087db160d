import importlib
import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

import pymavlor

# The public names in registration order, from the golden table of tests/test_inventory.py.
TABLE = json.loads((pathlib.Path(__file__).parent / "data" / "inventory.json").read_text(encoding="utf-8"))
FUNCTIONS = [row[0] for row in TABLE["functions"]]
CLASSES = [row[0] for row in TABLE["classes"]]
MAKE_STUB = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "make_stub.py"


def test_version_and_features(pm):
    assert pm.__version__ == "0.10.0"
    assert pm.__features__ == ("python-api", "extension-module", "viz", "viz-interactive", "abi3", "spill")
    assert type(pm.__features__) is tuple


def test_all_follows_registration_order(pm):
    names = pm.__all__
    assert names[:3] == ["__version__", "__features__", "spill_stats"]
    full = ["__version__", "__features__"] + FUNCTIONS + CLASSES
    # Whatever is registered appears in the full order, and nothing else does.
    assert names == [n for n in full if n in names]
    for n in names:
        assert hasattr(pm, n)
    assert names[-1] == "Array"
    # The package re-exports everything, version and features included.
    for n in names:
        assert getattr(pymavlor, n) is getattr(pm, n)


def test_spill_stats(pm, monkeypatch):
    monkeypatch.setenv("PYMAVLOR_SPILL_DIR", "/tmp")
    monkeypatch.setenv("PYMAVLOR_SPILL_MIN", "1")
    for _ in range(2):
        s = pm.spill_stats()
        assert list(s.items()) == [("threshold", None), ("count", 0), ("largest", 0), ("live", 0), ("peak", 0)]
    assert pm.spill_stats.__self__ is pm
    assert pm.spill_stats.__module__ == pm.__name__
    assert pm.spill_stats.__text_signature__ == "()"
    try:
        pm.spill_stats(1)
    except TypeError as e:
        assert "takes no arguments" in str(e)
    else:
        raise AssertionError("spill_stats accepted an argument")


def test_classes_report_builtins(pm):
    assert pm.Array.__module__ == "builtins"
    assert pm.Array.__name__ == "Array"


def test_import_as_top_level_and_again():
    # A fresh interpreter: importing the extension by its own name, then again after removal.
    code = (
        "import importlib, sys, pymavlor\n"
        "import pymavlor._pymavlor as a\n"
        "sys.modules['_pymavlor'] = a\n"
        "del sys.modules['pymavlor._pymavlor']\n"
        "b = importlib.import_module('pymavlor._pymavlor')\n"
        "assert a is not b and a.Array is b.Array and a.__all__ == b.__all__\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("subject, message", [
    (None, "module function 'b' is registered without a subject"),
    ("", "module function 'b' is registered without a subject"),
    ("meshes", "module function 'b' is registered under the subject 'meshes', which is no namespace of the package "
               "(mesh, model, field, solver, measure, export): add it to NAMESPACES in make_stub.py"),
])
def test_stub_refuses_a_function_outside_every_namespace(subject, message):
    spec = importlib.util.spec_from_file_location("make_stub", MAKE_STUB)
    make_stub = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(make_stub)
    subjects = {"a": "field", "b": "mesh", "c": "field"}
    groups = make_stub.group_by_subject(["c", "b", "a"], subjects.get)
    assert groups["field"] == ["c", "a"] and groups["mesh"] == ["b"] and groups["export"] == []
    subjects["b"] = subject
    with pytest.raises(SystemExit) as e:
        make_stub.group_by_subject(["c", "b", "a"], subjects.get)
    assert str(e.value) == message
