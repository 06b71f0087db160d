"""triangulate_volume against gmsh's 3-D Delaunay mesher and TetGen's quality mesher at equal sizes.

The envelopes are gmsh's surface meshes of the unit sphere at size h; each mesher fills the ball at
size h: ours with size=h, gmsh from its own surface (Mesh.Algorithm3D 1, optimisation on), TetGen
(the PyPI `tetgen` package) with quality refinement (radius-edge ratio 2.05, the same as ours) and
a volume bound of the regular tetrahedron of edge h. Printed: tetrahedra, seconds, tetrahedra per
second and the smallest dihedral angle of each, ours as ratios of theirs; a histogram of the
dihedral angles; our seconds per stage (the C++ tool build/<dir>/bench/bench_triangulate_volume);
and the translation sweep (the same envelope moved 10^3 and 10^6 sizes from the origin).
gmsh and tetgen are bench-only dependencies (pip install gmsh tetgen); a missing one is skipped.

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_triangulate_volume.py [h ...]
"""
import os
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)

import pymavlor as pm


def tool_path():
    """The stage tool of the build whose package is imported (PYMAVLOR_BUILD, when set, wins)."""
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(pm.__file__)))  # <build>/pkg
    build = os.environ.get("PYMAVLOR_BUILD") or (os.path.dirname(pkg) if os.path.basename(pkg) == "pkg" else timing.BUILD)
    return os.path.join(build, "bench", "bench_triangulate_volume")


TOOL = tool_path()
BINS = [0, 5, 10, 15, 20, 30, 40, 50, 70, 180]


def gmsh_sphere(h):
    """gmsh, initialised, holding the unit sphere's surface mesh at size h."""
    import gmsh
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.model.occ.addSphere(0, 0, 0, 1)
    gmsh.model.occ.synchronize()
    gmsh.option.setNumber("Mesh.MeshSizeMin", h)
    gmsh.option.setNumber("Mesh.MeshSizeMax", h)
    gmsh.option.setNumber("Mesh.Algorithm3D", 1)
    gmsh.model.mesh.generate(2)
    return gmsh


def sphere_surface(h):
    gmsh = gmsh_sphere(h)
    tags, xyz, _ = gmsh.model.mesh.getNodes()
    _, _, nodes = gmsh.model.mesh.getElements(2)
    gmsh.finalize()
    index = {t: i for i, t in enumerate(tags)}
    return xyz.reshape(-1, 3), np.array([index[n] for n in nodes[0]]).reshape(-1, 3)


def dihedral_angles(x):
    """The six dihedral angles of each tetrahedron, degrees, shape (n, 6)."""
    faces = ((1, 2, 3), (0, 3, 2), (0, 1, 3), (0, 2, 1))
    n = [np.cross(x[:, f[1]] - x[:, f[0]], x[:, f[2]] - x[:, f[0]]) for f in faces]
    n = [v / np.linalg.norm(v, axis=1)[:, None] for v in n]
    pairs = [(i, j) for i in range(4) for j in range(i + 1, 4)]
    return np.stack([180 - np.degrees(np.arccos(np.clip((n[i] * n[j]).sum(1), -1, 1))) for i, j in pairs], 1)


def ours(points, facets, h, shift=0.0):
    c = pm.Coords(3)
    nodes = [c.add_node(list(map(float, p + shift))) for p in points]
    env = pm.Mesh(c, "TRI3")
    for f in facets:
        env[0].add_cell([nodes[i] for i in f])
    t0 = time.perf_counter()
    r = pm.triangulate_volume(env, size=h)
    t = time.perf_counter() - t0
    a = pm.to_arrays({"cells": r})
    tags = np.asarray(a["node_tags"])
    index = np.zeros(int(tags.max()) + 1, int)
    index[tags] = np.arange(len(tags))
    conn = np.asarray(a["blocks"][0][1]).reshape(-1, 4)
    x = np.asarray(a["node_coords"]).reshape(-1, 3)[index[conn]]
    return len(x), t, x - shift


def gmsh_ball(h):
    gmsh = gmsh_sphere(h)
    t0 = time.perf_counter()
    gmsh.model.mesh.generate(3)
    t = time.perf_counter() - t0
    tags, xyz, _ = gmsh.model.mesh.getNodes()
    _, _, nodes = gmsh.model.mesh.getElements(3)
    gmsh.finalize()
    index = np.zeros(int(tags.max()) + 1, int)
    index[tags.astype(int)] = np.arange(len(tags))
    x = xyz.reshape(-1, 3)[index[nodes[0].astype(int)].reshape(-1, 4)]
    return len(x), t, x


def tetgen_ball(points, facets, h):
    import tetgen
    g = tetgen.TetGen(np.asarray(points, float), np.asarray(facets, np.int32))
    t0 = time.perf_counter()
    volume = h ** 3 / (6 * np.sqrt(2))
    nodes, elems = g.tetrahedralize(quality=True, minratio=2.05, fixedvolume=True, maxvolume=volume)[:2]
    t = time.perf_counter() - t0
    return len(elems), t, nodes[elems[:, :4]]


def stages(points, facets, h):
    if not os.path.exists(TOOL):
        return "(no tool: build with -DPYMAVLOR_TESTS=ON)"
    with tempfile.NamedTemporaryFile(suffix=".env", delete=False) as f:
        f.write(struct.pack("<QQ", len(points), len(facets)))
        f.write(np.ascontiguousarray(points, "<f8").tobytes())
        f.write(np.ascontiguousarray(facets, "<u4").tobytes())
    try:
        return subprocess.run([TOOL, f.name, repr(h)], capture_output=True, text=True).stdout.strip()
    finally:
        os.unlink(f.name)


def histogram(x):
    counts, _ = np.histogram(dihedral_angles(x).ravel(), BINS)
    return " ".join(f"{100 * k / counts.sum():5.1f}" for k in counts)


def main():
    sizes = [float(a) for a in sys.argv[1:]] or [0.2, 0.12, 0.08]
    print("h      mesher   tets      s        tets/s    min dihedral   tets/s ratio  min-angle ratio")
    hist = []
    for h in sizes:
        points, facets = sphere_surface(h)
        n, t, x = ours(points, facets, h)
        mine = (n / t, dihedral_angles(x).min())
        print(f"{h:<6} ours     {n:<9} {t:<8.3f} {n / t:<9.0f} {mine[1]:<14.2f}")
        hist.append((h, "ours", histogram(x)))
        for name, run in (("gmsh", lambda: gmsh_ball(h)), ("tetgen", lambda: tetgen_ball(points, facets, h))):
            try:
                n, t, x = run()
            except ImportError:
                print(f"{h:<6} {name:<8} (not installed)")
                continue
            theirs = (n / t, dihedral_angles(x).min())
            print(f"{h:<6} {name:<8} {n:<9} {t:<8.3f} {n / t:<9.0f} {theirs[1]:<14.2f} "
                  f"{mine[0] / theirs[0]:<13.2f} {mine[1] / theirs[1]:.2f}")
            hist.append((h, name, histogram(x)))
    print("\ndihedral angles, % per bin " + " ".join(f"{a}-{b}" for a, b in zip(BINS, BINS[1:])))
    for h, name, line in hist:
        print(f"{h:<6} {name:<8} {line}")
    print("\nour seconds per stage")
    for h in sizes:
        points, facets = sphere_surface(h)
        print(f"{h:<6} {stages(points, facets, h)}")
    h = sizes[len(sizes) // 2]
    points, facets = sphere_surface(h)
    print(f"\ntranslation sweep at h = {h}")
    for k in (0, 1e3, 1e6):
        n, t, x = ours(points, facets, h, k * h)
        print(f"moved {k:g} sizes: {n} tets, {t:.3f} s, min dihedral {dihedral_angles(x).min():.2f}")


if __name__ == "__main__":
    main()
