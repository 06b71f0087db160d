"""pave_volume: HEX8/PENTA6 boundary layers grown inside a closed QUA4/TRI3 envelope, PYRA5 junctions
and a TET4 core, checked as one conforming mesh."""
import signal

import numpy as np
import pytest

import pymavlor as pm
from meshes import gmsh_surface
from conftest import sized_case, time_budget, timed

WRAPPED = "pave_volume: the layer went in cleanly but its inner surface could not be filled with tetrahedra ("

# Outward faces of each kind, in the library's node order (that of VTK but for the wedge).
FACES = {
    "HEX8": [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6), (3, 0, 4, 7)],
    "PENTA6": [(0, 2, 1), (3, 4, 5), (0, 1, 4, 3), (1, 2, 5, 4), (2, 0, 3, 5)],
    "PYRA5": [(0, 3, 2, 1), (0, 1, 4), (1, 2, 4), (2, 3, 4), (3, 0, 4)],
    "TET4": [(1, 2, 3), (0, 3, 2), (0, 1, 3), (0, 2, 1)],
}


def envelope(c, points, quads=(), tris=()):
    blocks = [(t, [int(i) for f in cells for i in f], ["env"]) for t, cells in (("QUA4", quads), ("TRI3", tris))
              if len(cells)]
    return pm.from_arrays(c, list(range(len(points))), [float(x) for p in points for x in p], blocks)[0]["env"]


def box(counts, size=(1, 1, 1), x0=(0, 0, 0), inward=False, start=0):
    """The QUA4 surface of a box, counts[a] quadrangles along axis a."""
    index, points, quads = {}, [], []

    def node(g):
        if g not in index:
            index[g] = start + len(points)
            points.append([x0[a] + size[a] * g[a] / counts[a] for a in range(3)])
        return index[g]

    for a in range(3):
        u, v = (a + 1) % 3, (a + 2) % 3
        for side in (0, 1):
            for i in range(counts[u]):
                for j in range(counts[v]):
                    q = []
                    for di, dj in ((0, 0), (1, 0), (1, 1), (0, 1)):
                        g = [0, 0, 0]
                        g[a], g[u], g[v] = side * counts[a], i + di, j + dj
                        q.append(node(tuple(g)))
                    quads.append(q[::-1] if (side == 0) != inward else q)
    return points, quads


def jitter(points, k, seed=1, amount=0.2):
    """Moves every node within its face (never off the box), by up to amount / k."""
    p = np.array(points, float)
    rng = np.random.default_rng(seed)
    inside = (p > 0) & (p < 1)
    p[inside] += rng.uniform(-amount, amount, size=inside.sum()) / k
    return p.tolist()


def cube(k, shake=False):
    p, q = box((k, k, k))
    return (jitter(p, k) if shake else p), q, []


def split_caps(points, quads):
    """The box's faces normal to z as two TRI3 each; the others stay QUA4."""
    keep, tris = [], []
    for f in quads:
        if len({points[i][2] for i in f}) == 1:
            tris += [[f[0], f[1], f[2]], [f[0], f[2], f[3]]]
        else:
            keep.append(f)
    return points, keep, tris


def slab():
    return (*box((8, 8, 1), size=(1, 1, 0.05)), [])


def box_with_cavity():
    p, q = box((3, 3, 3), size=(3, 3, 3))
    r, s = box((2, 2, 2), x0=(1, 1, 1), inward=True, start=len(p))
    return p + r, q + s, []


def gmsh_shape(shape, size):
    p, t = gmsh_surface(shape, size)
    return p.tolist(), [], t.tolist()


def cell_ids(mesh, s):
    return np.array([[mesh.node(s, c, j).id for j in range(len(mesh.cell(s, c)))]
                     for c in range(mesh[s].cell_count())], dtype=np.int64)


def face_volume6(p):
    """Six times the volume a face subtends at the origin; a quadrangle averages its two splits."""
    if len(p) == 3:
        return p[0] @ np.cross(p[1], p[2])
    return 0.5 * (p[0] @ np.cross(p[1], p[2]) + p[0] @ np.cross(p[2], p[3]) + p[1] @ np.cross(p[2], p[3])
                  + p[1] @ np.cross(p[3], p[0]))


REFERENCE_PENTA6 = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [0, 1, 1]], float)


def vtk_scaled_jacobians(kind, xyz, cells, map_wedge=True):
    vtk = pytest.importorskip("vtk")
    from vtk.util import numpy_support
    vtk_type = {"HEX8": vtk.VTK_HEXAHEDRON, "PENTA6": vtk.VTK_WEDGE, "PYRA5": vtk.VTK_PYRAMID, "TET4": vtk.VTK_TETRA}
    if kind == "PENTA6" and map_wedge:
        # VTK's wedge cell runs its first triangle against ours, while the quality measure of some
        # versions reads our order: take the order in which the reference prism is positive.
        ours = vtk_scaled_jacobians(kind, REFERENCE_PENTA6, np.array([range(6)]), False)[0] > 0
        cells = cells if ours else cells[:, [0, 2, 1, 3, 5, 4]]
    grid = vtk.vtkUnstructuredGrid()
    pts = vtk.vtkPoints()
    pts.SetData(numpy_support.numpy_to_vtk(np.ascontiguousarray(xyz), deep=True))
    grid.SetPoints(pts)
    for c in cells:
        grid.InsertNextCell(vtk_type[kind], len(c), [int(i) for i in c])
    q = vtk.vtkMeshQuality()
    q.SetInputData(grid)
    q.SetHexQualityMeasureToScaledJacobian()
    q.SetWedgeQualityMeasureToScaledJacobian()
    q.SetPyramidQualityMeasureToScaledJacobian()
    q.SetTetQualityMeasureToScaledJacobian()
    q.Update()
    return numpy_support.vtk_to_numpy(q.GetOutput().GetCellData().GetArray("Quality"))


def check_paved(c, env, result, kinds, before):
    """Every property of a paved mesh; `before` is the node capacity before the call."""
    assert result.element_types() == kinds
    cells = {k: cell_ids(result, s) for s, k in enumerate(kinds)}
    used = np.unique(np.concatenate([v.ravel() for v in cells.values()]))
    local = {int(i): n for n, i in enumerate(used)}
    xyz = np.array([c.acquire(int(i)).position() for i in used])
    at = lambda ids: xyz[[local[int(i)] for i in ids]]
    faces, volume = {}, 0.0
    for kind, conn in cells.items():
        if kind != "TET4":
            sj = vtk_scaled_jacobians(kind, xyz, np.vectorize(local.get)(conn))
            assert sj.min() > 0, kind
        for cell in conn:
            p = at(cell)
            v6 = sum(face_volume6(p[list(f)] - p[0]) for f in FACES[kind])
            assert v6 > 0, kind
            volume += v6 / 6
            for f in FACES[kind]:
                key = tuple(sorted(int(cell[i]) for i in f))
                faces[key] = faces.get(key, 0) + 1
        if kind == "TET4":
            p = xyz[np.vectorize(local.get)(conn)]
            e = [p[:, j] - p[:, i] for i, j in ((0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3))]
            v = np.einsum("ij,ij->i", e[0], np.cross(e[1], e[2])) / 6
            assert (v > 0).all()
            mean_ratio = 12 * np.cbrt((3 * v) ** 2) / sum((x * x).sum(axis=1) for x in e)
            assert mean_ratio.min() >= 1e-4
    # Faces match face to face across kinds; the envelope's facets are the only open faces.
    env_facets = [f for s in range(len(env)) for f in cell_ids(env, s)]
    open_faces = {k for k, n in faces.items() if n == 1}
    assert set(faces.values()) <= {1, 2}
    assert open_faces == {tuple(sorted(int(i) for i in f)) for f in env_facets}
    centre = xyz.mean(axis=0)
    env_volume = sum(face_volume6(np.array([c.acquire(int(i)).position() for i in f]) - centre)
                     for f in env_facets) / 6
    assert volume == pytest.approx(env_volume, rel=1e-9)
    # The created nodes are held by their cells alone; a node a merge replaced is live and unheld.
    uses = np.bincount(np.concatenate([v.ravel() for v in cells.values()]), minlength=c.capacity())
    for i in range(before, c.capacity()):
        assert c.is_alive(i) and c.refcount(i) == uses[i]
    return cells


ENVELOPES = {
    "unit cube": lambda: cube(1),
    "3x3 cube, nodes moved along the faces": lambda: cube(3, shake=True),
    "cube with TRI3 caps": lambda: split_caps(*cube(1)[:2]),
    "3x3 cube with TRI3 caps, moved": lambda: split_caps(*cube(3, shake=True)[:2]),
    "gmsh sphere": lambda: gmsh_shape("sphere", 0.3),
    "gmsh torus": lambda: gmsh_shape("torus", 0.2),
}
# Exact grids (the apexes of neighbouring pyramids cospherical) and a cavity need the core's
# refinement. After two layers the 3x3 cube's front has narrow quadrangles beside inward steps,
# whose pyramids are lowered. The capped cube at 0.1 leaves a box pinched by four pyramids whose
# cap diagonals fit only once cut, the cut nodes all taken out again; the box with a cavity at
# 0.1 leaves a roomy void between its two fronts.
ENVELOPES.update({"3x3 cube": lambda: cube(3), "box with a cavity": box_with_cavity,
                  "cube with TRI3 caps at 0.1": ENVELOPES["cube with TRI3 caps"],
                  "box with a cavity at 0.1": box_with_cavity})
THICKNESS = {"cube with TRI3 caps at 0.1": 0.1, "box with a cavity at 0.1": 0.1}
# What the core mesher still refuses: after two layers of the TRI3-capped cube's own thickness the
# void is so warped that no lower apex keeps its pyramid positive, and the pyramids cross.
CORE_REFUSES = {("cube with TRI3 caps", 2): "triangulate_volume: facets "}


def expected_kinds(quads, tris):
    kinds = (["HEX8"] if quads else []) + (["PENTA6"] if tris else [])
    return kinds + (["PYRA5"] if quads else []) + ["TET4"]


@pytest.mark.parametrize("layers", [1, 2])
@pytest.mark.parametrize("name", list(ENVELOPES))
def test_paves_the_envelopes(name, layers):
    points, quads, tris = ENVELOPES[name]()
    c = pm.Coords(3)
    env = envelope(c, points, quads, tris)
    facets = [cell_ids(env, s).tolist() for s in range(len(env))]
    before = c.capacity()
    thickness = THICKNESS.get(name)
    if (name, layers) in CORE_REFUSES:
        try:
            r = pm.pave_volume(env, layers=layers, thickness=thickness)
        except RuntimeError as e:
            assert str(e).startswith(WRAPPED + CORE_REFUSES[name, layers])
            c.gc()
            assert c.node_count() == len(points)
            pytest.xfail("the void two layers leave is too warped for pyramids")
    else:
        r = pm.pave_volume(env, layers=layers, thickness=thickness)
    check_paved(c, env, r, expected_kinds(quads, tris), before)
    assert [cell_ids(env, s).tolist() for s in range(len(env))] == facets
    twin = env.pave_volume(layers=layers, thickness=thickness)
    assert [cell_ids(twin, s).shape for s in range(len(twin))] == [cell_ids(r, s).shape for s in range(len(r))]


@pytest.mark.parametrize("layers", [1, 2])
def test_a_thin_shell_the_layers_close_has_no_core(layers):
    p, q = box((4, 4, 4))
    r, t = box((4, 4, 4), size=(0.8, 0.8, 0.8), x0=(0.1, 0.1, 0.1), inward=True, start=len(p))
    c = pm.Coords(3)
    env = envelope(c, p + r, q + t)
    before = c.capacity()
    result = pm.pave_volume(env, layers=layers, thickness=1.0, size=0.01)  # no core: size never used
    check_paved(c, env, result, ["HEX8"], before)


def test_a_slab_the_layers_cannot_line_at_the_asked_thickness_is_paved_under_thinner_ones():
    # One layer of the default thickness closes the broad faces but not the rim strip, where a
    # pyramid a quarter side high crosses the other face and the core refuses that surface; a
    # thinner layer leaves a void it fills.
    points, quads, _ = slab()
    c = pm.Coords(3)
    env = envelope(c, points, quads)
    before = c.capacity()
    r = pm.pave_volume(env, layers=1)
    check_paved(c, env, r, r.element_types(), before)
    assert "TET4" in r.element_types()


def paved_and_checked(points, quads, tris, layers):
    """The Coords and the checked cells by kind of the envelope paved with `layers` layers."""
    c = pm.Coords(3)
    env = envelope(c, points, quads, tris)
    before = c.capacity()
    r = pm.pave_volume(env, layers=layers)
    return c, check_paved(c, env, r, r.element_types(), before)


@pytest.mark.parametrize("make, layers", [(lambda: cube(5, shake=True), 2),
                                          (lambda: split_caps(*cube(3, shake=True)[:2]), 3),
                                          (lambda: gmsh_box(BOX, 0.5), 3)],
                         ids=["5x5 cube, nodes moved", "3x3 cube with TRI3 caps, moved", "gmsh box"])
def test_layers_that_fold_at_the_asked_thickness_go_in_thinner(make, layers):
    # At their full depth these layers fold by a box's edges (a flat cell); thinner layers fit.
    points, quads, tris = make()
    _, cells = paved_and_checked(points, quads, tris, layers)
    assert ("HEX8" if quads else "PENTA6") in cells


@pytest.mark.parametrize("make, bound", [(lambda: gmsh_shape("cylinder", 0.1), 0.25),
                                         (lambda: gmsh_shape("cylinder", 0.15), 0.25),
                                         (lambda: gmsh_box(BOX, 0.5), 0.2)],
                         ids=["cylinder at 0.1", "cylinder at 0.15", "gmsh box"])
def test_two_layers_by_convex_edges_keep_their_cells_square(make, bound):
    # Where a layer node steps along a tilted direction beside shallower neighbours, its cells
    # shear; smoothing along the layer alone left corners near 0.15.
    c, cells = paved_and_checked(*make(), 2)
    used = np.unique(cells["PENTA6"])
    xyz = np.array([c.acquire(int(i)).position() for i in used])
    sj = vtk_scaled_jacobians("PENTA6", xyz, np.searchsorted(used, cells["PENTA6"]))
    assert sj.min() > bound


@pytest.mark.parametrize("seed", [None, 0])
def test_a_plate_thinner_than_a_third_of_its_edges_is_paved(seed):
    # The layer fronts come within reach of each other across a gmsh plate whose two faces are
    # meshed unlike each other: merging them folded the void's surface at the rim and the core
    # refused it under every thickness. They stay apart, the layer thinned where they would leave
    # a void thinner than itself, unrotated or rotated and scaled.
    from test_triangulate_volume import gmsh_plate
    points, tris = gmsh_plate(1.0)
    if seed is not None:
        rng = np.random.default_rng(seed)
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        points = (points @ (q * np.sign(np.linalg.det(q))).T) * 1e-3
    c = pm.Coords(3)
    env = envelope(c, points.tolist(), [], tris.tolist())
    before = c.capacity()
    cells = check_paved(c, env, pm.pave_volume(env, layers=1), ["PENTA6", "TET4"], before)
    assert len(cells["PENTA6"]) == len(tris)
    # The void is no sheet a tenth of the plate thick: the core has no sliver. Its inner nodes are
    # placed for their worst cell, so the bound holds with degrees to spare on every rotation and
    # under one-ulp noise (bench/bench_pave_volume_quality.py).
    p = np.array([[c.acquire(int(i)).position() for i in t] for t in cells["TET4"]])
    normals = [np.cross(p[:, b] - p[:, a], p[:, d] - p[:, a]) for a, b, d in ((1, 2, 3), (0, 3, 2), (0, 1, 3), (0, 2, 1))]
    normals = [n / np.linalg.norm(n, axis=1)[:, None] for n in normals]
    cosines = [-np.einsum("ij,ij->i", normals[i], normals[j]) for i in range(4) for j in range(i + 1, 4)]
    assert np.degrees(np.arccos(np.max(cosines))) >= 5.0  # the smallest dihedral angle


def gmsh_box(size, mesh_size):
    """gmsh's triangulation of the box [0, size], wound outward."""
    pytest.importorskip("gmsh")
    from meshes import gmsh_occ_triangles, outward_triangles
    p, t = outward_triangles(*gmsh_occ_triangles(lambda occ: occ.addBox(0, 0, 0, *size), mesh_size))
    q = p[t]
    wrong = np.einsum("ij,ij->i", np.cross(q[:, 1] - q[:, 0], q[:, 2] - q[:, 0]), q.mean(axis=1) - np.array(size) / 2) < 0
    t[wrong] = t[wrong][:, ::-1]
    return p.tolist(), [], t.tolist()


def layer_heights(c, result, size, margin, turn=np.eye(3)):
    """The depth of each layer cell below the box face its facet lies on, averaged over its rungs,
    for the facets farther than `margin` from the face's edges; the box was turned by `turn`."""
    out = []
    for s, kind in enumerate(result.element_types()):
        if kind not in ("HEX8", "PENTA6"):
            continue
        ids = cell_ids(result, s)
        n = ids.shape[1] // 2
        xyz = np.array([[c.acquire(int(i)).position() for i in row] for row in ids]) @ turn
        inner, outer = xyz[:, :n], xyz[:, n:]
        for a in range(3):
            for side in (0.0, size[a]):
                on = np.all(np.abs(outer[:, :, a] - side) < 1e-9, axis=1)
                for b in (b for b in range(3) if b != a):
                    on &= np.all((outer[:, :, b] > margin) & (outer[:, :, b] < size[b] - margin), axis=1)
                out.append(np.abs(inner[on, :, a] - side).mean(axis=1))
    return np.concatenate(out)


BOX = (8.0, 4.0, 4.0)


@pytest.mark.parametrize("skin, thickness", [("TRI3", 0.3), ("TRI3", None), ("QUA4", 0.3), ("QUA4", None),
                                             ("QUA4 turned", 0.3)])
def test_a_layer_is_as_deep_as_asked_under_a_flat_face(skin, thickness):
    # Coplanar neighbours a facet away once capped the step at 0.45 of the facet size: every
    # thickness past about 0.4 of it gave the same layer. Away from the edges, where the side walls
    # ahead limit it, the layer is as deep as asked; by default, the mean envelope edge. Turned, the
    # faces are flat only to rounding, which decides nothing.
    points, quads, tris = gmsh_box(BOX, 0.5) if skin == "TRI3" else (*box((16, 8, 8), size=BOX), [])
    turn = np.eye(3)
    if skin == "QUA4 turned":
        turn, _ = np.linalg.qr(np.random.default_rng(3).normal(size=(3, 3)))
        turn *= np.sign(np.linalg.det(turn))
        points = (np.array(points) @ turn.T).tolist()
    c = pm.Coords(3)
    env = envelope(c, points, quads, tris)
    p = np.array(points)
    edges = [np.linalg.norm(p[f] - p[np.roll(f, 1)], axis=1) for f in map(np.array, quads + tris)]
    mean_edge = np.concatenate(edges).mean()
    assert 0.45 < mean_edge < 0.55
    before = c.capacity()
    result = pm.pave_volume(env, thickness=thickness, size=1.0)  # a coarse core: a quicker check
    check_paved(c, env, result, expected_kinds(quads, tris), before)
    h = layer_heights(c, result, BOX, 1.25, turn)
    assert len(h) > (50 if skin.startswith("QUA4") else 100)
    target = thickness or mean_edge
    assert h.min() > 0.9 * target and h.max() < 1.1 * target, (h.min(), np.median(h), h.max())


@pytest.mark.parametrize("plate, layers", [("QUA4", 1), ("QUA4", 2), ("gmsh TRI3", 1)])
def test_a_plate_thinner_than_two_layers_closes_without_crossing(plate, layers):
    # The faces of a plate lie ahead of each other: each layer stays within 0.45 of the gap left,
    # and the fronts meet or stop short, never cross. (A second layer on the gmsh plate is refused
    # as before: test_the_second_layer_on_a_thin_plate_returns_or_refuses.)
    if plate == "QUA4":
        (points, quads), tris, depth = box((8, 8, 1), size=(4, 4, 0.4)), [], 0.4
    else:
        from test_triangulate_volume import gmsh_plate
        pts, t = gmsh_plate(1.0)
        points, quads, tris, depth = pts.tolist(), [], t.tolist(), 0.3
    c = pm.Coords(3)
    env = envelope(c, points, quads, tris)
    before = c.capacity()
    result = pm.pave_volume(env, layers=layers, thickness=0.75 * depth)
    cells = check_paved(c, env, result, result.element_types(), before)
    grown = cells["HEX8" if quads else "PENTA6"]
    assert len(grown) >= len(quads) + len(tris)
    z = np.array([c.acquire(int(i)).position()[2] for i in np.unique(grown)])
    assert z.min() >= 0 and z.max() <= depth


def test_a_void_that_fits_only_with_inner_nodes_is_filled():
    # Three layers on the exact 3x3 cube leave a void with a facet that fits only once cut at its
    # centroid: that node moves inside, and the void's surface stays as the layers left it.
    points, quads, _ = cube(3)
    c = pm.Coords(3)
    env = envelope(c, points, quads)
    before = c.capacity()
    check_paved(c, env, pm.pave_volume(env, layers=3), ["HEX8", "PYRA5", "TET4"], before)


def test_unit_cube_at_a_fifth():
    c = pm.Coords(3)
    env = envelope(c, *cube(1))
    held = [c.refcount(i) for i in range(8)]
    r = pm.pave_volume(env, thickness=0.2)
    cells = check_paved(c, env, r, ["HEX8", "PYRA5", "TET4"], 8)
    assert [len(cells["HEX8"]), len(cells["PYRA5"])] == [6, 6]
    assert c.capacity() == 8 + 8 + 6  # the inner corners, then one apex per face
    apexes = np.array([c.acquire(int(i)).position() for i in cells["PYRA5"][:, 4]])
    assert np.allclose(apexes, [[0.35, 0.5, 0.5], [0.65, 0.5, 0.5], [0.5, 0.35, 0.5], [0.5, 0.65, 0.5],
                                [0.5, 0.5, 0.35], [0.5, 0.5, 0.65]], atol=1e-9)
    assert [c.refcount(i) - int((cells["HEX8"] == i).sum()) for i in range(8)] == held


def test_refusals_in_order():
    c = pm.Coords(3)
    cube_mesh = envelope(c, *cube(1))
    p, q = box((1, 1, 1))
    inward = envelope(c, p, [f[::-1] for f in q])
    seg = pm.Mesh(c, "SEG2")
    seg[0].add_cell([c.add_node([0.0, 0.0, 0.0]), c.add_node([1.0, 0.0, 0.0])])
    empty = pm.Mesh(c)
    nan, inf = float("nan"), float("inf")
    layers0 = "pave_volume: layers must be at least 1; for an all-tetrahedron mesh use triangulate_volume"
    thick = "pave_volume: thickness must be > 0, got "
    size = "pave_volume: size must be finite, got "
    positive = "pave_volume: size must be > 0, got "
    cases = [
        (empty, dict(layers=0, thickness=-1.0, size=nan), layers0),
        (cube_mesh, dict(layers=0), layers0),
        (empty, dict(thickness=0.0, size=nan), thick + "0"),
        (empty, dict(thickness=-1.0), thick + "-1"),
        (empty, dict(thickness=nan), thick + "NaN"),
        (empty, dict(thickness=inf), "pave_volume: thickness must be finite, got inf"),
        (empty, dict(size=nan), size + "NaN"),
        (empty, dict(size=inf), size + "inf"),
        (empty, dict(size=-inf), size + "-inf"),
        (empty, dict(size=-0.1), positive + "-0.1"),
        (cube_mesh, dict(size=0.0), positive + "0"),
        (cube_mesh, dict(thickness=0.5, size=-1.0), positive + "-1"),
        (empty, dict(size=1.0), "coords: mesh has no submeshes"),
        (seg, {}, "pave_volume: the envelope must be made of TRI3 and QUA4 facets, got SEG2"),
        (inward, {}, "pave_volume: the envelope encloses a signed volume of -1.000e0, so its normals point into the "
                     "material rather than out of it. Run `invert` on it."),
    ]
    count = c.node_count()
    for mesh, kw, text in cases:
        for call in (lambda: pm.pave_volume(mesh, **kw), lambda: mesh.pave_volume(**kw)):
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == text, kw
    assert c.node_count() == count
    with pytest.raises(TypeError, match="layers"):
        pm.pave_volume(cube_mesh, layers=None)
    with pytest.raises(TypeError, match="layers"):
        cube_mesh.pave_volume(layers=None)
    with pytest.raises(OverflowError):
        pm.pave_volume(cube_mesh, layers=-1)
    with pytest.raises(TypeError, match="envelope"):
        pm.pave_volume(cube_mesh[0])
    assert pm.pave_volume.__text_signature__ == "(envelope, layers=1, thickness=None, size=None)"
    assert pm.Mesh.pave_volume.__text_signature__ == "($self, layers=1, thickness=None, size=None)"
    assert "raises KeyboardInterrupt" in pm.Mesh.pave_volume.__doc__
    # None means absent for thickness and size.
    assert pm.pave_volume(cube_mesh, thickness=None, size=None).element_types() == ["HEX8", "PYRA5", "TET4"]


@pytest.mark.parametrize("size, volume", [((4, 2, 2), "1.600e1"), ((2.5, 2, 2), "1.000e1"), ((1, 1, 1), "1.000e0"),
                                          ((0.4, 0.2, 0.2), "1.600e-2"), ((4e-90, 2e-90, 2e-90), "1.600e-269"),
                                          ((4e99, 2e99, 2e99), "1.600e298")])
def test_an_inverted_box_is_refused_naming_the_volume_it_encloses(size, volume):
    # Both meshers work in coordinates scaled by a power of two; the volume named is the model's,
    # also at the ends of the extents they mesh.
    p, q = box((2, 1, 1), size=size, inward=True)
    tris = [t for f in q for t in ((f[0], f[1], f[2]), (f[0], f[2], f[3]))]
    six = volume.replace("e", "000e")
    for call, text in ((lambda c: pm.pave_volume(envelope(c, p, q)), "pave_volume: the envelope encloses a signed "
                        f"volume of -{volume}, so its normals point into the material rather than out of it."),
                       (lambda c: pm.triangulate_volume(envelope(c, p, (), tris)), "triangulate_volume: the envelope "
                        f"encloses a signed volume of -{six}, so its normals point into the material instead")):
        with pytest.raises(RuntimeError) as e:
            call(pm.Coords(3))
        assert str(e.value).startswith(text)


@pytest.mark.parametrize("shape", ["cube", "plate"])
def test_absurd_requests_are_refused_before_any_layer(shape):
    # Layer counts whose cells pass the working ids or whose layers cannot fit, and a core size far
    # below the volume's scale, are refused from the envelope alone; nothing is added.
    if shape == "cube":
        c = pm.Coords(3)
        env = envelope(c, *cube(1))
    else:
        from test_triangulate_volume import gmsh_plate
        points, tris = gmsh_plate(1.0)
        c = pm.Coords(3)
        env = envelope(c, points.tolist(), [], tris.tolist())
    count = c.capacity()
    ids = r"^pave_volume: the estimated cell count \d+ is beyond the 2\^31 working ids; ask for "
    cases = [(dict(layers=2**31), ids + "fewer layers$"), (dict(layers=2**32), ids + "fewer layers$"),
             (dict(layers=2**62), ids + "fewer layers$"), (dict(size=1e-6), ids + "a larger target size$"),
             (dict(layers=10**5), r"^pave_volume: 100000 layers cannot fit in this envelope \(at most \d+ at this "
                                  r"thickness\); ask for fewer or thinner layers$")]
    for kw, message in cases:
        with pytest.raises(RuntimeError, match=message):
            pm.pave_volume(env, **kw)
    assert c.capacity() == count


def run_apart(code, timeout):
    """The standard output of `code` run by a new interpreter with the tests folder on its path; it
    must exit cleanly."""
    import os
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=time_budget(timeout), env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_the_second_layer_on_a_thin_plate_returns_or_refuses():
    # The merge of the two fronts meeting across the plate used to loop for ever; run apart so that a
    # hang fails the test instead of blocking it. It takes some 3 s in a release build: the limit
    # leaves room for a sanitizer build on a loaded machine.
    out = run_apart(
        "import pymavlor as pm\n"
        "from test_pave_volume import envelope\n"
        "from test_triangulate_volume import gmsh_plate\n"
        "points, tris = gmsh_plate(1.0)\n"
        "c = pm.Coords(3)\n"
        "env = envelope(c, points.tolist(), [], tris.tolist())\n"
        "try:\n"
        "    print(pm.pave_volume(env, layers=2).element_types())\n"
        "except RuntimeError as e:\n"
        "    print(e)\n", timeout=30)
    assert out.startswith(("['PENTA6'", "pave_volume: "))


def test_an_overflowing_coordinate_is_named():
    points, quads, _ = cube(1)
    points = [list(p) for p in points]
    points[5][2] = 1e308
    c = pm.Coords(3)
    env = envelope(c, points, quads)
    with pytest.raises(RuntimeError, match=r"^pave_volume: node 5 of the envelope has the coordinate 1e308, out of the "
                                           r"range the mesher works in"):
        pm.pave_volume(env)


def test_an_interrupt_pending_at_the_call_adds_nothing(interrupted_call):
    c = pm.Coords(3)
    env = envelope(c, *cube(3, shake=True))
    count = c.capacity()
    for call in (lambda: interrupted_call(pm.pave_volume, env), lambda: interrupted_call(env.pave_volume, 2)):
        with pytest.raises(KeyboardInterrupt, match="^computation interrupted$"):
            call()
    assert c.capacity() == count


@pytest.fixture(scope="module")
def large_sphere():
    """A gmsh sphere whose paving with one layer takes a second or more here, and that call's time:
    the finer the sphere, the larger its core."""
    def attempt(size):
        shape = gmsh_shape("sphere", 0.1 / size ** (1 / 3))
        return timed(lambda: pm.pave_volume(envelope(pm.Coords(3), *shape), layers=1))[0], shape

    _, seconds, shape = sized_case(attempt, 2 ** 3, 1.0)
    return shape, seconds


# One layer: the only check outside the core comes before the layer, so a signal that arrives
# once the call has begun is seen by the core, and must come back as the user's Ctrl-C. The nodes
# made by then are collected: the Coords holds what it held.
@pytest.mark.serial  # aims its signal a third of a timed call into the next one
def test_a_timed_sigint_inside_the_core_is_a_keyboard_interrupt(large_sphere, sigint_after):
    shape, seconds = large_sphere
    c = pm.Coords(3)
    env = envelope(c, *shape)
    count = c.node_count()
    with sigint_after(seconds / 3), pytest.raises(KeyboardInterrupt, match="^computation interrupted$"):
        pm.pave_volume(env, layers=1)
    assert c.node_count() == count


@pytest.mark.serial  # aims its signal a third of a timed call into the next one
def test_a_signal_handlers_own_exception_passes_unchanged(large_sphere):
    shape, seconds = large_sphere
    c = pm.Coords(3)
    env = envelope(c, *shape)
    count = c.node_count()

    def handler(signum, frame):
        raise TimeoutError("too long")

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, seconds / 3)
        with pytest.raises(TimeoutError, match="^too long$"):
            pm.pave_volume(env, layers=1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert c.node_count() == count


@pytest.mark.serial  # aims its signal a third of a timed call into the next one
def test_an_interrupted_call_in_its_own_process_leaves_the_coords_as_it_was():
    # A process that interrupts itself a third into paving a box, sized to take a second or more.
    out = run_apart(
        "import os, signal\n"
        "import pymavlor as pm\n"
        "from conftest import sized_case, timed\n"
        "from test_pave_volume import envelope, cube\n"
        "def attempt(size):\n"
        "    h = 1 / size ** (1 / 3)\n"
        "    return timed(lambda: pm.pave_volume(envelope(pm.Coords(3), *cube(20)), size=h))[0], h\n"
        "_, seconds, h = sized_case(attempt, 20 ** 3, 1.5)\n"
        "c = pm.Coords(3)\n"
        "env = envelope(c, *cube(20))\n"
        "before = c.node_count()\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "signal.signal(signal.SIGALRM, lambda *a: os.kill(os.getpid(), signal.SIGINT))\n"
        "signal.setitimer(signal.ITIMER_REAL, seconds / 3)\n"
        "try:\n"
        "    pm.pave_volume(env, size=h)\n"
        "    print('finished')\n"
        "except KeyboardInterrupt as e:\n"
        "    print('interrupted', e, before, c.node_count())\n", timeout=600)
    words = out.split()
    assert words[:3] == ["interrupted", "computation", "interrupted"] and words[3] == words[4], out


def test_the_same_mesh_on_one_thread_and_on_all(one_thread_and_all):
    one, all_ = one_thread_and_all(
        "import pymavlor as pm\n"
        "from test_pave_volume import envelope, gmsh_shape, cube, cell_ids, split_caps\n"
        "for (p, q, t), h in ((gmsh_shape('torus', 0.2), None), (cube(3, shake=True), None), (cube(3), None),\n"
        "                     (split_caps(*cube(1)[:2]), 0.1)):\n"
        "    c = pm.Coords(3)\n"
        "    r = pm.pave_volume(envelope(c, p, q, t), layers=2, thickness=h)\n"
        "    print([cell_ids(r, s).tolist() for s in range(len(r))])\n"
        "    print([c.acquire(i).position() for i in range(c.capacity()) if c.is_alive(i)])\n")
    assert one == all_ and one.startswith("[[")


@pytest.mark.parametrize("scale", [1e-85, 1e-30, 1e-12, 1e12, 1e30, 1e100])
def test_the_same_cells_at_any_scale(scale):
    # A shaken cube: the exact cube's cospherical nodes tie, and rounding the scaled coordinates
    # breaks the ties differently. Near the ends of the extents meshed (1e-90, 1e100) the predicates'
    # products would underflow or overflow at the model's scale: they are judged at the working one.
    def counts(k):
        c = pm.Coords(3)
        p, q, t = cube(3, shake=True)
        env = envelope(c, [[x * k for x in a] for a in p], q, t)
        r = pm.pave_volume(env, layers=1, thickness=0.1 * k, size=0.3 * k)
        return r.element_types(), [r[s].cell_count() for s in range(len(r))]

    assert counts(scale) == counts(1.0)


def test_a_surface_through_itself_is_refused_naming_the_facets_and_a_point():
    c = pm.Coords(3)
    p, q, _ = cube(1)
    r, s = box((1, 1, 1), size=(1, 1, 1), x0=(0.5, 0.25, 0.5), start=len(p))
    env = envelope(c, p + r, q + s)
    with pytest.raises(RuntimeError, match=r"^pave_volume: facets \d+ \(nodes \d+, \d+, \d+, \d+\) and \d+ \(nodes "
                       r"\d+, \d+, \d+, \d+\) of the envelope pass through each other at \([-\d., ]+\), so"):
        pm.pave_volume(env)


def test_a_small_sphere_has_no_flat_core_cell():
    # A sphere scaled by 1.8e-3 once gave a core tetrahedron of a few hundredths of a degree: the
    # core holds every cell to the flat-cell rule (check_paved), whatever the scale.
    points, quads, tris = gmsh_shape("sphere", 0.3)
    c = pm.Coords(3)
    env = envelope(c, (np.array(points) * 1.8e-3).tolist(), quads, tris)
    before = c.capacity()
    check_paved(c, env, pm.pave_volume(env), ["PENTA6", "TET4"], before)


def right_prism_bound(base):
    """Per triangle (n, 3, 3), the scaled Jacobian of the right prism on it: its least corner sine."""
    s = []
    for i in range(3):
        a, b = base[:, (i + 1) % 3] - base[:, i], base[:, (i + 2) % 3] - base[:, i]
        s.append(np.linalg.norm(np.cross(a, b), axis=1) / np.linalg.norm(a, axis=1) / np.linalg.norm(b, axis=1))
    return np.min(s, axis=0)


def paved_prisms(points, tris, layers, turn=None, offset=0.0, corners=False):
    """The PENTA6 scaled Jacobians of a TRI3 envelope paved (checked) with `layers` layers, turned by
    a seeded rotation unless `turn` is None and then moved by `offset` along every axis, and their
    bases (n, 3, 3) in the envelope's own axes; with `corners`, all six corners (n, 6, 3) instead."""
    rotation = np.eye(3)
    if turn is not None:
        q, _ = np.linalg.qr(np.random.default_rng(turn).normal(size=(3, 3)))
        rotation = q * np.sign(np.linalg.det(q))
    c = pm.Coords(3)
    env = envelope(c, (np.asarray(points) @ rotation.T + offset).tolist(), [], np.asarray(tris).tolist())
    before = c.capacity()
    result = pm.pave_volume(env, layers=layers)
    prisms = check_paved(c, env, result, result.element_types(), before)["PENTA6"]
    used = np.unique(prisms)
    xyz = np.array([c.acquire(int(i)).position() for i in used])
    sj = vtk_scaled_jacobians("PENTA6", xyz, np.searchsorted(used, prisms))
    return sj, ((xyz - offset) @ rotation)[np.searchsorted(used, prisms[:, 3:] if not corners else prisms)]


# The solids' vertical edges (x, y) with the angle between their walls in degrees.
THIN_CORNERS = {"wedge": [(0, 0, 90.0), (4, 0, np.degrees(np.arctan2(3, 4))), (0, 3, np.degrees(np.arctan2(4, 3)))],
                "plate": [(0, 0, 90.0), (5, 0, 90.0), (5, 3, 90.0), (0, 3, 90.0)]}


@pytest.mark.parametrize("solid, size, depth, turn", [("wedge", 0.2, 0.02, None), ("plate", 0.25, 0.04, None),
                                                      ("wedge", 0.2, 0.02, 3), ("plate", 0.25, 0.04, 5)])
def test_prisms_on_the_faces_of_a_thin_solid_are_not_sheared(solid, size, depth, turn):
    # The smoothing mended a prism on a wall facet ten times longer than the wall is high (no better
    # than 0.1 as a right prism) by shearing its neighbours on the broad faces down to 0.04 (a third
    # of them below 0.2). A cell on so slender a face is judged against what the face allows, and
    # a fair cell is not taken below 0.2 for it: the face prisms stay near right (0.23 at worst).
    # The wall prisms share their rim nodes with the faces' layers, which step diagonally round the
    # rim and squashed the walls' inner faces (to 0.16 of what their facets allow): the layer is
    # grown thinner there, and the wall prisms keep what the rim's rungs leave them, their facet's
    # right prism times the sine of half the angle between the walls (45 degrees along a wall, half
    # the corner's at an end of the wall), with a tenth to spare.
    from meshes import gmsh_occ_triangles, outward_triangles
    pytest.importorskip("gmsh")
    build = {"wedge": lambda occ: occ.addWedge(0, 0, 0, 4, 3, depth), "plate": lambda occ: occ.addBox(0, 0, 0, 5, 3, depth)}
    points, tris = outward_triangles(*gmsh_occ_triangles(build[solid], size))
    sj, base = paved_prisms(points, tris, 1, turn)
    on_face = np.all(np.abs(base[:, :, 2]) < 1e-9, axis=1) | np.all(np.abs(base[:, :, 2] - depth) < 1e-9, axis=1)
    assert on_face.sum() > 0.8 * len(sj)
    assert sj[on_face].min() >= 0.2
    assert (sj[on_face] < 0.2).sum() <= 0.03 * on_face.sum()
    walls = ~on_face
    cap = np.full(len(sj), np.sin(np.radians(45)))
    for x, y, angle in THIN_CORNERS[solid]:
        at = np.any(np.hypot(base[:, :, 0] - x, base[:, :, 1] - y) < 1e-9, axis=1)
        cap[at] = np.minimum(cap[at], np.sin(np.radians(angle / 2)))
    allowed = right_prism_bound(base) * cap
    assert np.all(sj[walls] >= 0.9 * allowed[walls]), (sj[walls] / allowed[walls]).min()


THIN_SOLIDS = {"wedge": (lambda occ: occ.addWedge(0, 0, 0, 4, 3, 0.02), 0.2),
               "plate": (lambda occ: occ.addBox(0, 0, 0, 5, 3, 0.04), 0.25),
               "disc": (lambda occ: occ.addCylinder(0, 0, 0, 0, 0, 0.05, 1.0), 0.3)}


@pytest.mark.parametrize("turn, offset", [(None, 0.0), (3, 0.0), (8, 0.0), (None, 1e6), (5, 1e6)])
@pytest.mark.parametrize("solid", list(THIN_SOLIDS))
def test_prisms_on_thin_solids_keep_most_of_what_their_base_allows(solid, turn, offset):
    # A prism is judged as a share of the right prism on its base (its base's smallest corner sine),
    # its scaled Jacobian the least corner Jacobian as in the layer bench. The optimiser sheared the
    # prisms on the broad faces to mend the slender wall prisms, and the merge of the faces' layers,
    # meshed unlike each other, dragged them sideways: a fifth to a third of them fell below 0.6,
    # the worst to 0.24. Now the worst away from the corners is about 0.5 under any turn (the rim's
    # own step, not the smoothing), and at most a fifth fall below 0.6. At a corner of the solid the node grows along the direction d that moves each of
    # its three faces by one unit, and its prisms keep 1 / |d| at best (0.58 at a right corner, 0.30
    # at the wedge's sharpest), with a tenth to spare, as do the prisms within a facet of it, whose
    # nodes share its sideways move.
    from meshes import gmsh_occ_triangles, outward_triangles
    from test_pave_volume_layers import scaled_jacobians
    pytest.importorskip("gmsh")
    build, size = THIN_SOLIDS[solid]
    points, tris = outward_triangles(*gmsh_occ_triangles(build, size))
    _, x = paved_prisms(points, tris, 1, turn, offset, corners=True)
    sj, base = scaled_jacobians(x, "PENTA6"), x[:, 3:]  # the least corner Jacobian, as the layer bench
    share = sj / right_prism_bound(base)
    floor = np.full(len(sj), 0.45)
    for x, y, angle in THIN_CORNERS.get(solid, []):
        at = np.any(np.hypot(base[:, :, 0] - x, base[:, :, 1] - y) < 1.01 * size, axis=1)
        floor[at] = np.minimum(floor[at], 0.9 / np.sqrt(1 + 1 / np.sin(np.radians(angle / 2)) ** 2))
    assert len(sj) > 250
    assert np.all(share >= floor), (share / floor).min()
    assert (floor < 0.45).sum() <= 0.08 * len(sj)
    assert (share < 0.6).sum() <= 0.2 * len(sj)


@pytest.mark.parametrize("fine, turn", [(0.02, None), (0.02, 4), (0.05, None)])
def test_second_layer_prisms_over_a_graded_box_are_not_squashed(fine, turn):
    # gmsh's unit box with its facets graded from `fine` at a corner to 0.3: where the first layer's
    # inner facets are slender, the second layer squashed its prisms down to 0.05.
    from meshes import gmsh_occ_triangles, outward_triangles
    pytest.importorskip("gmsh")

    def build(occ):
        import gmsh
        occ.addBox(0, 0, 0, 1, 1, 1)
        occ.synchronize()
        for _, tag in gmsh.model.getEntities(0):
            gmsh.model.mesh.setSize([(0, tag)], fine if np.allclose(gmsh.model.getValue(0, tag, []), 0) else 0.3)

    sj, base = paved_prisms(*outward_triangles(*gmsh_occ_triangles(build, 0.3)), 2, turn)
    assert sj.min() >= 0.2, sj.min()
