"""Node-field operators on zones that share their interface nodes, against one zone and numpy.

A 400 x 400 QUA4 plate (160 801 nodes, u_x and u_y) is cut into k strips that share their interface
rows, the layout of any field restricted to a body of several submeshes. a + b, psca(a, b) and
xty(a, b) are timed on k = 1 (one zone), 4 and 16 in the same run, with numpy doing the same work on
flat arrays. The first call on a pair of layouts pairs them; the times are of the calls after it, the
layouts and numpy taking turns call by call, so that a load on the machine falls on all alike.

    PYTHONPATH=build/release/pkg python3 bench/bench_node_field_shared.py [n] [--digest]

--digest prints a digest of every result (each zone's nodes, names and values), to compare builds.
"""
import hashlib
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import best, unit_grid  # noqa: E402

import pymavlor as pm  # noqa: E402


def plate(n, strips):
    """The plate cut into `strips` QUA4 submeshes, and two fields on one zone over all its nodes."""
    xy, quads, _, b = unit_grid(n)
    blocks = [("QUA4", quads[np.isin(b, rows)].reshape(-1).astype(np.int64), [f"s{k}"])
              for k, rows in enumerate(np.array_split(np.arange(n), strips))]
    tags = np.arange(1, len(xy) + 1, dtype=np.int64)
    rng = np.random.default_rng(7)
    u, v = rng.normal(size=2 * len(tags)), rng.normal(size=2 * len(tags))
    groups, fields, _ = pm.from_arrays(pm.Coords(2), tags, xy.ravel(), blocks,
                                       node_fields=[(["u_x", "u_y"], tags, u), (["u_x", "u_y"], tags, v)])
    mesh = groups["s0"]
    for k in range(1, strips):
        mesh = mesh | groups[f"s{k}"]
    return mesh, fields[0], fields[1], u.reshape(-1, 2), v.reshape(-1, 2)


def digest(result):
    """A digest of a field's zones (nodes, names, values) or of a number."""
    h = hashlib.sha256()
    if isinstance(result, float):
        h.update(struct.pack("<d", result))
        return h.hexdigest()[:16]
    for z in range(len(result)):
        zone = result[z]
        support = zone.support_mesh()
        h.update(repr(zone.components()).encode())
        for c in range(zone.node_count()):
            h.update(struct.pack("<I", support.node(0, c, 0).id))
            h.update(struct.pack(f"<{zone.component_count()}d", *zone.node_values(c)))
    return h.hexdigest()[:16]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    n = int(args[0]) if args else 400
    show_digest = "--digest" in sys.argv
    ops = {"a+b": lambda a, b: a + b, "psca": pm.psca, "xty": pm.xty}
    calls = {}
    for k in (1, 4, 16):
        mesh, u, v, _, _ = plate(n, k)
        a, b = pm.restrict(u, mesh), pm.restrict(v, mesh)
        for name, op in ops.items():
            first = op(a, b)  # pairs the layouts
            calls[k, name] = lambda op=op, a=a, b=b: op(a, b)
            if show_digest:
                print(f"digest k={k} {name}: {digest(first)} {digest(op(a, b))}")
    _, _, _, x, y = plate(n, 1)
    calls["numpy", "a+b"] = lambda: x + y
    calls["numpy", "psca"] = lambda: np.einsum("ij,ij->i", x, y)
    calls["numpy", "xty"] = lambda: float(np.einsum("i,i->", x.ravel(), y.ravel()))
    times = {key: float("inf") for key in calls}
    for _ in range(30):
        for key, call in calls.items():
            times[key] = min(times[key], best(call, runs=1, scale=1e3))
    rows = {k: {name: times[k, name] for name in ops} for k in (1, 4, 16)}
    numpy = {name: times["numpy", name] for name in ops}
    print(f"{n} x {n} QUA4 plate, {(n + 1) ** 2} nodes x 2 components; best of 30 calls, ms")
    print(f"{'':>10}" + "".join(f"{name:>12}" for name in ops))
    print(f"{'numpy':>10}" + "".join(f"{numpy[name]:12.3f}" for name in ops))
    for k, t in rows.items():
        print(f"{f'{k} zone(s)':>10}" + "".join(f"{t[name]:12.3f}" for name in ops))
    for k in (4, 16):
        print(f"{f'{k} / 1':>10}" + "".join(f"{rows[k][name] / rows[1][name]:12.2f}" for name in ops))
    print(f"{'1 / numpy':>10}" + "".join(f"{rows[1][name] / numpy[name]:12.2f}" for name in ops))


if __name__ == "__main__":
    main()
