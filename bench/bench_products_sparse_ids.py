"""Products of one-node fields on a Coords whose node ids reach 10^7 (a 10^7-node line built and
collected: ids are never reused), against the same on a Coords of capacity 10, in the same run.

Each operand is a one-node field on its own POI1 support (so products pair the zones node by node,
as across supports); the cases are ten products f * g, ten xty(f, g) and ten psca(f, g). The ratio
is the time at ids near 10^7 over the time at capacity 10: near 1 when a product costs what its
fields hold, not the largest id of the Coords."""
import gc
import os
import sys

import timing  # noqa: E402  (bench/ is the script folder)

LARGEST = 10_000_000
CALLS = 10


def operands(pm, c):
    a, b = c.add_node([0.0]), c.add_node([1.0])
    f, g = None, None
    for node, names in [(a, ["u"]), (b, ["u", "v"])]:
        m = pm.Mesh(c, "POI1")
        m[0].add_cell([node])
        zone = pm.NodeField(m, names) + 1.5
        f = zone if f is None else f | zone
    m = pm.Mesh(c, "POI1")
    m[0].add_cell([b])
    g = pm.NodeField(m, ["u", "v"]) + 2.0
    return f, g, b


def cases(pm, f, g):
    return [
        ("f * g", lambda: [f * g for _ in range(CALLS)]),
        ("xty(f, g)", lambda: [pm.xty(f, g) for _ in range(CALLS)]),
        ("psca(f, g)", lambda: [pm.psca(f, g) for _ in range(CALLS)]),
    ]


def main():
    sys.path.insert(0, os.path.join(timing.BUILD, "pkg"))
    import pymavlor as pm

    small = pm.Coords(1)
    big = pm.Coords(1)
    ends = big.add_node([0.0]), big.add_node([1.0])
    line = pm.line(ends[0], ends[1], LARGEST)
    del line, ends
    gc.collect()
    fs, gs, bs = operands(pm, small)
    fb, gb, bb = operands(pm, big)
    print(f"{CALLS} calls each on one-node fields; ids near {LARGEST} against a Coords of capacity 10")
    print(f"{'operation':<12}{'capacity 10 ms':>16}{'ids 10^7 ms':>14}{'ratio':>10}")
    for (name, at_small), (_, at_big) in zip(cases(pm, fs, gs), cases(pm, fb, gb)):
        t_small, t_big = timing.best(at_small, 5, 1e3), timing.best(at_big, 5, 1e3)
        print(f"{name:<12}{t_small:>16.3f}{t_big:>14.3f}{t_big / t_small:>10.2f}")
    assert (fb * gb).values([bb], "v") == (fs * gs).values([bs], "v") == [3.0]
    assert pm.psca(fb, gb).values([bb], "psca") == pm.psca(fs, gs).values([bs], "psca") == [6.0]


if __name__ == "__main__":
    main()
