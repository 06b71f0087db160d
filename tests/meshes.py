"""Small meshes shared by the tests."""
import math

import numpy as np
import pytest

import pymavlor as pm


def quad_and_triangles():
    """A QUA4 zone (1 cell, 4 Gauss points) and a TRI3 zone (2 cells, 3 Gauss points) sharing two nodes,
    with the Lagrange space over both."""
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0, 0], [1, 0], [1, 1], [0, 1], [2, 0], [2, 1])]
    q = pm.Mesh(c, "QUA4")
    q[0].add_cell(n[:4])
    t = pm.Mesh(c, "TRI3")
    t[0].add_cell([n[1], n[4], n[5]])
    t[0].add_cell([n[1], n[5], n[2]])
    m = q | t
    return m, pm.FiniteElementSpace(m)


def two_segments(coords=None):
    """Five nodes on the x axis of `coords` (a new 2-D Coords by default) and two SEG2 meshes, a on
    nodes 0-2 and b on nodes 2-4, sharing node 2."""
    c = coords or pm.Coords(2)
    n = [c.add_node([float(i), 0.0]) for i in range(5)]
    a = pm.Mesh(c, "SEG2")
    a[0].add_cell(n[0:2])
    a[0].add_cell(n[1:3])
    b = pm.Mesh(c, "SEG2")
    b[0].add_cell(n[2:4])
    b[0].add_cell(n[3:5])
    return c, n, a, b


def planar_grid(nx, ny, kind="QUA4", size=(1.0, 1.0), dim=2, keep=lambda i, j: True):
    """An nx × ny grid of counter-clockwise QUA4 cells (or TRI3, two per square) over [0, size[0]] ×
    [0, size[1]], in a new Coords of `dim` dimensions (z = 0); squares (i, j) where `keep` is false are
    left out. Returns the mesh and its nodes, node (i, j) at index j(nx + 1) + i."""
    c = pm.Coords(dim)
    nodes = [c.add_node([size[0] * i / nx, size[1] * j / ny] + [0.0] * (dim - 2))
             for j in range(ny + 1) for i in range(nx + 1)]
    m = pm.Mesh(c, kind)
    for j in range(ny):
        for i in range(nx):
            if not keep(i, j):
                continue
            k = j * (nx + 1) + i
            q = [nodes[k], nodes[k + 1], nodes[k + nx + 2], nodes[k + nx + 1]]
            if kind == "TRI3":
                m[0].add_cell(q[:3])
                m[0].add_cell([q[0], q[2], q[3]])
            else:
                m[0].add_cell(q)
    return m, nodes


def gmsh_surface(shape, size):
    """gmsh_triangulation(shape, size), skipping the test when gmsh is missing."""
    pytest.importorskip("gmsh")
    return gmsh_triangulation(shape, size)


def gmsh_triangulation(shape, size):
    """gmsh's triangulation of the unit sphere, of the torus of radii 1 and 0.3 or of the cylinder of
    radius 0.5 and height 1 ("sphere", "torus" or "cylinder") with elements up to `size`: points
    (n × 3) and triangles (m × 3, indices into the points, wound outward). ImportError when gmsh is
    missing."""
    def build(occ):
        if shape == "sphere":
            occ.addSphere(0, 0, 0, 1.0)
        elif shape == "cylinder":
            occ.addCylinder(0, 0, 0, 0, 0, 1.0, 0.5)
        else:
            occ.addTorus(0, 0, 0, 1.0, 0.3)
    return outward_triangles(*gmsh_occ_triangles(build, size))


def gmsh_occ_triangles(build, size):
    """gmsh's surface triangulation, at `size`, of the solid that `build(occ)` makes: node tags, flat
    coordinates and flat triangle node tags. ImportError when gmsh is missing."""
    import gmsh
    gmsh.initialize()
    gmsh.option.setNumber("General.Verbosity", 0)
    try:
        build(gmsh.model.occ)
        gmsh.model.occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMax", size)
        gmsh.model.mesh.generate(2)
        tags, xyz = gmsh.model.mesh.getNodes()[:2]
        _, conn = gmsh.model.mesh.getElementsByType(2)
    finally:
        gmsh.finalize()
    return tags, xyz, conn


def outward_triangles(tags, xyz, conn):
    """gmsh's nodes (tags, flat coordinates) and triangles (flat node tags) of a closed surface as
    points (n × 3, the unused ones left out) and triangles (m × 3 indices into them, wound outward)."""
    index = {int(t): i for i, t in enumerate(tags)}
    tris = np.array([index[int(t)] for t in conn], dtype=np.int64).reshape(-1, 3)
    points = np.asarray(xyz, dtype=np.float64).reshape(-1, 3)
    used, tris = np.unique(tris, return_inverse=True)
    points, tris = points[used], tris.reshape(-1, 3)
    p = points[tris]
    if np.einsum("ij,ij->i", p[:, 0], np.cross(p[:, 1], p[:, 2])).sum() < 0:
        tris = tris[:, ::-1]
    return points, tris


def plain_loop(rng, shape, step=None):
    """A counter-clockwise loop: the unit square, a 1 × (2 to 8) rectangle or a regular polygon of 3
    to 9 corners on the unit circle; each side cut into pieces of about `step` when given."""
    if shape == "polygon":
        n = rng.randint(3, 9)
        pts = [(math.cos(2 * math.pi * j / n), math.sin(2 * math.pi * j / n)) for j in range(n)]
    else:
        w = 1.0 if shape == "square" else rng.uniform(2, 8)
        pts = [(0.0, 0.0), (w, 0.0), (w, 1.0), (0.0, 1.0)]
    if step:
        pts = [(a[0] + (b[0] - a[0]) * j / m, a[1] + (b[1] - a[1]) * j / m)
               for a, b in zip(pts, pts[1:] + pts[:1]) for m in [max(1, round(math.dist(a, b) / step))]
               for j in range(m)]
    return pts


def with_tiny_edge(rng, pts, ratio, how):
    """The loop with one edge `ratio` times shorter than its longest: "in line" cuts a random side at
    a random place, "chamfer" cuts a random corner off, "notch" puts a step across a side."""
    longest = max(math.dist(a, b) for a, b in zip(pts, pts[1:] + pts[:1]))
    tiny = longest / ratio
    k = rng.randrange(len(pts))
    a, b, before = pts[k], pts[(k + 1) % len(pts)], pts[k - 1]
    u = ((b[0] - a[0]) / math.dist(a, b), (b[1] - a[1]) / math.dist(a, b))
    t = rng.uniform(0.05, 0.95)
    p = (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t)
    if how == "in line":
        return pts[:k + 1] + [p, (p[0] + tiny * u[0], p[1] + tiny * u[1])] + pts[k + 1:]
    if how == "notch":
        side = rng.choice([-1, 1])
        return pts[:k + 1] + [p, (p[0] - side * tiny * u[1], p[1] + side * tiny * u[0])] + pts[k + 1:]
    cut = [(a[0] + (q[0] - a[0]) * tiny / math.dist(a, q), a[1] + (q[1] - a[1]) * tiny / math.dist(a, q))
           for q in (before, b)]
    return pts[:k] + cut + pts[k + 1:]


def graded_square(first, growth, pieces):
    """The unit square's bottom side cut from an edge of `first` growing by `growth` up to the far
    end, the other sides in `pieces` equal parts; counter-clockwise."""
    xs = [0.0]
    while xs[-1] + first * growth ** (len(xs) - 1) < 1.0:
        xs.append(xs[-1] + first * growth ** (len(xs) - 1))
    side = [k / pieces for k in range(pieces)]
    return [(x, 0.0) for x in xs] + [(1.0, y) for y in side] + [(1.0 - x, 1.0) for x in side] + \
        [(0.0, 1.0 - y) for y in side]


def turned(pts, angle, scale=1.0, centre=(0.5, 0.5)):
    """The points turned by `angle` about `centre`, which goes to the origin, and scaled."""
    c, s = math.cos(angle), math.sin(angle)
    return [[scale * (c * (x - centre[0]) - s * (y - centre[1])), scale * (s * (x - centre[0]) + c * (y - centre[1]))]
            for x, y in pts]


def comb_loop(rng):
    """A base with teeth of random widths, gaps and heights, its sides cut evenly; counter-clockwise."""
    teeth = rng.randint(2, 8)
    x, pts = 0.0, [(0.0, 0.0)]
    widths = [rng.uniform(0.1, 0.6) for _ in range(teeth)]
    gaps = [rng.uniform(0.05, 0.4) for _ in range(teeth - 1)]
    pts.append((sum(widths) + sum(gaps), 0.0))
    top = []
    for k in range(teeth):
        h = 0.3 + rng.uniform(0.2, 2.0)
        top += [(x, 0.3 + h), (x + widths[k], 0.3 + h)]
        x += widths[k]
        if k < teeth - 1:
            top += [(x, 0.3), (x + gaps[k], 0.3)]
            x += gaps[k]
    corners = pts + top[::-1]
    step = rng.uniform(0.05, 0.2)
    out = []
    for k, a in enumerate(corners):
        b = corners[(k + 1) % len(corners)]
        m = max(1, round(math.dist(a, b) / step))
        out += [(a[0] + (b[0] - a[0]) * j / m, a[1] + (b[1] - a[1]) * j / m) for j in range(m)]
    return out
