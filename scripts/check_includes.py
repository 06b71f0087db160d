#!/usr/bin/env python3
"""Checks that every #include under src/ points to the same layer or a lower one.

Layers, lowest first (a file may include its own folder and the layers below it):

  0   base/                       errors, handles and locks, worker pool, formats, option enums
  1   atoms/                      the node registry, nodes, cells, element kinds
  2   containers/                 meshes, spaces, fields, matrices
  3   meshing/                    mesh operations, point location, exact predicates, meshers
      exchange/                   gmsh files, flat arrays, Gauss point maps, VTK
      ops/                        matrix patterns and queries, colourings, zone sums
  4   models/                     physics, laws, models, kernel drivers
  5   analysis/                   assembly, scatter, solvers, field post-processing, integrals
  6   dump/, archive/, plot/      text views, persistence, plot pictures
  7   py/                         the binding layer and the Python-facing bodies

Folders of one layer are siblings and include none of each other, so no two folders include
each other. A path's home is the HOMES entry its first folder names. A file with no home, or a
quoted include that names no file under src/, is an error too: a new home gets its line here and
in ARCHITECTURE.md.

Includes are found as the compiler finds them: `"…"` relative to the including file first, then
from src/; `<…>` from src/ (the build's include directory), any other `<…>` being a system header.
Comments are skipped; `# include`, indented directives and backslash-continued lines are read.
An include through a macro cannot be followed and is refused.

A forward declaration at namespace scope (`class X;`, `template <class T> struct X;`,
`enum class X : int;`, at any indentation inside namespace blocks) of a type defined only in a
higher layer, or in a sibling folder and no lower layer, is a dependency as well and is refused the
same way.

The binding runtime (py/binding/) knows no domain: it includes only itself and the base/
infrastructure, not the base/ headers that name domain concepts (BINDING_REFUSES), and forward
declares no type defined elsewhere.

Usage: check_includes.py [ROOT]   (ROOT holds src/; the repository by default)
"""
import bisect
import os
import pathlib
import re
import sys

ORDER = ["0", "1", "2", "3", "4", "5", "6", "7"]

# One line per top-level folder. Folders of one layer are siblings: neither includes the other.
HOMES = {
    "base": "0",
    "atoms": "1",
    "containers": "2",
    "meshing": "3",
    "exchange": "3",
    "ops": "3",
    "models": "4",
    "analysis": "5",
    "dump": "6",
    "archive": "6",
    "plot": "6",
    "py": "7",
}

# The binding runtime and what it may include: itself and base/, less the domain words of base/.
BINDING = "py/binding"
BINDING_ALLOWS = ("py/binding", "base")
BINDING_REFUSES = ("base/option_enums", "base/physics_category")

SOURCES = {".hpp", ".cpp", ".h", ".inc"}

# Comments and literals, in one scan; a quote after a letter or digit is a digit separator.
LEXEMES = re.compile(
    r"""(?P<comment>//(?:[^\n\\]|\\.)*|/\*.*?(?:\*/|\Z))
      | (?P<raw>(?<!\w)(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\(.*?\)(?P=delim)")
      | (?P<string>(?<!\w)(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
      | (?P<char>(?<!\w)(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*')""",
    re.S | re.X,
)
DIRECTIVE = re.compile(r"\s*#")
INCLUDE = re.compile(r"\s*#\s*include(?:_next)?\b\s*(.*)")
INCLUDED = re.compile(r'"([^"\n]+)"|<([^>\n]+)>')
DELIMITER = re.compile(r"[{};]")
NEWLINE = re.compile(r"\n")
TEMPLATE = re.compile(r"template\s*<")
TYPE = re.compile(
    r"(?:class|struct|union|enum(?:\s+(?:class|struct))?)\s+"
    r"(?:(?:\[\[.*?\]\]|alignas\s*\([^)]*\))\s*)*"
    r"(?P<name>\w+)\s*(?:final\b\s*)?(?::[^;{}]*)?"
)
NAMESPACE = re.compile(r'(?:inline\s+)?namespace\b\s*(?:\[\[.*?\]\]\s*)?(?P<name>[\w:\s]*)|extern\s*""')
INLINE = re.compile(r"\binline\b")
ANONYMOUS = "(anonymous)"


def folder_of(rel: pathlib.PurePosixPath):
    """The HOMES entry a path lies under, else None."""
    parts = rel.parts[:-1] + (rel.stem,)
    for n in range(len(parts), 0, -1):
        folder = "/".join(parts[:n])
        if folder in HOMES:
            return folder
    return None


def home_of(rel: pathlib.PurePosixPath):
    folder = folder_of(rel)
    return None if folder is None else HOMES[folder]


def rank(layer: str) -> int:
    return ORDER.index(layer)


def within(rel: pathlib.PurePosixPath, folders) -> bool:
    text = rel.as_posix()
    stem = rel.with_suffix("").as_posix()
    return any(text.startswith(f + "/") or stem == f for f in folders)


def binding_may_include(rel: pathlib.PurePosixPath) -> bool:
    return within(rel, BINDING_ALLOWS) and not within(rel, BINDING_REFUSES)


def views(text: str):
    """The text with comments blanked (for directives), and with literals and directives blanked
    too (for declarations); both keep every newline, so offsets map to the same lines."""
    directives, code = [], []
    at = 0
    for m in LEXEMES.finditer(text):
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        directives.append(text[at : m.start()])
        code.append(text[at : m.start()])
        body = m.group()
        newlines = "\n" * body.count("\n")
        if kind == "comment":
            directives.append(" " + newlines)
            code.append(" " + newlines)
        else:
            directives.append(body if kind != "raw" else '""' + newlines)
            code.append('""' + newlines if kind != "char" else "''" + newlines)
        at = m.end()
    directives.append(text[at:])
    code.append(text[at:])
    lines = "".join(directives).split("\n")
    code_lines = "".join(code).split("\n")
    joined = []  # (line number, directive text joined across backslash-newlines)
    number = 0
    while number < len(lines):
        first = number
        line = lines[number]
        if DIRECTIVE.match(line):
            while line.endswith("\\") and number + 1 < len(lines):
                code_lines[number] = ""
                number += 1
                line = line[:-1] + lines[number]
            code_lines[number] = ""
            joined.append((first + 1, line))
        number += 1
    return joined, "\n".join(code_lines)


def skip_templates(head: str) -> str:
    """The declaration after its template headers (a `>` within brackets closes none)."""
    while True:
        m = TEMPLATE.match(head)
        if not m:
            return head
        angles, brackets, i = 1, 0, m.end()
        while i < len(head) and angles:
            c = head[i]
            brackets += (c in "([") - (c in ")]")
            if not brackets:
                angles += (c == "<") - (c == ">")
            i += 1
        head = head[i:].lstrip()


def declarations(code: str):
    """Types declared (`;`) and defined (`{`) at namespace scope: (qualified name, offset, defines).
    Names in an unnamed namespace are local to their file and left out."""
    found = []
    scopes = []  # the names a namespace block adds (none for a linkage block), None for others
    start = 0
    for m in DELIMITER.finditer(code):
        mark = m.group()
        raw = code[start : m.start()]
        head = raw.lstrip()
        offset = start + len(raw) - len(head)
        start = m.end()
        if mark == "}":
            if scopes:
                scopes.pop()
            continue
        head = head.rstrip()
        at_namespace = None not in scopes
        if mark == "{":
            n = NAMESPACE.fullmatch(head)
            if n is None:
                scopes.append(None)
            elif n.group("name") is None:
                scopes.append(())
            else:
                names = [INLINE.sub("", w).strip() for w in n.group("name").split("::")]
                scopes.append(tuple(w or ANONYMOUS for w in names))
        if not at_namespace:
            continue
        body = skip_templates(head)
        t = TYPE.fullmatch(body)
        if t is None:
            continue
        path = [w for scope in scopes[: len(scopes) - (mark == "{")] for w in scope]
        if ANONYMOUS in path:
            continue
        offset += len(head) - len(body) + t.start("name")
        found.append(("::".join(path + [t.group("name")]), offset, mark == "{"))
    return found


class Checker:
    def __init__(self, root: pathlib.Path):
        self.src = root / "src"
        self.files = []
        for path in sorted(self.src.rglob("*")):
            if path.suffix in SOURCES and path.is_file():
                rel = pathlib.PurePosixPath(path.relative_to(self.src).as_posix())
                text = path.read_text(encoding="utf-8")
                includes, code = views(text)
                starts = [0] + [m.end() for m in NEWLINE.finditer(code)]
                self.files.append((rel, includes, code, starts, declarations(code)))

    def resolve(self, rel: pathlib.PurePosixPath, target: str, quoted: bool):
        """The file under src/ an include names, as the compiler finds it, else None."""
        bases = [rel.parent, pathlib.PurePosixPath()] if quoted else [pathlib.PurePosixPath()]
        for base in bases:
            path = os.path.normpath((base / target).as_posix())
            if path == ".." or path.startswith("../") or os.path.isabs(path):
                continue
            if (self.src / path).is_file():
                return pathlib.PurePosixPath(path)
        return None

    def run(self):
        defined = {}  # type name -> lowest layer rank defining it at namespace scope
        owners = {}  # type name -> the folders defining it at namespace scope
        binding_safe = set()  # types defined where the binding may look
        for rel, _, _, _, found in self.files:
            layer = home_of(rel)
            if layer is None:
                continue
            for name, _, defines in found:
                if defines:
                    defined[name] = min(defined.get(name, len(ORDER)), rank(layer))
                    owners.setdefault(name, set()).add(folder_of(rel))
                    if binding_may_include(rel):
                        binding_safe.add(name)

        errors = []
        for rel, includes, _, starts, found in self.files:
            mine = home_of(rel)
            if mine is None:
                errors.append(f"src/{rel}: folder has no layer")
                continue
            binding = within(rel, (BINDING,))
            faults = []  # (line, message)
            for name, offset, defines in found:
                if defines:
                    continue
                number = bisect.bisect_right(starts, offset)
                where = f"src/{rel}:{number}"
                if defined.get(name, -1) > rank(mine):
                    theirs = ORDER[defined[name]]
                    message = f"forward declaration of {name} (layer {theirs}) in layer {mine}"
                    faults.append((number, f"{where}: {message}"))
                elif defined.get(name, -1) == rank(mine) and folder_of(rel) not in owners[name]:
                    sibling = min(f for f in owners[name] if HOMES[f] == mine)
                    message = f"forward declaration of {name} ({sibling}/) in {folder_of(rel)}/, its sibling in layer {mine}"
                    faults.append((number, f"{where}: {message}"))
                elif binding and name in defined and name not in binding_safe:
                    message = f"forward declaration of {name}, a domain type, in the binding runtime"
                    faults.append((number, f"{where}: {message}"))
            for number, line in includes:
                m = INCLUDE.match(line)
                if not m:
                    continue
                where = f"src/{rel}:{number}"
                spelled = INCLUDED.match(m.group(1))
                if not spelled:
                    faults.append((number, f"{where}: include of a macro cannot be checked; name the file"))
                    continue
                quoted = spelled.group(1) is not None
                written = spelled.group(1) if quoted else spelled.group(2)
                shown = f'"{written}"' if quoted else f"<{written}>"
                target = self.resolve(rel, written, quoted)
                if target is None:
                    if quoted:
                        faults.append((number, f"{where}: {shown} is not a file under src/"))
                    continue
                named = "" if target.as_posix() == written else f"{target}, "
                theirs = home_of(target)
                if theirs is None:
                    faults.append((number, f"{where}: {shown} is in a folder that has no layer"))
                elif rank(theirs) > rank(mine):
                    faults.append((number, f"{where}: {shown} ({named}layer {theirs}) included from layer {mine}"))
                elif theirs == mine and folder_of(target) != folder_of(rel):
                    message = f"{shown} ({named}{folder_of(target)}/) included from {folder_of(rel)}/, its sibling in layer {mine}"
                    faults.append((number, f"{where}: {message}"))
                elif binding and not binding_may_include(target):
                    faults.append(
                        (number, f"{where}: {shown} ({named}a domain header) included from the binding runtime")
                    )
            errors.extend(message for _, message in sorted(faults, key=lambda f: f[0]))
        return errors


def main(argv) -> int:
    root = pathlib.Path(argv[0]) if argv else pathlib.Path(__file__).resolve().parent.parent
    errors = Checker(root).run()
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"check_includes: {len(errors)} include(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
