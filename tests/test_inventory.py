"""Every registered name, its displayed signature and the docstrings the documentation quotes,
against one table (tests/data/inventory.json).

Table rows: functions [name, signature, mode?, text?]; classes [name, signature, mode?, text?,
members], members [name, kind, signature, mode?, text?]. A signature is written as Python shows it
without `$self`/`$cls`; a docstring is compared with its line breaks read as spaces, whole
("exact"), its first paragraph ("first"), or its beginning ("begins").
"""
import json
import pathlib
import re

TABLE = json.loads((pathlib.Path(__file__).parent / "data" / "inventory.json").read_text(encoding="utf-8"))
KINDS = {"method_descriptor": "method", "classmethod_descriptor": "classmethod", "getset_descriptor": "getter"}


def shown_signature(name, obj):
    sig = getattr(obj, "__text_signature__", None)
    if sig is None:
        return None
    return name + "(" + re.sub(r"^\$(self|cls),?\s*", "", sig[1:-1]) + ")"


def doc_mismatch(where, doc, mode, text):
    doc = doc or ""
    flat = doc.replace("\n", " ")
    ok = {
        "exact": flat == text,
        "first": doc.split("\n\n")[0].replace("\n", " ") == text,
        "begins": flat.startswith(text),
    }[mode]
    return [] if ok else [f"{where}: docstring {doc!r} is not {mode} {text!r}"]


def test_names_signatures_and_docstrings_match_the_table(pm):
    functions, classes = TABLE["functions"], TABLE["classes"]
    assert pm.__all__ == ["__version__", "__features__"] + [f[0] for f in functions] + [c[0] for c in classes]
    wrong = []
    for name, signature, *doc in functions:
        f = getattr(pm, name)
        if shown_signature(name, f) != signature:
            wrong.append(f"{name}: shows {shown_signature(name, f)}, expected {signature}")
        if doc:
            wrong += doc_mismatch(name, f.__doc__, *doc)
    for name, signature, *doc, members in classes:
        cls = getattr(pm, name)
        if shown_signature(name, cls) != signature:
            wrong.append(f"{name}: shows {shown_signature(name, cls)}, expected {signature}")
        if doc:
            wrong += doc_mismatch(name, cls.__doc__, *doc)
        own = {k: v for k, v in vars(cls).items() if not k.startswith("__")}
        expected = {m[0] for m in members}
        if set(own) != expected:
            wrong.append(f"{name}: missing {sorted(expected - set(own))}, extra {sorted(set(own) - expected)}")
        for member, kind, msig, *mdoc in members:
            if member not in own:
                continue
            obj, where = own[member], f"{name}.{member}"
            if KINDS.get(type(obj).__name__) != kind:
                wrong.append(f"{where}: a {type(obj).__name__}, expected a {kind}")
            if shown_signature(member, obj) != msig:
                wrong.append(f"{where}: shows {shown_signature(member, obj)}, expected {msig}")
            if mdoc:
                wrong += doc_mismatch(where, obj.__doc__, *mdoc)
    assert wrong == []
