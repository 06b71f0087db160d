"""One cell's Elasticity stiffness against scikit-fem's linear elasticity on the same element and
quadrature order, degrees of freedom matched by node position.

The C++ tool `elastic_stiffness` assembles the stiffness of a mesh given by its corners; the
cells here are distorted (bilinear or trilinear geometry for quadrangles and hexahedra), so a
different Gauss rule would show. scikit-fem's 2-D form is the plane-strain one.
"""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

skfem = pytest.importorskip("skfem")
from skfem import (Basis, ElementHex1, ElementHex2, ElementHexS2, ElementQuad1, ElementQuad2,  # noqa: E402
                   ElementQuadS2, ElementTetP1, ElementTetP2, ElementTriP1, ElementTriP2, ElementVector,
                   MeshHex, MeshQuad, MeshTet, MeshTri, asm)
from skfem.models.elasticity import lame_parameters, linear_elasticity  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("PYMAVLOR_BUILD", "build/release"))
TOOL = (BUILD if BUILD.is_absolute() else ROOT / BUILD) / "tools" / "elastic_stiffness"

E, NU = 210.0, 0.3

SQUARE = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], dtype=float)
CUBE = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]],
                dtype=float)


def distort(p):
    """A smooth map that keeps the cell valid: corners move by up to about 0.15."""
    q = p.copy()
    q[:, 0] += 0.15 * p[:, 1] * (1 - 0.5 * p[:, 0])
    q[:, 1] += 0.1 * p[:, 0] ** 2 - 0.05 * p[:, 0]
    if p.shape[1] == 3:
        q[:, 2] += 0.1 * p[:, 0] * p[:, 1]
        q[:, 0] -= 0.05 * p[:, 2]
    return q


# our kind, corners in our order, scikit-fem mesh, element and integration order (tensor rules:
# 2 points per axis for order 3, 3 for order 5)
CASES = [
    ("TRI3", np.array([[0.1, 0.0], [1.2, 0.2], [0.3, 0.9]]), MeshTri, ElementTriP1, 2),
    ("TRI6", np.array([[0.1, 0.0], [1.2, 0.2], [0.3, 0.9]]), MeshTri, ElementTriP2, 4),
    ("QUA4", distort(SQUARE), MeshQuad, ElementQuad1, 3),
    ("QUA8", distort(SQUARE), MeshQuad, ElementQuadS2, 5),
    ("QUA9", distort(SQUARE), MeshQuad, ElementQuad2, 5),
    ("TET4", np.array([[0, 0, 0], [1.1, 0.1, 0], [0.2, 1, 0.1], [0.1, 0.2, 0.9]]), MeshTet, ElementTetP1, 2),
    ("TET10", np.array([[0, 0, 0], [1.1, 0.1, 0], [0.2, 1, 0.1], [0.1, 0.2, 0.9]]), MeshTet, ElementTetP2, 4),
    ("HEX8", distort(CUBE), MeshHex, ElementHex1, 3),
    ("HEX20", distort(CUBE), MeshHex, ElementHexS2, 5),
    ("HEX27", distort(CUBE), MeshHex, ElementHex2, 5),
]


def ours(name, corners):
    dim = corners.shape[1]
    lines = [f"{name} {1 if dim == 2 else 3} {E!r} {NU!r} {len(corners)} 1"]
    lines += [" ".join(repr(float(v)) for v in list(c) + [0.0] * (3 - dim)) for c in corners]
    lines.append(" ".join(str(i) for i in range(len(corners))))
    out = subprocess.run([str(TOOL)], input="\n".join(lines) + "\n", check=True, capture_output=True,
                         text=True).stdout
    nodes, entries = {}, []
    for line in out.splitlines():
        f = line.split()
        if f[0] == "node":
            nodes[int(f[1])] = np.array([float(v) for v in f[2:2 + dim]])
        else:
            entries.append((int(f[1]), int(f[2]), int(f[3]), int(f[4]), float(f[5])))
    return nodes, entries


def skfem_mesh(mesh_type, corners):
    if mesh_type is MeshHex:
        # scikit-fem's own single cube, its corners moved as ours.
        m = MeshHex()
        p = m.p.T.copy()
        for i, x in enumerate(m.p.T):
            p[i] = corners[np.argmin(np.abs(CUBE - x).sum(axis=1))]
        return MeshHex(p.T, m.t)
    return mesh_type(corners.T.copy(), np.arange(len(corners))[:, None])


@pytest.mark.parametrize("name,corners,mesh_type,element,intorder", CASES, ids=[c[0] for c in CASES])
def test_one_cell_stiffness_matches_scikit_fem(name, corners, mesh_type, element, intorder):
    if not TOOL.exists():
        pytest.skip(f"{TOOL} is not built")
    nodes, entries = ours(name, corners)
    basis = Basis(skfem_mesh(mesh_type, corners), ElementVector(element()), intorder=intorder)
    k = asm(linear_elasticity(*lame_parameters(E, NU)), basis).toarray()
    comps = basis.split_indices()
    locs = basis.doflocs.T
    n = k.shape[0]
    assert n == len(nodes) * corners.shape[1]

    def dof(node, comp):
        idx = comps[comp]
        d = np.abs(locs[idx] - nodes[node]).max(axis=1)
        j = int(np.argmin(d))
        assert d[j] < 1e-9, f"node {node} has no scikit-fem dof"
        return idx[j]

    ours_k = np.zeros_like(k)
    for rn, rc, cn, cc, v in entries:
        ours_k[dof(rn, rc), dof(cn, cc)] += v
    assert np.abs(ours_k - k).max() <= 1e-11 * np.abs(k).max()
