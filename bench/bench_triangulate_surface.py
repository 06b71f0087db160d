"""triangulate_surface against gmsh's 2-D Delaunay mesher (Mesh.Algorithm 5) on the same boundaries.

The boundaries are rectangles 10 wide with unit-spaced contour points, long enough to hold 10^2 to
10^5 contour points, meshed at size 1 by both (gmsh: every boundary point at size 1, the boundary
lines kept as they are). Printed: triangles, seconds, triangles per second and the smallest angle of
each mesher, and the time ratio. gmsh is a bench-only dependency (pip install gmsh).

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_triangulate_surface.py [largest_contour]
"""
import sys
import time

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)

import pymavlor as pm

best = timing.best


def rectangle(n):
    """Unit-spaced points counter-clockwise around a 10-wide rectangle of about n boundary points."""
    w = 10
    length = max(n // 2 - w, 2)
    pts = [(x, 0) for x in range(length)] + [(length, y) for y in range(w)]
    pts += [(x, w) for x in range(length, 0, -1)] + [(0, y) for y in range(w, 0, -1)]
    return np.array(pts, float)


def smallest_angle(xy, tri):
    p = xy[tri]
    worst = np.inf
    for i in range(3):
        u = p[:, (i + 1) % 3] - p[:, i]
        v = p[:, (i + 2) % 3] - p[:, i]
        c = (u * v).sum(1) / np.linalg.norm(u, axis=1) / np.linalg.norm(v, axis=1)
        worst = min(worst, np.degrees(np.arccos(np.clip(c, -1, 1))).min())
    return worst


def ours(points):
    c = pm.Coords(2)
    nodes = [c.add_node(list(p)) for p in points]
    contour = pm.Mesh(c, "SEG2")
    for i in range(len(nodes)):
        contour[0].add_cell([nodes[i], nodes[(i + 1) % len(nodes)]])
    t = best(lambda: pm.triangulate_surface(contour, "TRI3", 1.0), runs=2)
    arrays = pm.to_arrays({"r": pm.triangulate_surface(contour, "TRI3", 1.0)})
    xy = np.asarray(arrays["node_coords"]).reshape(-1, 2)
    tri = np.asarray(arrays["blocks"][0][1]).reshape(-1, 3) - 1
    return t, len(tri), smallest_angle(xy, tri)


def theirs(points):
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("Mesh.Algorithm", 5)
    tags = [gmsh.model.geo.addPoint(x, y, 0, 1.0) for x, y in points]
    lines = [gmsh.model.geo.addLine(tags[i], tags[(i + 1) % len(tags)]) for i in range(len(tags))]
    gmsh.model.geo.addPlaneSurface([gmsh.model.geo.addCurveLoop(lines)])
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
    return t, len(tri), smallest_angle(xyz.reshape(-1, 3)[:, :2], tri)


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 10 ** 5
    print(f"{'contour':>8s} | {'ours: cells':>11s} {'s':>7s} {'cells/s':>9s} {'min°':>5s} | "
          f"{'gmsh: cells':>11s} {'s':>7s} {'cells/s':>9s} {'min°':>5s} | {'time ratio':>10s}")
    n = 100
    while n <= largest:
        pts = rectangle(n)
        t, k, a = ours(pts)
        tg, kg, ag = theirs(pts)
        print(f"{len(pts):8d} | {k:11d} {t:7.3f} {k / t:9.0f} {a:5.1f} | {kg:11d} {tg:7.3f} {kg / tg:9.0f} {ag:5.1f} | "
              f"{t / tg:10.2f}")
        n *= 10


if __name__ == "__main__":
    main()
