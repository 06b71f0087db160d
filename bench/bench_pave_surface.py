"""pave_surface beside gmsh recombining the same boundaries at the same size.

Four domains: a 10 × 1 rectangle, a unit disc, an L (a 2 × 2 square less its upper right quarter)
and a 4 × 2 plate with two round holes, their boundaries cut into 10^2 to 10^4 segments of about
equal length h. Ours: pave_surface QUA4 at its default size (the mean contour edge). gmsh: every
boundary point at size h, the boundary lines kept as they are, its quadrangle-minded Frontal-Delaunay
(Mesh.Algorithm 8) then simple recombination (Mesh.RecombineAll, Mesh.RecombinationAlgorithm 0;
blossom is far slower here and splits every cell into four). Printed per case: cells,
cells / (area / h^2), quadrangle share, seconds, cells per second, bad corners (bench/quad_angles.py),
and the ratios of cells per second (ours / gmsh) and of bad corners (gmsh / ours); then the
histograms of per-cell corner angles.

The disc and the L stop at 3·10^3 segments: on a disc the rows keep their node count as they shrink,
so ours makes about 2 · area / h^2 cells (1.6·10^7 at 10^4 segments), and gmsh alone takes about 100 s
on the L at 3·10^3. The rectangle and the plate go to 10^4 when asked: about half a minute for ours and
15 minutes for gmsh on the rectangle.

Run from the build tree (gmsh is a bench-only dependency: pip install gmsh):
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_pave_surface.py [largest_segment_count, default 3000]
"""
import math
import sys
import time

import numpy as np

import quad_angles  # noqa: E402  (bench/ is the script folder)
import timing  # noqa: E402

import pymavlor as pm


def polyline(corners, h, closed=True):
    """Points along the polygon through `corners`, each side cut into pieces of about h."""
    corners = np.asarray(corners, float)
    pts = []
    for i in range(len(corners)):
        a, b = corners[i], corners[(i + 1) % len(corners)]
        k = max(1, int(round(np.linalg.norm(b - a) / h)))
        pts += [a + (b - a) * j / k for j in range(k)]
    return np.array(pts)


def circle(centre, radius, h, clockwise=False):
    k = max(3, int(round(2 * math.pi * radius / h)))
    t = 2 * math.pi * np.arange(k) / k
    p = np.column_stack([centre[0] + radius * np.cos(t), centre[1] + radius * np.sin(t)])
    return p[::-1] if clockwise else p


# name: (perimeter, area, loops at spacing h, segment counts)
HOLES = (((1.0, 1.0), 0.5), ((3.0, 1.0), 0.5))
DOMAINS = {
    "rectangle": (22.0, 10.0, lambda h: [polyline([(0, 0), (10, 0), (10, 1), (0, 1)], h)], (100, 1000, 10 ** 4)),
    "disc": (2 * math.pi, math.pi, lambda h: [circle((0, 0), 1.0, h)], (100, 1000, 3000)),
    "L": (8.0, 3.0, lambda h: [polyline([(0, 0), (2, 0), (2, 1), (1, 1), (1, 2), (0, 2)], h)], (100, 1000, 3000)),
    "plate": (12.0 + 2 * math.pi, 8.0 - math.pi / 2,
              lambda h: [polyline([(0, 0), (4, 0), (4, 2), (0, 2)], h)] + [circle(c, r, h, True) for c, r in HOLES],
              (100, 1000, 10 ** 4)),
}


def seg2_contour(loops):
    """One SEG2 mesh of the closed loops, on a fresh Coords."""
    c = pm.Coords(2)
    contour = None
    for p in loops:
        nodes = [c.add_node([float(x), float(y)]) for x, y in p]
        m = pm.Mesh(c, "SEG2")
        for i in range(len(nodes)):
            m[0].add_cell([nodes[i], nodes[(i + 1) % len(nodes)]])
        contour = m if contour is None else contour | m
    return contour


def ours(loops):
    contour = seg2_contour(loops)
    t0 = time.perf_counter()
    mesh = pm.pave_surface(contour, "QUA4")
    seconds = time.perf_counter() - t0
    return (seconds,) + mesh_cells(mesh)


def mesh_cells(mesh):
    """The node positions (n × 2), QUA4 cells and TRI3 cells of a 2-D mesh, as rows of position indices."""
    arrays = pm.to_arrays({"r": mesh})
    tags = np.asarray(arrays["node_tags"])
    xy = np.asarray(arrays["node_coords"]).reshape(-1, 2)
    index = np.zeros(int(tags.max()) + 1, np.int64)
    index[tags] = np.arange(len(tags))
    quads, tris = np.zeros((0, 4), np.int64), np.zeros((0, 3), np.int64)
    for kind, conn, *_ in arrays["blocks"]:
        if kind == "QUA4":
            quads = index[np.asarray(conn, np.int64)].reshape(-1, 4)
        elif kind == "TRI3":
            tris = index[np.asarray(conn, np.int64)].reshape(-1, 3)
    return xy, quads, tris


def theirs(loops, h):
    import gmsh

    gmsh.clear()
    gmsh.model.add("domain")
    curve_loops = []
    for p in loops:
        tags = [gmsh.model.geo.addPoint(float(x), float(y), 0.0, h) for x, y in p]
        lines = [gmsh.model.geo.addLine(tags[i], tags[(i + 1) % len(tags)]) for i in range(len(tags))]
        curve_loops.append(gmsh.model.geo.addCurveLoop(lines))
    gmsh.model.geo.addPlaneSurface(curve_loops)
    gmsh.model.geo.synchronize()
    t0 = time.perf_counter()
    gmsh.model.mesh.generate(2)
    seconds = time.perf_counter() - t0
    xy, quads, tris = quad_angles.gmsh_cells()
    return seconds, xy, quads, tris


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    import gmsh

    gmsh.initialize(readConfigFiles=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("Mesh.Algorithm", 8)
    gmsh.option.setNumber("Mesh.RecombinationAlgorithm", 0)
    gmsh.option.setNumber("Mesh.RecombineAll", 1)
    header = (f"{'domain':<10}{'segs':>6} | {'cells':>8}{'/ideal':>7}{'quad%':>7}{'s':>8}{'cells/s':>10}{'bad':>7} | "
              f"{'cells':>8}{'/ideal':>7}{'quad%':>7}{'s':>8}{'cells/s':>10}{'bad':>7} | {'speed':>6}{'bad':>6}")
    print("ours: pave_surface QUA4 | gmsh: Frontal-Delaunay for quads + simple recombination | ratios: cells/s ours / gmsh, "
          "bad corners gmsh / ours")
    print(header)
    histograms = [quad_angles.bin_header()]
    for name, (perimeter, area, make, counts) in DOMAINS.items():
        for segments in (s for s in counts if s <= largest):
            h = perimeter / segments
            loops = make(h)
            n = sum(len(p) for p in loops)
            h = sum(np.linalg.norm(np.roll(p, -1, 0) - p, axis=1).sum() for p in loops) / n  # ours' default size
            row = f"{name:<10}{n:>6}"
            speeds, bads = [], []
            for label, run in (("ours", lambda: ours(loops)), ("gmsh", lambda: theirs(loops, h))):
                try:
                    seconds, xy, quads, tris = run()
                except RuntimeError as e:  # a contour this version cannot pave yet: say so, go on
                    print(row + f" | {label} failed: {str(e)[:110]}", flush=True)
                    break
                cells = len(quads) + len(tris)
                rep = quad_angles.report(xy, quads, tris)
                speeds.append(cells / seconds)
                bads.append(rep["bad"])
                row += (f" | {cells:>8}{cells / (area / h ** 2):>7.2f}{100.0 * len(quads) / cells:>7.1f}"
                        f"{seconds:>8.3f}{cells / seconds:>10.0f}{rep['bad']:>7}")
                histograms += [f"{name} {n} segments, {label}"] + quad_angles.histogram_lines(rep, label)
            if len(speeds) < 2:
                continue
            bad_ratio = bads[1] / bads[0] if bads[0] else float("inf") if bads[1] else 1.0
            print(row + f" | {speeds[0] / speeds[1]:>6.2f}{bad_ratio:>6.2f}", flush=True)
    gmsh.finalize()
    print("(/ideal = cells / (area / h^2); bad = quadrangle corners outside 45-135°, triangle corners outside "
          "30-120°)")
    print("\nper-cell minimum and maximum corner angles, 15° bins from 0°:")
    print("\n".join(histograms))


if __name__ == "__main__":
    main()
