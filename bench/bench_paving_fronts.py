"""Closing small loops and proximity queries of the paver, beside gmsh and scipy.

close_loop on wavy loops of 4 to 256 nodes against gmsh meshing the same polygon without interior
nodes (mesh size far above the polygon) with blossom recombination: corner-angle histograms, the
ratio of bad-angle counts (gmsh / ours) and of time (gmsh / ours). ProximityGrid nearest-point
queries on 10^4 to 10^6 points against scipy's cKDTree (time ratio cKDTree / ours).

`scaling` instead: the driver's stages timed apart (loop of fronts, finish_mesh and its share) on a
10 × 1 strip at the mean contour edge and on a 1-wide strip at size 0.1 (ten cells across, its
length growing with the segment count), at 10^3 and 10^4 segments, with the time ratio beside the
10× a linear cost would give and the ratio of time per cell; then grid_surface on a 10 × 10 square at
10^4 segments (6.25·10^6 cells) and pave_surface on the 1-wide strip at 4·10^3 segments, end to end,
and with `--old DIR` the same calls on the package built in DIR (the build directory of an older
tree) in the same run; last, pave_surface on the 1-wide strip turned by a few angles, at 10^3 and
10^4 segments.

`same --old DIR`: the cells and node positions of pave_surface, grid_surface and grid_surface2 on
discs, strips of several widths and lengths, plates with holes, squares and 200 seeded random
domains (some with a hole, all_quad or relax "along"), hashed on this build and on the one in DIR,
each on one CPU and on all of them; prints whether all four agree and names the inputs that do not.
`same-large --old DIR`: the same for pave_surface on the 1-wide strip at size 0.1 with 2·10^3, 4·10^3 and
10^4 segments.

Runs build/<dir>/bench/bench_paving_fronts (PYMAVLOR_BUILD, default build/release):
    python3 bench/bench_paving_fronts.py [scaling [--old DIR] | same --old DIR | same-large --old DIR]"""
import os
import subprocess
import sys

import numpy as np

import quad_angles  # noqa: E402  (bench/ is the script folder)
import timing  # noqa: E402

EXE = os.path.join(timing.BUILD, "bench", "bench_paving_fronts")
G1, G2 = 0.7548776662466927, 0.5698402909980532


def wavy_loop(n):
    a = 2.0 * np.pi * np.arange(n) / n
    r = 1.0 + 0.15 * np.sin(3.0 * a)
    return np.column_stack([r * np.cos(a), r * np.sin(a)])


def kronecker(n, s1, s2):
    k = np.arange(n, dtype=float)
    return np.column_stack([(k * G1 + s1) % 1.0, (k * G2 + s2) % 1.0])


def read_loops(text):
    loops, cur = [], None
    for line in text.splitlines():
        w = line.split()
        if w[0] == "loop":
            cur = {"n": int(w[1]), "ms": float(w[2]), "points": [], "quads": [], "tris": []}
        elif w[0] == "point":
            cur["points"].append([float(w[1]), float(w[2])])
        elif w[0] == "quad":
            cur["quads"].append([int(v) for v in w[1:]])
        elif w[0] == "tri":
            cur["tris"].append([int(v) for v in w[1:]])
        elif w[0] == "end":
            loops.append(cur)
    return loops


def gmsh_close(points, runs):
    """gmsh's mesh of the polygon without interior nodes, recombined; (points, quads, tris, ms)."""
    import gmsh

    size = 1e3 * np.ptp(points, axis=0).max()
    best, result = None, None
    for _ in range(runs):
        gmsh.clear()
        gmsh.model.add("loop")
        tags = [gmsh.model.geo.addPoint(x, y, 0.0, size) for x, y in points]
        lines = [gmsh.model.geo.addLine(tags[k], tags[(k + 1) % len(tags)]) for k in range(len(tags))]
        surface = gmsh.model.geo.addPlaneSurface([gmsh.model.geo.addCurveLoop(lines)])
        gmsh.model.geo.synchronize()
        gmsh.model.mesh.setRecombine(2, surface)
        t = timing.best(lambda: gmsh.model.mesh.generate(2), 1, 1e3)
        best = t if best is None else min(best, t)
        result = quad_angles.gmsh_cells()
    return (*result, best)


def bench_close():
    import gmsh

    out = subprocess.run([EXE, "close"], capture_output=True, text=True, check=True).stdout
    gmsh.initialize(["-noenv"])
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("Mesh.RecombinationAlgorithm", 1)  # blossom
    gmsh.option.setNumber("Mesh.MeshSizeExtendFromBoundary", 0)
    print("close_loop on wavy loops (radius 1 + 0.15 sin 3a) against gmsh without interior nodes, blossom")
    print(f"{'nodes':>6}{'ours q/t':>10}{'bad':>6}{'gmsh q/t':>10}{'bad':>6}{'bad ratio':>11}"
          f"{'ours ms':>10}{'gmsh ms':>10}{'time ratio':>12}")
    histograms = [quad_angles.bin_header()]
    for loop in read_loops(out):
        pts = wavy_loop(loop["n"])
        ours = quad_angles.report(np.vstack([pts, np.reshape(loop["points"], (-1, 2))]), loop["quads"], loop["tris"])
        gpts, gq, gt, gms = gmsh_close(pts, 3)
        theirs = quad_angles.report(gpts, gq, gt)
        ratio = theirs["bad"] / ours["bad"] if ours["bad"] else float("inf") if theirs["bad"] else 1.0
        print(f"{loop['n']:>6}{len(loop['quads']):>5}/{len(loop['tris']):<4}{ours['bad']:>6}"
              f"{len(gq):>5}/{len(gt):<4}{theirs['bad']:>6}{ratio:>11.2f}{loop['ms']:>10.3f}{gms:>10.3f}"
              f"{gms / loop['ms']:>12.1f}")
        histograms += [f"n={loop['n']}"] + quad_angles.histogram_lines(ours, "ours") + \
            quad_angles.histogram_lines(theirs, "gmsh")
    gmsh.finalize()
    print("(bad ratio = gmsh bad angles / ours; time ratio = gmsh / ours; both above 1: we do better)")
    print("\nper-cell minimum and maximum corner angles, 15° bins from 0°:")
    print("\n".join(histograms))


def bench_grid():
    from scipy.spatial import cKDTree

    queries = 100_000
    print(f"\nProximityGrid.nearest_point against cKDTree.query (k=1, distance_upper_bound), {queries} queries")
    print(f"{'points':>9}{'grid build':>12}{'kd build':>10}{'grid query':>12}{'kd query':>10}"
          f"{'build ratio':>13}{'query ratio':>13}")
    for n in (10_000, 100_000, 1_000_000):
        words = subprocess.run([EXE, "grid", str(n), str(queries)], capture_output=True, text=True,
                               check=True).stdout.split()
        build, query, found = float(words[3]), float(words[4]), int(words[5])
        pts, q = kronecker(n, 0.0, 0.0), kronecker(queries, 0.5, 0.25)
        radius = 3.0 / np.sqrt(n)
        kd_build = timing.best(lambda: cKDTree(pts), 3, 1e3)
        tree = cKDTree(pts)
        kd_query = timing.best(lambda: tree.query(q, k=1, distance_upper_bound=radius), 3, 1e3)
        d, _ = tree.query(q, k=1, distance_upper_bound=radius)
        assert int(np.isfinite(d).sum()) == found, (found, int(np.isfinite(d).sum()))
        print(f"{n:>9}{build:>12.2f}{kd_build:>10.2f}{query:>12.2f}{kd_query:>10.2f}"
              f"{kd_build / build:>13.2f}{kd_query / query:>13.2f}")
    print("(times in ms; ratio = cKDTree / ours, above 1: we are faster; cKDTree's query is vectorised, ours a loop)")


def stages(kind, length, width, h):
    """(segments, seconds of the loop of fronts, seconds of finish_mesh, cells)."""
    words = subprocess.run([EXE, "stages", kind, repr(length), repr(width), repr(h)], capture_output=True, text=True,
                           check=True).stdout.split()
    return int(words[1]), float(words[2]), float(words[3]), int(words[4])


MESHER_CALL = """
import sys, time
sys.path.insert(0, {bench!r})
import pymavlor as pm
from bench_grid_surface import cut, contour
c, m = contour([cut({corners!r}, {step!r})])
t = time.perf_counter()
r = {call}
print(time.perf_counter() - t, sum(r[i].cell_count() for i in range(len(r.element_types()))))
"""
# name: (corners, step, the call on the contour m)
CALLS = {
    "grid_surface": ([[0, 0], [10, 0], [10, 10], [0, 10]], 40.0 / 10_000, 'pm.grid_surface(m, "QUA4", {step!r}, 0)'),
    "pave_surface": ([[0, 0], [199, 0], [199, 1], [0, 1]], 0.1, 'pm.pave_surface(m, "QUA4")'),
}


TURNED_CALL = """
import math, sys, time
sys.path.insert(0, {bench!r})
import pymavlor as pm
from bench_pave_surface import polyline, seg2_contour
for angle in (0.0, 0.2, math.pi / 6, math.pi / 2, 2.5):
    times = []
    for segments in (1000, 10_000):
        length = (0.1 * segments - 2.0) / 2.0
        c, s = math.cos(angle), math.sin(angle)
        corners = [(c * x - s * y, s * x + c * y) for x, y in ((0, 0), (length, 0), (length, 1), (0, 1))]
        contour = seg2_contour([polyline(corners, 0.1)])
        t = time.perf_counter()
        pm.pave_surface(contour, "QUA4", 0.1)
        times.append(time.perf_counter() - t)
    print(f"turned {{angle:.3f}} rad: {{times[0]:.3f}} s at 10^3 segments, {{times[1]:.3f}} s at 10^4, "
          f"ratio {{times[1] / times[0]:.1f}}", flush=True)
"""


def mesher_seconds(pkg, name):
    """The call named in CALLS, in a fresh interpreter on the package in `pkg`: (s, cells)."""
    corners, step, call = CALLS[name]
    env = dict(os.environ, PYTHONPATH=pkg)
    code = MESHER_CALL.format(bench=os.path.dirname(os.path.abspath(__file__)), corners=corners, step=step,
                              call=call.format(step=step))
    words = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                           env=env).stdout.split()
    return float(words[0]), int(words[1])


def bench_scaling(old):
    print("driver stages: loop of fronts, finish_mesh (share of the total), cells; ratio = total time over the "
          "10^3-segment total")
    print(f"{'case':<22}{'segs':>7}{'fronts s':>10}{'finish s':>10}{'share':>7}{'cells':>10}{'ratio':>8}"
          f"{'cells ratio':>13}{'per cell':>10}")
    cases = (("10 x 1 strip", lambda s: ("pave", 10.0, 1.0, 22.0 / s)),
             ("1-wide strip, h 0.1", lambda s: ("pave", (0.1 * s - 2.0) / 2.0, 1.0, 0.1)))
    for name, make in cases:
        first = None
        for segments in (1000, 10_000):
            n, fronts, finish, cells = stages(*make(segments))
            total = fronts + finish
            first = first or (total, cells)
            ratio = total / first[0]
            print(f"{name:<22}{n:>7}{fronts:>10.3f}{finish:>10.3f}{finish / total:>7.0%}{cells:>10}"
                  f"{ratio:>8.1f}{cells / first[1]:>13.1f}{ratio / (cells / first[1]):>10.1f}", flush=True)
    print("(10x the segments: a cost linear in the segments gives a ratio near 10, one linear in the cells a ratio "
          "near the cells ratio and a time per cell ratio near 1)")
    pkg = os.path.join(timing.BUILD, "pkg")

    def end_to_end(name, what):
        seconds, cells = mesher_seconds(pkg, name)
        line = f"{name}, {what}, {cells} cells: {seconds:.2f} s"
        if old:
            old_seconds, old_cells = mesher_seconds(os.path.join(old, "pkg"), name)
            line += f"; older build {old_seconds:.2f} s ({old_cells} cells), ratio old / new {old_seconds / seconds:.2f}"
        print(line, flush=True)

    print()
    end_to_end("grid_surface", "10 x 10 square, 10^4 segments")
    n, fronts, finish, cells = stages("grid", 10.0, 10.0, 0.004)
    print(f"its stages: core and loop of fronts {fronts:.2f} s, finish_mesh {finish:.2f} s "
          f"({finish / (fronts + finish):.0%} of the two)")
    end_to_end("pave_surface", "1-wide strip, 4*10^3 segments")
    print("\npave_surface end to end on the 1-wide strip at h 0.1 turned in its plane (splits fall elsewhere "
          "than on the strip along x); ratio = 10^4-segment time over 10^3")
    env = dict(os.environ, PYTHONPATH=pkg)
    code = TURNED_CALL.format(bench=os.path.dirname(os.path.abspath(__file__)))
    print(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env).stdout,
          end="", flush=True)


def same_inputs():
    """(name, loops, options) of the inputs `same` hashes."""
    from bench_pave_surface import circle, polyline  # imports pymavlor: only in the hashing interpreter

    for h in (0.2, 0.1, 0.05, 0.031):
        yield f"disc {h}", [circle((0, 0), 1, h)], {}
    for length, width, h in ((10, 1, 0.1), (10, 1, 0.05), (5, 0.5, 0.05), (20, 1, 0.1), (40, 1, 0.1), (99, 1, 0.1),
                             (8, 0.3, 0.05), (12, 2, 0.1), (7, 0.7, 0.07), (15, 1.5, 0.1), (10, 1, 0.0055)):
        yield f"strip {length}x{width} h {h}", [polyline([(0, 0), (length, 0), (length, width), (0, width)], h)], {}
    strip = [polyline([(0, 0), (10, 0), (10, 1), (0, 1)], 0.1)]
    yield "strip all_quad", strip, {"all_quad": True}
    yield "strip along", strip, {"relax": "along"}
    yield "strip none", strip, {"relax": "none"}
    for h in (0.2, 0.1, 0.05):
        yield f"plate {h}", [polyline([(0, 0), (4, 0), (4, 2), (0, 2)], h), circle((1, 1), 0.5, h, True),
                             circle((3, 1), 0.5, h, True)], {}
    yield "L", [polyline([(0, 0), (2, 0), (2, 1), (1, 1), (1, 2), (0, 2)], 0.05)], {}
    for h in (0.5, 0.25, 0.1):
        square = [polyline([(0, 0), (10, 0), (10, 10), (0, 10)], h)]
        yield f"grid {h}", square, {"mesher": "grid_surface"}
        yield f"grid2 {h}", square, {"mesher": "grid_surface2"}
    yield "grid, hole", [polyline([(0, 0), (4, 0), (4, 2), (0, 2)], 0.1), circle((1, 1), 0.5, 0.1, True)], \
        {"mesher": "grid_surface"}
    rng = np.random.default_rng(72)
    for k in range(200):
        m = int(rng.integers(5, 14))
        angles = np.sort(rng.uniform(0, 2 * np.pi, m))
        radii = rng.uniform(0.5, 1.5, m) * rng.uniform(1, 4)
        squash = rng.uniform(0.2, 1.0)
        corners = np.column_stack([radii * np.cos(angles), squash * radii * np.sin(angles)])
        h = rng.uniform(0.03, 0.15) * radii.mean()
        loops = [polyline(corners, h)]
        if k % 5 == 0:
            loops.append(circle((0, 0), 0.15 * radii.min() * squash, h, True))
        options = {}
        if k % 7 == 3:
            options["relax"] = "along"
        if k % 11 == 5:
            options["mesher"] = "grid_surface"
        if k % 13 == 6:
            options["all_quad"] = True
            loops = [p if len(p) % 2 == 0 else p[:-1] for p in loops]
        yield f"random {k}", loops, options


def large_inputs():
    """(name, loops, options) of the inputs `same-large` hashes: 1-wide strips long for their size."""
    from bench_pave_surface import polyline

    for segments in (2000, 4000, 10_000):
        length = (0.1 * segments - 2.0) / 2.0
        yield f"1-wide strip, {segments} segments", [polyline([(0, 0), (length, 0), (length, 1), (0, 1)], 0.1)], {}


def hash_outputs(out, large=False):
    """Writes to `out` one line per input of same_inputs (large_inputs): its name and the hash of the mesh (or
    the error)."""
    import hashlib

    import pymavlor as pm
    from bench_pave_surface import seg2_contour

    lines = []
    for name, loops, options in (large_inputs() if large else same_inputs()):
        contour = seg2_contour(loops)
        mesher = getattr(pm, options.get("mesher", "pave_surface"))
        words = {k: v for k, v in options.items() if k in ("all_quad", "relax")}
        try:
            arrays = pm.to_arrays({"r": mesher(contour, "QUA4", **words)})
            digest = hashlib.sha1(np.asarray(arrays["node_tags"]).tobytes())
            digest.update(np.asarray(arrays["node_coords"], float).tobytes())
            for kind, conn, *_ in arrays["blocks"]:
                digest.update(kind.encode())
                digest.update(np.asarray(conn, np.int64).tobytes())
            lines.append(f"{name}: {digest.hexdigest()}")
        except RuntimeError as e:
            lines.append(f"{name}: error {e}")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def bench_same(old, large=False):
    import tempfile

    runs = {}
    with tempfile.TemporaryDirectory() as tmp:
        for label, pkg in (("this build", os.path.join(timing.BUILD, "pkg")), ("older build", os.path.join(old, "pkg"))):
            for cpus in (1, os.cpu_count()):
                out = os.path.join(tmp, f"{len(runs)}.txt")
                code = (f"import os, sys; os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cpus}]); "
                        f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
                        f"import bench_paving_fronts as b; b.hash_outputs({out!r}, {large!r})")
                subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ, PYTHONPATH=pkg))
                with open(out) as f:
                    runs[f"{label}, {cpus} CPU(s)"] = f.read().splitlines()
    first_label, first = next(iter(runs.items()))
    print(f"{len(first)} inputs ({sum('error' in line for line in first)} refused alike), hashed on "
          + ", ".join(runs))
    differ = sorted({a.split(":")[0] for lines in runs.values() for a, b in zip(lines, first) if a != b})
    print("cells and positions identical on all of them" if not differ else
          f"DIFFERENT from {first_label} on {len(differ)}: " + ", ".join(differ))


def main():
    if len(sys.argv) > 3 and sys.argv[1] in ("same", "same-large") and sys.argv[2] == "--old":
        bench_same(sys.argv[3], sys.argv[1] == "same-large")
        return
    if not os.path.exists(EXE):
        sys.exit(f"missing {EXE}: build with make build first")
    if len(sys.argv) > 1 and sys.argv[1] == "scaling":
        bench_scaling(sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--old" else None)
        return
    bench_close()
    bench_grid()


if __name__ == "__main__":
    main()
