"""The geometry kernel against numpy and scipy on the same sizes.

Runs build/<dir>/bench/bench_geometry (PYMAVLOR_BUILD, default build/release) and times:
- numpy's plain double determinants of orient2d, orient3d and insphere over 10^6 point sets
  (no exactness: the price of the filter and of the exact stage against plain arithmetic);
- scipy's Delaunay(points).find_simplex for 10^6 random points over the nodes of the same
  20 × 20 × 20 grid of cubes, moved by 10^-4 of a cell (our host: five TET4 per cube);
- a numpy brute-force closest point over all facets for the smallest projection case (timed on
  10^4 points and scaled to 10^5; the larger cases are out of its reach)."""
import os
import re
import subprocess
import sys

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)

ROOT, BUILD = timing.ROOT, timing.BUILD


def best(f, runs=3):
    return timing.best(f, runs, scale=1e3)


def numpy_predicates(n):
    rng = np.random.default_rng(0)
    p = rng.random((n, 5, 3))

    def o2():
        a, b, c = p[:, 0, :2], p[:, 1, :2], p[:, 2, :2]
        return (a[:, 0] - c[:, 0]) * (b[:, 1] - c[:, 1]) - (a[:, 1] - c[:, 1]) * (b[:, 0] - c[:, 0])

    def o3():
        m = p[:, 1:4] - p[:, 0:1]
        return np.einsum("ij,ij->i", np.cross(m[:, 0], m[:, 1]), m[:, 2])

    def ins():
        d = p[:, :4] - p[:, 4:5]
        m = np.concatenate([d, (d * d).sum(-1, keepdims=True)], axis=-1)
        return np.linalg.det(m)

    return {"orient2d": best(o2), "orient3d": best(o3), "insphere": best(ins)}


def scipy_locate():
    try:
        from scipy.spatial import Delaunay
    except ImportError:
        return None
    m = 20
    g = np.linspace(0, 1, m + 1)
    z, y, x = np.meshgrid(g, g, g, indexing="ij")
    nodes = np.c_[x.ravel(), y.ravel(), z.ravel()]
    # qhull's walk stalls on the exactly cospherical grid: nodes moved by 10^-4 of a cell.
    nodes += 1e-4 / m * (np.random.default_rng(3).random(nodes.shape) - 0.5)
    tri = Delaunay(nodes)
    tri.find_simplex(np.full((1, 3), 0.5))  # first call builds the search structures
    pts = np.random.default_rng(1).random((1_000_000, 3))
    return best(lambda: tri.find_simplex(pts), runs=1), len(tri.simplices)


def brute_force_projection(q=30, p=10_000):
    g = np.arange(q + 1) / q
    x, y = np.meshgrid(g, g)
    z = 0.2 * np.abs(np.fmod(4 * x, 2.0) - 1) + 0.1 * np.sin(3 * y)
    xyz = np.c_[x.ravel(), y.ravel(), z.ravel()]
    idx = np.arange((q + 1) ** 2).reshape(q + 1, q + 1)
    quads = np.c_[idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, 1:].ravel(), idx[1:, :-1].ravel()]
    tris = np.r_[quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]]
    a, b, c = xyz[tris[:, 0]], xyz[tris[:, 1]], xyz[tris[:, 2]]
    rng = np.random.default_rng(2)
    pts = np.c_[rng.random(p) * 1.4 - 0.2, rng.random(p) * 1.4 - 0.2, rng.random(p) * 0.8 - 0.3]
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from test_geometry_kernel import closest_on_triangles

    def run():
        for s in range(0, p, 500):
            chunk = pts[s:s + 500]
            foot = closest_on_triangles(chunk, a, b, c)
            np.linalg.norm(chunk[:, None, :] - foot, axis=-1).argmin(axis=1)

    return best(run, runs=1) * 100_000 / p, len(tris)


def main():
    exe = os.path.join(BUILD, "bench", "bench_geometry")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout
    ours = {}
    for line in out.splitlines():
        m = re.match(r"(\w+) (\d+) ([\d.]+)(.*)", line)
        if m:
            ours.setdefault(m.group(1), []).append((int(m.group(2)), float(m.group(3)), m.group(4).strip()))
    n = 1_000_000
    ref = numpy_predicates(n)
    print("ratio = reference time / our time (above 1: we are faster)")
    print(f"{'predicate (10^6 sets)':<24}{'numpy ms':>10}{'random ms':>11}{'ratio':>8}{'lattice ms':>12}{'per 10^6':>10}")
    for name, t in ref.items():
        (cr, tr, _), = ours[f"{name}_random"]
        (cl, tl, _), = ours[f"{name}_lattice"]
        print(f"{name:<24}{t:>10.1f}{tr:>11.1f}{t / tr:>8.2f}{tl:>12.1f}{tl * n / cl:>10.1f}")
    loc = scipy_locate()
    (cnt, t, info), = ours["locate_points"]
    if loc:
        print(f"locate_points {cnt} points: ours {t:.0f} ms {info}; scipy find_simplex {loc[0]:.0f} ms "
              f"({loc[1]} Delaunay tets); ratio {loc[0] / t:.2f}")
    bf, facets = brute_force_projection()
    for cnt, t, info in ours["project_points"]:
        line = f"project_points {cnt} points {info}: ours {t:.0f} ms"
        if f"({facets} facets)" == info:
            line += f"; numpy brute force {bf:.0f} ms (10^4 points timed, scaled); ratio {bf / t:.2f}"
        print(line)


if __name__ == "__main__":
    main()
