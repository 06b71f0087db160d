"""triangulate_surface gives the same cells and node positions as a saved run, bit for bit.

Meshes a fixed set of contours (rectangles, discs with holes, a 3-D planar loop, seeded random
star-shaped polygons, fine and coarse sizes, TRI3 and QUA4) and hashes every result's cells and
positions. Save the hashes of one build, then compare another build (or another thread count,
taskset -c 0 for one thread) against them:

    PYTHONPATH=build/release/pkg python3 bench/check_triangulate_surface_same.py --save /tmp/ts.txt
    PYTHONPATH=build/release/pkg taskset -c 0 python3 bench/check_triangulate_surface_same.py --compare /tmp/ts.txt

Or in one go against another build's package folder (its pkg/ under the given folder), the other
build run in a child process with the same cores; --large adds a rectangle of about 500,000 cells:

    PYTHONPATH=build/release/pkg taskset -c 0-2 python3 bench/check_triangulate_surface_same.py --old /work/base --large
"""
import argparse
import hashlib
import math
import os

import numpy as np

import pymavlor as pm
from bench_triangulate_surface import circle, disc, rectangle_loop as rectangle  # noqa: E402  (bench/ is the script folder)
import older_build  # noqa: E402


def contour(loops, dim=2):
    c = pm.Coords(dim)
    out = None
    for loop in loops:
        nodes = [c.add_node([float(x) for x in p]) for p in loop]
        m = pm.Mesh(c, "SEG2")
        for i in range(len(nodes)):
            m[0].add_cell([nodes[i], nodes[(i + 1) % len(nodes)]])
        out = m if out is None else out | m
    return out


def star(seed, m):
    rng = np.random.default_rng(seed)
    a = np.sort(rng.uniform(0, 2 * math.pi, m))
    r = rng.uniform(3, 10, m)
    return [np.column_stack([r * np.cos(a), r * np.sin(a)])]


def planar_3d():
    u, v = np.array([1.0, 2.0, 0.5]), np.array([-2.0, 1.0, 0.0])
    u, v = u / np.linalg.norm(u), v / np.linalg.norm(v - (v @ u) * u)
    loop = circle(0, 0, 6, m=40)
    return [np.array([1.0, -2.0, 3.0]) + x * u + y * v for x, y in loop]


def cases(large=False):
    for length, width in ((40, 10), (200, 10), (30, 30)):
        for h in (1.0, 0.37, None):
            for kind in ("TRI3", "QUA4"):
                yield f"rectangle {length}x{width} h={h} {kind}", rectangle(length, width), 2, kind, h
    for n in (100, 300):
        for h in (1.0, 0.6):
            yield f"disc {n} h={h} TRI3", disc(n), 2, "TRI3", h
        yield f"disc {n} QUA4", disc(n), 2, "QUA4", 1.0
    # A small hole amid a long outer loop: its points take edges to most of the outer ones.
    pinhole = [circle(0, 0, 60, m=400), circle(0, 0, 0.5, True, m=6)]
    for kind in ("TRI3", "QUA4"):
        yield f"pinhole disc {kind}", pinhole, 2, kind, 3.0
    # A fan: the apex, the first point, sees every point of a long arc.
    arc = np.linspace(0, math.pi / 3, 200)
    fan = [np.vstack([[0.0, 0.0], np.column_stack([50 * np.cos(arc), 50 * np.sin(arc)])])]
    yield "fan TRI3", fan, 2, "TRI3", 2.0
    # A wheel left unrefined: its hub, the first point, has more edges than a row searched in turn,
    # and pairs of its spokes make quadrangles.
    spokes = np.cumsum(np.random.default_rng(0).uniform(4, 12, 60)) * math.pi / 180
    spokes = spokes[spokes < 5 / 3 * math.pi] + math.pi / 4
    wheel = [np.vstack([[0.0, 0.0], np.column_stack([50 * np.cos(spokes), 50 * np.sin(spokes)])])]
    yield "wheel QUA4", wheel, 2, "QUA4", 2000.0
    yield "3-D planar loop TRI3", [planar_3d()], 3, "TRI3", 0.7
    yield "3-D planar loop QUA4", [planar_3d()], 3, "QUA4", None
    for seed in range(12):
        m = 6 + 7 * seed
        yield f"star seed {seed} TRI3", star(seed, m), 2, "TRI3", 0.5 + 0.1 * seed
        yield f"star seed {seed} QUA4", star(seed, m), 2, "QUA4", None
    yield "rectangle 2000x10 h=1 TRI3", rectangle(2000, 10), 2, "TRI3", 1.0
    if large:
        yield "rectangle 10000x10 h=1 TRI3", rectangle(10000, 10), 2, "TRI3", 1.0
        yield "rectangle 10000x10 h=1 QUA4", rectangle(10000, 10), 2, "QUA4", 1.0


def digest(mesh):
    arrays = pm.to_arrays({"r": mesh})
    h = hashlib.sha256()
    h.update(np.ascontiguousarray(np.asarray(arrays["node_coords"], float)).tobytes())
    for block in arrays["blocks"]:
        h.update(str(block[0]).encode())
        h.update(np.ascontiguousarray(np.asarray(block[1], np.int64)).tobytes())
    return h.hexdigest()[:24]


def main():
    parser = argparse.ArgumentParser()
    older_build.add_arguments(parser)
    parser.add_argument("--large", action="store_true", help="add a rectangle of about 500,000 cells")
    args = parser.parse_args()
    lines = []
    for name, loops, dim, kind, h in cases(args.large):
        mesh = pm.triangulate_surface(contour(loops, dim), kind, h)
        lines.append(f"{name}: {digest(mesh)} {mesh.cell_count()}")
    older_build.finish(lines, args, os.path.abspath(__file__), ["--large"] if args.large else [], "results")


if __name__ == "__main__":
    main()
