"""The include check (scripts/check_includes.py) on small trees: a clean tree passes, and each
injected upward include, forward declaration or binding fault is refused at its file and line."""
import importlib.util
import pathlib
import subprocess
import sys

import pytest
from conftest import time_budget

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "check_includes.py"

_spec = importlib.util.spec_from_file_location("check_includes", SCRIPT)
check_includes = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_includes)

# A tree that follows the rules, with look-alikes the check must not take for faults.
CLEAN = {
    "base/error.hpp": "#pragma once\nnamespace pym {\nclass Error {};\n}\n",
    "base/option_enums.hpp": "#pragma once\nnamespace pym {\nenum class Kinematics : int { Plane };\n}\n",
    "atoms/coords.hpp": '#pragma once\n#include "base/error.hpp"\n#include <vector>\n',
    "containers/mesh.hpp": (
        "#pragma once\n"
        '#include "atoms/coords.hpp"\n'
        "// #include \"models/model.hpp\"\n"
        "/* namespace pym {\n"
        "class Model;\n"
        "} */\n"
        "namespace pym {\n"
        "constexpr int kBig = 1'000'000'000; /* it's a number;\n"
        "class Model;\n"
        "not a declaration */\n"
        'constexpr const char* kText = R"(\n'
        '#include "models/model.hpp"\n'
        "class Model;\n"
        ')";\n'
        "class Mesh {\n"
        "  class Model;  // a nested type of its own\n"
        "  void f() { struct Plot; }\n"
        "};\n"
        "namespace {\n"
        "class Plot;  // local to this file\n"
        "}\n"
        "}  // namespace pym\n"
    ),
    "meshing/planar.hpp": (
        '#pragma once\n#include <containers/mesh.hpp>\n#include "../atoms/coords.hpp"\n'
        "namespace pym {\nstruct Segment;  // declared in its own folder\nstruct Segment {};\n}\n"
    ),
    "exchange/gmsh.hpp": '#pragma once\n#include "containers/mesh.hpp"\n',
    "models/model.hpp": (
        '#pragma once\n#include "meshing/planar.hpp"\n'
        "namespace pym {\nclass Model final : public Error {};\n"
        "template <class T>\nstruct Law {};\n}\n"
    ),
    "analysis/assemble.hpp": '#pragma once\n#include "models/model.hpp"\nnamespace pym { class Assembly {}; }\n',
    "plot/colour.hpp": "#pragma once\nnamespace pym {\nenum class Colour : int { Red };\n}\n",
    "plot/colour.cpp": "namespace pym {\nnamespace {\nclass Plot {};\n}\n}\n",
    "py/mesh.hpp": '#pragma once\n#include "containers/mesh.hpp"\n#include "py/binding/errors.hpp"\n',
    "py/binding/errors.hpp": (
        "#pragma once\n"
        "#include <Python.h>\n"
        '#include "base/error.hpp"\n'
        "struct _object;\n"
        "namespace pym::py {\ntemplate <auto Body>\nstruct Entry;\n}\n"
    ),
}


def make_tree(root: pathlib.Path, files: dict) -> pathlib.Path:
    for rel, text in files.items():
        path = root / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return root


def run_script(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True, timeout=time_budget(60))


def test_clean_tree_passes(tmp_path):
    result = run_script(make_tree(tmp_path, CLEAN))
    assert (result.returncode, result.stderr) == (0, "")


FAULTS = {
    # case: (file, text, line, what the message says after "src/<file>:<line>: ")
    "angle-upward": (
        "containers/field.hpp", '#pragma once\n#include <models/model.hpp>\n', 2,
        "<models/model.hpp> (layer 4) included from layer 2"),
    "quoted-upward": (
        "models/law.hpp", '#pragma once\n#include "analysis/assemble.hpp"\n', 2,
        '"analysis/assemble.hpp" (layer 5) included from layer 4'),
    "spaced-directive": (
        "meshing/cut.cpp", '#include "atoms/coords.hpp"\n  #  include   "models/model.hpp"\n', 2,
        '"models/model.hpp" (layer 4) included from layer 3'),
    "unspaced-directive": (
        "meshing/cut.cpp", '#include"models/model.hpp"\n', 1,
        '"models/model.hpp" (layer 4) included from layer 3'),
    "beside-the-file": (
        "meshing/cut.cpp", '\n#include "../models/model.hpp"\n', 2,
        '"../models/model.hpp" (models/model.hpp, layer 4) included from layer 3'),
    "dotted-path": (
        "models/law.hpp", '#include "models/../analysis/assemble.hpp"\n', 1,
        '"models/../analysis/assemble.hpp" (analysis/assemble.hpp, layer 5) included from layer 4'),
    "continued-line": (
        "base/files.hpp", '#pragma once\n#include \\\n  <atoms/coords.hpp>\n', 2,
        "<atoms/coords.hpp> (layer 1) included from layer 0"),
    "indented-forward": (
        "containers/field.hpp", "namespace pym {\n\n  class Model;\n}\n", 3,
        "forward declaration of pym::Model (layer 4) in layer 2"),
    "templated-forward": (
        "atoms/coords.cpp", "namespace pym {\ntemplate <class T> struct Law;\n}\n", 2,
        "forward declaration of pym::Law (layer 4) in layer 1"),
    "template-over-lines": (
        "atoms/coords.cpp", "namespace pym {\n  template <class T,\n            int N = (1 > 0)>\n  struct Law;\n}\n", 4,
        "forward declaration of pym::Law (layer 4) in layer 1"),
    "one-line-namespace": (
        "atoms/cell.hpp", "#pragma once\nnamespace pym { namespace detail {} struct Model; }\n", 2,
        "forward declaration of pym::Model (layer 4) in layer 1"),
    "opaque-enum": (
        "models/law.hpp", "namespace pym {\nenum class Colour : int;\n}\n", 2,
        "forward declaration of pym::Colour (layer 6) in layer 4"),
    "binding-domain-header": (
        "py/binding/convert.hpp", '#pragma once\n#include "base/error.hpp"\n#include "containers/mesh.hpp"\n', 3,
        '"containers/mesh.hpp" (a domain header) included from the binding runtime'),
    "binding-base-domain-words": (
        "py/binding/words.cpp", "#include <base/option_enums.hpp>\n", 1,
        "<base/option_enums.hpp> (a domain header) included from the binding runtime"),
    "binding-python-body": (
        "py/binding/words.cpp", '#include "../mesh.hpp"\n', 1,
        '"../mesh.hpp" (py/mesh.hpp, a domain header) included from the binding runtime'),
    "binding-forward": (
        "py/binding/convert.hpp", "namespace pym {\nclass Mesh;\n}\n", 2,
        "forward declaration of pym::Mesh, a domain type, in the binding runtime"),
    "sibling-folder": (
        "meshing/cut.cpp", "#include <exchange/gmsh.hpp>\n", 1,
        "<exchange/gmsh.hpp> (exchange/) included from meshing/, its sibling in layer 3"),
    "sibling-forward": (
        "exchange/vtk.cpp", "namespace pym {\n  struct Segment;\n}\n", 2,
        "forward declaration of pym::Segment (meshing/) in exchange/, its sibling in layer 3"),
    "macro-include": (
        "models/law.hpp", "#define HEADER \"plot/colour.hpp\"\n#include HEADER\n", 2,
        "include of a macro cannot be checked; name the file"),
    "missing-file": (
        "models/law.hpp", '#include "plot/nowhere.hpp"\n', 1, '"plot/nowhere.hpp" is not a file under src/'),
}


@pytest.mark.parametrize("rel, text, line, message", list(FAULTS.values()), ids=list(FAULTS))
def test_fault_refused_at_its_line(tmp_path, rel, text, line, message):
    root = make_tree(tmp_path, {**CLEAN, rel: text})
    assert check_includes.Checker(root).run() == [f"src/{rel}:{line}: {message}"]


def test_folder_without_layer_and_exit_status(tmp_path):
    root = make_tree(tmp_path, {**CLEAN, "extra/x.hpp": "", "base/files.hpp": "#include <models/model.hpp>\n"})
    result = run_script(root)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "src/base/files.hpp:1: <models/model.hpp> (layer 4) included from layer 0",
        "src/extra/x.hpp: folder has no layer",
        "check_includes: 2 include(s) against the layer order",
    ]
