"""Corner angles of 2-D quadrangle/triangle meshes, shared by the paving benches.

A bad angle is a quadrangle corner below 45° or above 135°, a triangle corner below 30° or above 120°.
"""
import numpy as np

QUAD_LIMITS = (45.0, 135.0)
TRI_LIMITS = (30.0, 120.0)
BINS = np.arange(0.0, 181.0, 15.0)


def corner_angles(points, cells):
    """Corner angles in degrees, one row per cell (corners in cell order)."""
    cells = np.asarray(cells, dtype=np.int64).reshape(-1, np.shape(cells)[-1] if len(cells) else 1)
    if len(cells) == 0:
        return np.zeros((0, 0))
    p = np.asarray(points, dtype=float)[cells]  # (cells, corners, 2)
    e = np.roll(p, -1, axis=1) - p  # to the next corner
    f = np.roll(p, 1, axis=1) - p  # to the previous corner
    # The interior angle turns from e to f counter-clockwise in a counter-clockwise cell; a cell
    # listed clockwise is read the other way round, so reflex corners come out above 180°.
    q = np.roll(p, -1, axis=1)
    orientation = np.sign((p[..., 0] * q[..., 1] - q[..., 0] * p[..., 1]).sum(axis=1))[:, None]
    cross = (e[..., 0] * f[..., 1] - e[..., 1] * f[..., 0]) * orientation
    dot = (e * f).sum(axis=-1)
    return np.degrees(np.mod(np.arctan2(cross, dot), 2.0 * np.pi))


def report(points, quads, triangles):
    """Per-cell minimum and maximum corner angles and bad-angle counts."""
    out = {}
    for kind, cells, (lo, hi) in (("quad", quads, QUAD_LIMITS), ("tri", triangles, TRI_LIMITS)):
        a = corner_angles(points, cells)
        if a.size == 0:
            out[kind] = {"cells": 0, "bad": 0, "min": np.zeros(0), "max": np.zeros(0)}
            continue
        out[kind] = {"cells": len(a), "bad": int(((a < lo) | (a > hi)).sum()), "min": a.min(axis=1), "max": a.max(axis=1)}
    out["bad"] = out["quad"]["bad"] + out["tri"]["bad"]
    return out


def histogram_lines(rep, label):
    """Text histograms of per-cell minimum and maximum angles (15° bins)."""
    lines = []
    for kind in ("quad", "tri"):
        r = rep[kind]
        if r["cells"] == 0:
            continue
        for which in ("min", "max"):
            h, _ = np.histogram(r[which], BINS)
            lines.append(f"{label:<8}{kind:<5}{which:<4}" + " ".join(f"{int(v):>4}" for v in h))
    return lines


def bin_header():
    return " " * 17 + " ".join(f"{int(b):>4}" for b in BINS[:-1])


def gmsh_cells():
    """The 2-D cells of gmsh's current model as (points (n, 2), quads (q, 4), triangles (t, 3)), 0-based."""
    import gmsh

    node_tags, xyz, _ = gmsh.model.mesh.getNodes()
    index = np.zeros(int(node_tags.max()) + 1, np.int64)
    index[node_tags.astype(np.int64)] = np.arange(len(node_tags))
    pts = np.asarray(xyz).reshape(-1, 3)[:, :2]
    quads, tris = np.zeros((0, 4), np.int64), np.zeros((0, 3), np.int64)
    for etype, _, enodes in zip(*gmsh.model.mesh.getElements(2)):
        if int(etype) == 3:
            quads = index[np.asarray(enodes, np.int64)].reshape(-1, 4)
        elif int(etype) == 2:
            tris = index[np.asarray(enodes, np.int64)].reshape(-1, 3)
    return pts, quads, tris
