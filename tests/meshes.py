"""Small meshes shared by the field tests."""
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
