"""Reading every value of a 10^6-node field into numpy: one call against a Python loop.

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_node_field_read.py [node_count]
"""
import sys
import time

import numpy as np

import pymavlor as pm


def timed(label, fn):
    t = time.perf_counter()
    result = fn()
    print(f"{label:<44} {time.perf_counter() - t:9.3f} s")
    return result


def build(count):
    c = pm.Coords(3)
    nodes = [c.add_node([float(i), 0.0, 0.0]) for i in range(count)]
    # 27 nodes per cell: few add_cell calls; the field's support lists the nodes in this order.
    cells = pm.Mesh(c, "HEX27")
    for k in range(0, count, 27):
        cells[0].add_cell(nodes[k:k + 27])
    field = pm.NodeField(cells, ["T"])
    zone = field[0]
    for i in range(count):
        zone.set(i, 0, 0.5 * i)
    return nodes, field.support_mesh(), field


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 27 * 37_038  # just over 10^6
    count -= count % 27
    print(f"node field of {count} nodes, one component")
    nodes, mesh, field = timed("setup (nodes, HEX27 mesh, values)", lambda: build(count))
    zone = field[0]

    bulk = timed("one call: np.array(field.values(mesh, 'T'))", lambda: np.array(field.values(mesh, "T")))
    by_node = timed("loop: field.value(node, 'T') per node", lambda: np.array([field.value(n, "T") for n in nodes]))
    by_row = timed("loop: zone.get(i, 0) per row", lambda: np.array([zone.get(i, 0) for i in range(count)]))

    expected = 0.5 * np.arange(count)
    assert np.array_equal(bulk, expected) and np.array_equal(by_node, expected) and np.array_equal(by_row, expected)
    print("all three reads agree")


if __name__ == "__main__":
    main()
