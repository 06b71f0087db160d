"""regularize, cleanup and merge_triangles from Python, beside numpy and gmsh.

Perturbed QUA4 and TRI3 grids and the triangulator's QUA4 output on a disc: histograms of the
triangle minimum angle and of quad_quality before and after each operation, and their times.
Beside them, a plain numpy Jacobi Laplacian (12 sweeps, no validity check) on the same mesh, and
gmsh meshing the same disc boundary and smoothing its own mesh with optimize("Laplace2D") (gmsh's
smoother does not keep a foreign discrete mesh's boundary, so it runs on its own mesh). Then
merge_triangles on 10^4 to 10^5 quadrangles with 2, 20 or 200 scattered triangles.

Run with the built package on PYTHONPATH (make build; PYTHONPATH=build/release/pkg)."""
import math
import time

import numpy as np

import quad_angles  # noqa: E402  (bench/ is the script folder)

import pymavlor as pm

ANGLE_BINS = np.arange(0.0, 61.0, 10.0)
QUALITY_BINS = np.array([-1.0, 0.0, 0.2, 0.4, 0.6, 0.8, 1.0001])


def best(f, runs=3):
    t = math.inf
    out = None
    for _ in range(runs):
        t0 = time.perf_counter()
        out = f()
        t = min(t, time.perf_counter() - t0)
    return out, 1e3 * t


def build(points, quads, tris):
    c = pm.Coords(2)
    nodes = [c.add_node([float(x), float(y)]) for x, y in points]
    m = pm.Mesh(c, "QUA4")
    for q in quads:
        m[0].add_cell([nodes[i] for i in q])
    if len(tris):
        t = pm.Mesh(c, "TRI3")
        for x in tris:
            t[0].add_cell([nodes[i] for i in x])
        m.add_sub(t[0])
    return c, m


def arrays(mesh):
    """(points, quads, tris) of a mesh, through to_arrays."""
    a = pm.to_arrays({"m": mesh})
    tags = np.asarray(a["node_tags"])
    xy = np.asarray(a["node_coords"]).reshape(-1, a["dim"])[:, :2]
    row = {int(t): k for k, t in enumerate(tags)}
    quads, tris = np.zeros((0, 4), np.int64), np.zeros((0, 3), np.int64)
    for block in a["blocks"]:
        conn = np.array([row[int(t)] for t in np.asarray(block[1])], dtype=np.int64)
        if block[0] == "QUA4":
            quads = np.vstack([quads, conn.reshape(-1, 4)])
        elif block[0] == "TRI3":
            tris = np.vstack([tris, conn.reshape(-1, 3)])
    return xy, quads, tris


def measures(points, quads, tris):
    """Triangle minimum angles (degrees) and quadrangle qualities."""
    out = []
    if len(tris):
        p = points[tris]
        e, f = np.roll(p, -1, 1) - p, np.roll(p, 1, 1) - p
        cos = (e * f).sum(-1) / np.linalg.norm(e, axis=-1) / np.linalg.norm(f, axis=-1)
        out.append(np.degrees(np.arccos(np.clip(cos, -1, 1))).min(1))
    else:
        out.append(np.zeros(0))
    if len(quads):
        p = points[quads]
        e, f = np.roll(p, -1, 1) - p, np.roll(p, 1, 1) - p
        cross = e[..., 0] * f[..., 1] - e[..., 1] * f[..., 0]
        out.append((2 * cross / ((e * e).sum(-1) + (f * f).sum(-1))).min(1))
    else:
        out.append(np.zeros(0))
    return out


def hist_line(label, values, bins):
    if len(values) == 0:
        return f"{label:<22} (none)"
    h, _ = np.histogram(np.clip(values, bins[0], bins[-1] - 1e-12), bins)
    return f"{label:<22}min {values.min():7.3f}  " + " ".join(f"{int(v):>6}" for v in h)


def numpy_laplace(points, quads, tris, sweeps=12):
    edges = [np.stack([quads[:, k], quads[:, (k + 1) % 4]], 1) for k in range(4)]
    edges += [np.stack([tris[:, k], tris[:, (k + 1) % 3]], 1) for k in range(3)]
    e = np.unique(np.sort(np.concatenate(edges), axis=1), axis=0)
    count = {}
    for cells, w in ((quads, 4), (tris, 3)):
        for k in range(w):
            for a, b in zip(np.minimum(cells[:, k], cells[:, (k + 1) % w]), np.maximum(cells[:, k], cells[:, (k + 1) % w])):
                count[(a, b)] = count.get((a, b), 0) + 1
    boundary = np.zeros(len(points), bool)
    for (a, b), n in count.items():
        if n == 1:
            boundary[[a, b]] = True
    i, j = np.concatenate([e[:, 0], e[:, 1]]), np.concatenate([e[:, 1], e[:, 0]])
    deg = np.bincount(i, minlength=len(points)).astype(float)
    free = ~boundary & (deg > 0)

    def run():
        p = points.copy()
        for _ in range(sweeps):
            s = np.zeros_like(p)
            np.add.at(s, i, p[j])
            p[free] = 0.6 * s[free] / deg[free, None] + 0.4 * p[free]
        return p
    return best(run)[1]


def grid(n, jitter, triangles, seed=0):
    rng = np.random.default_rng(seed)
    ij = np.array([[i, j] for j in range(n + 1) for i in range(n + 1)], float)
    inner = (ij > 0).all(1) & (ij < n).all(1)
    ij[inner] += rng.uniform(-jitter, jitter, (inner.sum(), 2))
    a = np.array([j * (n + 1) + i for j in range(n) for i in range(n)])
    quads = np.stack([a, a + 1, a + n + 2, a + n + 1], 1)
    if not triangles:
        return ij, quads, np.zeros((0, 3), np.int64)
    tris = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])
    return ij, np.zeros((0, 4), np.int64), tris


def disc_mesh(h):
    c = pm.Coords(2)
    n = int(round(2 * math.pi / h))
    nodes = [c.add_node([math.cos(2 * math.pi * k / n), math.sin(2 * math.pi * k / n)]) for k in range(n)]
    contour = pm.Mesh(c, "SEG2")
    for k in range(n):
        contour[0].add_cell([nodes[k], nodes[(k + 1) % n]])
    return c, pm.triangulate_surface(contour, "QUA4", h), n


def gmsh_disc(n, h):
    import gmsh

    gmsh.clear()
    gmsh.model.add("disc")
    tags = [gmsh.model.geo.addPoint(math.cos(2 * math.pi * k / n), math.sin(2 * math.pi * k / n), 0, h) for k in range(n)]
    lines = [gmsh.model.geo.addLine(tags[k], tags[(k + 1) % n]) for k in range(n)]
    gmsh.model.geo.addPlaneSurface([gmsh.model.geo.addCurveLoop(lines)])
    gmsh.model.geo.synchronize()
    gmsh.model.mesh.generate(2)
    gmsh.model.mesh.recombine()
    t0 = time.perf_counter()
    gmsh.model.mesh.optimize("Laplace2D")
    ms = 1e3 * (time.perf_counter() - t0)
    pts, quads, tris = quad_angles.gmsh_cells()
    return pts, quads, tris, ms


def bench_operations():
    cases = [("QUA4 grid 100x100, jitter 0.3", lambda: build(*grid(100, 0.3, False))),
             ("TRI3 grid 70x70, jitter 0.3", lambda: build(*grid(70, 0.3, True)))]
    h = 0.02
    print("Each line: triangle minimum angle (bins of 10° from 0°) or quad_quality (bins -1,0,.2,.4,.6,.8,1)")
    lap_gmsh = None
    for name, make in cases + [("triangulator QUA4 disc h=0.02", None)]:
        if make is None:
            _, mesh, n = disc_mesh(h)
        else:
            _, mesh = make()
        pts, quads, tris = arrays(mesh)
        print(f"\n{name}: {len(quads)} quadrangles, {len(tris)} triangles")
        rows = [("before", pts, quads, tris)]
        reg, reg_ms = best(lambda: pm.regularize(mesh))
        rows.append((f"regularize {reg_ms:.0f} ms", *arrays(reg)))
        cl, cl_ms = best(lambda: pm.cleanup(mesh))
        rows.append((f"cleanup {cl_ms:.0f} ms", *arrays(cl)))
        mt, mt_ms = best(lambda: pm.merge_triangles(cl))
        rows.append((f"merge_tri {mt_ms:.0f} ms", *arrays(mt)))
        both, both_ms = best(lambda: pm.regularize(mt))
        rows.append((f"+regularize {both_ms:.0f} ms", *arrays(both)))
        np_ms = numpy_laplace(pts, quads, tris)
        if make is None:
            import gmsh

            gmsh.initialize(["-noenv"])
            gmsh.option.setNumber("General.Terminal", 0)
            gp, gq, gt, lap_gmsh = gmsh_disc(n, h)
            gmsh.finalize()
            rows.append((f"gmsh own {lap_gmsh:.0f} ms", gp, gq, gt))
        for label, p, q, t in rows:
            angle, quality = measures(p, q, t)
            print(hist_line(label + " tri", angle, ANGLE_BINS))
            print(hist_line(label + " quad", quality, QUALITY_BINS))
        print(f"numpy Laplacian (12 sweeps, no checks): {np_ms:.0f} ms; regularize (20 sweeps, checked): {reg_ms:.0f} ms; "
              f"ratio numpy / ours {np_ms / reg_ms:.2f}" + (f"; gmsh Laplace2D / ours {lap_gmsh / reg_ms:.2f}" if make is None else ""))


def bench_merge():
    print("\nmerge_triangles on n x n quadrangles with k scattered quadrangles split into two triangles")
    print(f"{'quads':>8}{'triangles':>11}{'left':>6}{'ms':>10}")
    rng = np.random.default_rng(1)
    for n in (100, 316):
        pts, quads, _ = grid(n, 0.2, False)
        for k in (1, 10, 100):
            pick = rng.choice(len(quads), k, replace=False)
            keep = np.setdiff1d(np.arange(len(quads)), pick)
            tris = np.concatenate([quads[pick][:, [0, 1, 3]], quads[pick][:, [1, 2, 3]]])
            _, mesh = build(pts, quads[keep], tris)
            out, ms = best(lambda: pm.merge_triangles(mesh), 1)
            counts = out.cell_counts()
            print(f"{len(quads):>8}{2 * k:>11}{(counts[1] if len(counts) > 1 else 0):>6}{ms:>10.1f}")


if __name__ == "__main__":
    bench_operations()
    bench_merge()
