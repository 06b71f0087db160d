"""triangulate_surface against Triangle and gmsh's 2-D Delaunay mesher on the same contours.

The contours: rectangles 10 wide with unit-spaced points, long enough to hold 10^2 to 10^5 contour
points, and discs of unit-spaced points with three round holes, of 10^2 to 10^3 points.
All three mesh at size h = 1 and keep the contour as it is: Triangle with "pq20Y" and a largest
area of an equilateral triangle of side h, gmsh's Delaunay (Mesh.Algorithm 5) with every contour
point at size h. Printed per mesher: triangles, seconds (best of a few runs), triangles per second,
smallest angle, and the mean edge length over h; then our time over Triangle's and over gmsh's.
Run it pinned to one core (taskset -c 0) for the one-thread figures. Triangle and gmsh are
bench-only dependencies (pip install triangle gmsh).

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_triangulate_surface.py [largest_contour]
"""
import math
import os
import sys
import time

# numpy here only measures the results: its BLAS threads, idle but polling, would take cores from
# our mesher's pool.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import timing  # noqa: E402  (bench/ is the script folder)

import pymavlor as pm

best = timing.best
H = 1.0


def rectangle_loop(length, width):
    """Unit-spaced points counter-clockwise around a length × width rectangle."""
    pts = [(x, 0) for x in range(length)] + [(length, y) for y in range(width)]
    pts += [(x, width) for x in range(length, 0, -1)] + [(0, y) for y in range(width, 0, -1)]
    return [np.array(pts, float)]


def rectangle(n):
    """A 10-wide rectangle of about n boundary points."""
    return rectangle_loop(max(n // 2 - 10, 2), 10)


def circle(cx, cy, r, clockwise=False, m=None):
    """m points (unit-spaced by default) on a circle, counter-clockwise unless asked otherwise."""
    m = m or max(int(round(2 * math.pi * r)), 8)
    a = 2 * math.pi * np.arange(m) / m
    if clockwise:
        a = -a
    return np.column_stack([cx + r * np.cos(a), cy + r * np.sin(a)])


def disc(n):
    """A disc of about n unit-spaced contour points in all, with three round holes."""
    r = n / (2 * math.pi) / 1.6
    return [circle(0, 0, r)] + [circle(0.5 * r * math.cos(t), 0.5 * r * math.sin(t), 0.2 * r, True)
                                for t in (0.3, 2.4, 4.5)]


def quality(xy, tri):
    """Smallest angle in degrees and mean edge length over h (each edge counted once)."""
    p = xy[tri]
    worst = np.inf
    for i in range(3):
        u = p[:, (i + 1) % 3] - p[:, i]
        v = p[:, (i + 2) % 3] - p[:, i]
        c = (u * v).sum(1) / np.linalg.norm(u, axis=1) / np.linalg.norm(v, axis=1)
        worst = min(worst, np.degrees(np.arccos(np.clip(c, -1, 1))).min())
    e = np.sort(np.concatenate([tri[:, [0, 1]], tri[:, [1, 2]], tri[:, [2, 0]]]), axis=1)
    e = np.unique(e, axis=0)
    mean = np.linalg.norm(xy[e[:, 0]] - xy[e[:, 1]], axis=1).mean()
    return worst, mean / H


def ours(loops):
    c = pm.Coords(2)
    contour = None
    for loop in loops:
        nodes = [c.add_node(list(p)) for p in loop]
        m = pm.Mesh(c, "SEG2")
        for i in range(len(nodes)):
            m[0].add_cell([nodes[i], nodes[(i + 1) % len(nodes)]])
        contour = m if contour is None else contour | m
    t = best(lambda: pm.triangulate_surface(contour, "TRI3", H), runs=5)
    arrays = pm.to_arrays({"r": pm.triangulate_surface(contour, "TRI3", H)})
    xy = np.asarray(arrays["node_coords"]).reshape(-1, 2)
    tri = np.asarray(arrays["blocks"][0][1]).reshape(-1, 3) - 1
    return t, tri, xy


def triangle_mesh(loops):
    import triangle
    vertices, segments, holes = [], [], []
    for k, loop in enumerate(loops):
        base = len(vertices)
        vertices += list(loop)
        segments += [[base + i, base + (i + 1) % len(loop)] for i in range(len(loop))]
        if k > 0:
            holes.append(loop.mean(axis=0))
    data = {"vertices": np.array(vertices), "segments": np.array(segments)}
    if holes:
        data["holes"] = np.array(holes)
    opts = f"pq20Ya{H * H * math.sqrt(3) / 4:.17g}"
    t = best(lambda: triangle.triangulate(data, opts), runs=5)
    r = triangle.triangulate(data, opts)
    return t, np.asarray(r["triangles"], int), np.asarray(r["vertices"], float)


def gmsh_mesh(loops):
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("Mesh.Algorithm", 5)
    curves = []
    for loop in loops:
        tags = [gmsh.model.geo.addPoint(x, y, 0, H) for x, y in loop]
        lines = [gmsh.model.geo.addLine(tags[i], tags[(i + 1) % len(tags)]) for i in range(len(tags))]
        curves.append(gmsh.model.geo.addCurveLoop(lines))
    gmsh.model.geo.addPlaneSurface(curves)
    gmsh.model.geo.synchronize()
    t0 = time.perf_counter()
    gmsh.model.mesh.generate(2)
    t = time.perf_counter() - t0
    node_tags, xyz, _ = gmsh.model.mesh.getNodes()
    index = np.zeros(int(node_tags.max()) + 1, int)
    index[node_tags.astype(int)] = np.arange(len(node_tags))
    _, _, conn = gmsh.model.mesh.getElements(2)
    tri = index[np.asarray(conn[0], int).reshape(-1, 3)]
    gmsh.finalize()
    return t, tri, xyz.reshape(-1, 3)[:, :2]


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 10 ** 5
    print(f"cores available to this process: {len(os.sched_getaffinity(0))} (Triangle and gmsh's 2-D "
          f"Delaunay run on one)")
    cols = f"{'cells':>8s} {'s':>7s} {'cells/s':>8s} {'min°':>5s} {'edge/h':>6s}"
    print(f"{'contour':>14s} | ours: {cols} | triangle: {cols} | gmsh: {cols} | {'/triangle':>9s} {'/gmsh':>6s}")
    sizes = {"rectangle": [10 ** k for k in range(2, 9) if 10 ** k <= largest],
             "disc": [n for n in (100, 300, 1000) if n <= largest]}  # a disc's area grows as n²
    for name, shape in (("rectangle", rectangle), ("disc", disc)):
        for n in sizes[name]:
            loops = shape(n)
            row, times = [], []
            for mesher in (ours, triangle_mesh, gmsh_mesh):
                t, tri, xy = mesher(loops)
                a, e = quality(xy, tri)
                row.append(f"{len(tri):8d} {t:7.3f} {len(tri) / t:8.0f} {a:5.1f} {e:6.3f}")
                times.append(t)
            points = sum(len(loop) for loop in loops)
            print(f"{name:>9s} {points:4d} | ours: {row[0]} | triangle: {row[1]} | gmsh: {row[2]} | "
                  f"{times[0] / times[1]:9.2f} {times[0] / times[2]:6.2f}", flush=True)
    print("edge/h: ours splits a triangle while its longest side exceeds h; Triangle bounds the area by that "
          "of an equilateral triangle of side h; gmsh aims every edge at h.")


if __name__ == "__main__":
    main()
