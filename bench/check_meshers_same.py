"""The volume meshers, the surface tools and the mesh operations give the same cells, node positions,
files and messages as a saved run, bit for bit.

Covers what check_triangulate_surface_same.py and `bench_paving_fronts.py same` leave out:
triangulate_volume and pave_volume on boxes (exact, jittered under fixed seeds, turned and scaled,
with a cavity or mixed facets), merge_triangles, cleanup, regularize, border, orient, invert,
chain, barycenter, elements_on, to_quadratic, convert, extrude, revolve, sweep, sweep_solid,
transfinite, the line/circle/arc builders, translate, rotate and the symmetries, merge_nodes,
skin, consolidate_mesh, every points_* selection and nearest_node on seeded clouds,
gauss_to_external and match_gauss, read_gmsh and read_gmsh_str (the committed files, files
written by the gmsh package when it is installed, hand-written text), to_arrays/from_arrays
round trips, the bytes of export_vtk files, spellings of the option words and the Mesh methods
beside the module functions. The shapes come from the tests where they are built already.

Each case prints one line "name: hash counts": the hash covers every submesh's element type and
node ids, the alive flags and positions (float64 bytes) of every node of the Coords after the
call, and whatever the call wrote to stdout or stderr; a file case hashes the file's bytes. A
refusal prints its exception type and message instead, so a changed message shows too.

    PYTHONPATH=build/release/pkg python3 bench/check_meshers_same.py --save /tmp/meshers.txt
    PYTHONPATH=build/release/pkg taskset -c 0 python3 bench/check_meshers_same.py --compare /tmp/meshers.txt

Or in one go against another build's package folder (its pkg/ under the given folder), the other
build run in a child process with the same cores:

    PYTHONPATH=build/release/pkg taskset -c 0-2 python3 bench/check_meshers_same.py --old /work/base

`--only WORD` runs the cases whose name holds WORD (with --save, --compare or alone).
"""
import argparse
import contextlib
import ctypes
import hashlib
import math
import os
import re
import sys
import tempfile

import numpy as np

import pymavlor as pm
import older_build  # noqa: E402  (bench/ is the script folder)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from meshes import gmsh_triangulation  # noqa: E402
from test_pave_volume import box as quad_box, jitter, split_caps  # noqa: E402
from test_triangulate_volume import box as tri_box, gmsh_plate, jittered_box, l_block, octahedron  # noqa: E402
from test_triangulate_volume import rotation, schoenhardt, torus, uv_sphere  # noqa: E402

LIBC = ctypes.CDLL(None)


# ---- hashing ----------------------------------------------------------------------------------

def feed_submesh(h, sub):
    ids = np.array([n.id for k in range(len(sub)) for n in sub[k].nodes()], np.int64)
    h.update(f"{sub.element_type}/{len(sub)};".encode())
    h.update(ids.tobytes())


def feed_mesh(h, mesh):
    """Element types and node ids of every submesh, then every node of the Coords."""
    for sub in mesh:
        feed_submesh(h, sub)
    feed_coords(h, mesh.coords())


def feed_coords(h, c):
    alive = np.array([c.is_alive(i) for i in range(c.capacity())], bool)
    pos = np.array([c.acquire(i).position() for i in np.flatnonzero(alive)], np.float64)
    h.update(f"coords {c.dim} {c.capacity()};".encode())
    h.update(alive.tobytes())
    h.update(np.ascontiguousarray(pos).tobytes())


def feed(h, x):
    """Hashes a result: meshes, dicts and sequences of them, buffers, numbers and text."""
    if isinstance(x, pm.Mesh):
        h.update(b"mesh:")
        feed_mesh(h, x)
    elif isinstance(x, pm.SubMesh):
        h.update(b"submesh:")
        feed_submesh(h, x)
        if len(x):
            feed_coords(h, x[0].nodes()[0].coords())
    elif isinstance(x, pm.Node):
        h.update(f"node {x.id};".encode())
        h.update(np.array(x.position(), np.float64).tobytes())
    elif isinstance(x, dict):
        h.update(f"dict {len(x)};".encode())
        for k, v in x.items():
            h.update(f"{k}=".encode())
            feed(h, v)
    elif isinstance(x, (list, tuple)):
        h.update(f"seq {len(x)};".encode())
        for v in x:
            feed(h, v)
    elif isinstance(x, (str, bool, int)) or x is None:
        h.update(f"{type(x).__name__} {x};".encode())
    elif isinstance(x, float):
        h.update(np.float64(x).tobytes())
    elif isinstance(x, bytes):
        h.update(b"bytes:" + x)
    elif isinstance(x, pm.NodeField):
        h.update(b"node field:")
        feed(h, pm.to_arrays({"support": x.support_mesh()}, node_fields=[x]))
    else:
        a = np.asarray(x)
        if a.dtype == object:
            raise TypeError(f"no hash for {type(x).__name__}")
        h.update(f"array {a.dtype.str} {a.shape};".encode())
        h.update(np.ascontiguousarray(a).tobytes())


def counts(x):
    """A short summary of a result beside its hash: cells per element type and node count."""
    if isinstance(x, pm.Mesh):
        if len(x) <= 6:
            cells = " ".join(f"{s.element_type}x{len(s)}" for s in x)
        else:
            total = {}
            for s in x:
                total[s.element_type] = total.get(s.element_type, 0) + len(s)
            cells = f"{len(x)} submeshes: " + " ".join(f"{k}x{n}" for k, n in total.items())
        return f"[{cells}] nodes {x.coords().node_count()}"
    if isinstance(x, dict):
        return " ".join(f"{k}:{counts(v)}" for k, v in x.items() if isinstance(v, pm.Mesh))
    if isinstance(x, bytes):
        return f"{len(x)} bytes"
    if isinstance(x, (list, tuple)) and x:
        return counts(x[0])
    return ""


@contextlib.contextmanager
def captured():
    """What the call writes to the stdout and stderr descriptors, as text in the yielded list."""
    sys.stdout.flush()
    sys.stderr.flush()
    LIBC.fflush(None)
    saved = [os.dup(1), os.dup(2)]
    text = []
    with tempfile.TemporaryFile() as f:
        os.dup2(f.fileno(), 1)
        os.dup2(f.fileno(), 2)
        try:
            yield text
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            LIBC.fflush(None)
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            for fd in saved:
                os.close(fd)
            f.seek(0)
            text.append(f.read().decode("utf-8", "replace"))


HANDLE = re.compile(r"(\[|<\w+ )#[0-9a-f]+(?=[\]>])")  # object handles in reprs change from run to run


def one_line(text):
    return HANDLE.sub(r"\1#…", text).replace("\\", "\\\\").replace("\n", "\\n")


def run_case(name, call):
    with captured() as out:
        try:
            result, error = call(), None
        except Exception as e:  # noqa: BLE001  (a refusal is a result too)
            result, error = None, f"{type(e).__name__}: {e}"
    printed = f" | printed {one_line(out[0])}" if out[0] else ""
    if error is not None:
        return f"{name}: refused {one_line(error)}{printed}"
    h = hashlib.sha256()
    feed(h, result)
    if out[0]:
        h.update(out[0].encode())
    tail = counts(result)
    return f"{name}: {h.hexdigest()[:24]}{' ' + tail if tail else ''}{printed}"


# ---- shapes -----------------------------------------------------------------------------------

def build(c, points, blocks):
    """A mesh on new nodes of `c` at `points`, one submesh per (element type, cells) block."""
    nodes = [c.add_node([float(v) for v in p]) for p in points]
    out = None
    for kind, cells in blocks:
        if len(cells) == 0:
            continue
        m = pm.Mesh(c, kind)
        for cell in cells:
            m[0].add_cell([nodes[int(i)] for i in cell])
        out = m if out is None else out | m
    return out


def split_quads(quads):
    return [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))]


def gmsh_solid(shape, size):
    """gmsh's surface triangulation of the unit sphere, the torus of radii 1 and 0.3 or the plate
    [0, 10] × [0, 10] × [0, 0.3], wound outward: points and triangles."""
    return gmsh_plate(size) if shape == "plate" else gmsh_triangulation(shape, size)



def tri_envelope(shape):
    def make():
        c = pm.Coords(3)
        p, t = shape()
        return build(c, p, [("TRI3", t)])
    return make


def loop(c, points):
    """A closed SEG2 loop through `points`."""
    n = len(points)
    return build(c, points, [("SEG2", [(k, (k + 1) % n) for k in range(n)])])


def circle_points(x, y, r, m, clockwise=False):
    a = np.linspace(0, 2 * math.pi, m, endpoint=False)
    pts = np.column_stack([x + r * np.cos(a), y + r * np.sin(a)])
    return pts[::-1] if clockwise else pts


def star_points(seed, m):
    rng = np.random.default_rng(seed)
    a = np.sort(rng.uniform(0, 2 * math.pi, m))
    r = rng.uniform(3, 10, m)
    return np.column_stack([r * np.cos(a), r * np.sin(a)])


def rectangle_points(w, h, step):
    nx, ny = max(1, round(w / step)), max(1, round(h / step))
    return ([(w * i / nx, 0.0) for i in range(nx)] + [(w, h * j / ny) for j in range(ny)]
            + [(w - w * i / nx, h) for i in range(nx)] + [(0.0, h - h * j / ny) for j in range(ny)])


def grid(nx, ny, kind="QUA4", dim=2, seed=None, amount=0.0, flip_every=0):
    """An nx × ny grid over [0, nx] × [0, ny] (z = 0 in 3-D): QUA4, or TRI3 two per square; inner
    nodes moved by up to `amount` under `seed`; every flip_every-th cell reversed."""
    rng = np.random.default_rng(seed)
    pts = []
    for j in range(ny + 1):
        for i in range(nx + 1):
            x, y = float(i), float(j)
            if amount and 0 < i < nx and 0 < j < ny:
                x, y = x + rng.uniform(-amount, amount), y + rng.uniform(-amount, amount)
            pts.append([x, y] + [0.0] * (dim - 2))
    cells = []
    for j in range(ny):
        for i in range(nx):
            k = j * (nx + 1) + i
            q = [k, k + 1, k + nx + 2, k + nx + 1]
            cells += [q[:3], [q[0], q[2], q[3]]] if kind == "TRI3" else [q]
    if flip_every:
        cells = [cl[::-1] if n % flip_every == 0 else cl for n, cl in enumerate(cells)]
    return build(pm.Coords(dim), pts, [(kind, cells)])


def hex_block(nx, ny, nz, c=None, x0=(0.0, 0.0, 0.0)):
    c = c or pm.Coords(3)
    base = build(c, [[x0[0] + i, x0[1] + j, x0[2]] for j in range(ny + 1) for i in range(nx + 1)],
                 [("QUA4", [[j * (nx + 1) + i, j * (nx + 1) + i + 1, (j + 1) * (nx + 1) + i + 1,
                             (j + 1) * (nx + 1) + i] for j in range(ny) for i in range(nx)])])
    return pm.extrude(base, [0.0, 0.0, float(nz)], nz)


# ---- cases ------------------------------------------------------------------------------------

def volume_cases():
    tv = pm.triangulate_volume
    yield "triangulate_volume box", lambda: tv(tri_envelope(lambda: tri_box(size=(1, 1.5, 1)))())
    yield "triangulate_volume box size=0.3", lambda: tv(tri_envelope(lambda: tri_box(size=(1, 1.5, 1)))(), 0.3)
    yield "triangulate_volume box other diagonals", lambda: tv(tri_envelope(lambda: tri_box(flip=True))())
    yield "triangulate_volume slab", lambda: tv(tri_envelope(lambda: tri_box(size=(10, 10, 0.05)))())

    def cavity():
        p, t = tri_box(size=(3, 3, 3))
        q, u = tri_box((1.0, 1.1, 0.9), (1, 0.8, 1.2), flip=True, inward=True, start=8)
        return p + q, t + u
    yield "triangulate_volume box with a cavity", lambda: tv(tri_envelope(cavity)())
    yield "triangulate_volume box with a cavity size=0.4", lambda: tv(tri_envelope(cavity)(), 0.4)
    for name, shape in (("L-block", l_block), ("Schoenhardt prism", schoenhardt), ("octahedron", octahedron)):
        yield f"triangulate_volume {name}", lambda shape=shape: tv(tri_envelope(shape)())

    for seed in (1, 2, 3):
        yield f"triangulate_volume jittered box seed {seed}", lambda s=seed: tv(tri_envelope(lambda: jittered_box(s))())
    yield "triangulate_volume jittered box seed 1 size=0.2", lambda: tv(tri_envelope(lambda: jittered_box(1))(), 0.2)
    for seed, turn, scale in ((3, 101, 1.0), (3, 106, 1e-6), (5, 103, 1e6), (7, 108, 1.0)):
        def turned(seed=seed, turn=turn, scale=scale):
            p, t = jittered_box(seed)
            rng = np.random.default_rng(turn)
            return (p @ rotation(rng).T + rng.uniform(-3, 3, 3)) * scale, t
        yield f"triangulate_volume jittered box seed {seed} turned {turn} scale {scale:g}", \
            lambda turned=turned: tv(tri_envelope(turned)())
    for seed in range(4):
        def rotated(seed=seed):
            rng = np.random.default_rng(seed)
            q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
            p, t = tri_box(size=(1, 2, 3), flip=bool(seed % 2))
            return np.array(p, float) @ (q * np.sign(np.linalg.det(q))).T + rng.normal(size=3), t
        yield f"triangulate_volume rotated box seed {seed}", lambda rotated=rotated: tv(tri_envelope(rotated)())
    for scale in (1e-12, 1e12):
        yield f"triangulate_volume box scale {scale:g} size=0.3", lambda k=scale: tv(
            tri_envelope(lambda: ([[x * k for x in q] for q in tri_box(size=(1, 1.5, 1))[0]], tri_box()[1]))(), 0.3 * k)
    yield "triangulate_volume torus", lambda: tv(tri_envelope(lambda: torus(12, 8))())
    yield "triangulate_volume torus surface nodes", lambda: tv(tri_envelope(lambda: torus(12, 8))(),
                                                              allow_surface_nodes=True)
    yield "triangulate_volume UV sphere surface nodes", lambda: tv(tri_envelope(lambda: uv_sphere(7, 14))(),
                                                                  allow_surface_nodes=True)
    yield "triangulate_volume UV sphere", lambda: tv(tri_envelope(lambda: uv_sphere(7, 14))())
    if has_gmsh():
        for shape, size in (("sphere", 0.15), ("torus", 0.15), ("plate", 1.0)):
            yield f"triangulate_volume gmsh {shape} {size:g}", lambda a=shape, h=size: tv(
                tri_envelope(lambda: gmsh_solid(a, h))())
        for seed in (0, 1):
            def turned_plate(seed=seed):
                rng = np.random.default_rng(seed)
                q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
                p, t = gmsh_solid("plate", 1.0)
                return (p @ (q * np.sign(np.linalg.det(q))).T) * 10.0 ** rng.integers(-3, 4), t
            yield f"triangulate_volume gmsh plate turned seed {seed}", lambda tp=turned_plate: tv(tri_envelope(tp)())
    # Refusals.
    yield "triangulate_volume open surface", lambda: tv(tri_envelope(lambda: (tri_box()[0], tri_box()[1][:-1]))())
    yield "triangulate_volume inward box", lambda: tv(tri_envelope(lambda: tri_box(inward=True))())
    yield "triangulate_volume size=-1", lambda: tv(tri_envelope(tri_box)(), -1.0)
    yield "triangulate_volume size=nan", lambda: tv(tri_envelope(tri_box)(), float("nan"))
    yield "triangulate_volume size=1e-300", lambda: tv(tri_envelope(tri_box)(), 1e-300)

    def crossing():
        p, t = tri_box()
        q, u = tri_box((0.5, 0.5, 0.5), start=8)
        return p + q, t + u
    yield "triangulate_volume surface through itself", lambda: tv(tri_envelope(crossing)())
    yield "triangulate_volume SEG2 envelope", lambda: tv(loop(pm.Coords(3), [[0, 0, 0], [1, 0, 0], [0, 1, 0]]))


def pave_cases():
    def env(points, quads=(), tris=()):
        return build(pm.Coords(3), points, [("QUA4", quads), ("TRI3", tris)])

    def cube(k, seed=None):
        p, q = quad_box((k, k, k))
        return (jitter(p, k, seed) if seed is not None else p), q

    def capped(k, seed=None):
        return split_caps(*cube(k, seed))

    def cavity():
        p, q = quad_box((3, 3, 3), size=(3, 3, 3))
        r, s = quad_box((2, 2, 2), x0=(1, 1, 1), inward=True, start=len(p))
        return p + r, q + s

    def shell():
        p, q = quad_box((4, 4, 4))
        r, t = quad_box((4, 4, 4), size=(0.8, 0.8, 0.8), x0=(0.1, 0.1, 0.1), inward=True, start=len(p))
        return p + r, q + t

    pv = pm.pave_volume
    yield "pave_volume unit cube", lambda: pv(env(*cube(1)))
    yield "pave_volume unit cube thickness=0.2", lambda: pv(env(*cube(1)), thickness=0.2)
    for layers in (1, 2, 3):
        yield f"pave_volume 3x3 cube layers={layers}", lambda n=layers: pv(env(*cube(3)), layers=n)
    for layers in (1, 2):
        yield f"pave_volume 3x3 cube moved layers={layers}", lambda n=layers: pv(env(*cube(3, seed=1)), layers=n)
    yield "pave_volume cube with TRI3 caps", lambda: pv(env(*capped(1)))
    yield "pave_volume cube with TRI3 caps thickness=0.1", lambda: pv(env(*capped(1)), thickness=0.1)
    yield "pave_volume cube with TRI3 caps layers=2", lambda: pv(env(*capped(1)), layers=2)
    yield "pave_volume 3x3 cube with TRI3 caps, moved", lambda: pv(env(*capped(3, seed=1)))
    yield "pave_volume box with a cavity", lambda: pv(env(*cavity()))
    yield "pave_volume box with a cavity thickness=0.1", lambda: pv(env(*cavity()), thickness=0.1)
    yield "pave_volume slab", lambda: pv(env(*quad_box((8, 8, 1), size=(1, 1, 0.05))))
    for layers in (1, 2):
        yield f"pave_volume thin shell layers={layers}", lambda n=layers: pv(env(*shell()), layers=n, thickness=1.0,
                                                                             size=-1.0)
    yield "pave_volume 2x2x2 cube size=0.15", lambda: pv(env(*cube(2)), thickness=0.1, size=0.15)
    yield "pave_volume all TRI3 box", lambda: pv(env(cube(2)[0], (), split_quads(cube(2)[1])))
    if has_gmsh():
        for shape, size in (("sphere", 0.3), ("torus", 0.2), ("plate", 1.0)):
            yield f"pave_volume gmsh {shape} {size:g}", lambda a=shape, h=size: pv(env(gmsh_solid(a, h)[0], (),
                                                                                       gmsh_solid(a, h)[1]))
    # Refusals.
    yield "pave_volume layers=0", lambda: pv(env(*cube(1)), layers=0)
    yield "pave_volume thickness=0", lambda: pv(env(*cube(1)), thickness=0.0)
    yield "pave_volume thickness=inf", lambda: pv(env(*cube(1)), thickness=float("inf"))
    yield "pave_volume size=nan", lambda: pv(env(*cube(1)), size=float("nan"))
    yield "pave_volume size=-1", lambda: pv(env(*cube(1)), size=-1.0)
    yield "pave_volume inward", lambda: pv(env(quad_box((1, 1, 1))[0], [f[::-1] for f in quad_box((1, 1, 1))[1]]))
    yield "pave_volume open", lambda: pv(env(cube(2)[0], cube(2)[1][1:]))
    yield "pave_volume SEG2 envelope", lambda: pv(loop(pm.Coords(3), [[0, 0, 0], [1, 0, 0], [0, 1, 0]]))
    yield "pave_volume empty", lambda: pv(pm.Mesh(pm.Coords(3)))


def surface_cases():
    def paved_disc():
        return pm.pave_surface(loop(pm.Coords(2), circle_points(0, 0, 5, 60)), "QUA4", 0.6)

    def star_quads(seed=4):
        return pm.triangulate_surface(loop(pm.Coords(2), star_points(seed, 30)), "QUA4", 0.8)

    def holed_tris():
        c = pm.Coords(2)
        contour = loop(c, rectangle_points(10, 6, 0.5)) | loop(c, circle_points(4, 3, 1.5, 24, clockwise=True))
        return pm.triangulate_surface(contour, "TRI3", 0.5)

    yield "pave_surface disc", paved_disc
    yield "triangulate_surface star QUA4", star_quads
    yield "triangulate_surface holed rectangle TRI3", holed_tris
    yield "merge_triangles paved disc", lambda: pm.merge_triangles(paved_disc())
    for seed in (4, 5, 6):
        yield f"merge_triangles star seed {seed}", lambda s=seed: pm.merge_triangles(star_quads(s))
        yield f"cleanup star seed {seed}", lambda s=seed: pm.cleanup(star_quads(s))
        yield f"cleanup merged star seed {seed}", lambda s=seed: pm.cleanup(pm.merge_triangles(star_quads(s)))
    yield "cleanup holed rectangle TRI3", lambda: pm.cleanup(holed_tris())
    yield "cleanup paved disc", lambda: pm.cleanup(paved_disc())
    yield "cleanup jittered grid clockwise", lambda: pm.cleanup(pm.invert(grid(8, 6, seed=2, amount=0.3)))
    for sweeps, angular, in_place in ((20, True, False), (20, False, False), (3, True, True), (50, False, True)):
        tag = f"sweeps={sweeps} angular={angular} in_place={in_place}"

        def reg(make, sweeps=sweeps, angular=angular, in_place=in_place):
            return lambda: pm.regularize(make(), sweeps, angular, in_place)
        yield f"regularize cleaned star {tag}", reg(lambda: pm.cleanup(pm.merge_triangles(star_quads())))
        yield f"regularize jittered TRI3 grid {tag}", reg(lambda: grid(8, 6, "TRI3", seed=3, amount=0.35))
    yield "regularize paved disc", lambda: pm.regularize(paved_disc())
    yield "regularize 3-D", lambda: pm.regularize(grid(3, 3, dim=3))
    yield "merge_triangles 3-D", lambda: pm.merge_triangles(grid(3, 3, "TRI3", dim=3))
    yield "cleanup HEX8", lambda: pm.cleanup(hex_block(1, 1, 1))
    yield "border paved disc", lambda: pm.border(paved_disc())
    yield "border holed rectangle", lambda: pm.border(holed_tris())
    for angle in (30.0, 80.0, 179.0):
        yield f"border holed rectangle angle={angle:g}", lambda a=angle: pm.border(holed_tris(), a)
        yield f"border star angle={angle:g}", lambda a=angle: pm.border(star_quads(), a)
    yield "border 3-D grid", lambda: pm.border(grid(4, 3, dim=3))
    yield "border HEX8", lambda: pm.border(hex_block(1, 1, 1))
    for kind in ("QUA4", "TRI3"):
        yield f"orient grid {kind} every third flipped", lambda k=kind: pm.orient(grid(6, 5, k, flip_every=3))
        yield f"orient 3-D grid {kind} every second flipped", lambda k=kind: pm.orient(grid(5, 4, k, dim=3,
                                                                                         flip_every=2))
    yield "orient box surface half flipped", lambda: pm.orient(build(
        pm.Coords(3), quad_box((2, 2, 2))[0], [("QUA4", [f[::-1] if n % 2 else f
                                                         for n, f in enumerate(quad_box((2, 2, 2))[1])])]))
    yield "orient tetrahedra", lambda: pm.orient(pm.triangulate_volume(tri_envelope(tri_box)()))
    yield "invert paved disc", lambda: pm.invert(paved_disc())
    yield "invert tetrahedra", lambda: pm.invert(pm.triangulate_volume(tri_envelope(tri_box)()))
    yield "invert POI1", lambda: pm.invert(pm.barycenter(grid(2, 2)))
    yield "barycenter paved disc", lambda: pm.barycenter(paved_disc())
    yield "barycenter HEX8", lambda: pm.barycenter(hex_block(2, 2, 2))


def chain_cases():
    def shuffled(closed, seed, kind="SEG2", dim=2):
        rng = np.random.default_rng(seed)
        n = 40
        pts = [[math.cos(0.1 * k) * (3 + k * 0.05), math.sin(0.1 * k) * (3 + k * 0.05)] + [0.1 * k] * (dim - 2)
               for k in range(n)]
        m = n if closed else n - 1
        if kind == "SEG2":
            cells = [[k, (k + 1) % n] for k in range(m)]
        else:
            pts += [[(a + b) / 2 for a, b in zip(pts[k], pts[(k + 1) % n])] for k in range(m)]
            cells = [[k, (k + 1) % n, n + k] for k in range(m)]
        order = rng.permutation(len(cells))
        cells = [cells[o][1::-1] + cells[o][2:] if rng.random() < 0.4 else cells[o] for o in order]
        return build(pm.Coords(dim), pts, [(kind, cells)])
    for closed in (True, False):
        for seed in (0, 1):
            what = "closed" if closed else "open"
            yield f"chain {what} SEG2 seed {seed}", lambda cl=closed, s=seed: pm.chain(shuffled(cl, s))
        yield f"chain {what} SEG3", lambda cl=closed: pm.chain(shuffled(cl, 2, "SEG3"))
        yield f"chain {what} SEG2 3-D", lambda cl=closed: pm.chain(shuffled(cl, 3, dim=3))

    def branched():
        return build(pm.Coords(2), [[0, 0], [1, 0], [2, 0], [1, 1]], [("SEG2", [[0, 1], [1, 2], [1, 3]])])
    yield "chain branched", lambda: pm.chain(branched())
    yield "chain QUA4", lambda: pm.chain(grid(2, 2))


def element_cases():
    def tets():
        return pm.triangulate_volume(tri_envelope(lambda: tri_box(size=(1, 1.5, 1)))(), 0.5)

    def prisms():
        return pm.extrude(grid(3, 2, "TRI3", dim=3, seed=1, amount=0.2), [0.0, 0.0, 1.5], 2)

    def paved():
        return pm.pave_surface(loop(pm.Coords(2), circle_points(0, 0, 5, 40)), "QUA4", 0.9)
    for name, make in (("paved disc", paved), ("HEX8 block", lambda: hex_block(2, 2, 2)), ("tetrahedra", tets),
                       ("prisms", prisms), ("SEG2 circle", lambda: loop(pm.Coords(2), circle_points(0, 0, 1, 12))),
                       ("TRI3 grid", lambda: grid(3, 3, "TRI3")),
                       ("pyramids", lambda: pm.pave_volume(build(pm.Coords(3), *[quad_box((1, 1, 1))[0]],
                                                                 [("QUA4", quad_box((1, 1, 1))[1])])))):
        yield f"to_quadratic {name}", lambda make=make: pm.to_quadratic(make())
    yield "to_quadratic twice", lambda: pm.to_quadratic(pm.to_quadratic(grid(2, 2)))
    yield "convert QUA4 to TRI3", lambda: pm.convert(grid(3, 2, seed=1, amount=0.3), "TRI3")
    yield "convert 3-D QUA4 to TRI3", lambda: pm.convert(grid(3, 2, dim=3), "TRI3")
    yield "convert HEX8 to TET4", lambda: pm.convert(hex_block(2, 1, 2), "TET4")
    yield "convert identity", lambda: pm.convert(grid(2, 2), "QUA4")
    yield "convert TRI3 to QUA4", lambda: pm.convert(grid(2, 2, "TRI3"), "QUA4")
    yield "convert to a bad word", lambda: pm.convert(grid(2, 2), "QUAD")

    def elements_on(strict, kind="QUA4"):
        m = grid(6, 6, kind, seed=5, amount=0.3)
        pts = pm.points_in_sphere(m, [2.5, 3.0], 2.2)
        return pm.elements_on(m, pts, strict)
    for strict in (True, False):
        for kind in ("QUA4", "TRI3"):
            yield f"elements_on {kind} strict={strict}", lambda s=strict, k=kind: elements_on(s, k)
    yield "elements_on other Coords", lambda: pm.elements_on(grid(2, 2), pm.barycenter(grid(2, 2)))
    def repeated():
        g = grid(2, 2)
        return g | pm.convert(g, "TRI3") | g
    yield "consolidate_mesh", lambda: pm.consolidate_mesh(repeated())

    def two_grids():
        a = grid(2, 2)
        c = a.coords()
        b = build(c, [[x, y] for y in range(3) for x in range(2, 5)],
                  [("QUA4", [[0, 1, 4, 3], [1, 2, 5, 4], [3, 4, 7, 6], [4, 5, 8, 7]])])
        return a | b
    yield "consolidate_mesh of two grids", lambda: pm.consolidate_mesh(two_grids())
    yield "copy new nodes", lambda: pm.copy(two_grids())
    yield "copy same nodes", lambda: pm.copy(two_grids(), new_nodes=False)


def merge_cases():
    def twin_blocks(gap):
        c = pm.Coords(3)
        a = hex_block(2, 2, 2, c)
        b = hex_block(2, 2, 2, c, x0=(2.0 + gap, 0.0, 0.0))
        return a | b

    def cloud(seed):
        rng = np.random.default_rng(seed)
        base = rng.random((300, 3))
        dup = base[rng.integers(0, 300, 60)] + 1e-7 * rng.standard_normal((60, 3))
        p = np.concatenate([base, dup])
        tets = rng.integers(0, len(p), (200, 4))
        return build(pm.Coords(3), p, [("TET4", tets.tolist())])
    for gap, tol in ((1e-9, 1e-6), (1e-9, 0.0), (0.3, 0.5), (0.0, 0.6)):
        yield f"merge_nodes twin blocks gap {gap:g} tol {tol:g}", lambda g=gap, t=tol: pm.merge_nodes(twin_blocks(g), t)
    yield "merge_nodes twin blocks in place", lambda: pm.merge_nodes(twin_blocks(1e-9), 1e-6, in_place=True)
    yield "merge_nodes in place collapsing", lambda: pm.merge_nodes(twin_blocks(0.0), 0.6, in_place=True)
    for seed in (0, 1):
        yield f"merge_nodes cloud seed {seed}", lambda s=seed: pm.merge_nodes(cloud(s), 1e-6)
        yield f"merge_nodes cloud seed {seed} tol 0.05", lambda s=seed: pm.merge_nodes(cloud(s), 0.05)
    yield "merge_nodes tol=inf", lambda: pm.merge_nodes(grid(2, 2), math.inf)
    yield "merge_nodes tol=-1", lambda: pm.merge_nodes(grid(2, 2), -1.0)
    yield "merge_nodes tol=nan", lambda: pm.merge_nodes(grid(2, 2), float("nan"))

    def tets(size=0.5):
        return pm.triangulate_volume(tri_envelope(lambda: tri_box(size=(1, 1.5, 1)))(), size)
    yield "skin HEX8 block", lambda: pm.skin(hex_block(3, 2, 2))
    yield "skin HEX8 block angle=90", lambda: pm.skin(hex_block(3, 2, 2), 90.0)
    yield "skin tetrahedra", lambda: pm.skin(tets())
    yield "skin tetrahedra angle=0", lambda: pm.skin(tets(), 0.0)
    yield "skin TET10", lambda: pm.skin(pm.to_quadratic(tets(0.8)))
    yield "skin HEX20", lambda: pm.skin(pm.to_quadratic(hex_block(1, 1, 2)))
    yield "skin prisms", lambda: pm.skin(pm.extrude(grid(3, 2, "TRI3", dim=3, seed=1, amount=0.2),
                                                    [0.0, 0.0, 1.0], 2))
    yield "skin twisted block", lambda: pm.skin(pm.revolve(grid(3, 2, dim=3), 1.0, 3, [0.0, -1.0, 0.0],
                                                           [1.0, 0.0, 0.0]), 20.0)
    yield "skin torus tetrahedra", lambda: pm.skin(pm.triangulate_volume(tri_envelope(lambda: torus(12, 8))()))
    yield "skin torus tetrahedra angle=25", lambda: pm.skin(
        pm.triangulate_volume(tri_envelope(lambda: torus(12, 8))()), 25.0)
    yield "skin of a surface", lambda: pm.skin(grid(2, 2, dim=3))


def generator_cases():
    def nodes(c, *pts):
        return [c.add_node([float(v) for v in p]) for p in pts]

    def line(kind=None):
        c = pm.Coords(2)
        a, b = nodes(c, [0, 0], [3, 1])
        return pm.line(a, b, 7, kind)
    yield "line", line
    yield "line SEG3", lambda: line("SEG3")
    yield "line TRI3", lambda: line("TRI3")

    def circle(kind=None):
        c = pm.Coords(3)
        centre, = nodes(c, [1, 2, 3])
        return pm.circle(centre, [1.0, 1.0, 0.5], 2.5, 11, kind)
    yield "circle", circle
    yield "circle SEG3", lambda: circle("SEG3")

    def arc(kind=None):
        c = pm.Coords(2)
        a, o, b = nodes(c, [2, 0], [0, 0], [0, 2])
        return pm.arc(a, o, b, 9, kind)
    yield "arc", arc
    yield "arc SEG3", lambda: arc("SEG3")

    def two_lines(dim=2):
        c = pm.Coords(dim)
        a0, a1, b0, b1 = nodes(c, *[p + [0.0] * (dim - 2) for p in ([0, 0], [4, 0.5], [0.5, 3], [3.5, 4])])
        return pm.line(a0, a1, 6), pm.line(b0, b1, 6)
    for kind in (None, "TRI3", "QUA8", "QUA9", "TRI6"):
        yield f"sweep {kind}", lambda k=kind: pm.sweep(*two_lines(), 5, k)
    yield "sweep 3-D", lambda: pm.sweep(*two_lines(3), 3)
    def unequal():
        a, _ = two_lines()
        return a, pm.line(*nodes(a.coords(), [0, 1], [1, 1]), 3)
    yield "sweep unequal lines", lambda: pm.sweep(*unequal(), 2)

    def sides(curved=False):
        c = pm.Coords(2)
        p = nodes(c, [0, 0], [4, 0], [4, 3], [0, 3])
        s3 = pm.arc(p[2], *nodes(c, [2, 1]), p[3], 5) if curved else pm.line(p[2], p[3], 5)
        return pm.line(p[0], p[1], 5), pm.line(p[1], p[2], 4), s3, pm.line(p[3], p[0], 4)
    for kind in (None, "TRI3", "QUA8", "QUA9", "TRI6"):
        yield f"transfinite {kind}", lambda k=kind: pm.transfinite(*sides(), k)
    yield "transfinite curved side", lambda: pm.transfinite(*sides(True))
    def unequal_sides():
        s1, s2, s3, s4 = sides()
        return s1, s2, s3, pm.line(s4.node(0, 0, 0), s4.node(0, len(s4[0]) - 1, 1), 5)
    yield "transfinite unequal sides", lambda: pm.transfinite(*unequal_sides())

    def surface_pair(kind):
        a = grid(3, 2, kind, dim=3, seed=1, amount=0.2)
        return a, pm.translate(a, [0.2, 0.1, 1.5])
    for kind in ("TRI3", "QUA4"):
        yield f"sweep_solid {kind}", lambda k=kind: pm.sweep_solid(*surface_pair(k), 3)
    yield "extrude SEG2", lambda: pm.extrude(pm.chain(loop(pm.Coords(2), circle_points(0, 0, 1, 9))), [0.5, 2.0], 3)
    for kind in ("TRI3", "QUA4"):
        yield f"extrude {kind}", lambda k=kind: pm.extrude(grid(3, 2, k, dim=3, seed=1, amount=0.2), [0.1, 0.2, 1.0], 2)
        yield f"extrude {kind} downward", lambda k=kind: pm.extrude(grid(3, 2, k, dim=3), [0.0, 0.0, -1.0], 2)
    yield "extrude 0 layers", lambda: pm.extrude(grid(1, 1, dim=3), [0.0, 0.0, 1.0], 0)
    yield "revolve 2-D SEG2", lambda: pm.revolve(line(), math.pi / 2, 4, [-1.0, 0.0])
    yield "revolve 2-D full turn", lambda: pm.revolve(pm.line(*nodes(pm.Coords(2), [1, 0], [2, 0]), 3),
                                                     2 * math.pi, 8, [0.0, 0.0])
    for kind in ("TRI3", "QUA4"):
        yield f"revolve 3-D {kind}", lambda k=kind: pm.revolve(grid(2, 2, k, dim=3), 1.2, 5, [0.0, -1.0, 0.0],
                                                               [1.0, 0.0, 0.0])
        yield f"revolve 3-D {kind} full turn", lambda k=kind: pm.revolve(grid(2, 2, k, dim=3), 2 * math.pi, 8,
                                                                         [0.0, -1.0, 0.0], [1.0, 0.0, 0.0])
    yield "revolve 3-D without axis", lambda: pm.revolve(grid(2, 2, dim=3), 1.0, 2, [0.0, -1.0, 0.0])
    yield "translate", lambda: pm.translate(grid(2, 2, seed=1, amount=0.2), [0.1, -2.5])
    yield "rotate 2-D", lambda: pm.rotate(grid(2, 2, seed=1, amount=0.2), 0.7, [1.0, 1.0])
    yield "rotate 3-D", lambda: pm.rotate(hex_block(1, 2, 1), 0.7, [1.0, 1.0, 0.0], [0.3, 0.4, 1.0])
    yield "symmetry_point", lambda: pm.symmetry_point(grid(2, 2, "TRI3", seed=1, amount=0.2), [3.0, 1.0])
    yield "symmetry_line", lambda: pm.symmetry_line(grid(2, 2, seed=1, amount=0.2), [0.0, 3.0], [1.0, 4.0])
    yield "symmetry_line 3-D", lambda: pm.symmetry_line(hex_block(1, 1, 1), [0.0, 3.0, 0.0], [1.0, 4.0, 1.0])
    yield "symmetry_plane", lambda: pm.symmetry_plane(hex_block(1, 2, 1), [2.0, 0.0, 0.0], [2.0, 1.0, 0.0],
                                                      [2.5, 0.0, 1.0])


def points_cases():
    def cloud(dim, seed=7):
        """800 seeded points in [-2, 2]^dim, some on the shapes the selections look for, as two POI1
        submeshes."""
        rng = np.random.default_rng(seed)
        p = rng.uniform(-2, 2, (600, dim))
        u = rng.standard_normal((200, dim))
        u /= np.linalg.norm(u, axis=1)[:, None]
        p = np.concatenate([p, 1.5 * u])  # on the sphere of radius 1.5
        p[::50, 0] = 0.25  # on the plane x = 0.25
        k = len(p) // 2
        return build(pm.Coords(dim), p, [("POI1", [[i] for i in range(k)]), ("POI1", [[i] for i in range(k, len(p))])])
    three = [
        ("points_in_sphere", ([0.1, 0.2, -0.1], 1.5)),
        ("points_on_sphere", ([0.0, 0.0, 0.0], 1.5)),
        ("points_on_plane", ([0.25, 0.0, 0.0], [1.0, 0.0, 0.0])),
        ("points_below_plane", ([0.0, 0.3, 0.0], [0.3, 1.0, -0.2])),
        ("points_on_line", ([0.0, 0.0, 0.0], [1.0, 1.0, 1.0])),
        ("points_in_cylinder", ([-1.0, 0.0, 0.0], [1.5, 0.5, 0.2], 0.8)),
        ("points_on_cylinder", ([-1.0, 0.0, 0.0], [1.5, 0.5, 0.2], 0.8)),
        ("points_in_cone", ([0.0, 0.0, -1.5], [0.0, 0.0, 1.5], 1.5)),
        ("points_in_cone", ([0.0, 0.0, -1.5], [0.0, 0.0, 1.5], 1.5, 0.4)),
        ("points_on_cone", ([0.0, 0.0, -1.5], [0.0, 0.0, 1.5], 1.5, 0.4)),
        ("points_in_torus", ([0.0, 0.0, 0.0], [0.0, 0.3, 1.0], 1.2, 0.5)),
        ("points_on_torus", ([0.0, 0.0, 0.0], [0.0, 0.0, 1.0], 1.0, 0.5)),
    ]
    two = [
        ("points_in_sphere", ([0.1, 0.2], 1.5)),
        ("points_on_sphere", ([0.0, 0.0], 1.5)),
        ("points_on_plane", ([0.25, 0.0], [1.0, 0.0])),
        ("points_below_plane", ([0.0, 0.3], [0.3, 1.0])),
        ("points_on_line", ([0.0, 0.0], [1.0, 1.0])),
        ("points_in_cylinder", ([-1.0, 0.0], [1.5, 0.5], 0.8)),
        ("points_in_cone", ([0.0, -1.5], [0.0, 1.5], 1.5, 0.4)),
        ("points_on_cone", ([0.0, -1.5], [0.0, 1.5], 1.5, 0.4)),
        ("points_in_torus", ([0.0, 0.0], [0.0, 1.0], 1.0, 0.5)),
    ]
    for dim, table in ((3, three), (2, two)):
        for n, (fn, args) in enumerate(table):
            for tol in (None, 0.05):
                yield (f"{fn} {dim}-D #{n} tol={tol}",
                       lambda fn=fn, args=args, dim=dim, tol=tol: getattr(pm, fn)(cloud(dim), *args, tol=tol))
    yield "points_on_plane of a hex block", lambda: pm.points_on_plane(hex_block(3, 2, 2), [0.0, 0.0, 1.0],
                                                                        [0.0, 0.0, 1.0])
    yield "points_in_sphere radius<0", lambda: pm.points_in_sphere(cloud(3), [0.0, 0.0, 0.0], -1.0)
    yield "points_on_plane zero normal", lambda: pm.points_on_plane(cloud(3), [0.0, 0.0, 0.0], [0.0, 0.0, 0.0])
    yield "points_on_line a=b", lambda: pm.points_on_line(cloud(3), [1.0, 0.0, 0.0], [1.0, 0.0, 0.0])
    yield "points_in_sphere wrong length", lambda: pm.points_in_sphere(cloud(3), [0.0, 0.0], 1.0)

    def nearest(dim):
        m = cloud(dim)
        rng = np.random.default_rng(11)
        return [m.nearest_node(q.tolist()) for q in rng.uniform(-2.5, 2.5, (100, dim))]
    for dim in (2, 3):
        yield f"nearest_node {dim}-D", lambda d=dim: nearest(d)
    yield "nearest_node on a mesh", lambda: [grid(5, 5, seed=1, amount=0.3).nearest_node([x, 1.3])
                                             for x in np.linspace(-1, 6, 15).tolist()]


def gauss_cases():
    refs = {
        "TRI3": [0, 0, 1, 0, 0, 1],
        "QUA4": [-1, -1, 1, -1, 1, 1, -1, 1],
        "TET4": [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1],
        "HEX8": [-1, -1, -1, 1, -1, -1, 1, 1, -1, -1, 1, -1, -1, -1, 1, 1, -1, 1, 1, 1, 1, -1, 1, 1],
        "PENTA6": [0, 0, -1, 1, 0, -1, 0, 1, -1, 0, 0, 1, 1, 0, 1, 0, 1, 1],
        "SEG2": [-1, 1],
    }
    for kind, ref in refs.items():
        for order in ("gmsh", "pymavlor"):
            yield f"gauss_to_external {kind} {order}", lambda k=kind, r=ref, o=order: pm.gauss_to_external(
                k, [float(v) for v in r], o)
        yield f"gauss_to_external {kind} scaled", lambda k=kind, r=ref: pm.gauss_to_external(
            k, [2.5 * v + 1 for v in r], "gmsh")

        def matched(kind=kind, ref=ref, reverse=True):
            xi, w = pm.gauss_to_external(kind, [float(v) for v in ref], "gmsh")
            d = len(xi) // len(w)
            pts = np.array(xi).reshape(-1, d)
            perm = np.arange(len(w))[::-1] if reverse else np.roll(np.arange(len(w)), 1)
            return pm.match_gauss(kind, [float(v) for v in ref], pts[perm].ravel().tolist(),
                                  np.array(w)[perm].tolist(), "gmsh")
        yield f"match_gauss {kind} reversed", matched
        yield f"match_gauss {kind} rolled", lambda m=matched: m(reverse=False)
    yield "match_gauss other rule", lambda: pm.match_gauss("TRI3", [0.0, 0.0, 1.0, 0.0, 0.0, 1.0],
                                                           [1 / 3, 1 / 3], [0.5], "gmsh")
    yield "match_gauss not affine", lambda: pm.match_gauss("QUA4", [-1.0, -1.0, 1.0, -1.0, 2.0, 1.0, -1.0, 1.0],
                                                           *pm.gauss_to_external("QUA4", refs["QUA4"], "gmsh"), "gmsh")
    yield "gauss_to_external bad word", lambda: pm.gauss_to_external("TRI3", refs["TRI3"], "abaqus")
    for code in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 14, 99):
        yield f"element_type_from_gmsh {code}", lambda c=code: pm.element_type_from_gmsh(c)


GMSH_V2 = """$MeshFormat
2.2 0 8
$EndMeshFormat
$PhysicalNames
3
1 1 "edge"
2 2 "plate"
2 3 "quads"
$EndPhysicalNames
$Nodes
7
1 0 0 0
2 1 0 0
3 2 0 0
4 0 1 0
5 1 1 0
6 2 1 0
9 0.5 0.5 0
$EndNodes
$Elements
6
1 1 2 1 1 1 2
2 1 2 1 1 2 3
3 2 2 2 1 1 2 9
4 2 2 2 1 2 5 9
5 2 2 2 1 5 4 9
6 3 3 2 3 2 2 3 6 5
$EndElements
"""

GMSH_V4 = """$MeshFormat
4.1 0 8
$EndMeshFormat
$PhysicalNames
2
2 1 "left"
2 2 "right"
$EndPhysicalNames
$Entities
0 0 2 0
1 0 0 0 1 1 0 1 1 0
2 1 0 0 2 1 0 1 2 0
$EndEntities
$Nodes
2 6 1 6
2 1 0 4
1
2
4
5
0 0 0
1 0 0
0 1 0
1 1 0
2 2 0 2
3
6
2 0 0
2 1 0
$EndNodes
$Elements
2 3 1 3
2 1 2 2
1 1 2 4
2 2 5 4
2 2 3 1
3 2 3 6 5
$EndElements
"""


def gmsh_cases():
    data = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "data", "gmsh")
    for version in ("2.2", "4.1"):
        for kind in ("ascii", "binary"):
            path = os.path.join(data, f"two_squares_{version}_{kind}.msh")
            yield f"read_gmsh two squares {version} {kind}", lambda p=path: pm.read_gmsh(pm.Coords(2), p)
    yield "read_gmsh_str two squares 2.2", lambda: pm.read_gmsh_str(
        pm.Coords(2), open(os.path.join(data, "two_squares_2.2_ascii.msh")).read())
    yield "read_gmsh_str hand-written 2.2", lambda: pm.read_gmsh_str(pm.Coords(2), GMSH_V2)
    yield "read_gmsh_str hand-written 2.2 in 3-D", lambda: pm.read_gmsh_str(pm.Coords(3), GMSH_V2)
    yield "read_gmsh_str hand-written 2.2 CRLF", lambda: pm.read_gmsh_str(pm.Coords(2), GMSH_V2.replace("\n", "\r\n"))
    yield "read_gmsh_str hand-written 4.1", lambda: pm.read_gmsh_str(pm.Coords(2), GMSH_V4)
    broken = {
        "without its end": GMSH_V2[:GMSH_V2.index("$EndElements")],
        "truncated": GMSH_V2[:GMSH_V2.index("6 3 3 2")],
        "version 3": GMSH_V2.replace("2.2 0 8", "3.0 0 8"),
        "unknown element code": GMSH_V2.replace("6 3 3 2 3 2", "6 77 3 2 3 2"),
        "missing node": GMSH_V2.replace("5 2 2 2 1 5 4 9", "5 2 2 2 1 5 4 8"),
        "bad number": GMSH_V2.replace("9 0.5 0.5 0", "9 0.5 x 0"),
        "element count": GMSH_V2.replace("$Elements\n6", "$Elements\n7"),
        "4.1 node block short": GMSH_V4.replace("2 2 0 2\n3\n6\n2 0 0\n2 1 0", "2 2 0 2\n3\n6\n2 0 0"),
        "empty": "",
        "binary garbage": GMSH_V2.replace("2.2 0 8", "2.2 1 8"),
    }
    for name, text in broken.items():
        yield f"read_gmsh_str {name}", lambda t=text: pm.read_gmsh_str(pm.Coords(2), t)
    yield "read_gmsh missing file", lambda: pm.read_gmsh(pm.Coords(2), "/nonexistent/folder/absent.msh")
    if not has_gmsh():
        return
    for model in ("tri_qua", "tri6_qua9", "tet4", "hex20", "penta15"):
        for version, binary in (("2.2", 0), ("2.2", 1), ("4.1", 0), ("4.1", 1)):
            yield (f"read_gmsh gmsh-written {model} {version} {'binary' if binary else 'ascii'}",
                   lambda m=model, v=version, b=binary: read_written(m, v, b))


def has_gmsh():
    try:
        import gmsh  # noqa: F401
    except ImportError:
        return False
    return True


def gmsh_model(gmsh, model):
    occ = gmsh.model.occ
    if model.startswith("tri"):
        occ.addRectangle(0, 0, 0, 1, 1)
        occ.addRectangle(1, 0, 0, 1, 1)
        occ.fragment([(2, 1)], [(2, 2)])
        occ.synchronize()
        gmsh.model.mesh.setRecombine(2, 2)
        gmsh.model.addPhysicalGroup(2, [1, 2], name="plate")
        gmsh.model.addPhysicalGroup(2, [2], name="quads")
        gmsh.model.addPhysicalGroup(1, [e for _, e in gmsh.model.getBoundary([(2, 1), (2, 2)], oriented=False)],
                                    name="border")
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.3)
        gmsh.option.setNumber("Mesh.ElementOrder", 2 if model == "tri6_qua9" else 1)
        gmsh.model.mesh.generate(2)
    elif model == "tet4":
        occ.addBox(0, 0, 0, 1, 2, 1)
        occ.synchronize()
        gmsh.model.addPhysicalGroup(3, [1], name="solid")
        gmsh.model.addPhysicalGroup(2, [1, 2], name="faces")
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.5)
        gmsh.model.mesh.generate(3)
    elif model == "hex20":
        occ.addBox(0, 0, 0, 1, 1, 2)
        occ.synchronize()
        for _, e in gmsh.model.getEntities(1):
            gmsh.model.mesh.setTransfiniteCurve(e, 3)
        for _, s in gmsh.model.getEntities(2):
            gmsh.model.mesh.setTransfiniteSurface(s)
            gmsh.model.mesh.setRecombine(2, s)
        gmsh.model.mesh.setTransfiniteVolume(1)
        gmsh.model.addPhysicalGroup(3, [1], name="solid")
        gmsh.option.setNumber("Mesh.ElementOrder", 2)
        gmsh.option.setNumber("Mesh.SecondOrderIncomplete", 1)
        gmsh.model.mesh.generate(3)
    else:
        occ.addDisk(0, 0, 0, 1, 1)
        occ.extrude([(2, 1)], 0, 0, 1, numElements=[2], recombine=True)
        occ.synchronize()
        gmsh.model.addPhysicalGroup(3, [1], name="solid")
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.7)
        gmsh.option.setNumber("Mesh.ElementOrder", 2)
        gmsh.option.setNumber("Mesh.SecondOrderIncomplete", 1)
        gmsh.model.mesh.generate(3)


def read_written(model, version, binary):
    """The meshes read from the file gmsh writes for `model` in that variant, and the file's hash
    (so that a change on gmsh's side shows apart from one on ours)."""
    import gmsh
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.msh")
        gmsh.initialize()
        try:
            gmsh.option.setNumber("General.Terminal", 0)
            gmsh.option.setNumber("General.NumThreads", 1)
            gmsh.model.add(model)
            gmsh_model(gmsh, model)
            gmsh.option.setNumber("Mesh.MshFileVersion", float(version))
            gmsh.option.setNumber("Mesh.Binary", binary)
            gmsh.write(path)
        finally:
            gmsh.finalize()
        with open(path, "rb") as f:
            written = hashlib.sha256(f.read()).hexdigest()[:12]
        return pm.read_gmsh(pm.Coords(3 if model in ("tet4", "hex20", "penta15") else 2), path), written


def exchange_cases():
    def mixed():
        c = pm.Coords(2)
        paved = pm.pave_surface(loop(c, circle_points(0, 0, 5, 40)), "QUA4", 0.9)
        edge = pm.border(paved)
        return {"disc": paved, "edge": edge, "last zone": pm.Mesh(c) | paved[len(paved) - 1]}

    def arrays(order="pymavlor", gauss=False, first_tag=1):
        groups = mixed()
        disc = groups["disc"]
        nf = pm.positions(disc)
        ef = pm.gradient(nf, pm.FiniteElementSpace(disc))
        return pm.to_arrays(groups, node_fields=[nf], element_fields=[ef], gauss=gauss, order=order,
                            first_tag=first_tag)
    for order in ("pymavlor", "gmsh", "med", "vtk"):
        yield f"to_arrays order={order}", lambda o=order: arrays(o)
    yield "to_arrays gauss", lambda: arrays(gauss=True)
    yield "to_arrays first_tag=0", lambda: arrays(first_tag=0)
    yield "to_arrays HEX27 gmsh", lambda: pm.to_arrays({"b": pm.to_quadratic(hex_block(1, 1, 2))}, order="gmsh")
    yield "to_arrays PENTA15 med", lambda: pm.to_arrays({"p": pm.to_quadratic(pm.extrude(grid(1, 1, "TRI3", dim=3),
                                                                                       [0.0, 0.0, 1.0], 1))},
                                                        order="med")
    yield "to_arrays bad order", lambda: arrays("abaqus")
    yield "to_arrays mixed Coords", lambda: pm.to_arrays({"a": grid(1, 1), "b": grid(1, 1)})

    def round_trip(order="pymavlor", gauss=False, signed=False):
        a = arrays(order, gauss)
        tags = np.asarray(a["node_tags"])
        tags = tags.astype(np.int64) if signed else tags
        c = pm.Coords(a["dim"])
        meshes, nfs, efs = pm.from_arrays(c, tags, a["node_coords"], a["blocks"], node_fields=a["node_fields"],
                                          cell_fields=a["cell_fields"], order=order)
        return meshes, nfs, pm.to_arrays(meshes, node_fields=nfs, element_fields=efs, order=order, gauss=gauss)
    for order in ("pymavlor", "gmsh", "med"):
        yield f"from_arrays round trip order={order}", lambda o=order: round_trip(o)
    yield "from_arrays round trip gauss", lambda: round_trip(gauss=True)
    yield "from_arrays round trip signed tags", lambda: round_trip(signed=True)

    def lists():
        return pm.from_arrays(pm.Coords(3), [10, 20, 30, 40, 50], [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1],
                              [("TET4", [10, 20, 30, 40], [7], ["a"]), ("TRI3", [10, 30, 20, 20, 30, 50], ["b", "a"])])
    yield "from_arrays lists", lists
    yield "from_arrays unknown tag", lambda: pm.from_arrays(pm.Coords(2), [1, 2, 3], [0, 0, 1, 0, 0, 1],
                                                            [("TRI3", [1, 2, 4], ["a"])])
    yield "from_arrays short coordinates", lambda: pm.from_arrays(pm.Coords(2), [1, 2, 3], [0, 0, 1, 0, 0],
                                                                  [("TRI3", [1, 2, 3], ["a"])])
    yield "from_arrays bad type", lambda: pm.from_arrays(pm.Coords(2), [1, 2, 3], [0, 0, 1, 0, 0, 1],
                                                         [("TRI4", [1, 2, 3], ["a"])])

    def vtk(make, binary=False, field=None):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "out.vtk")
            mesh = make()
            pm.export_vtk(mesh, path, field(mesh) if field else None, binary)
            with open(path, "rb") as f:
                return f.read()

    def disc():
        return mixed()["disc"]

    def gradient(mesh):
        return pm.gradient(pm.positions(mesh), pm.FiniteElementSpace(mesh))
    for binary in (False, True):
        kind = "binary" if binary else "ascii"
        yield f"export_vtk disc {kind}", lambda b=binary: vtk(disc, b)
        yield f"export_vtk disc {kind} node field", lambda b=binary: vtk(disc, b, pm.positions)
        yield f"export_vtk disc {kind} element field", lambda b=binary: vtk(disc, b, gradient)
        yield f"export_vtk HEX27 {kind}", lambda b=binary: vtk(lambda: pm.to_quadratic(hex_block(1, 1, 2)), b)
        yield f"export_vtk pave_volume {kind}", lambda b=binary: vtk(lambda: pm.pave_volume(
            build(pm.Coords(3), quad_box((1, 1, 1))[0], [("QUA4", quad_box((1, 1, 1))[1])])), b, pm.positions)
    yield "export_vtk unwritable", lambda: pm.export_vtk(grid(1, 1), "/nonexistent/folder/out.vtk")


def word_cases():
    """Spellings of the option words, and the methods beside the module functions."""
    def square():
        return loop(pm.Coords(2), rectangle_points(4, 3, 1.0))
    for kind in ("TRI3", "tri3", " QUA4 ", "Qua4", "QUAD", "", "TRI3 QUA4"):
        yield f"element type {kind!r}", lambda k=kind: pm.triangulate_surface(square(), k)
    for relax in ("free", "ALONG", " none ", "Along", "bogus", ""):
        yield f"relax {relax!r}", lambda r=relax: pm.pave_surface(square(), "QUA4", relax=r)
    for order in ("GMSH", " med ", "Vtk", "gmsh2"):
        yield f"node order {order!r}", lambda o=order: pm.to_arrays({"g": grid(1, 1)}, order=o)
    yield "element type not a string", lambda: pm.triangulate_surface(square(), 3)
    yield "Mesh.unit", lambda: grid(1, 1).unit()
    def two_zones():
        g = grid(1, 1)
        return g | pm.convert(g, "TRI3")
    yield "Mesh.unit of two zones", lambda: two_zones().unit()

    def box_env():
        return build(pm.Coords(3), *tri_box(size=(1, 1.5, 1))[:1], [("TRI3", tri_box()[1])])

    def cube_env():
        return build(pm.Coords(3), quad_box((2, 2, 2))[0], [("QUA4", quad_box((2, 2, 2))[1])])
    methods = {
        "triangulate_volume": lambda: box_env().triangulate_volume(0.4),
        "pave_volume": lambda: cube_env().pave_volume(),
        "triangulate_surface": lambda: square().triangulate_surface("QUA4", 0.7),
        "pave_surface": lambda: square().pave_surface("QUA4", 0.7, relax="along"),
        "grid_surface": lambda: square().grid_surface("QUA4", 0.5, band=1),
        "grid_surface2": lambda: square().grid_surface2("QUA4", 0.5),
        "regularize": lambda: grid(4, 4, seed=4, amount=0.3).regularize(),
        "cleanup": lambda: square().triangulate_surface("QUA4", 0.5).cleanup(),
        "merge_triangles": lambda: square().triangulate_surface("QUA4", 0.5).merge_triangles(),
        "border": lambda: grid(3, 2).border(),
        "skin": lambda: hex_block(2, 1, 1).skin(),
        "orient": lambda: grid(3, 2, flip_every=2).orient(),
        "invert": lambda: grid(3, 2).invert(),
        "chain": lambda: pm.border(grid(3, 2)).chain(),
        "barycenter": lambda: grid(3, 2).barycenter(),
        "merge_nodes": lambda: (lambda g: (g | pm.translate(g, [2.0, 0.0])).merge_nodes(1e-9))(grid(2, 2)),
        "to_quadratic": lambda: grid(2, 1, "TRI3").to_quadratic(),
        "convert": lambda: grid(2, 1).convert("TRI3"),
        "extrude": lambda: grid(2, 1, dim=3).extrude([0.0, 0.0, 1.0], 2),
        "revolve": lambda: grid(2, 1, dim=3).revolve(1.0, 3, [0.0, -1.0, 0.0], [1.0, 0.0, 0.0]),
        "points_on_sphere": lambda: grid(4, 4).points_on_sphere([2.0, 2.0], 2.0, 0.1),
        "elements_on": lambda: (lambda g: g.elements_on(g.points_in_sphere([0.0, 0.0], 1.5)))(grid(3, 3)),
    }
    for name, call in methods.items():
        yield f"Mesh.{name}", call


def cases():
    for group in (volume_cases, pave_cases, surface_cases, chain_cases, element_cases, merge_cases, generator_cases,
                  points_cases, gauss_cases, gmsh_cases, exchange_cases, word_cases):
        yield from group()


def main():
    parser = argparse.ArgumentParser()
    older_build.add_arguments(parser)
    parser.add_argument("--only", help="only the cases whose name holds this text")
    args = parser.parse_args()
    lines = [run_case(name, call) for name, call in cases() if not args.only or args.only in name]
    older_build.finish(lines, args, os.path.abspath(__file__), ["--only", args.only] if args.only else [], "results")


if __name__ == "__main__":
    main()
