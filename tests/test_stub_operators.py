"""The operator methods the stub declares are those the classes answer: a reflected form
(`__radd__`, `__ror__`, …) only where the class's slot answers a left operand that the left
operand's own class does not, and every declared form answers some operand."""
import ast
import operator
import pathlib

import pytest

import pymavlor as pm

STUB = pathlib.Path(pm.__file__).resolve().parent / "_pymavlor.pyi"
BINARY = {"add": operator.add, "sub": operator.sub, "mul": operator.mul, "truediv": operator.truediv,
          "pow": operator.pow, "or": operator.or_}
UNARY = ("neg", "pos", "abs", "invert")


def stub_members():
    """{class name: set of dunder operator names} as the stub declares them."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names = {f.name for f in node.body if isinstance(f, ast.FunctionDef)}
            out[node.name] = {n for n in names if n.strip("_").lstrip("r") in BINARY or n.strip("_") in UNARY}
    return out


@pytest.fixture(scope="module")
def samples():
    """One instance of every class with operator slots, on one Coords."""
    c = pm.Coords(2)
    a, b, d, e = (c.add_node(p) for p in ([0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]))
    mesh = pm.Mesh(c, "QUA4")
    mesh[0].add_cell([a, b, d, e])
    fes = pm.FiniteElementSpace(mesh)
    nf = pm.NodeField(mesh, ["T"]) + 1.0
    ef = pm.ElementField(fes, ["s"]) + 1.0
    heat = pm.heat_conduction(fes)
    k = pm.stiffness(heat, pm.material_field(heat, [("k", 1.0)]))
    evolution = pm.Evolution([(0.0, 0.0), (1.0, 1.0)])
    poi = pm.Mesh(c, "POI1")
    poi[0].add_cell([a])
    return {"Node": a, "Mesh": mesh, "SubMesh": poi[0], "FiniteElementSpace": fes, "SubFiniteElementSpace": fes[0],
            "NodeField": nf, "SubNodeField": nf[0], "ElementField": ef, "SubElementField": ef[0], "Matrix": k,
            "SubMatrix": k[0], "Model": heat, "SubModel": heat[0], "Evolution": evolution,
            "SubEvolution": evolution[0], "poi_mesh": poi}


def answers(call):
    """Whether a slot call answers (a result or a failure of its own) rather than NotImplemented."""
    try:
        return call() is not NotImplemented
    except TypeError:
        return False
    except Exception:  # a refusal of the operands' contents: the slot took them
        return True


def needed_reflected(cls_name, obj, lefts):
    """The reflected forms Python reaches on `obj`: some left operand whose own class does not
    answer the operator, while obj's reflected method does."""
    cls = type(obj)
    out = set()
    for op in BINARY:
        name = f"__r{op}__"
        if not hasattr(cls, name):
            continue
        for left in lefts:
            if isinstance(left, cls):
                continue
            forward = getattr(type(left), f"__{op}__", None)
            if forward is not None and answers(lambda: forward(left, obj)):
                continue
            if answers(lambda: getattr(cls, name)(obj, left)):
                out.add(name)
                break
    return out


def test_reflected_and_unary_forms_in_the_stub_are_those_the_slots_answer(samples):
    declared = stub_members()
    lefts = list(samples.values()) + [2.0, 3, "text", None]
    for cls_name, obj in samples.items():
        if cls_name == "poi_mesh":
            continue
        members = declared[cls_name]
        reflected = {n for n in members if n.startswith("__r") and n.strip("_").startswith("r")
                     and n.strip("_")[1:] in BINARY}
        assert reflected == needed_reflected(cls_name, obj, lefts), cls_name
        for name in members - reflected:
            assert hasattr(type(obj), name), f"{cls_name}.{name} is declared but not a slot"
        for op in UNARY:
            name = f"__{op}__"
            if hasattr(type(obj), name):
                assert (name in members) == answers(lambda: getattr(type(obj), name)(obj)), f"{cls_name}.{name}"


def test_number_left_of_a_field_is_refused_and_not_declared(samples):
    for cls_name in ("NodeField", "SubNodeField", "ElementField", "SubElementField"):
        f = samples[cls_name]
        for op in (operator.add, operator.sub, operator.mul, operator.truediv, operator.pow):
            with pytest.raises(TypeError):
                op(2.0, f)
        assert not {"__radd__", "__rsub__", "__rmul__", "__rtruediv__", "__rpow__"} & stub_members()[cls_name]
    # What the stub keeps works: a number times a matrix, a mesh composed with a node.
    assert (2.0 * samples["Matrix"]).n_rows() == samples["Matrix"].n_rows()
    assert len(samples["poi_mesh"] | samples["Node"]) == 1
