#!/usr/bin/env python3
"""Checks that every quoted #include under src/ points to the same layer or a lower one.

Layers, lowest first (a file may include its own layer and the layers below it):

  0   base/                       errors, handles and locks, worker pool, formats, option enums
  1   coords, atoms/              nodes, cells, element kinds
  2   containers/                 meshes, spaces, fields, matrices
  3a  ops/matrix, ops/geom, ops/mesh, ops/coloring, ops/move_nodes, ops/export, ops/zone_sum
                                  operations on containers alone
  3b  models/                     physics, laws, models, kernel drivers
  3c  ops/model, ops/scatter, ops/solver, ops/node_field, ops/element_field, ops/measure
                                  what drives models: assembly, scatter, solve, post-processing
  4   dump/, archive/, plot/      text views, persistence, plot pictures
  5   py/                         the binding layer and the Python-facing bodies

A path's home is the longest entry of HOMES its folders (and, for the last one, its stem:
coords.hpp, ops/coloring.cpp) begin with. A file with no home, or an include that names no file
under src/, is an error too: a new home gets its line here and in ARCHITECTURE.md.

A namespace-level forward declaration (`class X;`) of a type defined only in a higher layer is an
upward dependency as well and is refused the same way.
"""
import pathlib
import re
import sys

ORDER = ["0", "1", "2", "3a", "3b", "3c", "4", "5"]

HOMES = {
    "base": "0",
    "coords": "1",
    "atoms": "1",
    "containers": "2",
    "ops/matrix": "3a",
    "ops/geom": "3a",
    "ops/mesh": "3a",
    "ops/coloring": "3a",
    "ops/move_nodes": "3a",
    "ops/export": "3a",
    "ops/zone_sum": "3a",
    "models": "3b",
    "ops/model": "3c",
    "ops/scatter": "3c",
    "ops/solver": "3c",
    "ops/node_field": "3c",
    "ops/element_field": "3c",
    "ops/measure": "3c",
    "dump": "4",
    "archive": "4",
    "plot": "4",
    "py": "5",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
FORWARD = re.compile(r"^(?:class|struct)\s+(\w+)\s*;")
DEFINITION = re.compile(r"^(?:class|struct)\s+(\w+)\b(?:\s+final)?\s*[:{]")
SOURCES = {".hpp", ".cpp", ".h", ".inc"}


def home_of(rel: pathlib.PurePosixPath):
    parts = rel.parts[:-1] + (rel.stem,)
    for n in range(len(parts), 0, -1):
        layer = HOMES.get("/".join(parts[:n]))
        if layer is not None:
            return layer
    return None


def rank(layer: str) -> int:
    return ORDER.index(layer)


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    files = []
    for path in sorted(src.rglob("*")):
        if path.suffix in SOURCES and path.is_file():
            files.append((pathlib.PurePosixPath(path.relative_to(src).as_posix()), path.read_text(encoding="utf-8")))

    defined = {}  # type name -> lowest layer rank defining it at namespace level
    for rel, text in files:
        layer = home_of(rel)
        if layer is None:
            continue
        for line in text.splitlines():
            m = DEFINITION.match(line)
            if m:
                name = m.group(1)
                defined[name] = min(defined.get(name, len(ORDER)), rank(layer))

    errors = []
    for rel, text in files:
        mine = home_of(rel)
        if mine is None:
            errors.append(f"src/{rel}: folder has no layer")
            continue
        for number, line in enumerate(text.splitlines(), 1):
            where = f"src/{rel}:{number}"
            f = FORWARD.match(line)
            if f and defined.get(f.group(1), -1) > rank(mine):
                theirs = ORDER[defined[f.group(1)]]
                errors.append(f"{where}: forward declaration of {f.group(1)} (layer {theirs}) in layer {mine}")
                continue
            m = INCLUDE.match(line)
            if not m:
                continue
            target = pathlib.PurePosixPath(m.group(1))
            if not (src / target).is_file():
                errors.append(f'{where}: "{target}" is not a file under src/')
                continue
            theirs = home_of(target)
            if theirs is None:
                errors.append(f'{where}: "{target}" is in a folder that has no layer')
            elif rank(theirs) > rank(mine):
                errors.append(f'{where}: "{target}" (layer {theirs}) included from layer {mine}')
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"check_includes: {len(errors)} include(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
