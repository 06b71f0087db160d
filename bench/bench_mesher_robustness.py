"""Robustness sweep of the 2-D meshers over random simple polygons with 0–3 holes.

Seeded and deterministic: `random_domains(count, seed)` makes the same polygons every run (star
outlines with acute spikes, runs of nearly collinear nodes, holes close to the outer loop or to
each other, at random scales and offsets). Each polygon goes to triangulate_surface (TRI3 and
QUA4), pave_surface, grid_surface and grid_surface2 (QUA4), and, where installed, to gmsh
(frontal-Delaunay, recombined) and Triangle on the same boundary nodes. --in-3d gives our meshers
each contour in a random plane of 3-D space (checked in that plane); --size-factor asks for a
size of that many mean contour edges. Every output is checked
here, independently of the meshers: every corner of every cell turns strictly counter-clockwise
(exact rational arithmetic near zero), no corner of any cell is within 1e-4 (sine, scaled
Jacobian) of 180° (the rule of the meshers' own check), every interior edge is shared by exactly two cells in opposite directions,
the edges used once are exactly the input segments (all kept, same direction), and the cell
areas sum to the domain's area. Each run happens in a worker process with a timeout, so a hang or a crash is
counted, not fatal.

Prints per mesher: valid / refused / invalid / hung / crashed, the invalid results by kind of
fault, then the first few invalid and refused cases with their index and reason (rerun one with
--case K).

Run with the built package on PYTHONPATH:
  PYTHONPATH=build/release/pkg python3 bench/bench_mesher_robustness.py [--count 200] [--seed 67]
      [--meshers triangulate_surface,pave_surface,...] [--workers 2] [--timeout 60] [--case K]
      [--show 5] [--no-reference] [--size-factor F] [--in-3d]

Importable: `from bench_mesher_robustness import random_domains, check_mesh`.
"""
import argparse
import math
import multiprocessing as mp
import random
import sys
import time
from fractions import Fraction

import numpy as np

FLAT_CORNER = 1e-4  # smallest sine an obtuse corner of a cell may have

OURS = ("triangulate_surface", "triangulate_surface/QUA4", "pave_surface", "grid_surface", "grid_surface2")
REFERENCES = ("gmsh", "triangle")


# ---------------------------------------------------------------------------------------------
# Random domains


def _segments_cross(p, q, r, s):
    """Closed segments pq and rs share a point (exact)."""
    def o(a, b, c):
        v = (Fraction(b[0]) - Fraction(a[0])) * (Fraction(c[1]) - Fraction(a[1])) - \
            (Fraction(b[1]) - Fraction(a[1])) * (Fraction(c[0]) - Fraction(a[0]))
        return (v > 0) - (v < 0)

    def on(a, b, c):
        return min(a[0], b[0]) <= c[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= c[1] <= max(a[1], b[1])

    o1, o2, o3, o4 = o(p, q, r), o(p, q, s), o(r, s, p), o(r, s, q)
    if o1 * o2 < 0 and o3 * o4 < 0:
        return True
    return (o1 == 0 and on(p, q, r)) or (o2 == 0 and on(p, q, s)) or (o3 == 0 and on(r, s, p)) or \
        (o4 == 0 and on(r, s, q))


def domain_is_simple(loops):
    """No two segments of the loops share a point, except consecutive ones at their common node."""
    segs = []
    for li, loop in enumerate(loops):
        n = len(loop)
        for k in range(n):
            segs.append((li, k, n, loop[k], loop[(k + 1) % n]))
    a = np.array([[*s[3], *s[4]] for s in segs])
    lo = np.minimum(a[:, :2], a[:, 2:])
    hi = np.maximum(a[:, :2], a[:, 2:])
    for i, (li, k, n, p, q) in enumerate(segs):
        near = np.nonzero((lo[:, 0] <= hi[i, 0]) & (hi[:, 0] >= lo[i, 0]) & (lo[:, 1] <= hi[i, 1]) &
                          (hi[:, 1] >= lo[i, 1]))[0]
        for j in near:
            if j <= i:
                continue
            lj, kj, nj, r, s = segs[j]
            if lj == li and (kj == (k + 1) % n or k == (kj + 1) % n):
                # consecutive: only a fold back onto itself is a crossing
                if kj == (k + 1) % n and _collinear_fold(p, q, s):
                    return False
                if k == (kj + 1) % n and _collinear_fold(r, s, q):
                    return False
                continue
            if _segments_cross(p, q, r, s):
                return False
    return True


def _collinear_fold(a, b, c):
    """Consecutive segments a→b→c turn back onto each other."""
    v = (Fraction(b[0]) - Fraction(a[0])) * (Fraction(c[1]) - Fraction(b[1])) - \
        (Fraction(b[1]) - Fraction(a[1])) * (Fraction(c[0]) - Fraction(b[0]))
    dot = (b[0] - a[0]) * (c[0] - b[0]) + (b[1] - a[1]) * (c[1] - b[1])
    return v == 0 and dot < 0


def _point_in(loop, x, y):
    inside = False
    n = len(loop)
    for i in range(n):
        (x1, y1), (x2, y2) = loop[i], loop[(i + 1) % n]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def _area(loop):
    return 0.5 * sum(loop[i][0] * loop[(i + 1) % len(loop)][1] - loop[(i + 1) % len(loop)][0] * loop[i][1]
                     for i in range(len(loop)))


def _star(rng, centre, radius, n, spikes, spike_len, jag):
    """A star-shaped loop about `centre`, counter-clockwise, with a few narrow spikes."""
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    # strictly increasing angles keep the loop simple whatever the radii
    radii = [radius * (1 - jag * rng.random()) for _ in range(n)]
    for _ in range(spikes):
        k = rng.randrange(n)
        radii[k] = radius * (1 + spike_len * rng.random())
    pts = [(centre[0] + r * math.cos(t), centre[1] + r * math.sin(t)) for r, t in zip(radii, angles)]
    out = []
    for p in pts:  # drop repeated angles' points
        if not out or p != out[-1]:
            out.append(p)
    return out


def _collinear_runs(rng, loop, runs, wobble, edges=None):
    """Cuts a few edges (random ones, or those starting at the given points) into runs of nodes
    nearly on the edge (offset `wobble` times its length)."""
    out = list(loop)
    for r in range(runs if edges is None else len(edges)):
        k = rng.randrange(len(out)) if edges is None else out.index(edges[r])
        a, b = out[k], out[(k + 1) % len(out)]
        m = rng.randint(3, 12)
        dx, dy = b[0] - a[0], b[1] - a[1]
        length = math.hypot(dx, dy)
        if length == 0:
            continue
        nx, ny = -dy / length, dx / length
        extra = []
        for j in range(1, m):
            t = j / m
            w = wobble * length * rng.uniform(-1, 1) if rng.random() < 0.7 else 0.0
            extra.append((a[0] + t * dx + w * nx, a[1] + t * dy + w * ny))
        out[k + 1:k + 1] = extra
    return out


def _hole(rng, outer, holes, scale):
    """A small clockwise loop inside `outer`, away from the other holes, sometimes close to the
    outer loop; None after a few tries."""
    xs = [p[0] for p in outer]
    ys = [p[1] for p in outer]
    for _ in range(40):
        r = scale * rng.uniform(0.04, 0.18)
        c = (rng.uniform(min(xs), max(xs)), rng.uniform(min(ys), max(ys)))
        kind = rng.random()
        if kind < 0.4:
            n = rng.randint(3, 8)
            loop = [(c[0] + r * math.cos(2 * math.pi * k / n + 0.3), c[1] + r * math.sin(2 * math.pi * k / n + 0.3))
                    for k in range(n)]
        elif kind < 0.8:
            loop = _star(rng, c, r, rng.randint(5, 24), rng.randint(0, 2), 0.8, 0.5)
        else:
            loop = _collinear_runs(rng, [(c[0] - r, c[1] - r / 3), (c[0] + r, c[1] - r / 3), (c[0] + r, c[1] + r / 3),
                                         (c[0] - r, c[1] + r / 3)], 2, 1e-6)
        loop = loop[::-1]
        trial = [outer] + holes + [loop]
        nested = any(_point_in(h, *loop[0]) or _point_in(loop, *h[0]) for h in holes)
        if not nested and all(_point_in(outer, x, y) for x, y in loop) and domain_is_simple(trial):
            return loop
    return None


def random_domain(rng):
    """One domain: a list of loops, the outer loop counter-clockwise first, then clockwise holes."""
    n = rng.randint(6, 60)
    outer = _star(rng, (0.0, 0.0), 1.0, n, rng.choice([0, 0, 1, 2, 4]), rng.uniform(0.5, 3.0), rng.uniform(0.0, 0.7))
    if rng.random() < 0.4:
        # both sides of the sharpest spikes cut into runs of collinear nodes
        n = len(outer)
        radius = [math.hypot(*p) for p in outer]
        tips = sorted(range(n), key=lambda k: -radius[k])[:rng.randint(1, 2)]
        starts = {outer[(k - 1) % n] for k in tips} | {outer[k] for k in tips}
        outer = _collinear_runs(rng, outer, 0, rng.choice([0.0, 0.0, 1e-9]), sorted(starts))
    if rng.random() < 0.5:
        outer = _collinear_runs(rng, outer, rng.randint(1, 4), rng.choice([0.0, 1e-9, 1e-6, 1e-3]))
    if len(outer) < 3 or not domain_is_simple([outer]) or _area(outer) <= 0:
        return None
    holes = []
    for _ in range(rng.choice([0, 1, 1, 2, 3])):
        h = _hole(rng, outer, holes, 1.0)
        if h is not None:
            holes.append(h)
    scale = 10.0 ** rng.uniform(-3, 3)
    shift = (rng.uniform(-10, 10) * scale, rng.uniform(-10, 10) * scale)
    return [[(shift[0] + scale * x, shift[1] + scale * y) for x, y in loop] for loop in [outer] + holes]


def random_domains(count=200, seed=67):
    """`count` random domains (lists of loops: counter-clockwise outer, then clockwise holes), the
    same for the same seed. Each is checked simple after scaling."""
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        d = random_domain(rng)
        if d is not None and domain_is_simple(d) and all(len(set(loop)) == len(loop) for loop in d):
            out.append(d)
    return out


# ---------------------------------------------------------------------------------------------
# Independent check


def _orient_signs(points, cells):
    """Sign of orient2d(previous, corner, next) per corner (exact near zero), shape (cells, corners)."""
    p = points[cells]
    a, b, c = np.roll(p, 1, axis=1), p, np.roll(p, -1, axis=1)
    det = (b[..., 0] - a[..., 0]) * (c[..., 1] - a[..., 1]) - (b[..., 1] - a[..., 1]) * (c[..., 0] - a[..., 0])
    mag = np.abs((b[..., 0] - a[..., 0]) * (c[..., 1] - a[..., 1])) + \
        np.abs((b[..., 1] - a[..., 1]) * (c[..., 0] - a[..., 0]))
    sign = np.sign(det)
    unsure = ~(np.abs(det) > 1e-14 * mag) | ~np.isfinite(det)
    for i, k in zip(*np.nonzero(unsure)):
        (ax, ay), (bx, by), (cx, cy) = (tuple(map(Fraction, map(float, v))) for v in (a[i, k], b[i, k], c[i, k]))
        v = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)
        sign[i, k] = (v > 0) - (v < 0)
    return sign


def check_mesh(points, quads, tris, loops_ids):
    """None when the mesh is valid, else the first fault found. `points`: (n, 2) positions by node
    id; `quads`, `tris`: node ids; `loops_ids`: the input loops as node-id lists."""
    points = np.asarray(points, float)
    quads = np.asarray(quads, np.int64).reshape(-1, 4)
    tris = np.asarray(tris, np.int64).reshape(-1, 3)
    if len(quads) + len(tris) == 0:
        return "no cell"
    for kind, cells in (("triangle", tris), ("quadrangle", quads)):
        if len(cells) == 0:
            continue
        if cells.min() < 0 or cells.max() >= len(points):
            return f"{kind} with an unknown node"
        s = _orient_signs(points, cells)
        bad = np.nonzero((s <= 0).any(axis=1))[0]
        if len(bad):
            c = cells[bad[0]]
            what = "flat" if (s[bad[0]] == 0).all() else "inverted or not strictly convex"
            return f"{kind} {list(map(int, c))} {what} near {tuple(float(v) for v in points[c].mean(axis=0))} ({len(bad)} such)"
        # no corner (nearly) straight
        p = points[cells]
        e = np.roll(p, -1, axis=1) - p
        f = np.roll(p, 1, axis=1) - p
        cross = e[..., 0] * f[..., 1] - e[..., 1] * f[..., 0]
        sj = cross / (np.linalg.norm(e, axis=-1) * np.linalg.norm(f, axis=-1))
        obtuse = (e * f).sum(axis=-1) < 0
        bad = np.nonzero((obtuse & (sj < FLAT_CORNER)).any(axis=1))[0]
        if len(bad):
            c = cells[bad[0]]
            return (f"{kind} {list(map(int, c))} has a near-180° corner (scaled Jacobian "
                    f"{sj[bad[0]].min():.1e}) ({len(bad)} such)")
    directed = {}
    for cells in (tris, quads):
        m = cells.shape[1]
        for cell in cells.tolist():
            for k in range(m):
                e = (cell[k], cell[(k + 1) % m])
                if e in directed:
                    return f"edge {e} used twice in one direction (overlap or fold)"
                directed[e] = True
    segments = {(loop[k], loop[(k + 1) % len(loop)]) for loop in loops_ids for k in range(len(loop))}
    for e in segments:
        if e not in directed:
            return f"input segment {e} lost"
    for e in directed:
        if (e[1], e[0]) not in directed and e not in segments:
            return f"edge {e} used once but not an input segment (not conforming)"
    area = 0.0
    for cells in (tris, quads):
        if len(cells):
            p = points[cells]
            q = np.roll(p, -1, axis=1)
            area += 0.5 * float((p[..., 0] * q[..., 1] - q[..., 0] * p[..., 1]).sum())
    target = sum(_area([tuple(points[i]) for i in loop]) for loop in loops_ids)
    if not abs(area - target) <= 1e-9 * abs(target):
        return f"cell areas sum to {area:.17g}, the domain's is {target:.17g}"
    return None


# ---------------------------------------------------------------------------------------------
# Meshers, run in a worker


def plane_frame(case, seed):
    """A random plane for case `case`: origin, u, v (orthonormal), the same for the same seed."""
    rng = random.Random(seed * 1000003 + case)
    n = np.array([rng.gauss(0, 1) for _ in range(3)])
    n /= np.linalg.norm(n)
    a = np.array([1.0, 0, 0]) if abs(n[0]) < 0.9 else np.array([0, 1.0, 0])
    u = a - (a @ n) * n
    u /= np.linalg.norm(u)
    origin = np.array([rng.uniform(-5, 5) for _ in range(3)])
    return origin, u, np.cross(n, u)


def _corner_angles(points, cells):
    """The corner angles (degrees) of the cells, one row per cell."""
    p = np.asarray(points, float)[np.asarray(cells, np.int64)]
    e = np.roll(p, -1, axis=1) - p
    f = np.roll(p, 1, axis=1) - p
    cos = (e * f).sum(-1) / (np.linalg.norm(e, axis=-1) * np.linalg.norm(f, axis=-1))
    return np.degrees(np.arccos(np.clip(cos, -1, 1)))


def smallest_angle(points, tris):
    """The smallest corner angle (degrees) of the triangles; 180 without one."""
    return float(_corner_angles(points, tris).min()) if len(tris) else 180.0


def largest_quad_corner(points, quads):
    """The largest corner angle (degrees) of the quadrangles; 0 without one."""
    return float(_corner_angles(points, quads).max()) if len(quads) else 0.0


def mesh_ours(name, loops, size=None, frame=None):
    """(coords, mesh, contour ids per loop): our mesher `name` ("fn" or "fn/KIND") on the loops."""
    import pymavlor as pm

    c = pm.Coords(2 if frame is None else 3)
    lift = (lambda x, y: [float(x), float(y)]) if frame is None else \
        (lambda x, y: [float(v) for v in frame[0] + x * frame[1] + y * frame[2]])
    contour = None
    ids = []
    for loop in loops:
        nodes = [c.add_node(lift(x, y)) for x, y in loop]
        ids.append([n.id for n in nodes])
        m = pm.Mesh(c, "SEG2")
        for k in range(len(nodes)):
            m[0].add_cell([nodes[k], nodes[(k + 1) % len(nodes)]])
        contour = m if contour is None else contour | m
    merged, _, name = name.rpartition(":")  # "merge_triangles:<mesher>": merge_triangles on its mesh
    fn, _, kind = name.partition("/")
    mesh = getattr(pm, fn)(contour, kind or ("TRI3" if fn == "triangulate_surface" else "QUA4"), size)
    if merged:
        mesh = getattr(pm, merged)(mesh)
    return c, mesh, ids


def mesh_arrays(c, mesh, ids, loops, frame=None):
    """(points in the plane by node id, quads, tris, ids) of a result of mesh_ours."""
    quads, tris = [], []
    for s, kind in enumerate(mesh.element_types()):
        m = len(mesh.cell(s, 0)) if mesh[s].cell_count() else 0
        cells = [[mesh.node(s, k, j).id for j in range(m)] for k in range(mesh[s].cell_count())]
        if kind == "QUA4":
            quads = cells
        elif kind == "TRI3":
            tris = cells
    used = {i for cells in (quads, tris) for cell in cells for i in cell} | {i for loop in ids for i in loop}
    points = np.full((max(used) + 1, 2), np.nan)
    for i in used:
        p = np.array(c.acquire(i).position())
        points[i] = p[:2] if frame is None else [(p - frame[0]) @ frame[1], (p - frame[0]) @ frame[2]]
    if frame is None:  # the contour where it was drawn
        for loop, id_list in zip(loops, ids):
            points[id_list] = loop
    return points, quads, tris, ids


def _run_ours(name, loops, size=None, frame=None):
    c, mesh, ids = mesh_ours(name, loops, size, frame)
    return mesh_arrays(c, mesh, ids, loops, frame)


def _size(loops):
    lengths = [math.dist(loop[k], loop[(k + 1) % len(loop)]) for loop in loops for k in range(len(loop))]
    return sum(lengths) / len(lengths)


def _run_gmsh(loops, size=None):
    import gmsh

    if not gmsh.isInitialized():
        gmsh.initialize(["-noenv"])
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("Mesh.Algorithm", 8)
        gmsh.option.setNumber("Mesh.RecombineAll", 1)
        gmsh.option.setNumber("Mesh.RecombinationAlgorithm", 0)
    gmsh.clear()
    h = size or _size(loops)
    g = gmsh.model.geo
    curve_loops = []
    for loop in loops:
        tags = [g.addPoint(x, y, 0.0, h) for x, y in loop]
        lines = [g.addLine(tags[k], tags[(k + 1) % len(tags)]) for k in range(len(tags))]
        curve_loops.append(g.addCurveLoop(lines))
    g.addPlaneSurface(curve_loops)
    g.synchronize()
    for _, tag in gmsh.model.getEntities(1):
        gmsh.model.mesh.setTransfiniteCurve(tag, 2)
    gmsh.model.mesh.generate(2)
    tags, xyz, _ = gmsh.model.mesh.getNodes()
    index = {int(t): k for k, t in enumerate(tags)}
    points = np.asarray(xyz, float).reshape(-1, 3)[:, :2].copy()
    at = {(float(x), float(y)): k for k, (x, y) in enumerate(points)}
    ids = [[at.get((float(x), float(y)), -1) for x, y in loop] for loop in loops]
    quads, tris = [], []
    for t, conn in zip(*gmsh.model.mesh.getElements(2)[:3:2]):
        cells = np.array([index[int(v)] for v in conn], np.int64)
        if t == 2:
            tris = cells.reshape(-1, 3)
        elif t == 3:
            quads = cells.reshape(-1, 4)
    return points, quads, tris, ids


def _run_triangle(loops, size=None):
    import triangle

    vertices, segments, holes, ids = [], [], [], []
    for li, loop in enumerate(loops):
        base = len(vertices)
        vertices += list(loop)
        n = len(loop)
        ids.append(list(range(base, base + n)))
        segments += [[base + k, base + (k + 1) % n] for k in range(n)]
        if li > 0:  # a point just inside the hole, off the middle of its longest edge
            k = max(range(n), key=lambda k: math.dist(loop[k], loop[(k + 1) % n]))
            a, b = loop[k], loop[(k + 1) % n]
            d = 1e-6
            holes.append([(a[0] + b[0]) / 2 + d * (b[1] - a[1]), (a[1] + b[1]) / 2 - d * (b[0] - a[0])])
    h = size or _size(loops)
    data = {"vertices": np.array(vertices), "segments": np.array(segments)}
    if holes:
        data["holes"] = np.array(holes)
    r = triangle.triangulate(data, f"pq20Ya{h * h * math.sqrt(3) / 4:.17g}")
    tris = np.asarray(r["triangles"], np.int64)
    return np.asarray(r["vertices"], float), [], tris, ids


def _worker(conn):
    while True:
        task = conn.recv()
        if task is None:
            return
        name, loops, size, frame = task
        try:
            if name == "gmsh":
                out = _run_gmsh(loops, size)
            elif name == "triangle":
                out = _run_triangle(loops, size)
            else:
                out = _run_ours(name, loops, size, frame)
            points, quads, tris, ids = out
            conn.send(("ok", np.asarray(points), np.asarray(quads, np.int64), np.asarray(tris, np.int64), ids))
        except Exception as e:  # a refusal
            conn.send(("refused", f"{type(e).__name__}: {e}"))


class Worker:
    def __init__(self, ctx, target=None):
        self.ctx = ctx
        self.target = target or _worker
        self.start()

    def start(self):
        self.parent, child = self.ctx.Pipe()
        self.proc = self.ctx.Process(target=self.target, args=(child,), daemon=True)
        self.proc.start()
        child.close()
        self.task = None
        self.since = 0.0

    def submit(self, key, task):
        self.task = key
        self.since = time.monotonic()
        self.parent.send(task)

    def restart(self):
        self.proc.kill()
        self.proc.join()
        self.start()

    def stop(self):
        try:
            self.parent.send(None)
        except OSError:
            pass
        self.proc.join(5)
        if self.proc.is_alive():
            self.proc.kill()


def drive(pool, todo, timeout):
    """Runs the (key, task) items of `todo` on the workers of `pool`, then stops them: {key: the
    worker's answer, or ("crashed", detail) or ("hung", detail)}."""
    todo = list(reversed(todo))
    results = {}
    while todo or any(w.task for w in pool):
        for w in pool:
            if w.task is None and todo:
                key, task = todo.pop()
                w.submit(key, task)
        for w in pool:
            if w.task is None:
                continue
            key = w.task
            try:
                ready = w.parent.poll(0.01)
                msg = w.parent.recv() if ready else None
            except (EOFError, OSError):
                results[key] = ("crashed", f"worker died (exit code {w.proc.exitcode})")
                w.restart()
                continue
            if msg is None:
                if not w.proc.is_alive():
                    results[key] = ("crashed", f"worker died (exit code {w.proc.exitcode})")
                    w.restart()
                elif time.monotonic() - w.since > timeout:
                    results[key] = ("hung", f"no answer in {timeout:g} s")
                    w.restart()
                continue
            w.task = None
            results[key] = msg
    for w in pool:
        w.stop()
    return results


def run_all(domains, meshers, workers=2, timeout=60.0, size_factor=None, frames=None, keep_angles=False):
    """{(mesher, case): (status, detail)} with status valid, refused, invalid, hung or crashed.
    `size_factor`: sizes given as that many mean contour edges (else each mesher's default);
    `frames`: per case, a plane (origin, u, v) our meshers get the contour in, in 3-D;
    `keep_angles`: a valid result also holds its triangles' smallest angle and its quadrangles'
    largest corner, in degrees."""
    ctx = mp.get_context("spawn")
    todo = []
    for k in range(len(domains)):
        for m in meshers:
            size = size_factor * _size(domains[k]) if size_factor else None
            frame = frames[k] if frames is not None and m not in REFERENCES else None
            todo.append(((m, k), (m, domains[k], size, frame)))
    answers = drive([Worker(ctx) for _ in range(max(1, workers))], todo, timeout)
    results = {}
    for key, msg in answers.items():
        if msg[0] in ("refused", "crashed", "hung"):
            results[key] = (msg[0], msg[1])
        else:
            _, points, quads, tris, ids = msg
            fault = check_mesh(points, quads, tris, ids)
            results[key] = ("invalid", fault) if fault else ("valid", f"{len(quads)} quads, {len(tris)} tris")
            if keep_angles and not fault:
                results[key] += (smallest_angle(points, tris), largest_quad_corner(points, quads))
    return results


def available_references():
    out = []
    for name, module in (("gmsh", "gmsh"), ("triangle", "triangle")):
        try:
            __import__(module)
            out.append(name)
        except ImportError:
            pass
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--seed", type=int, default=67)
    ap.add_argument("--meshers", default=",".join(OURS))
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--case", type=int, default=None, help="run only this case index")
    ap.add_argument("--show", type=int, default=5, help="invalid/refused cases listed per mesher")
    ap.add_argument("--no-reference", action="store_true")
    ap.add_argument("--size-factor", type=float, default=None,
                    help="target size in mean contour edges (default: each mesher's own)")
    ap.add_argument("--in-3d", action="store_true", help="give our meshers each contour in a random plane in 3-D")
    args = ap.parse_args()

    domains = random_domains(args.count, args.seed)
    meshers = [m for m in args.meshers.split(",") if m]
    if not args.no_reference:
        meshers += available_references()
    cases = [args.case] if args.case is not None else list(range(len(domains)))
    picked = [domains[k] for k in cases]
    holes = [len(d) - 1 for d in picked]
    nodes = [sum(map(len, d)) for d in picked]
    print(f"{len(picked)} random domains (seed {args.seed}): holes 0/1/2/3 = "
          f"{'/'.join(str(holes.count(h)) for h in range(4))}, contour nodes {min(nodes)}–{max(nodes)}")
    t0 = time.monotonic()
    frames = [plane_frame(k, args.seed) for k in cases] if args.in_3d else None
    results = run_all(picked, meshers, args.workers, args.timeout, args.size_factor, frames)
    statuses = ("valid", "refused", "invalid", "hung", "crashed")
    print(f"{'mesher':<26}" + "".join(f"{s:>9}" for s in statuses) + f"{'valid %':>9}")
    for m in meshers:
        counts = [sum(1 for k in range(len(picked)) if results[(m, k)][0] == s) for s in statuses]
        print(f"{m:<26}" + "".join(f"{c:>9}" for c in counts) + f"{100 * counts[0] / len(picked):>9.1f}")
    kinds = ("flat", "inverted", "near-180", "overlap", "lost", "not conforming", "areas sum")
    for m in meshers:
        faults = [results[(m, k)][1] for k in range(len(picked)) if results[(m, k)][0] == "invalid"]
        if faults:
            tally = {kind: sum(1 for f in faults if kind in f) for kind in kinds}
            print(f"  {m} invalid by fault: " + ", ".join(f"{k} {v}" for k, v in tally.items() if v))
    for m in meshers:
        for s in ("invalid", "hung", "crashed", "refused"):
            shown = [(k, results[(m, k)][1]) for k in range(len(picked)) if results[(m, k)][0] == s]
            for k, detail in shown[:args.show]:
                print(f"  {m} {s} case {cases[k]}: {detail[:160]}")
    print(f"({time.monotonic() - t0:.1f} s)")


if __name__ == "__main__":
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    main()
