"""Structured generators (sweep, sweep_solid, transfinite, extrude, revolve), chain and border from Python."""
import math
import random

import numpy as np
import pytest

import pymavlor as pm
from meshes import planar_grid


def cells_xyz(mesh, s=0):
    """Node positions of every cell of zone s, as an array (cells, nodes, dim)."""
    return np.array([[mesh.node(s, c, j).position() for j in range(len(mesh.cell(s, c)))]
                     for c in range(mesh[s].cell_count())], dtype=float)


def geometry(mesh):
    return [(mesh[s].element_type, np.round(cells_xyz(mesh, s), 12).tolist()) for s in range(len(mesh))]


def ids(mesh, s=0):
    return [[mesh.node(s, c, j).id for j in range(len(mesh.cell(s, c)))] for c in range(mesh[s].cell_count())]


def quad_area(q):
    """Signed areas of 2-D quadrangles (shoelace), one per row of an array (cells, 4, 2)."""
    x, y = q[..., 0], q[..., 1]
    return 0.5 * np.sum(x * np.roll(y, -1, axis=1) - np.roll(x, -1, axis=1) * y, axis=1)


def hex_volume(h):
    """Volumes of hexahedra with planar faces through the divergence theorem on their six faces split in
    triangles: exact for the straight-edged cells built here."""
    faces = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6), (3, 0, 4, 7)]
    vol = np.zeros(len(h))
    for f in faces:
        a, b, c, d = (h[:, k] for k in f)
        centre = (a + b + c + d) / 4
        for p, q in ((a, b), (b, c), (c, d), (d, a)):
            vol += np.einsum("ij,ij->i", centre, np.cross(p, q)) / 6
    return vol


def segment(c, x0, x1, n):
    return pm.line(c.add_node(x0), c.add_node(x1), n)


def square_sides(n1=2, n2=3, corners=((0, 0), (1, 0), (1, 1), (0, 1))):
    c = pm.Coords(2)
    p = [c.add_node(list(x)) for x in corners]
    n = (n1, n2, n1, n2)
    return c, [pm.line(p[k], p[(k + 1) % 4], n[k]) for k in range(4)]


def twins():
    """(function name, first mesh, arguments after it) for every generator here."""
    c2 = pm.Coords(2)
    a, b = segment(c2, [0, 0], [3, 0], 3), segment(c2, [0, 2], [3, 2], 3)
    c3 = pm.Coords(3)
    nodes = [c3.add_node(x) for x in ([0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0])]
    quad = pm.Mesh(c3, "QUA4")
    quad[0].add_cell(nodes)
    _, sides = square_sides()
    return [
        ("sweep", a, (b, 2)),
        ("sweep", a, (b, 2, None)),
        ("sweep", a, (b, 2, "TRI3")),
        ("sweep_solid", quad, (pm.translate(quad, [0, 0, 1]), 3)),
        ("transfinite", sides[0], tuple(sides[1:])),
        ("transfinite", sides[0], tuple(sides[1:]) + ("QUA9",)),
        ("extrude", a, ([0, 1], 2)),
        ("revolve", a, (math.pi, 3, [0, -1])),
        ("revolve", a, (math.pi, 3, (0, -1), None)),
        ("revolve", quad, (2 * math.pi, 4, [2, 0, 0], [0, 1, 0])),
        ("border", pm.extrude(a, [0, 1], 2), ()),
        ("border", pm.extrude(a, [0, 1], 2), (45,)),
        ("chain", a, ()),
    ]


@pytest.mark.parametrize("case", range(len(twins())))
def test_function_and_twin_build_equal_meshes(case):
    name, first, args = twins()[case]
    f = getattr(pm, name)
    r, s = f(first, *args), getattr(first, name)(*args)
    assert r is not s and r is not first
    assert geometry(r) == geometry(s) and len(r) > 0
    assert pm.Mesh.__dict__[name].__text_signature__.startswith("($self")


def test_defaults_are_the_omitted_arguments():
    _, sides = square_sides()
    plain = pm.transfinite(*sides)
    assert plain.element_types() == ["QUA4"]
    assert geometry(pm.transfinite(*sides, element_type=None)) == geometry(plain)
    assert geometry(sides[0].transfinite(*sides[1:], None)) == geometry(plain)
    c = pm.Coords(2)
    a = segment(c, [1, 0], [2, 0], 2)
    assert geometry(pm.revolve(a, 1.0, 2, [0, 0], axis=None)) == geometry(pm.revolve(a, 1.0, 2, [0, 0]))
    strip = pm.extrude(a, [0, 1], 1)
    assert geometry(pm.border(strip, None)) == geometry(pm.border(strip)) == geometry(strip.border(angle_deg=None))


def test_revolved_segment_has_the_polygonal_ring_area_and_closes():
    for n in (3, 8, 40):
        c = pm.Coords(2)
        m = segment(c, [1, 0], [3, 0], 4)
        before = c.capacity()
        r = pm.revolve(m, 2 * math.pi, n, [0, 0])
        assert c.capacity() - before == (n - 1) * 5
        areas = quad_area(cells_xyz(r))
        assert np.all(areas > 0)
        assert math.isclose(areas.sum(), n / 2 * math.sin(2 * math.pi / n) * (9 - 1), rel_tol=1e-13)
        last = ids(r)[-4:]
        assert [cell[2:] for cell in last] == [cell[::-1] for cell in ids(m)]  # back onto the source
    # half a turn stays open: n new layers
    c = pm.Coords(2)
    m = segment(c, [1, 0], [3, 0], 4)
    pm.revolve(m, math.pi, 4, [0, 0])
    assert c.capacity() == 5 + 4 * 5


def test_extruded_and_swept_solids_have_closed_form_volumes():
    quad, _ = planar_grid(3, 3, size=(1.0, 2.0), dim=3)
    hexes = quad.extrude([0.1, 0, 0.5], 4)
    v = hex_volume(cells_xyz(hexes))
    assert hexes.element_types() == ["HEX8"] and np.all(v > 0) and math.isclose(v.sum(), 2 * 0.5, rel_tol=1e-13)
    solid = pm.sweep_solid(quad, pm.translate(quad, [0, 0, -0.25]), 2)
    assert math.isclose(-hex_volume(cells_xyz(solid)).sum(), 2 * 0.25, rel_tol=1e-13)
    tri = pm.convert(quad, "TRI3").extrude([0, 0, 1], 1)
    assert tri.element_types() == ["PENTA6"] and tri.cell_counts() == [18]


def vtk_cell_volumes(mesh, path):
    """The signed volumes vtkCellSizeFilter gives the cells of our VTK file of `mesh`, zone after zone."""
    vtk = pytest.importorskip("vtk")
    from vtk.util.numpy_support import vtk_to_numpy
    pm.export_vtk(mesh, str(path))
    reader = vtk.vtkUnstructuredGridReader()
    reader.SetFileName(str(path))
    sizes = vtk.vtkCellSizeFilter()
    sizes.SetInputConnection(reader.GetOutputPort())
    sizes.Update()
    return vtk_to_numpy(sizes.GetOutput().GetCellData().GetArray("Volume"))


@pytest.mark.parametrize("sweep,volume", [
    (lambda m: pm.extrude(m, [0, 0, -0.5], 2), 0.5 * 2),
    (lambda m: pm.extrude(m, [0.2, 0.1, 0.5], 3), 0.5 * 2),
    # the source turned into the plane y = 0 at 1 ≤ x ≤ 2, then a quarter of a ring either way
    (lambda m: pm.revolve(pm.translate(pm.rotate(m, math.pi / 2, [0, 0, 0], [1, 0, 0]), [1, 0, 0]),
                          math.pi / 2, 8, [0, 0, 0], [0, 0, 1]), 8 * 0.5 * math.sin(math.pi / 16) * 3 * 2),
    (lambda m: pm.revolve(pm.translate(pm.rotate(m, math.pi / 2, [0, 0, 0], [1, 0, 0]), [1, 0, 0]),
                          -math.pi / 2, 8, [0, 0, 0], [0, 0, 1]), 8 * 0.5 * math.sin(math.pi / 16) * 3 * 2),
], ids=["extrude_down", "extrude_slanted_up", "revolve_plus_90", "revolve_minus_90"])
def test_extrude_and_revolve_give_positive_vtk_volumes_whichever_way_they_sweep(tmp_path, sweep, volume):
    quad, _ = planar_grid(2, 2, size=(1.0, 2.0), dim=3)
    tri, _ = planar_grid(2, 2, kind="TRI3", size=(1.0, 2.0), dim=3)
    for source, kind in ((quad, "HEX8"), (tri, "PENTA6"), (pm.invert(quad), "HEX8")):
        solid = sweep(source)
        assert solid.element_types() == [kind]
        v = vtk_cell_volumes(solid, tmp_path / "solid.vtk")
        assert len(v) == solid[0].cell_count() and v.min() > 0
        assert math.isclose(v.sum(), volume, rel_tol=1e-12)


def test_transfinite_of_a_quarter_annulus_lies_on_the_polar_grid():
    c = pm.Coords(2)
    o, a, b, d, e = (c.add_node(x) for x in ([0, 0], [1, 0], [2, 0], [0, 2], [0, 1]))
    sides = [pm.line(a, b, 3), pm.arc(b, o, d, 5), pm.line(d, e, 3), pm.arc(e, o, a, 5)]
    patch = pm.transfinite(*sides)
    xyz = cells_xyz(patch)
    r = np.hypot(xyz[..., 0], xyz[..., 1])
    assert np.allclose(np.sort(np.unique(np.round(r, 12))), 1 + np.arange(4) / 3)
    assert np.all(quad_area(xyz) > 0)


def test_sweep_with_a_kind_it_cannot_make_builds_then_drops_the_quadrangles():
    c = pm.Coords(2)
    a, b = segment(c, [0, 0], [3, 0], 3), segment(c, [0, 2], [3, 2], 3)
    before = c.capacity()
    with pytest.raises(RuntimeError, match=r"^sweep: unsupported element type TET4 \(expected QUA4, TRI3, QUA8, QUA9, "
                                           r"TRI6\)$"):
        pm.sweep(a, b, 2, "TET4")
    assert c.capacity() == before + 4
    assert c.gc() == 4
    assert pm.sweep(a, b, 2, "QUA8").element_types() == ["QUA8"]
    assert a.sweep(b, 1, "tri3").element_types() == ["TRI3"]


REFUSALS = [
    ("sweep", lambda a, b, m3: (a, b, 0), "sweep: n_layers must be ≥ 1"),
    ("sweep", lambda a, b, m3: (a, pm.Mesh(a.coords()), 1), "sweep: mesh_b must have exactly one submesh"),
    ("sweep", lambda a, b, m3: (a, m3, 1), "sweep: meshes are attached to different Coords"),
    ("sweep_solid", lambda a, b, m3: (a, b, 1), "sweep_solid: unsupported surface type SEG2 (supported: TRI3, QUA4)"),
    ("extrude", lambda a, b, m3: (a, [0, 1, 0], 1), "extrude: direction has 3 components but node dimension is 2"),
    ("extrude", lambda a, b, m3: (a, [0, math.inf], 1), "extrude: direction must be finite"),
    ("revolve", lambda a, b, m3: (a, 7.0, 1, [0, 0]), "revolve: angle 7 rad exceeds a full turn (|angle| ≤ 2π); "
                                                      "revolve by 2π to close the ring"),
    ("revolve", lambda a, b, m3: (a, 1.0, 1, [0, 0, 0]), "revolve: center has 3 components but the mesh is 2-D"),
    ("revolve", lambda a, b, m3: (m3, 1.0, 1, [0, 0, 0]), "revolve: a 3-D mesh needs a rotation axis"),
    ("revolve", lambda a, b, m3: (m3, 1.0, 1, [0, 0, 0], [0, 0, math.nan]), "revolve: axis must be finite"),
    ("revolve", lambda a, b, m3: (a, 1.0, 1, [0, 0]), "revolve: some node lies on the rotation axis, which would "
                                                      "collapse the cells touching it (move the source off the axis)"),
    ("transfinite", lambda a, b, m3: (a, b, a, b), "transfinite: last node of side1 must equal first node of side2"),
    ("chain", lambda a, b, m3: (pm.extrude(a, [0, 1], 1),), "chain: expects a line mesh (SEG2 or SEG3), got QUA4"),
    ("border", lambda a, b, m3: (a,), "border: only surface meshes (TRI3/QUA4) are supported, got SEG2"),
]


@pytest.mark.parametrize("name,args,message", REFUSALS)
def test_core_refusals_raise_runtime_error_and_add_no_node(name, args, message):
    c = pm.Coords(2)
    a, b = segment(c, [0, 0], [3, 0], 3), segment(c, [0, 2], [3, 2], 3)
    m3 = segment(pm.Coords(3), [1, 0, 0], [2, 0, 0], 2)
    call = args(a, b, m3)
    before = c.capacity()
    for run in (lambda: getattr(pm, name)(*call), lambda: getattr(call[0], name)(*call[1:])):
        with pytest.raises(RuntimeError) as e:
            run()
        assert str(e.value) == message
        assert c.capacity() == before


BAD_CALLS = [
    ("sweep", 1, -1, OverflowError),
    ("sweep", 1, 2.0, TypeError),
    ("sweep", 0, [1], TypeError),
    ("sweep", 2, "HEX99", ValueError),
    ("sweep_solid", 0, None, TypeError),
    ("extrude", 0, "01", TypeError),
    ("extrude", 1, -2, OverflowError),
    ("revolve", 0, "1", TypeError),
    ("revolve", 2, 5, TypeError),
    ("revolve", 3, "abc", TypeError),
    ("transfinite", 3, "X", ValueError),
    ("border", 0, "45", TypeError),
]


@pytest.mark.parametrize("name,position,bad,error", BAD_CALLS)
def test_conversions_name_the_parameter(name, position, bad, error):
    c = pm.Coords(2)
    a, b = segment(c, [1, 0], [3, 0], 2), segment(c, [1, 2], [3, 2], 2)
    good = {"sweep": [b, 2, None], "sweep_solid": [b, 1], "extrude": [[0, 1], 1],
            "revolve": [1.0, 2, [0, 0], None], "transfinite": [b, a, b, None], "border": [None]}[name]
    args = list(good)
    args[position] = bad
    params = getattr(pm, name).__text_signature__.strip("()").split(", ")[1:]
    with pytest.raises(error) as e:
        getattr(pm, name)(a, *args)
    if error is TypeError:
        assert str(e.value).startswith(f"argument '{params[position].split('=')[0]}'")
    with pytest.raises(error) as e:
        getattr(a, name)(*args)
    assert len(e.value.__notes__) == 1
    with pytest.raises(TypeError, match="^argument '"):
        getattr(pm, name)(a[0], *good)


def shoelace(mesh, s):
    xy = cells_xyz(mesh, s)
    return 0.5 * np.sum(xy[:, 0, 0] * xy[:, 1, 1] - xy[:, 1, 0] * xy[:, 0, 1]), np.linalg.norm(
        xy[:, 1] - xy[:, 0], axis=1).sum()


def test_border_of_a_square_with_a_hole():
    m, _ = planar_grid(4, 4, "TRI3", size=(4, 4), keep=lambda i, j: not (1 <= i <= 2 and 1 <= j <= 2))
    loops = pm.border(m)
    assert loops.element_types() == ["SEG2", "SEG2"]
    assert [shoelace(loops, s) for s in range(2)] == [(16.0, 16.0), (-4.0, 8.0)]
    assert loops.cell_counts() == [16, 8]
    assert m.border(angle_deg=45).cell_counts() == [4] * 4 + [2] * 4
    assert m.border(120).cell_counts() == [16, 8]


def test_chain_walks_shuffled_pieces_end_to_end():
    c = pm.Coords(2)
    nodes = [c.add_node([math.cos(t), math.sin(t)]) for t in np.linspace(0, 3, 30)]
    rng = random.Random(3)
    cells = [[nodes[k], nodes[k + 1]] if rng.random() < 0.5 else [nodes[k + 1], nodes[k]] for k in range(29)]
    rng.shuffle(cells)
    m = pm.Mesh(c, "SEG2")
    for cell in cells:
        m[0].add_cell(cell)
    out = m.chain()
    walk = ids(out)
    assert all(walk[k][1] == walk[k + 1][0] for k in range(28))
    assert {walk[0][0], walk[-1][1]} == {nodes[0].id, nodes[-1].id}
    assert geometry(pm.chain(m)) == geometry(out)
    branched = pm.Mesh(c, "SEG2")
    for k in (1, 2, 3):
        branched[0].add_cell([nodes[0], nodes[k]])
    with pytest.raises(RuntimeError, match=f"^chain: node {nodes[0].id} carries 3 segments"):
        pm.chain(branched)
