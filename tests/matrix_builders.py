"""Matrices built with `Matrix.block`, and the same matrices as scipy.sparse references."""
import numpy as np
import scipy.sparse as sp

import pymavlor as pm


def point_cloud(coords, nodes):
    """A one-zone POI1 mesh over the nodes, in order."""
    mesh = pm.Mesh(coords, "POI1")
    for n in nodes:
        mesh[0].add_cell([n])
    return mesh


def nodes_on_line(count, dim=1):
    c = pm.Coords(dim)
    return c, [c.add_node([float(i)] + [0.0] * (dim - 1)) for i in range(count)]


def from_scipy(a, symmetry="full", ordering="nodes_then_vars", row="f", col="u"):
    """The square scipy matrix `a` as a one-block Matrix on a cloud of a.shape[0] nodes (one variable),
    with the cloud, its nodes and the block; entries are added in COO order."""
    a = sp.coo_matrix(a)
    coords, nodes = nodes_on_line(a.shape[0])
    cloud = point_cloud(coords, nodes)
    m = pm.Matrix.block(cloud, cloud, [row], [col], ordering=ordering, symmetry=symmetry)
    block = m[0]
    for i, j, v in zip(a.row, a.col, a.data):
        block.add_entry(nodes[i], row, nodes[j], col, float(v))
    return m, cloud, nodes


def spring_chain(n, k=None):
    """Stiffness of n springs in a chain, the first node tied to the ground."""
    k = np.arange(1.0, n + 1.0) if k is None else k
    a = sp.lil_matrix((n, n))
    a[0, 0] += k[0]
    for e in range(1, n):
        a[e - 1, e - 1] += k[e]
        a[e, e] += k[e]
        a[e - 1, e] -= k[e]
        a[e, e - 1] -= k[e]
    return a.tocsr()


def laplace_2d(nx, ny):
    """5-point Laplacian on an nx × ny grid with Dirichlet borders (SPD)."""
    tx = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(nx, nx))
    ty = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(ny, ny))
    return (sp.kron(sp.identity(ny), tx) + sp.kron(ty, sp.identity(nx))).tocsr()


def field_of(cloud, name, values):
    """A NodeField over the cloud with one component."""
    f = pm.NodeField(cloud, [name])
    z = f[0]
    for i, v in enumerate(values):
        z.set(i, 0, float(v))
    return f
