"""triangulate_volume beside gmsh's 3-D mesher and the PyPI `tetgen` package on the same closed
triangle surfaces: gmsh's triangulations of the unit sphere and of a torus (radii 1 and 0.3) at
sizes giving 10^3 to 10^5 facets (--large adds sizes up to 10^6 facets; --quick keeps the
smallest), and UV spheres, whose nearly cospherical points are the hard case of boundary recovery.

Printed per envelope: facets; our tetrahedra per second (the whole call, one thread as for the
others; with allow_surface_nodes when the plain call is refused, marked "+") and minimum
dihedral angle; the same for gmsh (its 3-D step only) and tetgen (boundary kept, with its quality
refinement: "pYq"); the ratios ours / gmsh and ours / tetgen of both. Then the stage times of
our first round (envelope reading, Delaunay insertion, boundary recovery, classification) and
how many envelope edges and facets that round left missing, from the C++ program
bench_triangulate_volume of the build. gmsh and tetgen are bench-only dependencies
(pip install gmsh tetgen); a missing one leaves its columns empty.

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg taskset -c 0 python3 bench/bench_triangulate_volume.py [--quick | --large]
"""
import os
import struct
import subprocess
import sys
import time

import numpy as np

import timing
from bench_plaster_layers import gmsh_run, min_dihedral_deg

import pymavlor as pm

STAGES = os.path.join(timing.BUILD, "bench", "bench_triangulate_volume")
sys.path.insert(0, os.path.join(timing.ROOT, "tests"))
from test_triangulate_volume import uv_sphere  # noqa: E402


def ours(pts, tris):
    """(tetrahedra/s, min dihedral, whether surface nodes were needed) of the whole call, or None."""
    tags = np.arange(1, len(pts) + 1)
    env = pm.from_arrays(pm.Coords(3), tags, np.ravel(pts), [("TRI3", np.ravel(tris) + 1, ["envelope"])])[0]["envelope"]
    for cut in (False, True):
        t0 = time.perf_counter()
        try:
            r = pm.triangulate_volume(env, allow_surface_nodes=cut)
        except RuntimeError:
            continue
        seconds = time.perf_counter() - t0
        a = pm.to_arrays({"result": r})
        node_tags = np.asarray(a["node_tags"])
        row = np.empty(node_tags.max() + 1, dtype=np.int64)
        row[node_tags] = np.arange(len(node_tags))
        tet4 = np.concatenate([np.asarray(b[1]) for b in a["blocks"] if b[0] == "TET4"])
        cells = row[tet4.reshape(-1, 4)]
        return len(cells) / seconds, min_dihedral_deg(np.asarray(a["node_coords"]).reshape(-1, 3), cells), cut
    return None


def tetgen_run(pts, tris):
    """(tetrahedra/s, min dihedral) of tetgen keeping the boundary, with quality refinement."""
    import tetgen
    t0 = time.perf_counter()
    nodes, cells = tetgen.TetGen(np.asarray(pts, float), np.asarray(tris, np.int32)).tetrahedralize(
        quality=True, nobisect=True)[:2]
    seconds = time.perf_counter() - t0
    return len(cells) / seconds, min_dihedral_deg(nodes, cells)


def stages(pts, tris):
    data = (struct.pack("<2I", len(pts), len(tris)) + np.ascontiguousarray(pts, "<f8").tobytes()
            + np.ascontiguousarray(tris, "<u4").tobytes())
    run = subprocess.run([STAGES], input=data, capture_output=True, check=False)
    if run.returncode != 0:
        return {}
    words = run.stdout.decode().split()
    return dict(zip(words[::2], words[1::2]))


def main():
    quick, large = "--quick" in sys.argv, "--large" in sys.argv
    rows = [("sphere", s) for s in (0.15, 0.05, 0.015)] + [("torus", s) for s in (0.15, 0.05, 0.015)]
    rows += [("uv", (20, 40)), ("uv", (75, 150)), ("uv", (150, 300))]
    if quick:
        rows = [r for r in rows if r[1] in (0.15, (20, 40))]
    if large:
        rows += [("sphere", 0.005), ("torus", 0.004), ("uv", (500, 1000))]
    print(f"{'envelope':<20}{'facets':>9}{'ours tets/s':>13}{'min dih':>9}{'gmsh tets/s':>13}{'min dih':>9}"
          f"{'tetgen tets/s':>15}{'min dih':>9}{'rate/g':>8}{'dih/g':>7}{'rate/t':>8}{'dih/t':>7}")
    nan = float("nan")
    staged = []
    for shape, size in rows:
        rate_g = dih_g = nan
        if shape == "uv":
            pts, tris = (np.asarray(a) for a in uv_sphere(*size))
            name = f"UV sphere {size[0]}x{size[1]}"
        else:
            try:
                rate_g, dih_g, pts, tris = gmsh_run(shape, size)
            except ImportError:
                continue
            name = f"gmsh {shape} {size}"
        try:
            rate_t, dih_t = tetgen_run(pts, tris)
        except ImportError:
            rate_t = dih_t = nan
        got = ours(pts, tris)
        rate, dih, cut = got if got else (nan, nan, False)
        mark = "+" if cut else (" " if got else "x")
        print(f"{name:<20}{len(tris):>9}{rate:>12.3g}{mark}{dih:>9.3g}{rate_g:>13.3g}{dih_g:>9.3g}{rate_t:>15.3g}"
              f"{dih_t:>9.3g}{rate / rate_g:>8.2f}{dih / dih_g:>7.2f}{rate / rate_t:>8.2f}{dih / dih_t:>7.2f}")
        staged.append((name, stages(pts, tris)))
    print("\nfirst round, seconds (x: refused even with surface nodes; +: needed them)")
    print(f"{'envelope':<20}{'read':>9}{'delaunay':>10}{'recovery':>10}{'missing':>9}{'classify':>10}{'call':>9}"
          f"{'call cut':>10}{'added':>7}")
    for name, s in staged:
        if not s:
            print(f"{name:<20} (refused)")
            continue
        print(f"{name:<20}{float(s['read']):>9.3g}{float(s['delaunay']):>10.3g}{float(s['recovery']):>10.3g}"
              f"{s['missing']:>9}{float(s['classify']):>10.3g}{float(s['call']):>9.3g}{float(s['call_cut']):>10.3g}"
              f"{s['added']:>7}")


if __name__ == "__main__":
    main()
