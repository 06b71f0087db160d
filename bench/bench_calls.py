"""Per-call cost from Python of a few small methods, in ns, beside math.fabs in the same run.

Each figure is the best of several rounds of a timed loop, minus the cost of the empty loop."""
import math
import os
import sys
import timeit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PYMAVLOR_BUILD", os.path.join(ROOT, "build", "release"))
sys.path.insert(0, os.path.join(BUILD, "pkg"))

import pymavlor as pm  # noqa: E402

N = 200_000


def per_call_ns(stmt, env, number=N, rounds=7):
    loop = min(timeit.repeat("pass", number=number, repeat=rounds))
    t = min(timeit.repeat(stmt, globals=env, number=number, repeat=rounds))
    return (t - loop) / number * 1e9


def main():
    c = pm.Coords(2)
    nodes = [c.add_node([float(i % 50), float(i // 50)]) for i in range(2500)]
    mesh = pm.Mesh(c, "QUA4")
    sub = mesh[0]
    for j in range(49):
        for i in range(49):
            k = j * 50 + i
            sub.add_cell([nodes[k], nodes[k + 1], nodes[k + 51], nodes[k + 50]])
    fes = pm.FiniteElementSpace(mesh)
    field = pm.NodeField(mesh, ["T"])
    zone = field[0]
    grow = pm.Mesh(c, "QUA4")[0]
    quad = [nodes[0], nodes[1], nodes[51], nodes[50]]
    env = {"math": math, "n": nodes[1234], "f": field, "z": zone, "s": fes[0], "g": grow, "q": quad}
    rows = [
        ("math.fabs", "math.fabs(-1.5)"),
        ("Node.id", "n.id"),
        ("NodeField.value", "f.value(n, 'T')"),
        ("SubNodeField.get", "z.get(7, 0)"),
        ("SubFiniteElementSpace.det_jacobian", "s.det_jacobian(100, 2)"),
        ("SubMesh.add_cell", "g.add_cell(q)"),
    ]
    print(f"{'call':<38}{'ns per call':>12}")
    for name, stmt in rows:
        print(f"{name:<38}{per_call_ns(stmt, env):>12.0f}")


if __name__ == "__main__":
    main()
