"""Legacy VTK files and series written by export_vtk, read back with meshio and vtk."""
import json
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import pymavlor as pm
from conftest import time_budget


def two_triangles(coords=((0, 0), (1, 0), (1, 1), (0, 1))):
    c = pm.Coords(2)
    n = [c.add_node(list(p)) for p in coords]
    m = pm.Mesh(c, "TRI3")
    m[0].add_cell([n[0], n[1], n[2]])
    m[0].add_cell([n[0], n[2], n[3]])
    return c, n, m


def tri_and_quad():
    """Two triangles and a quadrangle (TRI3 submesh first), on nodes 0..5."""
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0, 0], [1, 0], [1, 1], [0, 1], [2, 0], [2, 1])]
    t = pm.Mesh(c, "TRI3")
    t[0].add_cell([n[0], n[1], n[2]])
    t[0].add_cell([n[0], n[2], n[3]])
    q = pm.Mesh(c, "QUA4")
    q[0].add_cell([n[1], n[4], n[5], n[2]])
    return c, n, t | q


def test_ascii_mesh_text(tmp_path):
    c, n, m = two_triangles(((0.1 + 0.2, 0.0), (2.0, 0.0), (1.0, 1e-7), (0.0, 1e21)))
    p = tmp_path / "m.vtk"
    pm.export_vtk(m, str(p))
    assert p.read_text() == (
        "# vtk DataFile Version 3.0\npymavlor mesh\nASCII\nDATASET UNSTRUCTURED_GRID\n"
        "POINTS 4 double\n0.30000000000000004 0 0\n2 0 0\n1 0.0000001 0\n0 1000000000000000000000 0\n"
        "CELLS 2 8\n3 0 1 2\n3 0 2 3\nCELL_TYPES 2\n5\n5\n")


def test_binary_mesh_bytes(tmp_path):
    c, n, m = two_triangles()
    p = tmp_path / "m.vtk"
    pm.export_vtk(m, str(p), binary=True)
    data = p.read_bytes()
    head = b"# vtk DataFile Version 3.0\npymavlor mesh\nBINARY\nDATASET UNSTRUCTURED_GRID\nPOINTS 4 double\n"
    assert data.startswith(head)
    rest = data[len(head):]
    assert struct.unpack(">12d", rest[:96]) == (0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0)
    assert rest[96:97] == b"\n" and rest[97:].startswith(b"CELLS 2 8\n")
    cells = rest[97 + len(b"CELLS 2 8\n"):]
    assert struct.unpack(">8i", cells[:32]) == (3, 0, 1, 2, 3, 0, 2, 3)
    assert cells[32:] == b"\nCELL_TYPES 2\n" + struct.pack(">2i", 5, 5) + b"\n"


def node_field(c, nodes, names, value):
    """One zone over the nodes, value(i, name) at node i."""
    p = pm.Mesh(c, "POI1")
    for node in nodes:
        p[0].add_cell([node])
    f = pm.NodeField(p, list(names))
    for i, node in enumerate(nodes):
        for name in names:
            f[0].set_value(node, name, value(i, name))
    return f


def fields(c, n, m):
    f = node_field(c, n, ["u x", "u_y"], lambda i, name: 0.5 * i if name == "u x" else -1.0 * i)
    e = pm.ElementField(pm.FiniteElementSpace(m), ["s"])
    v = 1.0
    for zone in e:
        for cell in range(zone.cell_count()):
            for g in range(zone.gauss_count()):
                zone.set(cell, g, 0, v + g)
            v += 10.0
    return f, e


@pytest.mark.parametrize("binary", [False, True])
def test_meshio_and_vtk_read_our_files(tmp_path, binary):
    meshio = pytest.importorskip("meshio")
    vtk = pytest.importorskip("vtk")
    from vtk.util.numpy_support import vtk_to_numpy

    c, n, m = tri_and_quad()
    f, e = fields(c, n, m)
    xyz = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0, 0], [2, 1, 0]], dtype=float)
    cell_means = [1.0 + 1.0, 11.0 + 1.0, 21.0 + 1.5]  # means over 3, 3 and 4 Gauss points
    for field, title in ((None, "mesh"), (f, "node field"), (e, "element field")):
        p = tmp_path / f"{title.replace(' ', '_')}.vtk"
        pm.export_vtk(m, str(p), field, binary)
        assert p.read_bytes().split(b"\n")[1:3] == [b"pymavlor " + title.encode(), b"BINARY" if binary else b"ASCII"]
        r = meshio.read(str(p))
        np.testing.assert_array_equal(r.points, xyz)
        assert [(b.type, b.data.tolist()) for b in r.cells] == [("triangle", [[0, 1, 2], [0, 2, 3]]),
                                                                ("quad", [[1, 4, 5, 2]])]
        reader = vtk.vtkUnstructuredGridReader()
        reader.SetFileName(str(p))
        reader.ReadAllScalarsOn()
        reader.Update()
        grid = reader.GetOutput()
        np.testing.assert_array_equal(vtk_to_numpy(grid.GetPoints().GetData()), xyz)
        assert [grid.GetCellType(i) for i in range(grid.GetNumberOfCells())] == [5, 5, 9]
        if field is f:
            assert sorted(r.point_data) == ["u_x", "u_y"]
            np.testing.assert_array_equal(r.point_data["u_x"].ravel(), 0.5 * np.arange(6))
            np.testing.assert_array_equal(vtk_to_numpy(grid.GetPointData().GetArray("u_y")), -np.arange(6.0))
        if field is e:
            np.testing.assert_allclose(np.concatenate(r.cell_data["s"]).ravel(), cell_means)
            np.testing.assert_allclose(vtk_to_numpy(grid.GetCellData().GetArray("s")), cell_means)


def test_partial_node_field_writes_zero(tmp_path):
    c, n, m = two_triangles()
    f = node_field(c, [n[2]], ["T"], lambda i, name: 7.0)
    p = tmp_path / "f.vtk"
    pm.export_vtk(m, str(p), f)
    assert p.read_text().split("POINT_DATA 4\n")[1] == "SCALARS T double 1\nLOOKUP_TABLE default\n0\n0\n7\n0\n"


@pytest.mark.parametrize("binary", [False, True])
def test_a_field_on_the_left_cell_of_two_reads_back_zero_at_the_other_nodes(tmp_path, binary):
    meshio = pytest.importorskip("meshio")
    c = pm.Coords(2)
    n = [c.add_node([float(i), float(j)]) for j in (0, 1) for i in (0, 1, 2)]
    m = pm.Mesh(c, "QUA4")
    m[0].add_cell([n[0], n[1], n[4], n[3]])
    m[0].add_cell([n[1], n[2], n[5], n[4]])
    left = pm.Mesh(c, "QUA4")
    left[0].add_cell([n[0], n[1], n[4], n[3]])
    p = tmp_path / "partial.vtk"
    pm.export_vtk(m, str(p), pm.NodeField(left, ["T"]) + 7.0, binary)
    r = meshio.read(str(p))
    got = dict(zip(map(tuple, r.points[:, :2].tolist()), r.point_data["T"].ravel().tolist()))
    assert got == {(0, 0): 7, (1, 0): 7, (2, 0): 0, (0, 1): 7, (1, 1): 7, (2, 1): 0}


def test_refusals_keep_the_previous_file(tmp_path):
    c, n, m = two_triangles()
    other = pm.Mesh(c, "TRI3")
    other[0].add_cell([n[1], n[2], n[3]])
    foreign = pm.ElementField(pm.FiniteElementSpace(other), ["s"])
    p = tmp_path / "keep.vtk"
    p.write_text("previous")
    with pytest.raises(RuntimeError, match="^vtk: a mesh submesh carries no element-field zone — the field must "
                                           "come from a space built on this mesh$"):
        pm.export_vtk(m, str(p), foreign)
    # A node field on none of the mesh's nodes would be written as zeros only.
    outside = node_field(c, [c.add_node([5.0, 5.0]), c.add_node([6.0, 5.0])], ["T", "q"], lambda i, name: 1.0)
    with pytest.raises(RuntimeError, match=r"^export_vtk: node field #0 \(T, q\) defines no node of the mesh "
                                           r"\(4 nodes\): all its 2 node\(s\) lie elsewhere$"):
        pm.export_vtk(m, str(p), outside)
    with pytest.raises(TypeError, match="^field must be a NodeField, an ElementField or an Evolution$"):
        pm.export_vtk(m, str(p), pm.NodeField(m, ["T"])[0])
    with pytest.raises(RuntimeError, match="^I/O error: "):
        pm.export_vtk(m, str(tmp_path / "no" / "such" / "dir.vtk"))
    with pytest.raises(TypeError):
        pm.export_vtk(m, str(p), None, 1)
    assert p.read_text() == "previous"
    assert sorted(os.listdir(tmp_path)) == ["keep.vtk"]


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    """A write cut short by the file-size limit is an I/O error; the old file stays whole."""
    p = tmp_path / "big.vtk"
    p.write_text("previous")
    code = (
        "import resource, pymavlor as pm\n"
        "c = pm.Coords(3)\n"
        "m = pm.Mesh(c, 'POI1')\n"
        "for i in range(20000): m[0].add_cell([c.add_node([i * 0.1, 0.5, 0.25])])\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))\n"
        f"try:\n pm.export_vtk(m, {str(p)!r})\n"
        "except RuntimeError as e:\n print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=time_budget(120))
    assert out.stdout.startswith("I/O error: File too large"), out.stdout + out.stderr
    assert p.read_text() == "previous"
    assert os.listdir(tmp_path) == ["big.vtk"]


def test_empty_mesh_and_array_names(tmp_path):
    c = pm.Coords(3)
    p = tmp_path / "empty.vtk"
    pm.export_vtk(pm.Mesh(c, "TRI3"), str(p), binary=True)
    assert p.read_bytes().endswith(b"POINTS 0 double\n\nCELLS 0 0\n\nCELL_TYPES 0\n\n")
    pm.export_vtk(pm.Mesh(c, "TRI3"), str(p))
    assert p.read_text().endswith("POINTS 0 double\nCELLS 0 0\nCELL_TYPES 0\n")


@pytest.mark.parametrize("binary", [False, True])
def test_series_of_node_fields(tmp_path, binary):
    meshio = pytest.importorskip("meshio")
    c, n, m = tri_and_quad()
    base = node_field(c, n, ["T"], lambda i, name: float(i))
    frames = [base + 100.0 * k for k in range(3)]  # one support for every frame
    evolution = pm.Evolution([(t, f) for t, f in zip([0.0, 0.5, 1.0], frames)])
    out = tmp_path / "out"
    out.mkdir()
    assert pm.export_vtk(m, str(out / "run.vtk.series"), evolution, binary) is None
    names = ["run_0000.vtk", "run_0001.vtk", "run_0002.vtk"]
    assert sorted(os.listdir(out)) == sorted(names + ["run.vtk.series"])
    text = (out / "run.vtk.series").read_text()
    assert json.loads(text) == {"file-series-version": "1.0",
                                "files": [{"name": x, "time": t} for x, t in zip(names, [0, 0.5, 1])]}
    assert text.splitlines()[-3] == '    { "name": "run_0002.vtk", "time": 1 }'
    for k, x in enumerate(names):
        r = meshio.read(str(out / x))
        np.testing.assert_array_equal(r.point_data["T"].ravel(), 100.0 * k + np.arange(6))


def test_series_stems_and_refusals(tmp_path):
    c, n, m = two_triangles()
    f = node_field(c, n, ["T"], lambda i, name: float(i))
    one = pm.Evolution([(2.0, f)])
    pm.export_vtk(m, str(tmp_path / "results.case.vtk.series"), one)
    odd = tmp_path / 'a"b.vtk.series'
    pm.export_vtk(m, str(odd), one)
    assert json.loads(odd.read_text())["files"] == [{"name": 'a"b_0000.vtk', "time": 2}]
    assert sorted(os.listdir(tmp_path)) == ['a"b.vtk.series', 'a"b_0000.vtk', "results.case.vtk.series",
                                            "results_0000.vtk"]
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(RuntimeError, match="^vtk: a series needs an evolution of fields, not of scalars$"):
        pm.export_vtk(m, str(tmp_path / "s.vtk.series"), pm.Evolution([(0.0, 1.0), (1.0, 2.0)]))
    with pytest.raises(RuntimeError, match="^I/O error: "):
        pm.export_vtk(m, str(tmp_path / "missing" / "s.vtk.series"), one)
    other = pm.Mesh(c, "TRI3")
    other[0].add_cell([n[1], n[2], n[3]])
    foreign = pm.ElementField(pm.FiniteElementSpace(other), ["s"])
    with pytest.raises(RuntimeError, match="carries no element-field zone"):
        pm.export_vtk(m, str(tmp_path / "e.vtk.series"), pm.Evolution([(0.0, foreign), (1.0, foreign)]))
    with pytest.raises(TypeError, match="^field must be a NodeField, an ElementField or an Evolution$"):
        pm.export_vtk(m, str(tmp_path / "x.vtk.series"), one[0])
    assert sorted(os.listdir(tmp_path)) == before
