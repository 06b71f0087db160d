"""Cleanup and smoothing of quadrangle-dominant meshes, beside gmsh and a numpy Laplacian.

The triangulator's QUA4 output on a disc (10^3 to 10^5 cells) before and after cleanup plus
Laplacian smoothing (12 sweeps) or angle-based smoothing (20 sweeps), against gmsh recombining its
own triangulation of the same boundary polygon and smoothing it with optimize("Laplace2D"):
corner-angle histograms (bench/quad_angles.py), the ratio of bad-angle counts (gmsh / ours) and of
time (gmsh / ours). A plain numpy Jacobi Laplacian (12 sweeps, no validity checks) on our cleaned
mesh gives the floor of what a smoothing sweep costs.

Runs build/<dir>/bench/bench_quad_cleanup (PYMAVLOR_BUILD, default build/release)."""
import os
import subprocess
import sys

import numpy as np

import quad_angles  # noqa: E402  (bench/ is the script folder)
import timing  # noqa: E402

EXE = os.path.join(timing.BUILD, "bench", "bench_quad_cleanup")


def read(text):
    lines = text.splitlines()
    out, k = {}, 0
    while k < len(lines):
        w = lines[k].split()
        k += 1
        if w[0] == "times":
            out["times"] = [float(v) for v in w[1:]]
        elif w[0] == "stats":
            out["stats"] = [int(v) for v in w[1:]]
        elif w[0] == "mesh":
            n, q, t = int(w[2]), int(w[3]), int(w[4])
            pts = np.array([[float(v) for v in s.split()] for s in lines[k:k + n]]).reshape(-1, 2)
            quads = np.array([[int(v) for v in s.split()] for s in lines[k + n:k + n + q]], dtype=np.int64)
            tris = np.array([[int(v) for v in s.split()] for s in lines[k + n + q:k + n + q + t]], dtype=np.int64)
            out[w[1]] = (pts, quads.reshape(-1, 4), tris.reshape(-1, 3))
            k += n + q + t
    return out


def numpy_laplace(points, quads, tris, movable, sweeps):
    """Jacobi Laplacian over the edge graph, 0.6 towards the mean: no validity checks."""
    edges = [np.stack([quads[:, k], quads[:, (k + 1) % 4]], 1) for k in range(4)]
    edges += [np.stack([tris[:, k], tris[:, (k + 1) % 3]], 1) for k in range(3)]
    e = np.unique(np.sort(np.concatenate(edges), axis=1), axis=0)
    i = np.concatenate([e[:, 0], e[:, 1]])
    j = np.concatenate([e[:, 1], e[:, 0]])
    count = np.bincount(i, minlength=len(points)).astype(float)
    free = movable & (count > 0)
    p = points.copy()
    for _ in range(sweeps):
        s = np.zeros_like(p)
        np.add.at(s, i, p[j])
        mean = s[free] / count[free, None]
        p[free] = 0.6 * mean + 0.4 * p[free]
    return p


def gmsh_mesh(n, h):
    """gmsh's triangulation of the same polygon, recombined, then Laplace2D; (points, quads, tris, ms)."""
    import gmsh

    gmsh.clear()
    gmsh.model.add("disc")
    a = 2.0 * np.pi * np.arange(n) / n
    tags = [gmsh.model.geo.addPoint(np.cos(x), np.sin(x), 0.0, h) for x in a]
    lines = [gmsh.model.geo.addLine(tags[k], tags[(k + 1) % n]) for k in range(n)]
    surface = gmsh.model.geo.addPlaneSurface([gmsh.model.geo.addCurveLoop(lines)])
    gmsh.model.geo.synchronize()
    gmsh.model.mesh.generate(2)
    ms = timing.best(lambda: (gmsh.model.mesh.recombine(), gmsh.model.mesh.optimize("Laplace2D")), 1, 1e3)
    node_tags, xyz, _ = gmsh.model.mesh.getNodes()
    index = np.zeros(int(node_tags.max()) + 1, dtype=np.int64)
    index[node_tags.astype(np.int64)] = np.arange(len(node_tags))
    pts = np.asarray(xyz).reshape(-1, 3)[:, :2]
    quads, tris = np.zeros((0, 4), np.int64), np.zeros((0, 3), np.int64)
    for etype, _, enodes in zip(*gmsh.model.mesh.getElements(2)):
        width = {2: 3, 3: 4}.get(int(etype))
        if width == 4:
            quads = index[np.asarray(enodes, dtype=np.int64)].reshape(-1, 4)
        elif width == 3:
            tris = index[np.asarray(enodes, dtype=np.int64)].reshape(-1, 3)
    return pts, quads, tris, ms


def main():
    if not os.path.exists(EXE):
        sys.exit(f"missing {EXE}: build with make build first")
    import gmsh

    gmsh.initialize(["-noenv"])
    gmsh.option.setNumber("General.Terminal", 0)
    print("disc of radius 1; ours: triangulate_surface QUA4, then cleanup + smoothing; gmsh: its triangulation of "
          "the same polygon, recombine + optimize('Laplace2D')")
    print(f"{'h':>7}{'cells':>8}{'bad before':>12}{'bad lap':>9}{'bad ang':>9}{'gmsh cells':>12}{'gmsh bad':>10}"
          f"{'bad ratio':>11}{'cleanup ms':>12}{'lap ms':>9}{'ang ms':>9}{'numpy ms':>10}{'gmsh ms':>10}"
          f"{'time ratio':>12}")
    histograms = [quad_angles.bin_header()]
    for h in (0.09, 0.028, 0.009):
        n = int(round(2.0 * np.pi / h))
        out = read(subprocess.run([EXE, str(n), str(h)], capture_output=True, text=True, check=True).stdout)
        _, cleanup_ms, lap_ms, ang_ms = out["times"]
        reps = {k: quad_angles.report(*out[k]) for k in ("before", "laplace", "angle")}
        pts, quads, tris = out["laplace"]
        movable = np.ones(len(pts), dtype=bool)
        movable[:n] = False
        numpy_ms = timing.best(lambda: numpy_laplace(pts, quads, tris, movable, 12), 3, 1e3)
        gp, gq, gt, gms = gmsh_mesh(n, h)
        theirs = quad_angles.report(gp, gq, gt)
        ours = reps["angle"]
        ratio = theirs["bad"] / ours["bad"] if ours["bad"] else float("inf") if theirs["bad"] else 1.0
        cells = len(out["before"][1]) + len(out["before"][2])
        ours_ms = cleanup_ms + ang_ms
        print(f"{h:>7}{cells:>8}{reps['before']['bad']:>12}{reps['laplace']['bad']:>9}{ours['bad']:>9}"
              f"{len(gq) + len(gt):>12}{theirs['bad']:>10}{ratio:>11.2f}{cleanup_ms:>12.1f}{lap_ms:>9.1f}"
              f"{ang_ms:>9.1f}{numpy_ms:>10.1f}{gms:>10.1f}{gms / ours_ms:>12.2f}")
        histograms += [f"h={h} (stats doublets/switches/collapses/pairs {out['stats']})"]
        for key, label in (("before", "before"), ("laplace", "lap12"), ("angle", "ang20")):
            histograms += quad_angles.histogram_lines(reps[key], label)
        histograms += quad_angles.histogram_lines(theirs, "gmsh")
    gmsh.finalize()
    print("(bad = corners outside 45-135° for quadrangles, 30-120° for triangles; bad ratio = gmsh / ours after "
          "angle-based smoothing; time ratio = gmsh recombine+Laplace2D / our cleanup + angle-based smoothing; "
          "numpy = plain Jacobi Laplacian, 12 sweeps, no validity checks)")
    print("\nper-cell minimum and maximum corner angles, 15° bins from 0°:")
    print("\n".join(histograms))


if __name__ == "__main__":
    main()
