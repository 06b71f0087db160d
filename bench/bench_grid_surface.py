"""grid_surface and grid_surface2 beside gmsh recombining the same boundaries at the same size.

Contours: a rectangle laid out for the grid, a disc, an L and a plate with a square hole, at about
10^2, 10^3 and 10^4 boundary segments; band 0, 2 and 50; both meshers. gmsh (frontal-Delaunay for
quads, simple recombination) meshes the same boundary nodes at the same size (gmsh is skipped past
3·10^5 cells, where it takes minutes). Per case: cells,
quadrangle share, bad-angle counts (bench/quad_angles.py) and their ratio (gmsh / ours), times and
their ratio (gmsh / ours); then the corner-angle histograms of the 10^3 cases.

Run with the built package on PYTHONPATH (make build; PYTHONPATH=build/release/pkg python3
bench/bench_grid_surface.py [--quick])."""
import math
import sys

import numpy as np

import pymavlor as pm
import quad_angles  # noqa: E402  (bench/ is the script folder)
import timing  # noqa: E402


def cut(corners, step):
    """The corners in order, each side cut into edges of about `step`."""
    out = []
    for a, b in zip(corners, corners[1:] + corners[:1]):
        n = max(1, int(round(math.dist(a, b) / step)))
        out += [[a[0] + (b[0] - a[0]) * k / n, a[1] + (b[1] - a[1]) * k / n] for k in range(n)]
    return out


def shapes(segments):
    """name → (loops as point lists, outer first; the target size)."""
    step = 40.0 / segments  # a 10 × 10 square's perimeter over the segment count
    disc = [[5 * math.cos(2 * math.pi * k / segments), 5 * math.sin(2 * math.pi * k / segments)]
            for k in range(segments)]
    step_l = 30.0 / segments
    step_h = 56.0 / segments
    return {
        "rectangle": ([cut([[0, 0], [10, 0], [10, 10], [0, 10]], step)], step),
        "disc": ([disc], 2 * math.pi * 5 / segments),
        "L": ([cut([[0, 0], [6, 0], [6, 3], [3, 3], [3, 6], [0, 6]], step_l)], step_l),
        "holed": ([cut([[0, 0], [10, 0], [10, 10], [0, 10]], step_h),
                   cut([[3, 3], [3, 7], [7, 7], [7, 3]], step_h)], step_h),
    }


def contour(loops):
    c = pm.Coords(2)
    mesh = None
    for pts in loops:
        ids = [c.add_node(p) for p in pts]
        m = pm.Mesh(c, "SEG2")
        for k in range(len(ids)):
            m[0].add_cell([ids[k], ids[(k + 1) % len(ids)]])
        mesh = m if mesh is None else mesh | m
    return c, mesh


def ours(loops, size, mesher, band):
    c, m = contour(loops)
    f = getattr(pm, mesher)
    t = timing.best(lambda: f(m, "QUA4", size, band), 1, 1e3)
    r = f(m, "QUA4", size, band)
    points = np.array([c.acquire(i).position() for i in range(c.node_count())])
    cells = {"QUA4": [], "TRI3": []}
    for s, kind in enumerate(r.element_types()):
        cells[kind] = [[r.node(s, k, j).id for j in range(len(r.cell(s, k)))] for k in range(r[s].cell_count())]
    return points, cells["QUA4"], cells["TRI3"], t


def theirs(loops, size):
    import gmsh

    gmsh.clear()
    g = gmsh.model.geo
    curve_loops = []
    for pts in loops:
        tags = [g.addPoint(x, y, 0.0, size) for x, y in pts]
        curve_loops.append(g.addCurveLoop([g.addLine(tags[k], tags[(k + 1) % len(tags)]) for k in range(len(tags))]))
    surface = g.addPlaneSurface(curve_loops)
    g.synchronize()
    gmsh.model.mesh.setRecombine(2, surface)
    t = timing.best(lambda: gmsh.model.mesh.generate(2), 1, 1e3)
    return (*quad_angles.gmsh_cells(), t)


def main():
    import gmsh

    quick = "--quick" in sys.argv
    gmsh.initialize(["-noenv"])
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("Mesh.Algorithm", 8)  # frontal-Delaunay for quads
    gmsh.option.setNumber("Mesh.RecombinationAlgorithm", 0)  # simple: blossom subdivides into 4x the cells
    print(f"{'shape':<10}{'segs':>6}{'mesher':>15}{'band':>5}{'cells':>8}{'quad %':>8}{'bad':>7}"
          f"{'gmsh cells':>11}{'quad %':>8}{'bad':>7}{'bad ratio':>10}{'ours ms':>10}{'gmsh ms':>10}{'time ratio':>11}")
    histograms = [quad_angles.bin_header()]
    slow = set()  # cases that took over 10 s: their next size (10x the cells) is left out
    for segments in ((100, 1000) if quick else (100, 1000, 10000)):
        for name, (loops, size) in shapes(segments).items():
            # gmsh past a few 10^5 cells takes minutes: its columns are left out there.
            area = 100.0 if name != "L" else 27.0
            if area / size**2 < 3e5:
                gp, gq, gt, gms = theirs(loops, size)
            else:
                gp, gq, gt, gms = np.zeros((0, 2)), [], [], math.nan
            g = quad_angles.report(gp, gq, gt)
            if segments == 1000:
                histograms += [f"{name} gmsh"] + quad_angles.histogram_lines(g, "gmsh")
            for mesher in ("grid_surface", "grid_surface2"):
                for band in (0, 2, 50):
                    if (name, mesher, band) in slow:
                        print(f"{name:<10}{segments:>6}{mesher:>15}{band:>5}  left out: over 10 s at 1/10 the size")
                        continue
                    try:
                        p, q, t, ms = ours(loops, size, mesher, band)
                    except RuntimeError as e:
                        print(f"{name:<10}{segments:>6}{mesher:>15}{band:>5}  failed: {str(e)[:70]}")
                        continue
                    if ms > 1e4:
                        slow.add((name, mesher, band))
                    o = quad_angles.report(p, q, t)
                    ratio = g["bad"] / o["bad"] if o["bad"] else float("inf") if g["bad"] else 1.0
                    if math.isnan(gms):
                        ratio = math.nan
                    print(f"{name:<10}{segments:>6}{mesher:>15}{band:>5}{len(q) + len(t):>8}"
                          f"{100 * len(q) / max(len(q) + len(t), 1):>8.1f}{o['bad']:>7}"
                          f"{len(gq) + len(gt):>11}{100 * len(gq) / max(len(gq) + len(gt), 1):>8.1f}{g['bad']:>7}"
                          f"{ratio:>10.2f}{ms:>10.1f}{gms:>10.1f}{gms / ms:>11.1f}")
                    if segments == 1000 and band == 0:
                        histograms += [f"{name} {mesher}"] + quad_angles.histogram_lines(o, "ours")
    gmsh.finalize()
    print("(bad: quadrangle corners outside 45°-135°, triangle corners outside 30°-120°; ratios gmsh / ours,"
          " above 1: we do better)")
    print("\nper-cell minimum and maximum corner angles of the 10^3-segment cases, 15° bins from 0°:")
    print("\n".join(histograms))


if __name__ == "__main__":
    main()
