"""The smallest corner angle and the cell count of every surface case of check_meshers_same.py and
check_triangulate_surface_same.py, beside those of another build (run in a child process on its
package). TRI3 and QUA4 cells alike: the smallest interior angle of any cell, in degrees.

    PYTHONPATH=build/release/pkg python3 bench/worst_surface_angles.py [--old DIR] [--only WORD]
"""
import os
import sys

import numpy as np

import pymavlor as pm

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_meshers_same as same  # noqa: E402
import check_triangulate_surface_same as tri  # noqa: E402
from worst_volume_angles import compare  # noqa: E402


def worst(result):
    """Smallest corner angle (degrees) over the TRI3 and QUA4 cells of a mesh, and their count."""
    a = pm.to_arrays({"m": result})
    tags = np.asarray(a["node_tags"])
    if len(tags) == 0:
        return float("nan"), 0
    index = np.zeros(int(tags.max()) + 1, int)
    index[tags] = np.arange(len(tags))
    dim = len(a["node_coords"]) // len(tags)
    xyz = np.asarray(a["node_coords"], float).reshape(-1, dim)
    low, count = 180.0, 0
    for kind, conn, *_ in a["blocks"]:
        n = {"TRI3": 3, "QUA4": 4}.get(str(kind))
        if n is None:
            continue
        x = xyz[index[np.asarray(conn).reshape(-1, n)]]
        for k in range(n):
            u = x[:, (k + 1) % n] - x[:, k]
            v = x[:, (k - 1) % n] - x[:, k]
            c = np.einsum("ij,ij->i", u, v) / np.linalg.norm(u, axis=1) / np.linalg.norm(v, axis=1)
            low = min(low, float(np.degrees(np.arccos(np.clip(c, -1, 1))).min()))
        count += len(x)
    return low, count


def lines(only):
    out = []
    calls = list(same.surface_cases()) + [
        (f"triangulate_surface {name}", lambda lp=loops, d=dim, k=kind, s=h: pm.triangulate_surface(tri.contour(lp, d), k, s))
        for name, loops, dim, kind, h in tri.cases()]
    for name, call in calls:
        if only and only not in name:
            continue
        with same.captured():
            try:
                text = "%8.3f %8d" % worst(call())
            except Exception as e:  # noqa: BLE001
                text = f"refused {type(e).__name__}"
        out.append((name, text))
    return out


if __name__ == "__main__":
    compare(lines, os.path.abspath(__file__))
