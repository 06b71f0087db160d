"""from_arrays of a TET4 mesh with a node field: numpy input against list input, and against building the same
mesh through Coords/SubMesh calls.

A structured box of cubes cut into 6 tetrahedra each (about 10^6 cells for n = 55 cubes a side).

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_from_arrays.py [cubes_per_side]
"""
import sys
import time

import numpy as np

import pymavlor as pm


def box(n):
    """Node tags 1.., coordinates and TET4 connectivity (tags) of an n^3 box of cubes."""
    i, j, k = np.meshgrid(np.arange(n + 1), np.arange(n + 1), np.arange(n + 1), indexing="ij")
    xyz = np.stack([i.ravel(), j.ravel(), k.ravel()], axis=1).astype(float) / n
    tag = lambda a, b, c: 1 + (a * (n + 1) + b) * (n + 1) + c
    a, b, c = [x.ravel() for x in np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")]
    v = [tag(a + (q >> 0 & 1), b + (q >> 1 & 1), c + (q >> 2 & 1)) for q in range(8)]
    tets = [(0, 1, 3, 7), (0, 1, 7, 5), (0, 5, 7, 4), (0, 3, 2, 7), (0, 2, 6, 7), (0, 6, 4, 7)]
    conn = np.stack([np.stack([v[p] for p in t], axis=1) for t in tets], axis=1).reshape(-1)
    tags = np.arange(1, len(xyz) + 1, dtype=np.int64)
    return tags, xyz.ravel(), conn.astype(np.int64)


def timed(fn):
    t = time.perf_counter()
    r = fn()
    return time.perf_counter() - t, r


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 55
    tags, xyz, conn = box(n)
    values = np.sin(xyz[0::3])
    cells = len(conn) // 4
    print(f"TET4 box: {cells} cells, {len(tags)} nodes, node field of 1 component")

    def numpy_call():
        return pm.from_arrays(pm.Coords(3), tags, xyz, [("TET4", conn, ["solid"])],
                              node_fields=[(["T"], tags, values)])

    lists = (tags.tolist(), xyz.tolist(), conn.tolist(), values.tolist())

    def list_call():
        t, x, c, v = lists
        return pm.from_arrays(pm.Coords(3), t, x, [("TET4", c, ["solid"])], node_fields=[(["T"], t, v)])

    def python_calls():
        c = pm.Coords(3)
        nodes = [c.add_node(p) for p in xyz.reshape(-1, 3).tolist()]
        m = pm.Mesh(c, "TET4")
        sub = m[0]
        for q in (conn - 1).reshape(-1, 4).tolist():
            sub.add_cell([nodes[i] for i in q])
        f = pm.NodeField(m, ["T"])
        z = f[0]
        for node, value in zip(nodes, values.tolist()):
            z.set_value(node, "T", value)
        return m

    t_np, _ = min((timed(numpy_call) for _ in range(3)), key=lambda r: r[0])
    t_list, _ = timed(list_call)
    t_py, _ = timed(python_calls)
    print(f"  from_arrays, numpy input   {t_np:8.3f} s")
    print(f"  from_arrays, list input    {t_list:8.3f} s   ({t_list / t_np:5.1f}x the numpy call)")
    print(f"  Coords/SubMesh calls       {t_py:8.3f} s   ({t_py / t_np:5.1f}x the numpy call)")


if __name__ == "__main__":
    main()
