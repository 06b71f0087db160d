"""Node welding (merge_nodes) and the skin of a volume mesh."""
import math

import numpy as np
import pytest

import pymavlor as pm


def block(c, kind, n, offset=(0.0, 0.0, 0.0), size=1.0):
    """A structured n³ box of HEX8 cells (converted to `kind`) on new nodes of `c`."""
    i, j, k = np.meshgrid(np.arange(n + 1), np.arange(n + 1), np.arange(n + 1), indexing="ij")
    xyz = np.stack([i.ravel(), j.ravel(), k.ravel()], axis=1) * size + np.asarray(offset, float)
    tag = lambda a, b, d: 1 + (a * (n + 1) + b) * (n + 1) + d
    a, b, d = [x.ravel() for x in np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")]
    conn = np.stack([tag(a, b, d), tag(a + 1, b, d), tag(a + 1, b + 1, d), tag(a, b + 1, d),
                     tag(a, b, d + 1), tag(a + 1, b, d + 1), tag(a + 1, b + 1, d + 1), tag(a, b + 1, d + 1)], 1)
    tags = np.arange(1, len(xyz) + 1, dtype=np.int64)
    m = pm.from_arrays(c, tags, xyz.ravel(), [("HEX8", conn.ravel().astype(np.int64), ["s"])])[0]["s"]
    return pm.convert(m, kind) if kind == "TET4" else m


def ids(mesh):
    return [[[mesh.node(s, c, j).id for j in range(len(mesh.cell(s, c)))] for c in range(mesh[s].cell_count())]
            for s in range(len(mesh))]


def cloud(c, points):
    return pm.poi1_from_nodes([c.add_node(p) for p in points])


def welded(result):
    """The node of each POI1 cell of a one-zone result."""
    return [row[0] for row in ids(result)[0]]


# ---- merge_nodes ------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 3])
def test_two_blocks_touching_on_a_face_weld_by_copy(n, capfd):
    c = pm.Coords(3)
    a, b = block(c, "HEX8", n), block(c, "HEX8", n, offset=(n, 0, 0))
    m = a | b
    r = pm.merge_nodes(m, 1e-9)
    assert r is not m and len(r) == 2 and r.cell_counts() == [n ** 3, n ** 3]
    used = {x for zone in ids(r) for cell in zone for x in cell}
    assert len(used) == 2 * (n + 1) ** 3 - (n + 1) ** 2
    # every interface node is the smaller id, at its own position, shared by both zones
    first = {x for cell in ids(r)[0] for x in cell}
    second = {x for cell in ids(r)[1] for x in cell}
    assert len(first & second) == (n + 1) ** 2
    assert ids(m)[1] != ids(r)[1] and ids(m)[0] == ids(r)[0]  # the input keeps its nodes
    assert not r[0].is_sealed and r.element_types() == ["HEX8", "HEX8"]
    assert capfd.readouterr().out == f"merge_nodes: {(n + 1) ** 2} node(s) welded, 0 cell(s) dropped, tol = 0.000000001\n"


def test_in_place_rewrites_the_shared_submeshes(capfd):
    c = pm.Coords(3)
    a, b = block(c, "HEX8", 2), block(c, "HEX8", 2, offset=(2, 0, 0))
    a[0].face_color = (1, 2, 3)
    m = a | b
    before = c.node_count()
    assert pm.merge_nodes(m, 1e-6, in_place=True) is m
    assert m.merge_nodes(1e-6, True) is m
    out = capfd.readouterr().out.splitlines()
    assert out == ["merge_nodes (in place): 9 node(s) welded, cells untouched, tol = 0.000001",
                   "merge_nodes (in place): 0 node(s) welded, cells untouched, tol = 0.000001"]
    # both blocks, seen through their own meshes, now share the interface nodes
    shared = {x for cell in ids(a)[0] for x in cell} & {x for cell in ids(b)[0] for x in cell}
    assert len(shared) == 9 and a[0].face_color == (1, 2, 3)
    assert c.gc() == 9 and c.node_count() == before - 9


def test_clusters_equal_scipy_components(capfd):
    spatial = pytest.importorskip("scipy.spatial")
    csgraph = pytest.importorskip("scipy.sparse.csgraph")
    import scipy.sparse as sp
    rng = np.random.default_rng(7)
    p = rng.random((3000, 3))
    p = np.concatenate([p, p[rng.integers(0, 3000, 300)] + 1e-4 * rng.standard_normal((300, 3))])
    p = p[rng.permutation(len(p))]
    c = pm.Coords(3)
    m = cloud(c, p)
    base = m.node(0, 0, 0).id
    for tol in (0.0, 1e-3, 0.03):
        got = np.array(welded(pm.merge_nodes(m, tol))) - base
        pairs = spatial.cKDTree(p).query_pairs(tol, output_type="ndarray")
        g = sp.coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(len(p), len(p)))
        _, label = csgraph.connected_components(g, directed=False)
        smallest = np.full(label.max() + 1, len(p))
        np.minimum.at(smallest, label, np.arange(len(p)))
        assert (got == smallest[label]).all(), tol
        out = capfd.readouterr().out
        assert out.startswith(f"merge_nodes: {int((smallest[label] != np.arange(len(p))).sum())} node(s) welded, ")


def test_distance_rules_in_two_and_one_dimensions():
    c = pm.Coords(2)
    # a–b and b–c at exactly tol, a–c beyond: one cluster kept at the smallest id's position
    m = cloud(c, [[0.0, 0.0], [0.25, 0.0], [0.5, 0.0], [3.0, 0.0], [3.0, 0.0]])
    first = m.node(0, 0, 0).id
    assert welded(pm.merge_nodes(m, 0.25)) == [first] * 3 + [first + 3] * 2
    assert welded(pm.merge_nodes(m, 0.0)) == [first, first + 1, first + 2, first + 3, first + 3]
    assert welded(pm.merge_nodes(m, math.inf)) == [first] * 5
    assert m.node(0, 0, 0).position() == [0.0, 0.0]
    # one axis only, and every node at one point
    d = pm.Coords(1)
    line = cloud(d, [[0.0], [1.0], [1.0 + 1e-12], [2.0]])
    base = line.node(0, 0, 0).id
    assert welded(pm.merge_nodes(line, 1e-9)) == [base, base + 1, base + 1, base + 3]
    same = cloud(d, [[5.0]] * 4)
    assert len(set(welded(pm.merge_nodes(same, 0.0)))) == 1


def test_unused_nodes_degenerate_cells_and_empty_zones(capfd):
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0, 0], [1, 0], [1, 0], [0, 1], [0, 1])]  # n[4]: used by nobody
    spare = c.add_node([0, 0])  # coincides with n[0], no cell uses it
    t = pm.Mesh(c, "TRI3")
    t[0].add_cell([n[0], n[1], n[3]])
    t[0].add_cell([n[0], n[2], n[3]])  # identical to the first after the weld: both kept
    t[0].add_cell([n[1], n[2], n[3]])  # collapses
    t[0].add_cell([n[0], n[0], n[3]])  # already degenerate
    s = pm.Mesh(c, "SEG2")
    s[0].add_cell([n[1], n[2]])  # every cell collapses: an empty zone stays
    p = pm.poi1_from_nodes([n[1], n[2]])  # points never collapse
    e = pm.Mesh(c, "QUA4")  # no cell
    m = t | s | p | e
    r = pm.merge_nodes(m, 1e-9)
    i = lambda node: node.id
    assert ids(r) == [[[i(n[0]), i(n[1]), i(n[3])]] * 2, [], [[i(n[1])], [i(n[1])]], []]
    assert capfd.readouterr().out == "merge_nodes: 1 node(s) welded, 3 cell(s) dropped, tol = 0.000000001\n"
    assert spare.id not in {x for z in ids(r) for cell in z for x in cell}
    assert ids(pm.merge_nodes(e, 0.5)) == [[]]
    assert capfd.readouterr().out == "merge_nodes: 0 node(s) welded, 0 cell(s) dropped, tol = 0.5\n"


def sealed_pair():
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0, 0], [1, 0], [0, 1], [5, 5])]
    q = pm.Mesh(c, "TRI3")
    q[0].add_cell(n[:3])
    f = pm.Mesh(c, "TRI3")
    f[0].add_cell(n[:3])
    pm.FiniteElementSpace(f)  # seals f's zone
    return c, n, q, f


@pytest.mark.parametrize("call,exc,message", [
    (lambda m: pm.merge_nodes(m, -1.0), RuntimeError, "^merge_nodes: tol must be ≥ 0, got -1$"),
    (lambda m: pm.merge_nodes(m, math.nan), RuntimeError, "^merge_nodes: tol must be ≥ 0, got NaN$"),
    (lambda m: pm.merge_nodes(pm.Mesh(m.coords()), 1.0), RuntimeError, "^coords: mesh has no submeshes$"),
    # sealed: reported before any weld is needed, the first offending zone in mesh order
    (lambda m: pm.merge_nodes(m, 1e-9, in_place=True), RuntimeError,
     r"^merge_nodes\(in_place\): submesh 1 is sealed — a finite-element space, a matrix, or a node field "
     r"supported on this POI1 cloud already reads its nodes; weld before building them, or weld by copy "
     r"\(in_place = false\)$"),
    (lambda m: pm.merge_nodes(m[0] | m[2], 2.0, in_place=True), RuntimeError,
     r"^merge_nodes\(in_place\): cell 0 of submesh 0 \(TRI3\) would collapse — welding it away would change the "
     r"cell count, which an in-place weld preserves; lower tol, or weld by copy \(in_place = false\), which drops "
     r"degenerate cells$"),
    (lambda m: pm.merge_nodes(m, None), TypeError, "tol"),
    (lambda m: pm.merge_nodes(m, "1"), TypeError, "tol"),
    (lambda m: pm.merge_nodes(m, 1.0, 1), TypeError, "in_place"),
    (lambda m: pm.merge_nodes(m, 1.0, in_place=None), TypeError, "in_place"),
    (lambda m: pm.merge_nodes(m[0], 1.0), TypeError, "mesh"),
    (lambda m: m.merge_nodes(None), TypeError, None),
])
def test_refusals_change_nothing_and_print_nothing(call, exc, message, capfd):
    c, n, q, f = sealed_pair()
    far = pm.Mesh(c, "SEG2")
    far[0].add_cell([n[2], n[3]])
    m = q | f | far
    before = ids(m)
    with pytest.raises(exc, match=message):
        call(m)
    assert ids(m) == before and capfd.readouterr().out == ""


def test_in_place_collapse_reports_the_lowest_cell():
    c = pm.Coords(1)
    n = [c.add_node([float(x)]) for x in range(3000)]
    s = pm.Mesh(c, "SEG2")
    for k in range(2999):
        s[0].add_cell([n[k], n[k + 1]])
    close = c.add_node([2000.0 + 1e-12])
    s[0].add_cell([n[2000], close])
    s[0].add_cell([close, n[2000]])
    with pytest.raises(RuntimeError, match=r"^merge_nodes\(in_place\): cell 2999 of submesh 0 \(SEG2\)"):
        s.merge_nodes(1e-9, in_place=True)


# ---- skin -------------------------------------------------------------------------------------

def normals(mesh):
    """The unit normal of each cell of each zone, from its first three corners."""
    out = []
    for s in range(len(mesh)):
        rows = []
        for cell in range(mesh[s].cell_count()):
            x = np.array([mesh.node(s, cell, j).position() for j in range(3)])
            v = np.cross(x[1] - x[0], x[2] - x[0])
            rows.append(v / np.linalg.norm(v))
        out.append(np.array(rows))
    return out


@pytest.mark.parametrize("left", [False, True], ids=["right-handed", "every-other-cell-left-handed"])
@pytest.mark.parametrize("kind,face,per_cube", [("HEX8", "QUA4", 1), ("TET4", "TRI3", 2), ("HEX20", "QUA8", 1),
                                                ("TET10", "TRI6", 2)])
def test_skin_of_a_box_gives_six_outward_faces(kind, face, per_cube, left):
    c = pm.Coords(3)
    nx, ny, nz = 3, 2, 4
    hexes = pm.Mesh(c, "HEX8")
    grid = {}
    for k in range(nz + 1):
        for j in range(ny + 1):
            for i in range(nx + 1):
                grid[i, j, k] = c.add_node([i * 0.5, j, k * 2.0])
    for k in range(nz):
        for j in range(ny):
            for i in range(nx):
                cell = [(i, j, k), (i + 1, j, k), (i + 1, j + 1, k), (i, j + 1, k),
                        (i, j, k + 1), (i + 1, j, k + 1), (i + 1, j + 1, k + 1), (i, j + 1, k + 1)]
                if left and (i + j + k) % 2:  # mirrored node order: a left-handed cell
                    cell = [cell[q] for q in (0, 3, 2, 1, 4, 7, 6, 5)]
                hexes[0].add_cell([grid[p] for p in cell])
    m = hexes
    if kind in ("TET4", "TET10"):
        m = pm.convert(m, "TET4")
    if kind in ("TET10", "HEX20"):
        m = pm.to_quadratic(m)
    for s in (pm.skin(m), pm.skin(m, None), pm.skin(m, 1.0), m.skin()):
        assert s.element_types() == [face] * 6
        assert sorted(s.cell_counts()) == sorted(per_cube * x for x in [nx * ny, nx * ny, ny * nz, ny * nz,
                                                                       nx * nz, nx * nz])
        assert ids(s) == ids(pm.skin(m))
    s = pm.skin(m)
    centre = np.array([nx * 0.25, ny * 0.5, nz * 1.0])
    for zone, nrm in zip(range(len(s)), normals(s)):
        assert np.allclose(nrm, nrm[0])  # flat
        x = np.array(s.node(zone, 0, 0).position())
        assert nrm[0] @ (x - centre) > 0  # outward
        assert np.isclose(abs(nrm[0]).max(), 1.0)  # along an axis
    # quadratic facets carry their mid-side nodes, from the volume's own nodes
    volume_nodes = {x for z in ids(m) for cell in z for x in cell}
    assert {x for z in ids(s) for cell in z for x in cell} <= volume_nodes
    assert len(ids(s)[0][0]) == {"QUA4": 4, "TRI3": 3, "QUA8": 8, "TRI6": 6}[face]
    one = pm.skin(m, 180)
    assert one.element_types() == [face] and one.cell_counts() == [sum(s.cell_counts())]


def test_skin_of_scikit_fem_tensor_cube_is_six_outward_faces_of_its_facets():
    skfem = pytest.importorskip("skfem")
    n = 4
    t = np.linspace(0.0, 1.0, n + 1)
    ref = skfem.MeshTet.init_tensor(t, t, t)
    p, tets = ref.p.T, ref.t.T
    e = p[tets[:, 1:]] - p[tets[:, :1]]
    volumes = np.einsum("ij,ij->i", np.cross(e[:, 0], e[:, 1]), e[:, 2])
    assert (volumes < 0).any() and (volumes > 0).any()  # the fixture mixes both hands
    c = pm.Coords(3)
    tags = np.arange(1, len(p) + 1, dtype=np.int64)
    m = pm.from_arrays(c, tags, p.ravel(), [("TET4", (tets + 1).ravel().astype(np.int64), ["s"])])[0]["s"]
    s = pm.skin(m)
    assert s.element_types() == ["TRI3"] * 6 and s.cell_counts() == [2 * n * n] * 6
    for zone, nrm in enumerate(normals(s)):
        x = np.array([[s.node(zone, cell, j).position() for j in range(3)] for cell in range(s[zone].cell_count())])
        axis = np.argmax(abs(nrm[0]))
        side = 1.0 if x[0, 0, axis] > 0.5 else -1.0
        assert np.allclose(x[:, :, axis], 0.5 + 0.5 * side)  # one side of the cube
        assert np.allclose(nrm, side * np.eye(3)[axis])  # every facet outward
    # the same faces, of the same facets, as the skin of the cube turned right-handed
    flipped = tets.copy()
    flipped[volumes < 0] = flipped[volumes < 0][:, [0, 2, 1, 3]]
    right = pm.from_arrays(c, tags + len(p), p.ravel(),
                           [("TET4", (flipped + 1 + len(p)).ravel().astype(np.int64), ["s"])])[0]["s"]
    facets = lambda mesh: [{frozenset(tuple(mesh.node(z, cell, j).position()) for j in range(3))
                            for cell in range(mesh[z].cell_count())} for z in range(len(mesh))]
    assert facets(s) == facets(pm.skin(right))


def single(kind, points, c=None):
    c = c or pm.Coords(3)
    m = pm.Mesh(c, kind)
    m[0].add_cell([c.add_node(p) for p in points])
    return m


def test_skin_of_single_cells_follows_the_side_tables():
    prism = single("PENTA6", [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [0, 1, 1]])
    assert pm.skin(prism).element_types() == ["TRI3", "TRI3", "QUA4", "QUA4", "QUA4"]  # side-table order
    pyramid = single("PYRA5", [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0.5, 0.5, 1]])
    assert pm.skin(pyramid).element_types() == ["QUA4"] + ["TRI3"] * 4
    for m in (prism, pyramid):  # each facet keeps its side's node order: outward normals
        s = pm.skin(m)
        pts = np.array([m.node(0, 0, j).position() for j in range(len(m.cell(0, 0)))])
        centre = pts.mean(0)
        for zone, nrm in enumerate(normals(s)):
            assert nrm[0] @ (np.array(s.node(zone, 0, 0).position()) - centre) > 0


def test_skin_of_a_hex27_keeps_face_and_centre_nodes():
    corners = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], float)
    edges = [(0, 1), (0, 3), (0, 4), (1, 2), (1, 5), (2, 3), (2, 6), (3, 7), (4, 5), (4, 7), (5, 6), (6, 7)]
    faces = [(0, 3, 2, 1), (0, 1, 5, 4), (0, 4, 7, 3), (1, 2, 6, 5), (2, 3, 7, 6), (4, 5, 6, 7)]
    pts = np.array(list(corners) + [corners[list(e)].mean(0) for e in edges] +
                   [corners[list(f)].mean(0) for f in faces] + [corners.mean(0)])
    tags = np.arange(1, 28, dtype=np.int64)
    m = pm.from_arrays(pm.Coords(3), tags, pts.ravel(), [("HEX27", tags, ["s"])], order="gmsh")[0]["s"]
    s = pm.skin(m)
    assert s.element_types() == ["QUA9"] * 6
    for z in range(6):
        x = np.array([s.node(z, 0, j).position() for j in range(9)])
        assert np.allclose(x[4:8], (x[:4] + np.roll(x[:4], -1, 0)) / 2)  # mid-side nodes in side order
        assert np.allclose(x[8], x[:4].mean(0))  # the face centre
        assert np.ptp(x, 0).min() == 0  # flat on a side of the cube


def test_skin_cancels_shared_facets_across_degrees_and_zones():
    c = pm.Coords(3)
    a = [c.add_node(p) for p in ([0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, -1])]
    t4 = pm.Mesh(c, "TET4")
    t4[0].add_cell([a[0], a[1], a[2], a[3]])
    mids = [c.add_node(p) for p in ([0.5, 0, 0], [0.5, 0.5, 0], [0, 0.5, 0], [0, 0, -0.5], [0.5, 0, -0.5],
                                    [0, 0.5, -0.5])]
    t10 = pm.Mesh(c, "TET10")
    t10[0].add_cell([a[0], a[2], a[1], a[4], mids[2], mids[1], mids[0], mids[3], mids[5], mids[4]])
    s = pm.skin(t4 | t10 | pm.poi1_from_nodes(a[:1]), 180)
    assert s.element_types() == ["TRI3", "TRI6"] and s.cell_counts() == [3, 3]
    # a facet on three cells is interior: it is counted, not kept
    t4b = pm.Mesh(c, "TET4")
    t4b[0].add_cell([a[0], a[1], a[2], c.add_node([0.2, 0.2, 3])])
    assert sum(pm.skin(t4 | t10 | t4b, 180).cell_counts()) == 9


def test_a_flat_face_of_two_kinds_gives_one_submesh_per_kind_by_name():
    c = pm.Coords(3)
    n = [c.add_node(p) for p in ([0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1],
                                 [0, 1, 1], [2, 0, 0])]
    tet, cube = pm.Mesh(c, "TET4"), pm.Mesh(c, "HEX8")
    tet[0].add_cell([n[1], n[8], n[2], n[5]])
    cube[0].add_cell(n[:8])
    s = pm.skin(tet | cube)  # the bottom face holds both kinds
    bottom = [z for z, nrm in enumerate(normals(s)) if np.allclose(nrm[0], [0, 0, -1])]
    assert len(bottom) == 2 and bottom[1] == bottom[0] + 1
    assert [s.element_types()[z] for z in bottom] == ["QUA4", "TRI3"]
    assert [s.cell_counts()[z] for z in bottom] == [1, 1] and len(s) == 2 + 3 + 5


def test_skin_of_a_cylinder_wall_is_one_face_at_a_small_angle():
    c = pm.Coords(3)
    k = 72  # 5° from one facet to the next
    ring = [[c.add_node([math.cos(2 * math.pi * i / k), math.sin(2 * math.pi * i / k), z]) for i in range(k)]
            for z in (0.0, 1.0)]
    axis = [c.add_node([0, 0, 0]), c.add_node([0, 0, 1])]
    m = pm.Mesh(c, "PENTA6")
    for i in range(k):
        j = (i + 1) % k
        m[0].add_cell([axis[0], ring[0][i], ring[0][j], axis[1], ring[1][i], ring[1][j]])
    assert sorted(pm.skin(m, 6.0).cell_counts()) == [k, k, k]
    assert len(pm.skin(m, 4.0)) == k + 2


@pytest.mark.parametrize("make,message", [
    (lambda: single("TRI3", [[0, 0, 0], [1, 0, 0], [0, 1, 0]]),
     r"^skin: only volume meshes are supported, got TRI3 \(topological dim 2\)$"),
    (lambda: single("SEG3", [[0, 0, 0], [1, 0, 0], [0.5, 0, 0]]),
     r"^skin: only volume meshes are supported, got SEG3 \(topological dim 1\)$"),
    (lambda: single("QUA4", [[0, 0], [1, 0], [1, 1], [0, 1]], pm.Coords(2)),
     "^skin: only 3-D volume meshes are supported, got dim=2$"),
    (lambda: single("POI1", [[0, 0, 0]]), "^skin: mesh has no volume cells$"),
    (lambda: pm.Mesh(pm.Coords(3)), "^coords: mesh has no submeshes$"),
])
def test_skin_refusals(make, message):
    with pytest.raises(RuntimeError, match=message):
        pm.skin(make())


def test_skin_of_empty_volume_zones_and_bad_arguments():
    c = pm.Coords(3)
    assert len(pm.skin(pm.Mesh(c, "TET4") | pm.Mesh(c, "HEX8"))) == 0
    m = single("TET4", [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]])
    with pytest.raises(TypeError, match="angle_deg"):
        pm.skin(m, "x")
    with pytest.raises(TypeError, match="^argument 'mesh'"):
        pm.skin(m[0])
