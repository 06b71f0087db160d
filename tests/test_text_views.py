import builtins
import re

import pytest

import pymavlor as pm

TAG = r"#[0-9a-f]{1,6}"


@pytest.fixture
def small():
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0.0, 0.0], [2.5, -0.0], [3.5, 1e20], [0.125, 1.0])]
    m = pm.Mesh(c, "TRI3")
    m[0].add_cell(n[:3])
    m[0].add_cell([n[0], n[2], n[3]])
    return c, n, m


def dump_of(obj, capsys, **kw):
    assert obj.dump(**kw) is None
    return capsys.readouterr().out


def test_coords_texts(small, capsys):
    c, n, m = small
    c.add_config("ünïcödé")
    assert str(c) == 'Coords: dim=2, configs=2 (active="default"), nodes=4 (0 collected), permutation: identity'
    assert repr(c) == ('Coords { dim: 2, frame: Cartesian, configs: ["default", "ünïcödé"], active: 0, '
                       'node_count: 4, capacity: 4, permutation: false }')
    assert dump_of(c, capsys, precision=0) == (
        str(c) + "\n"
        "node  x                      y  refs\n"
        "   0  0                      0     3\n"
        "   1  2                     -0     2\n"
        "   2  4  100000000000000000000     3\n"
        "   3  0                      1     2\n\n")
    assert dump_of(c, capsys, max_rows=0, max_cols=0) == (
        str(c) + "\nnode  …\n   ⋮  ⋮\n… (4 ligne(s) de plus)\n… (3 colonne(s) de plus)\n\n")


def test_axisymmetric_and_collected(capsys):
    a = pm.Coords.axisymmetric()
    keep = [a.add_node([float(i), 1.0]) for i in range(3)]
    del keep[1]
    assert a.gc() == 1
    assert str(a) == 'Coords: dim=2 (axisymmetric), configs=1 (active="default"), nodes=2 (1 collected), ' \
                     'permutation: identity'
    out = dump_of(a, capsys, precision=1)
    assert out.splitlines()[1:-1] == ["node    r    z  refs", "   0  0.0  1.0     1", "   2  2.0  1.0     1"]
    m = pm.Mesh(a, "SEG2")
    m[0].add_cell(keep)
    # A cell is always shown with x, y whatever the frame.
    assert dump_of(m[0][0], capsys).splitlines()[1] == "node      x      y"


def test_node_texts(capsys):
    c = pm.Coords(3)
    n = c.add_node([1.0, 2.0, 3.0])
    assert str(n) == "<Node #0>"
    assert re.fullmatch(r"Node \{ id: 0, handle: <Coords " + TAG + r">, position: \[1\.0, 2\.0, 3\.0\] \}", repr(n))
    assert dump_of(n, capsys, precision=2) == "Node #0 @ (1.00, 2.00, 3.00)\n"
    tiny = c.add_node([1e-5, -0.0, 1.5e20])
    assert "position: [1e-5, -0.0, 1.5e20]" in repr(tiny)


def test_cell_submesh_and_mesh_texts(small, capsys):
    c, n, m = small
    s = m[0]
    assert str(s) == "SubMesh<TRI3>: 2 cell(s)"
    assert re.fullmatch(r"SubMesh \{ element_type: TRI3, coords: <Coords " + TAG +
                        r">, cell_count: 2, face_color: RgbColor\(180, 200, 230\), sealed: false \}", repr(s))
    out = dump_of(s, capsys)
    lines = out.splitlines()
    assert lines[0] == "SubMesh<TRI3>: 2 cell(s)"
    assert re.fullmatch(r"  coords: <Coords " + TAG + r">, face_color: RgbColor\(180, 200, 230\), sealed: false",
                        lines[1])
    assert lines[2:-1] == ["cell  n0  n1  n2", "   0   0   1   2", "   1   0   2   3"]
    cell = s[1]
    assert re.fullmatch(r"Cell \{ submesh: <SubMesh " + TAG + r">, idx: 1 \}", repr(cell))
    assert dump_of(cell, capsys, precision=1).splitlines()[:-1] == [
        "Cell<TRI3> #1", "node    x                        y", "   0  0.0                      0.0",
        "   2  3.5  100000000000000000000.0", "   3  0.1                      1.0"]
    assert re.fullmatch(r"Mesh: 1 submesh\(es\) \[" + TAG + r"\], 2 cell\(s\) total", str(m))
    assert repr(m).startswith("Mesh { count: 1, summary: 2 cell(s) total, items: [SubMesh { element_type: TRI3")
    out = dump_of(m, capsys).splitlines()
    assert out[0] == str(m)
    assert re.fullmatch(r"── \[0\] <SubMesh " + TAG + r"> ──", out[1])
    assert out[2] == "  SubMesh<TRI3>: 2 cell(s)" and out[4] == "  cell  n0  n1  n2"
    empty = pm.Mesh(c)
    assert str(empty) == "Mesh: 0 submesh(es), 0 cell(s) total"
    assert dump_of(empty, capsys) == "Mesh: 0 submesh(es), 0 cell(s) total\n\n"
    five = pm.Mesh(c)
    for t in ("TRI3", "QUA4", "SEG2", "POI1", "TET4"):
        five.add_sub(pm.Mesh(c, t)[0])
    assert re.fullmatch(r"Mesh: 5 submesh\(es\) \[" + TAG + ", " + TAG + ", " + TAG + r", … \+2\], 0 cell\(s\) total",
                        str(five))
    assert repr(five).count("SubMesh {") == 5


def test_dump_goes_through_print_and_checks_arguments(small, monkeypatch):
    c, n, m = small
    seen = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: seen.append(a))
    m.dump()
    assert len(seen) == 1 and seen[0][0].startswith("Mesh: 1 submesh(es)")

    def broken(*a, **k):
        raise OSError("closed")

    monkeypatch.setattr(builtins, "print", broken)
    with pytest.raises(OSError, match="closed"):
        c.dump()
    monkeypatch.undo()
    with pytest.raises(OverflowError) as e:
        c.dump(precision=-1)
    assert e.value.__notes__ == ["while processing 'precision'"]
    with pytest.raises(ValueError) as e:
        c.dump(precision=65536)
    assert e.value.__notes__ == ["while processing 'precision'"]
    with pytest.raises(TypeError, match=r"^Coords.dump\(\) got an unexpected keyword argument 'rows'$"):
        c.dump(rows=1)
