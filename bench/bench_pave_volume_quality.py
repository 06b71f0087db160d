"""The smallest dihedral angle of pave_volume's tetrahedral core beside triangulate_volume's, on
gmsh's coarse 10 x 10 x 0.3 plate (mesh size 1): unrotated, under 50 seeded random rotations and
scales (10^-3 to 10^3), and under one-ulp noise (every coordinate moved by -1, 0 or +1 ulp, 25
seeds each) of the unrotated plate and of one rotated copy.

Printed per run: the smallest core angle of pave_volume (one layer) and of triangulate_volume, in
degrees, with the cell counts; then per group the lowest of each and the number of runs whose core
falls below 7 degrees; last, the seconds of triangulate_volume on the rotated plate beside the
unrotated one (same run). gmsh is a bench-only dependency (pip install gmsh).

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_pave_volume_quality.py [--quick]
"""
import os
import sys
import time

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)

sys.path.insert(0, os.path.join(timing.ROOT, "tests"))
from meshes import gmsh_occ_triangles, outward_triangles  # noqa: E402

import pymavlor as pm

BOUND = 7.0


def gmsh_plate(size=1.0):
    """gmsh's triangulation of [0, 10] x [0, 10] x [0, 0.3]: points and triangles wound outward."""
    p, tris = outward_triangles(*gmsh_occ_triangles(lambda occ: occ.addBox(0, 0, 0, 10, 10, 0.3), size))
    q = p[tris]
    n = np.cross(q[:, 1] - q[:, 0], q[:, 2] - q[:, 0])
    wrong = np.einsum("ij,ij->i", n, q.mean(axis=1) - [5, 5, 0.15]) < 0
    tris[wrong] = tris[wrong][:, [0, 2, 1]]
    return p, tris


def rotation(rng):
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    return q * np.sign(np.linalg.det(q))


def smallest_dihedral(x):
    """The smallest dihedral angle (degrees) of tetrahedra with corners x, shape (n, 4, 3)."""
    faces = ((1, 2, 3), (0, 3, 2), (0, 1, 3), (0, 2, 1))
    n = [np.cross(x[:, b] - x[:, a], x[:, c] - x[:, a]) for a, b, c in faces]
    n = [v / np.linalg.norm(v, axis=1)[:, None] for v in n]
    cosines = [-np.einsum("ij,ij->i", n[i], n[j]) for i in range(4) for j in range(i + 1, 4)]
    return float(np.degrees(np.arccos(np.clip(np.max(cosines), -1, 1))))


def core(points, tris, mesher):
    """(smallest dihedral of the TET4 cells, their count, seconds) of one call."""
    c = pm.Coords(3)
    nodes = [c.add_node(list(map(float, p))) for p in points]
    env = pm.Mesh(c, "TRI3")
    for f in tris:
        env[0].add_cell([nodes[i] for i in f])
    t0 = time.perf_counter()
    r = pm.pave_volume(env, layers=1) if mesher == "pave" else pm.triangulate_volume(env)
    t = time.perf_counter() - t0
    s = r.element_types().index("TET4")
    conn = np.array([[r.node(s, k, j).id for j in range(4)] for k in range(r[s].cell_count())])
    ids = np.unique(conn)
    xyz = np.array([c.acquire(int(i)).position() for i in ids])
    local = np.searchsorted(ids, conn)
    return smallest_dihedral(xyz[local]), len(conn), t


def one_ulp(points, rng):
    steps = rng.integers(-1, 2, size=points.shape)
    out = points.copy()
    out[steps > 0] = np.nextafter(points[steps > 0], np.inf)
    out[steps < 0] = np.nextafter(points[steps < 0], -np.inf)
    return out


def main():
    quick = "--quick" in sys.argv
    p0, tris = gmsh_plate()
    rotated = p0 @ rotation(np.random.default_rng(0)).T * 1e-3
    groups = [("unrotated", [p0])]
    n_rot, n_ulp = (10, 5) if quick else (50, 25)
    rng = np.random.default_rng(2024)
    groups.append(("rotated and scaled", [p0 @ rotation(rng).T * 10.0 ** rng.uniform(-3, 3) for _ in range(n_rot)]))
    groups.append(("one ulp, unrotated", [one_ulp(p0, np.random.default_rng(100 + k)) for k in range(n_ulp)]))
    groups.append(("one ulp, rotated", [one_ulp(rotated, np.random.default_rng(200 + k)) for k in range(n_ulp)]))
    print(f"plate: {len(p0)} nodes, {len(tris)} facets; bound {BOUND} degrees")
    print(f"{'group':<20} {'run':>4} {'pave core':>10} {'cells':>6} {'triangulate':>12} {'cells':>6}")
    summary = []
    def attempt(x, mesher):
        try:
            return core(x, tris, mesher)[:2]
        except RuntimeError:
            return np.nan, 0

    for name, inputs in groups:
        pave, tri = [], []
        for k, x in enumerate(inputs):
            a, na = attempt(x, "pave")
            b, nb = attempt(x, "tri")
            pave.append(a)
            tri.append(b)
            shown = [f"{v:.2f}" if v == v else "refused" for v in (a, b)]
            print(f"{name:<20} {k:>4} {shown[0]:>10} {na:>6} {shown[1]:>12} {nb:>6}")
        summary.append((name, len(inputs), np.nanmin(pave), sum(not a >= BOUND for a in pave), np.nanmin(tri),
                        int(np.isnan(tri).sum())))
    print()
    print(f"{'group':<20} {'runs':>5} {'pave lowest':>12} {'below (or refused)':>19} {'triangulate lowest':>19} "
          f"{'refused':>8}")
    for name, n, lo, below, tlo, refused in summary:
        print(f"{name:<20} {n:>5} {lo:>12.2f} {below:>19} {tlo:>19.2f} {refused:>8}")
    flat = timing.best(lambda: core(p0, tris, "tri"))
    turned = timing.best(lambda: core(rotated, tris, "tri"))
    print(f"\ntriangulate_volume, whole call: rotated {turned:.4f} s, unrotated {flat:.4f} s, "
          f"ratio {turned / flat:.1f}")


if __name__ == "__main__":
    main()
