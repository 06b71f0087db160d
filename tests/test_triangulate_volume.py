"""triangulate_volume: closed TRI3 envelopes filled with TET4 cells over their own nodes."""

import io
import math
import sys

import numpy as np
import pytest

import pymavlor as pm
from conftest import sized_case, timed
from meshes import gmsh_occ_triangles, gmsh_surface
from test_pave_volume import box as quad_box
from test_pave_volume import jitter


def envelope(c, points, facets):
    nodes = [c.add_node(list(map(float, p))) for p in points]
    m = pm.Mesh(c, "TRI3")
    for f in facets:
        m[0].add_cell([nodes[i] for i in f])
    return m


QUADS = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]


def box(x0=(0, 0, 0), size=(1, 1, 1), flip=False, inward=False, start=0):
    pts = [[x0[a] + size[a] * ((i >> a) & 1) for a in range(3)] for i in range(8)]
    tris = []
    for q in QUADS:
        pair = [(q[1], q[2], q[3]), (q[1], q[3], q[0])] if flip else [(q[0], q[1], q[2]), (q[0], q[2], q[3])]
        for t in pair:
            t = (t[0], t[2], t[1]) if inward else t
            tris.append(tuple(start + v for v in t))
    return pts, tris


def cube(flip):
    return box(flip=flip)


def slab():
    return box(size=(10.0, 10.0, 0.05))


def box_with_cavity():
    p, t = box(size=(3, 3, 3))
    q, u = box((1.0, 1.1, 0.9), (1, 0.8, 1.2), flip=True, inward=True, start=8)
    return p + q, t + u


def octahedron():
    p = [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]]
    t = [(0, 2, 4), (2, 1, 4), (1, 3, 4), (3, 0, 4), (2, 0, 5), (1, 2, 5), (3, 1, 5), (0, 3, 5)]
    return p, t


def l_block():
    """An L-shaped prism whose sides alternate their diagonals (split all the same way round, it has
    no tetrahedralization without an added node)."""
    ring = [(0, 0), (2, 0), (2, 1), (1, 1), (1, 2), (0, 2)]
    p = [[x, y, z] for z in (0, 1) for x, y in ring]
    t = [(0, k + 1, k) for k in (1, 2, 3, 4)] + [(6, 6 + k, 7 + k) for k in (1, 2, 3, 4)]
    for k in range(6):
        k1 = (k + 1) % 6
        t += [(k, k1, 6 + k), (k1, 6 + k1, 6 + k)] if k % 2 == 0 else [(k, k1, 6 + k1), (k, 6 + k1, 6 + k)]
    return p, t


def schoenhardt():
    p = [[np.cos(2 * np.pi * k / 3), np.sin(2 * np.pi * k / 3), 0] for k in range(3)]
    p += [[np.cos(2 * np.pi * k / 3 + 0.5), np.sin(2 * np.pi * k / 3 + 0.5), 1] for k in range(3)]
    t = [(0, 2, 1), (3, 4, 5)]
    for k in range(3):
        k1 = (k + 1) % 3
        t += [(k, k1, 3 + k1), (k, 3 + k1, 3 + k)]
    return p, t


def cell_ids(mesh, s):
    return [[mesh.node(s, c, j).id for j in range(len(mesh.cell(s, c)))] for c in range(mesh[s].cell_count())]


def surface_volume(c, facets_ids):
    v = 0.0
    for f in facets_ids:
        a, b, d = (np.array(c.acquire(i).position()) for i in f)
        v += a @ np.cross(b, d)
    return v / 6.0


def positions(c, ids):
    """The coordinates of the nodes `ids` (an array of ids), each node read once."""
    used, inverse = np.unique(np.asarray(ids, dtype=np.int64), return_inverse=True)
    xyz = np.array([c.acquire(int(i)).position() for i in used])
    return xyz[inverse.reshape(np.shape(ids))]


def check(c, env, result):
    env_cells = cell_ids(env, 0)
    tets = np.array(cell_ids(result, 0))
    assert result.element_types() == ["TET4"]
    p = positions(c, tets)
    vol = np.linalg.det(p[:, 1:] - p[:, :1]) / 6.0
    assert (vol > 0).all()
    assert vol.sum() == pytest.approx(surface_volume(c, env_cells), rel=1e-9)
    faces = {}
    for t in tets:
        for f in ((1, 2, 3), (0, 3, 2), (0, 1, 3), (0, 2, 1)):
            key = tuple(sorted(int(t[i]) for i in f))
            faces[key] = faces.get(key, 0) + 1
    boundary = {tuple(sorted(f)) for f in env_cells}
    for key, n in faces.items():
        assert n == (1 if key in boundary else 2)
    assert boundary <= set(faces)
    uses = {}
    for t in tets:
        for i in t:
            uses[int(i)] = uses.get(int(i), 0) + 1
    env_nodes = {i for f in env_cells for i in f}
    for i, n in uses.items():
        extra = 1 if i in env_nodes else 0  # the envelope's own cell references
        if i in env_nodes:
            assert c.refcount(i) >= n + extra
        else:
            assert c.refcount(i) == n
    return tets


@pytest.mark.parametrize("shape", [lambda: cube(False), lambda: cube(True), slab, box_with_cavity, octahedron, l_block,
                                   lambda: gmsh_surface("sphere", 0.15), lambda: gmsh_surface("torus", 0.15)],
                         ids=["cube", "cube, other diagonals", "thin slab", "box with a cavity", "octahedron", "L-block",
                              "gmsh sphere", "gmsh torus"])
def test_fills_closed_envelopes(shape):
    c = pm.Coords(3)
    env = envelope(c, *shape())
    before = cell_ids(env, 0)
    count = c.node_count()
    result = pm.triangulate_volume(env)
    assert len(result) == 1
    tets = check(c, env, result)
    assert cell_ids(env, 0) == before
    inner = {int(i) for i in tets.ravel()} - {i for f in before for i in f}
    assert c.node_count() == count + len(inner)  # refinement's nodes, each used by the cells (see check)
    twin = env.triangulate_volume(size=None, allow_surface_nodes=False)
    at = lambda cells: [[tuple(c.acquire(i).position()) for i in cell] for cell in cells]  # new nodes, new ids
    assert at(cell_ids(twin, 0)) == at(cell_ids(result, 0))


def test_one_tetrahedron_and_the_refusals_in_order():
    c = pm.Coords(3)
    tet = envelope(c, [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)])
    r = pm.triangulate_volume(tet, size=10)
    assert len(r) == 1 and r[0].cell_count() == 1
    for size, text in [(0, "0"), (-1.5, "-1.5"), (float("nan"), "NaN"), (float("-inf"), "-inf")]:
        with pytest.raises(RuntimeError, match=f"^triangulate_volume: size must be > 0, got {text}$"):
            pm.triangulate_volume(tet, size=size)
    with pytest.raises(RuntimeError, match="^triangulate_volume: size must be finite, got inf$"):
        pm.triangulate_volume(tet, size=float("inf"))
    inward = envelope(c, [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], [(0, 1, 2), (0, 3, 1), (0, 2, 3), (1, 3, 2)])
    with pytest.raises(RuntimeError, match="signed volume of -1.666667e-1"):
        pm.triangulate_volume(inward)
    with pytest.raises(TypeError, match="allow_surface_nodes"):
        pm.triangulate_volume(tet, allow_surface_nodes=None)
    with pytest.raises(TypeError, match="envelope"):
        pm.triangulate_volume(tet[0])
    p, t = box(size=(3, 3, 3))
    q, u = box((1.0, 1.1, 0.9), (1, 0.8, 1.2), flip=True, start=8)  # the inner box wound outward too
    nested = envelope(c, p + q, t + u)
    with pytest.raises(RuntimeError, match="^triangulate_volume: the envelope's shells disagree on which side is inside"):
        pm.triangulate_volume(nested)


def test_absurd_sizes_and_overflowing_coordinates_are_refused_up_front():
    # The cell count a size asks for is estimated from the enclosed volume before any point is
    # inserted; a node far beyond the others is named, not taken for a neighbour's twin.
    c = pm.Coords(3)
    p, t = box()
    env = envelope(c, p, t)
    count = c.capacity()
    for size in (1e-6, 1e-300):
        with pytest.raises(RuntimeError, match=r"^triangulate_volume: the estimated cell count (\d+|10\^\d+) is beyond the 2\^31 "
                                               r"working ids; ask for a larger target size$"):
            pm.triangulate_volume(env, size=size)
    assert c.capacity() == count
    assert pm.triangulate_volume(env, size=0.2)[0].cell_count() > 0
    # Edges across the volume past the largest double still give the count's power of ten.
    huge = envelope(pm.Coords(3), [[x * 1e99 for x in q] for q in p], t)
    with pytest.raises(RuntimeError, match=r"^triangulate_volume: the estimated cell count 10\^1197 is beyond"):
        pm.triangulate_volume(huge, size=1e-300)
    far = [list(x) for x in p]
    far[2][2] = 1e308
    with pytest.raises(RuntimeError, match=r"^triangulate_volume: node 2 of the envelope has the coordinate 1e308, out "
                                           r"of the range the mesher works in"):
        pm.triangulate_volume(envelope(pm.Coords(3), far, t))
    # Large coordinates as such are fine: the model is scaled to its own size.
    big = envelope(pm.Coords(3), [[1e99 * x + 1e110 for x in q] for q in p], t)
    assert pm.triangulate_volume(big)[0].cell_count() > 0


@pytest.mark.parametrize("seed", range(6))
def test_a_rotated_box_meshes_or_says_why_not(seed):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))  # a generic rotation (or reflection, undone below)
    p, t = box(size=(1, 2, 3), flip=bool(seed % 2))
    p = np.array(p, float) @ (q * np.sign(np.linalg.det(q))).T + rng.normal(size=3)
    c = pm.Coords(3)
    env = envelope(c, p, t)
    try:
        check(c, env, pm.triangulate_volume(env))
    except RuntimeError as e:  # rounding folds the faces: never an internal error
        assert "internal error" not in str(e)
        assert str(e).startswith(("triangulate_volume: cannot fit the envelope's ",
                                  "triangulate_volume: the mesh has "))


def jittered_box(seed):
    """A 4x4x4 box surface whose nodes moved within their faces, each quadrangle split in two:
    convex, but its faces are flat only up to rounding once turned."""
    p, q = quad_box((4, 4, 4))
    return np.array(jitter(p, 4, seed=seed)), [t for a, b, c, d in q for t in ((a, b, c), (a, c, d))]


def rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q * np.sign(np.linalg.det(q))


# Each face's nodes are coplanar only up to the last bit, so whether two facets of a face bend in
# or out by an ulp changes with the rotation and with one-ulp noise: none of it may refuse.
@pytest.mark.parametrize("seed, turn, scale", [(3, 101, 1.0), (3, 111, 1.0), (3, 106, 1e-6), (5, 103, 1e6),
                                               (7, 108, 1.0), (3, 9, 1.0)])
def test_a_jittered_box_turned_and_shaken_by_an_ulp_meshes(seed, turn, scale):
    p, t = jittered_box(seed)
    rng = np.random.default_rng(turn)
    x = (p @ rotation(rng).T + rng.uniform(-3, 3, 3)) * scale
    for k in range(3):
        y = x * (1 + rng.choice([-1, 0, 1], size=x.shape) * 2.0**-52) if k else x
        c = pm.Coords(3)
        env = envelope(c, y, t)
        check(c, env, pm.triangulate_volume(env))


def tet_shapes(c, result):
    """Volume and mean-ratio shape (1 for the regular tetrahedron, 0 for a flat one) of each TET4."""
    p = np.array([[c.acquire(int(i)).position() for i in t] for t in cell_ids(result, 0)])
    e = [p[:, j] - p[:, i] for i, j in ((0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3))]
    vol = np.einsum("ij,ij->i", e[0], np.cross(e[1], e[2])) / 6.0
    return vol, 12.0 * np.cbrt(3.0 * np.abs(vol)) ** 2 / sum(np.einsum("ij,ij->i", v, v) for v in e)


@pytest.mark.parametrize("scale", [1e-30, 1e-12, 1e12, 1e30])
def test_the_same_cells_at_any_scale(scale):
    def cells(k):
        c = pm.Coords(3)
        p, t = box(size=(1, 1.5, 1))
        env = envelope(c, [[x * k for x in q] for q in p], t)
        r = pm.triangulate_volume(env, size=0.3 * k)
        vol, _ = tet_shapes(c, r)
        assert (vol > 0).all() and vol.sum() == pytest.approx(1.5 * k ** 3, rel=1e-9)
        return r[0].cell_count()

    assert cells(scale) == cells(1.0)


def gmsh_occ_surface(build, size, outward):
    """gmsh's triangulation, at `size`, of the solid that `build(occ)` makes: points and triangles,
    each turned so that `outward(normals, centroids, points)` (per triangle) holds."""
    pytest.importorskip("gmsh")
    tags, xyz, conn = gmsh_occ_triangles(build, size)
    index = {int(t): i for i, t in enumerate(tags)}
    tris = np.array([index[int(t)] for t in conn]).reshape(-1, 3)
    p = np.asarray(xyz).reshape(-1, 3)
    used, tris = np.unique(tris, return_inverse=True)
    p, tris = p[used], tris.reshape(-1, 3)
    q = p[tris]
    wrong = ~outward(np.cross(q[:, 1] - q[:, 0], q[:, 2] - q[:, 0]), q.mean(axis=1), q)
    tris[wrong] = tris[wrong][:, [0, 2, 1]]
    return p, tris


def gmsh_plate(size):
    """The plate [0, 10] × [0, 10] × [0, 0.3], wound outward."""
    return gmsh_occ_surface(lambda occ: occ.addBox(0, 0, 0, 10, 10, 0.3), size,
                            lambda n, g, q: np.einsum("ij,ij->i", n, g - [5, 5, 0.15]) > 0)


@pytest.mark.parametrize("seed", range(3))
def test_a_rotated_thin_plate_meshes_without_flat_cells(seed):
    # The nearly coplanar nodes of a rotated plate's faces left flat cells between envelope nodes
    # alone: each gets an inner node, and every cell passes the flat-cell rule.
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    p, t = gmsh_plate(1.0)
    p = (p @ (q * np.sign(np.linalg.det(q))).T) * 10.0 ** rng.integers(-3, 4)
    c = pm.Coords(3)
    env = envelope(c, p, t)
    r = pm.triangulate_volume(env)
    check(c, env, r)
    vol, shape = tet_shapes(c, r)
    assert shape.min() >= 1e-4


def test_a_surface_through_itself_is_refused_naming_the_facets_and_a_point():
    c = pm.Coords(3)
    p, t = box()
    q, u = box((0.5, 0.25, 0.5), start=8)
    env = envelope(c, p + q, t + u)
    with pytest.raises(RuntimeError, match=r"^triangulate_volume: facets \d+ \(nodes \d+, \d+, \d+\) and \d+ \(nodes "
                       r"\d+, \d+, \d+\) of the envelope pass through each other at \(1\.000000, 0\.250000, 1\.000000\), so"):
        pm.triangulate_volume(env)


def test_schoenhardt_prism_meshes_with_inner_nodes(capfd):
    # No tetrahedra of its own nodes fill it: the nodes added to fit it end strictly inside, and
    # its surface comes back as given, with no warning.
    c = pm.Coords(3)
    env = envelope(c, *schoenhardt())
    count = c.node_count()
    r = pm.triangulate_volume(env)
    assert r.element_types() == ["TET4"]
    tets = check(c, env, r)
    assert len({int(i) for i in tets.ravel()}) > 6
    assert c.node_count() > count
    assert capfd.readouterr().err == ""


def gmsh_box_with_ball_cavity(size):
    """The cube [-1.5, 1.5]³ less the ball of radius 0.8 at its centre, wound outward of the solid
    (into the hole on the ball)."""
    def build(occ):
        occ.cut([(3, occ.addBox(-1.5, -1.5, -1.5, 3, 3, 3))], [(3, occ.addSphere(0, 0, 0, 0.8))])

    def outward(n, g, q):
        away = np.einsum("ij,ij->i", n, g) > 0
        return away != (np.linalg.norm(q, axis=2).max(axis=1) < 0.81)

    return gmsh_occ_surface(build, size, outward)


@pytest.mark.parametrize("shape", [lambda: gmsh_surface("sphere", 0.1), lambda: gmsh_box_with_ball_cavity(0.2)],
                         ids=["gmsh sphere at 0.1", "box with a ball cavity at 0.2"])
def test_gmsh_surfaces_that_need_inner_nodes_mesh_with_the_surface_unchanged(shape):
    c = pm.Coords(3)
    env = envelope(c, *shape())
    r = pm.triangulate_volume(env)
    assert r.element_types() == ["TET4"]
    check(c, env, r)  # the envelope's facets are the boundary, every volume positive
    p = positions(c, cell_ids(r, 0))
    normals = [np.cross(p[:, b] - p[:, a], p[:, d] - p[:, a]) for a, b, d in ((1, 2, 3), (0, 3, 2), (0, 1, 3), (0, 2, 1))]
    normals = [n / np.linalg.norm(n, axis=1)[:, None] for n in normals]
    cosines = [-np.einsum("ij,ij->i", normals[i], normals[j]) for i in range(4) for j in range(i + 1, 4)]
    assert np.degrees(np.arccos(np.max(cosines))) >= 10.0  # the smallest dihedral angle


def test_an_open_surface_is_still_refused():
    c = pm.Coords(3)
    p, t = schoenhardt()
    env = envelope(c, p, t[1:])
    count = c.node_count()
    with pytest.raises(RuntimeError, match=r"^triangulate_volume: edge \(\d+, \d+\) of facet \d+ has no facet on its "
                       "other side, so the envelope is not closed$"):
        pm.triangulate_volume(env)
    assert c.node_count() == count


def test_an_interrupt_pending_at_the_call_adds_nothing(interrupted_call):
    c = pm.Coords(3)
    env = envelope(c, *box_with_cavity())
    count = c.node_count()
    with pytest.raises(KeyboardInterrupt, match="^computation interrupted$"):
        interrupted_call(pm.triangulate_volume, env)
    assert c.node_count() == count


@pytest.mark.parametrize("shape", [schoenhardt], ids=["Schönhardt prism"])
def test_surface_nodes_when_allowed(shape, capsys):
    c = pm.Coords(3)
    env = envelope(c, *shape())
    count = c.node_count()
    r = pm.triangulate_volume(env, allow_surface_nodes=True)
    assert r.element_types() == ["TET4", "POI1"] and r[1].cell_count() > 0
    added = [cell[0] for cell in cell_ids(r, 1)]
    assert c.node_count() == count + len(added)  # every new node is a marked surface node here
    tets = np.array(cell_ids(r, 0))
    pos = lambda i: np.array(c.acquire(int(i)).position())
    vol = [np.linalg.det(np.array([pos(t[1]) - pos(t[0]), pos(t[2]) - pos(t[0]), pos(t[3]) - pos(t[0])])) / 6 for t in tets]
    assert min(vol) > 0
    assert sum(vol) == pytest.approx(surface_volume(c, cell_ids(env, 0)), rel=1e-9)
    for i in added:  # one reference per TET4 use, one for the marker
        assert c.refcount(i) == int((tets == i).sum()) + 1
    err = capsys.readouterr().err  # written through sys.stderr
    n = len(added)
    assert err == (f"triangulate_volume: warning — the envelope would not fit as given, so {n} node(s) were added on "
                   "it. Its shape is unchanged (each new node lies on the edge or facet it divides), but the skin of "
                   "the result no longer matches the surface mesh passed in. The result therefore carries a SECOND "
                   f"SUBMESH, of POI1, naming those {n} node(s): its element types are [TET4, POI1] rather than "
                   "[TET4] alone, so anything that walks the submeshes or counts cells must take the TET4 one and "
                   "leave the markers out.\n")


class Lines:
    """A stream with a write method and nothing else (no fileno, no flush)."""
    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)
        return len(text)


# A warning goes where Python's stderr goes (a notebook, a capture, a redirect); to file
# descriptor 2 when there is no sys.stderr.
@pytest.mark.parametrize("stream", ["StringIO", "write only", "None", "missing"])
def test_a_warning_goes_through_sys_stderr(stream, capfd):
    c = pm.Coords(3)
    env = envelope(c, *schoenhardt())
    target = {"StringIO": io.StringIO, "write only": Lines}.get(stream, lambda: None)()
    saved = sys.stderr
    try:
        if stream == "missing":
            del sys.stderr
        else:
            sys.stderr = target
        r = pm.triangulate_volume(env, allow_surface_nodes=True)
    finally:
        sys.stderr = saved
    fd2 = capfd.readouterr().err
    written = target.getvalue() if stream == "StringIO" else "".join(target.parts) if target else fd2
    assert written.startswith(f"triangulate_volume: warning — the envelope would not fit as given, so "
                              f"{r[1].cell_count()} node(s) were added on it.") and written.endswith("markers out.\n")
    assert fd2 == ("" if target else written)


def box_cavity_centred():
    p, t = box(size=(3, 3, 3))
    q, u = box((1, 1, 1), (1, 1, 1), inward=True, start=8)
    return p + q, t + u


WARNING_ON_A_FULL_PIPE = """
import os, signal, sys, threading
import pymavlor as pm
from test_triangulate_volume import envelope, schoenhardt
# Standard error, a pipe only the parent may read, filled to the brim.
os.set_blocking(2, False)
for chunk in (65536, 4096, 1):
    try:
        while True:
            os.write(2, b"x" * chunk)
    except BlockingIOError:
        pass
os.set_blocking(2, True)
signal.signal(signal.SIGINT, signal.default_int_handler)
c = pm.Coords(3)
env = envelope(c, *schoenhardt())
before = c.node_count()
def call():
    try:
        pm.triangulate_volume(env, allow_surface_nodes=True)
        print("finished", flush=True)
    except KeyboardInterrupt as e:
        print("interrupted", e, before == c.node_count(), flush=True)
print("ready", flush=True)
if sys.argv[1] == "main":
    call()
else:  # a worker thread, joined or not
    t = threading.Thread(target=call)
    t.start()
    if sys.argv[1] == "worker":
        try:
            t.join()
        except KeyboardInterrupt:
            print("main thread interrupted", flush=True)
"""


@pytest.mark.parametrize("thread, then, out", [
    # Ctrl-C ends the call as any interrupt does, adding no node.
    ("main", "SIGINT", ["interrupted computation interrupted True\n"]),
    # The worker waits without the interpreter lock: the main thread takes Ctrl-C at once and
    # ends, and so does the process (Python 3.11 takes a thread whose join was interrupted for
    # ended and exits without it; otherwise the warning is given up once the main thread has ended).
    ("worker", "SIGINT", ["main thread interrupted\n", "main thread interrupted\nfinished\n"]),
    # The main thread ends at once: the warning is given up and the call finishes.
    ("unjoined", "exit", ["finished\n"]),
    # A reader that comes late gets the warning whole.
    ("main", "read", ["finished\n"]),
    ("worker", "read", ["finished\n"]),
])
def test_a_warning_waiting_on_a_full_standard_error(thread, then, out):
    # The added surface nodes are reported on standard error, a full pipe here.
    import os
    import signal
    import subprocess
    import sys
    import time
    from conftest import time_budget
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    child = subprocess.Popen([sys.executable, "-c", WARNING_ON_A_FULL_PIPE, thread], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
    try:
        assert child.stdout.readline() == b"ready\n"
        if then == "exit":
            child.wait(timeout=time_budget(60))  # nobody reads standard error meanwhile
        else:
            # Every thread asleep on several looks in a row: the call is done and waits on the pipe.
            asleep, deadline = 0, time.monotonic() + time_budget(60)
            while asleep < 10 and time.monotonic() < deadline:
                states = []
                for task in os.listdir(f"/proc/{child.pid}/task"):
                    with open(f"/proc/{child.pid}/task/{task}/stat") as f:
                        states.append(f.read().rsplit(")", 1)[1].split()[0])
                asleep = asleep + 1 if set(states) == {"S"} else 0
                time.sleep(0.02)
            assert asleep == 10, "the call never came to wait"
        if then == "SIGINT":
            child.send_signal(signal.SIGINT)
            child.wait(timeout=time_budget(1))  # nobody reads standard error meanwhile
        got, err = child.communicate(timeout=time_budget(60))
    finally:
        child.kill()
        child.wait()
    assert got.decode() in out and child.returncode == 0
    err = err.lstrip(b"x").decode()
    if then == "read":
        assert err.startswith("triangulate_volume: warning — the envelope would not fit as given, so ")
        assert err.endswith(" must take the TET4 one and leave the markers out.\n") and err.count("\n") == 1
    else:
        assert err == ""


@pytest.mark.parametrize("shape", [lambda: cube(False), slab, box_with_cavity, box_cavity_centred],
                         ids=["cube", "thin slab", "box with a cavity", "centred cubic cavity"])
def test_added_edge_nodes_are_taken_out_again(shape, capfd):
    # Under the lower recovery limits of allow_surface_nodes these are cut at edge midpoints; once
    # fitted, the midpoints come out again and the given facets are the boundary.
    c = pm.Coords(3)
    env = envelope(c, *shape())
    r = pm.triangulate_volume(env, allow_surface_nodes=True)
    check(c, env, r)  # TET4 alone, its boundary the envelope's facets: no node left on them
    assert capfd.readouterr().err == ""


def torus(nu, nv, big=1.0, small=0.3):
    p = [[(big + small * np.cos(2 * np.pi * j / nv)) * np.cos(2 * np.pi * i / nu),
          (big + small * np.cos(2 * np.pi * j / nv)) * np.sin(2 * np.pi * i / nu), small * np.sin(2 * np.pi * j / nv)]
         for i in range(nu) for j in range(nv)]
    at = lambda i, j: (i % nu) * nv + j % nv
    t = []
    for i in range(nu):
        for j in range(nv):
            t += [(at(i, j), at(i + 1, j), at(i + 1, j + 1)), (at(i, j), at(i + 1, j + 1), at(i, j + 1))]
    return p, t


# Taking their edge midpoints out brings back slivers between envelope nodes that improvement
# cannot mend; the nodes go back for the rest of the call instead of being cut again.
@pytest.mark.parametrize("shape", [lambda: uv_sphere(7, 14), lambda: torus(12, 8)], ids=["UV sphere", "torus"])
def test_meshes_when_taking_edge_nodes_out_leaves_flat_cells(shape, capfd):
    c = pm.Coords(3)
    env = envelope(c, *shape())
    r = pm.triangulate_volume(env, allow_surface_nodes=True)
    assert r.element_types()[0] == "TET4"
    tets = np.array(cell_ids(r, 0))
    pos = lambda i: np.array(c.acquire(int(i)).position())
    vol = np.array([np.linalg.det(np.array([pos(t[1]) - pos(t[0]), pos(t[2]) - pos(t[0]), pos(t[3]) - pos(t[0])]))
                    for t in tets]) / 6
    assert (vol > 0).all()
    assert vol.sum() == pytest.approx(surface_volume(c, cell_ids(env, 0)), rel=1e-9)
    err = capfd.readouterr().err
    if len(r) == 2:
        assert err.startswith(f"triangulate_volume: warning — the envelope would not fit as given, so {r[1].cell_count()} node(s)")
    else:
        assert err == ""


def uv_sphere(rings, sectors):
    p = [[0, 0, 1]]
    for r in range(1, rings):
        th = np.pi * r / rings
        p += [[np.sin(th) * np.cos(2 * np.pi * k / sectors), np.sin(th) * np.sin(2 * np.pi * k / sectors), np.cos(th)]
              for k in range(sectors)]
    p.append([0, 0, -1])
    at = lambda r, k: 1 + (r - 1) * sectors + k % sectors
    t = [(0, at(1, k), at(1, k + 1)) for k in range(sectors)]
    for r in range(1, rings - 1):
        for k in range(sectors):
            t += [(at(r, k), at(r + 1, k), at(r + 1, k + 1)), (at(r, k), at(r + 1, k + 1), at(r, k + 1))]
    t += [(len(p) - 1, at(rings - 1, k + 1), at(rings - 1, k)) for k in range(sectors)]
    return p, t


@pytest.mark.serial  # aims its interrupt a third of a timed call into the next one
def test_a_timed_sigint_stops_a_long_meshing(sigint_after):
    # A UV sphere of r rings and 2r sectors: 2r² nearly cospherical points. r grows until the call
    # lasts a second or more here, and the signal comes a third of that time in.
    def attempt(size):
        rings = round(math.sqrt(size / 2))
        return timed(lambda: pm.triangulate_volume(envelope(pm.Coords(3), *uv_sphere(rings, 2 * rings))))[0], rings

    _, seconds, rings = sized_case(attempt, 2 * 40 ** 2, 1.0)
    c = pm.Coords(3)
    env = envelope(c, *uv_sphere(rings, 2 * rings))
    count = c.node_count()
    with sigint_after(seconds / 3), pytest.raises(KeyboardInterrupt, match="^computation interrupted$"):
        pm.triangulate_volume(env)
    assert c.node_count() == count


def test_the_same_cells_on_one_thread_and_on_all(one_thread_and_all):
    one, all_ = one_thread_and_all(
        "import pymavlor as pm\n"
        "from test_triangulate_volume import envelope, uv_sphere, cell_ids\n"
        "c = pm.Coords(3)\n"
        "r = pm.triangulate_volume(envelope(c, *uv_sphere(18, 36)), allow_surface_nodes=True)\n"
        "print([cell_ids(r, s) for s in range(len(r))])\n")
    assert one == all_ and one.startswith("[[[")


def fan_box(segments, seed):
    """A 1 x 1 x 0.5 box whose top and x = 1 side are fans of thin facets from opposite corners,
    meeting on their common edge cut into `segments`, turned by a seeded rotation (none for None):
    its own nodes do not tetrahedralize it, and turned, its faces are flat only up to rounding."""
    p = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, .5], [1, 0, .5], [1, 1, .5], [0, 1, .5]]
    t = [(0, 2, 1), (0, 3, 2), (2, 3, 7), (2, 7, 6), (3, 0, 4), (3, 4, 7), (0, 1, 5), (0, 5, 4), (4, 6, 7), (1, 2, 6)]
    fan = [5] + list(range(8, 8 + segments - 1)) + [6]
    p += [[1, k / segments, .5] for k in range(1, segments)]
    for a, b in zip(fan[:-1], fan[1:]):
        t += [(4, a, b), (1, b, a)]
    p = np.array(p, float)
    if seed is not None:
        q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
        p = p @ (q * np.linalg.det(q)).T
    return p, t


@pytest.mark.parametrize("segments, seed", [(n, s) for n in (4, 32) for s in (None, 1, 2, 3, 4, 5)])
def test_a_turned_box_of_coplanar_fans_meshes_with_an_inner_node(segments, seed, capfd):
    c = pm.Coords(3)
    env = envelope(c, *fan_box(segments, seed))
    count = c.node_count()
    check(c, env, pm.triangulate_volume(env, size=0.2))
    assert c.node_count() > count
    assert abs(surface_volume(c, cell_ids(env, 0)) - 0.5) < 1e-12
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("seed", [1, 2])
def test_a_turned_box_of_coplanar_fans_meshes_when_surface_nodes_are_allowed(seed):
    c = pm.Coords(3)
    env = envelope(c, *fan_box(4, seed))
    r = pm.triangulate_volume(env, size=0.2, allow_surface_nodes=True)
    tets = np.array(cell_ids(r, 0))
    p = positions(c, tets)
    vol = np.linalg.det(p[:, 1:] - p[:, :1]) / 6.0
    assert (vol > 0).all() and vol.sum() == pytest.approx(0.5, rel=1e-9)


def fan_prism(outline, rects, splits, n, seed):
    """A rectilinear outline extruded 0.5 high, every flat face a fan from a node at its centre: the
    sides one each, top and bottom one per rectangle of `rects` (x0, x1, y0, y1); the top edge of
    outline edge i is cut into splits[i] * n pieces (thin facets). Turned by a seeded rotation (none
    for None). Not star-shaped when the outline is not convex."""
    h = 0.5
    m = len(outline)
    ids, pts, tris = {}, [], []

    def node(x, y, z):
        k = (round(x, 12), round(y, 12), round(z, 12))
        if k not in ids:
            ids[k] = len(pts)
            pts.append(k)
        return ids[k]

    for xa, xb, ya, yb in rects:
        for x in (xa, xb):
            for y in (ya, yb):
                node(x, y, 0), node(x, y, h)
    for x, y in outline:
        node(x, y, 0), node(x, y, h)
    for i, k in splits.items():
        (x0, y0), (x1, y1) = outline[i], outline[(i + 1) % m]
        for s in range(k * n + 1):
            node(x0 + (x1 - x0) * s / (k * n), y0 + (y1 - y0) * s / (k * n), h)
    keys = np.array(pts)

    def fan(on, centre, u, v, outward):
        ring = [i for i in np.flatnonzero(on)]
        ang = np.arctan2((keys[ring] - centre) @ v, (keys[ring] - centre) @ u)
        ring = [ring[i] for i in np.argsort(ang)]
        if np.cross(u, v) @ outward < 0:
            ring = ring[::-1]
        mid = node(*centre)
        tris.extend((mid, a, b) for a, b in zip(ring, ring[1:] + ring[:1]))

    near = lambda a, b: np.abs(a - b) < 1e-9  # noqa: E731
    turn = np.sign(sum(outline[i][0] * outline[(i + 1) % m][1] - outline[(i + 1) % m][0] * outline[i][1]
                       for i in range(m)))
    for i in range(m):
        (x0, y0), (x1, y1) = outline[i], outline[(i + 1) % m]
        d = np.array([x1 - x0, y1 - y0, 0.0])
        length = np.linalg.norm(d)
        d /= length
        out = turn * np.array([d[1], -d[0], 0.0])
        along = (keys - [x0, y0, 0]) @ d
        on = (near((keys - [x0, y0, 0]) @ out, 0) & (along > -1e-9) & (along < length + 1e-9)
              & (near(along, 0) | near(along, length) | near(keys[:, 2], 0) | near(keys[:, 2], h)))
        fan(on, np.array([(x0 + x1) / 2, (y0 + y1) / 2, h / 2]), d, np.array([0, 0, 1.0]), out)
    for z, up in ((0.0, -1.0), (h, 1.0)):
        for xa, xb, ya, yb in rects:
            x, y = keys[:, 0], keys[:, 1]
            on = (near(keys[:, 2], z) & (x > xa - 1e-9) & (x < xb + 1e-9) & (y > ya - 1e-9) & (y < yb + 1e-9)
                  & (near(x, xa) | near(x, xb) | near(y, ya) | near(y, yb)))
            fan(on, np.array([(xa + xb) / 2, (ya + yb) / 2, z]), np.array([1.0, 0, 0]), np.array([0, 1.0, 0]),
                np.array([0, 0, up]))
    p = np.array(pts, float)
    if seed is not None:
        # A rotation from a seeded unit quaternion, applied term by term: the same bits whatever
        # the BLAS kernel, as the meshers' answer to these inputs may turn on the last one.
        w, x, y, z = (lambda q: q / np.sqrt((q * q).sum()))(np.random.default_rng(seed).normal(size=4))
        r = [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
             [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
             [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]
        p = np.stack([r[i][0] * p[:, 0] + r[i][1] * p[:, 1] + r[i][2] * p[:, 2] for i in range(3)], axis=1)
    return p, tris


# Fanned prisms: outline, rectangles of the top and bottom, cut top edges.
FAN_PRISMS = {
    "U": ([(0, 0), (3, 0), (3, 2), (2, 2), (2, 1), (1, 1), (1, 2), (0, 2)], [(0, 1, 0, 2), (1, 2, 0, 1), (2, 3, 0, 2)],
          {0: 3, 1: 1, 6: 1, 7: 2}),
    "L": ([(0, 0), (3, 0), (3, 1), (1, 1), (1, 3), (0, 3)], [(0, 1, 0, 3), (1, 3, 0, 1)], {0: 3, 4: 1, 5: 3}),
    "T": ([(0, 2), (0, 3), (3, 3), (3, 2), (2, 2), (2, 0), (1, 0), (1, 2)], [(0, 3, 2, 3), (1, 2, 0, 2)],
          {0: 1, 1: 3, 5: 1}),
    "plus": ([(1, 0), (2, 0), (2, 1), (3, 1), (3, 2), (2, 2), (2, 3), (1, 3), (1, 2), (0, 2), (0, 1), (1, 1)],
             [(1, 2, 0, 3), (0, 1, 1, 2), (2, 3, 1, 2)], {0: 1, 3: 1, 6: 1, 9: 1}),
}


def u_fan_prism(n, seed):
    """The U-shaped prism (a 3 x 2 block with the notch 1 < x < 2, y > 1 cut out) of fan_prism."""
    return fan_prism(*FAN_PRISMS["U"], n, seed)


# Recovering the fans' long edges cuts two edges of one facet; both cuts must come out again.
# With more facets per fan (n >= 2 turned, n = 4), the cuts do not fit it and no inner node sees
# it whole: it is lined with a layer whose void the rounds fill.
@pytest.mark.parametrize("n, seed", [(1, None), (1, 0), (1, 1), (1, 2), (2, None), (2, 0), (4, None), (4, 1)])
def test_a_u_prism_of_coplanar_fans_meshes_with_its_surface_unchanged(n, seed, capfd):
    c = pm.Coords(3)
    env = envelope(c, *u_fan_prism(n, seed))
    assert surface_volume(c, cell_ids(env, 0)) == pytest.approx(2.5, rel=1e-12)
    check(c, env, pm.triangulate_volume(env, size=0.3))
    assert capfd.readouterr().err == ""


# Other outlines; the turned L and T's voids fit only with cuts of their own, which stay on them.
@pytest.mark.parametrize("shape, n, seed", [("L", 4, 3), ("T", 4, 3), ("plus", 4, 0), ("L", 2, 1)])
def test_fanned_prisms_of_other_outlines_mesh_with_their_surface_unchanged(shape, n, seed, capfd):
    c = pm.Coords(3)
    env = envelope(c, *fan_prism(*FAN_PRISMS[shape], n, seed))
    check(c, env, pm.triangulate_volume(env, size=0.3))
    assert capfd.readouterr().err == ""


# Allowed surface nodes, the U's cut rounds run out; its lining adds none on the surface.
def test_a_u_prism_of_coplanar_fans_meshes_when_surface_nodes_are_allowed(capfd):
    c = pm.Coords(3)
    env = envelope(c, *u_fan_prism(4, 1))
    check(c, env, pm.triangulate_volume(env, size=0.3, allow_surface_nodes=True))
    assert capfd.readouterr().err == ""
