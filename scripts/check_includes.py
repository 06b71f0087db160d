#!/usr/bin/env python3
"""Checks that every quoted #include under src/ points to the same layer or a lower one.

Layers, lowest first (a file may include its own layer and the layers below it):

  0  base/                       errors, handles and locks, worker pool, formats, option enums
  1  coords, atoms/              nodes, cells, element kinds
  2  containers/                 meshes, spaces, fields, matrices
  3  ops/, models/               operations on containers; physics, laws, models
  4  dump/, archive/, viz/, plot/ text views, persistence, drawing, plot pictures
  5  py/                         the binding layer and the Python-facing bodies

A path's layer is named by its first component under src/ (coords.hpp and coords.cpp by their
stem). A file in a folder that is not listed, or an include that names no file under src/, is
an error too: a new home gets its line here and in ARCHITECTURE.md.
"""
import pathlib
import re
import sys

LAYERS = {
    "base": 0,
    "coords": 1,
    "atoms": 1,
    "containers": 2,
    "ops": 3,
    "models": 3,
    "dump": 4,
    "archive": 4,
    "viz": 4,
    "plot": 4,
    "py": 5,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = {".hpp", ".cpp", ".h", ".inc"}


def layer_of(rel: pathlib.PurePosixPath):
    head = rel.parts[0]
    if len(rel.parts) == 1:
        head = rel.stem
    return LAYERS.get(head)


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    errors = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        mine = layer_of(rel)
        if mine is None:
            errors.append(f"src/{rel}: folder has no layer")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = pathlib.PurePosixPath(m.group(1))
            where = f"src/{rel}:{number}"
            if not (src / target).is_file():
                errors.append(f'{where}: "{target}" is not a file under src/')
                continue
            theirs = layer_of(target)
            if theirs is None:
                errors.append(f'{where}: "{target}" is in a folder that has no layer')
            elif theirs > mine:
                errors.append(f'{where}: "{target}" (layer {theirs}) included from layer {mine}')
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"check_includes: {len(errors)} include(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
