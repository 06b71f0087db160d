"""Worst cell corners of the surface pavers on uniform circles and on random polygons with holes,
beside gmsh and Triangle on the same contours.

Circles: n = 100 … 1,000 equal edges at size ratios 1, 3, 10 (size = ratio × edge). Polygons: 20
seeded star-shaped loops with 1 to 3 holes, edges of 0.01, at ratios 1, 3, 10, 20 and 30. Every
result of ours is checked by bench_mesher_robustness.check_mesh (exact signs, strictly convex
quadrangles, conformity, every segment kept, area sum). A run fails the bound when a cell corner is
under 10° (or a quadrangle corner over 170°) on a contour whose smallest corner is at least 20°, or
under half the contour's smallest corner elsewhere.

Prints per family and mesher: runs, failures of the bound, refusals, invalid meshes, the smallest
corner and the largest quadrangle corner over the family; then the failing runs.

    PYTHONPATH=build/release/pkg python3 bench/bench_paving_quality.py [--meshers a,b] [--quick]
        [--no-reference] [--workers 3]
"""
import argparse
import math
import multiprocessing as mp
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
sys.path.insert(0, __file__.rsplit("/", 1)[0] + "/../tests")
from bench_mesher_robustness import _run_gmsh, _run_triangle, check_mesh  # noqa: E402
from test_paving_quality import EDGE, _corners, circle, contour_smallest_corner, random_polygon  # noqa: E402

import numpy as np  # noqa: E402

OURS = ("pave_surface", "grid_surface", "grid_surface2")


def cases(quick):
    ns = (100, 300, 600, 1000) if quick else (100, 200, 300, 400, 500, 600, 700, 800, 900, 1000)
    for n in ns:
        for ratio in (1, 3, 10):
            yield "circle", f"n={n} ratio={ratio}", circle(n), ratio * 2 * math.sin(math.pi / n)
    for seed in range(10 if quick else 20):
        for ratio in (1, 3, 10, 20, 30):
            yield "polygon", f"seed={seed} ratio={ratio}", random_polygon(seed), ratio * EDGE


def _run(task):
    mesher, family, name, loops, size = task
    import pymavlor as pm  # noqa: F401  (loaded in the worker)
    from bench_mesher_robustness import _run_ours
    try:
        if mesher == "gmsh":
            pts, quads, tris, ids = _run_gmsh(loops, size)
            fault = None
        elif mesher == "triangle":
            pts, quads, tris, ids = _run_triangle(loops, size)
            fault = None
        else:
            pts, quads, tris, ids = _run_ours(mesher, loops, size)
            fault = check_mesh(pts, quads, tris, ids)
    except Exception as e:  # noqa: BLE001  (a refusal is counted)
        return mesher, family, name, None, None, f"refused: {e}"
    lo, hi = 180.0, 0.0
    for cells in (np.asarray(quads, np.int64).reshape(-1, 4), np.asarray(tris, np.int64).reshape(-1, 3)):
        if len(cells):
            a = _corners(np.asarray(pts, float)[cells])
            lo = min(lo, float(a.min()))
            if cells.shape[1] == 4:
                hi = max(hi, float(a.max()))
    return mesher, family, name, lo, hi, fault


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--meshers", default=",".join(OURS))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--no-reference", action="store_true")
    ap.add_argument("--workers", type=int, default=3)
    args = ap.parse_args()
    meshers = args.meshers.split(",") + ([] if args.no_reference else ["gmsh", "triangle"])
    tasks, bounds = [], {}
    for family, name, loops, size in cases(args.quick):
        alpha = contour_smallest_corner(loops)
        bounds[family, name] = 10.0 if alpha >= 20.0 else alpha / 2
        tasks += [(m, family, name, loops, size) for m in meshers]
    with mp.get_context("spawn").Pool(args.workers, maxtasksperchild=20) as pool:
        results = pool.map(_run, tasks, chunksize=1)
    rows = {}
    failing = []
    for mesher, family, name, lo, hi, fault in results:
        r = rows.setdefault((family, mesher),
                            {"runs": 0, "fail": 0, "refused": 0, "invalid": 0, "lo": 180.0, "hi": 0.0})
        r["runs"] += 1
        if fault and fault.startswith("refused"):
            r["refused"] += 1
            failing.append((family, name, mesher, fault))
            continue
        if fault:
            r["invalid"] += 1
            failing.append((family, name, mesher, fault))
        r["lo"], r["hi"] = min(r["lo"], lo), max(r["hi"], hi)
        if lo < bounds[family, name] or hi > 170.0:
            r["fail"] += 1
            if mesher in OURS:
                failing.append((family, name, mesher,
                                f"corners {lo:.2f}° … {hi:.2f}° (bound {bounds[family, name]:.2f}°)"))
    print(f"{'family':8} {'mesher':14} {'runs':>5} {'bound failed':>12} {'refused':>8} {'invalid':>8} "
          f"{'smallest':>9} {'largest quad':>12}")
    for (family, mesher), r in sorted(rows.items()):
        print(f"{family:8} {mesher:14} {r['runs']:5} {r['fail']:12} {r['refused']:8} {r['invalid']:8} "
              f"{r['lo']:8.2f}° {r['hi']:11.2f}°")
    for f in failing:
        print("  ", *f)


if __name__ == "__main__":
    main()
