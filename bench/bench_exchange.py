"""gmsh files in, VTK files out: read_gmsh against meshio.read, export_vtk against meshio.write.

TET4 meshes of a box written by gmsh (MSH 4.1, ASCII and binary); times are best of three, peak memory is the
highest resident set during a call above the resident set before it (measured in a fresh subprocess per call).

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_exchange.py [target_cells ...]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import gmsh
import meshio

import pymavlor as pm

RUN = r"""
import json, resource, sys, time
import meshio, pymavlor as pm
what, path, out = sys.argv[1:4]
import os
def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024.0
def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
if what.startswith("write"):
    m = meshio.read(path)
    c = pm.Coords(3)
    mesh = pm.read_gmsh(c, path)["solid"]
binary = what.endswith("binary")
best = 1e9
growth = 0.0
for _ in range(3):
    reset_peak()
    base = rss("VmRSS:")
    t = time.perf_counter()
    if what == "read_pymavlor":
        pm.read_gmsh(pm.Coords(3), path)
    elif what == "read_meshio":
        meshio.read(path)
    elif what.startswith("write_pymavlor"):
        pm.export_vtk(mesh, out, binary=binary)
    else:
        meshio.write(out, m, file_format="vtk", binary=binary)
    best = min(best, time.perf_counter() - t)
    growth = max(growth, rss("VmHWM:") - base)
print(json.dumps({"time": best, "peak_mb": growth}))
"""


def make_mesh(cells, folder):
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.model.add("box")
    gmsh.model.occ.addBox(0, 0, 0, 1, 1, 1)
    gmsh.model.occ.synchronize()
    gmsh.model.addPhysicalGroup(3, [1], name="solid")
    gmsh.option.setNumber("Mesh.MeshSizeMax", (6.0 / cells) ** (1.0 / 3.0) * 0.95)
    gmsh.model.mesh.generate(3)
    n = sum(len(t) for t in gmsh.model.mesh.getElements(3)[1])
    paths = {}
    for binary in (0, 1):
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
        gmsh.option.setNumber("Mesh.Binary", binary)
        paths[binary] = os.path.join(folder, f"box_{binary}.msh")
        gmsh.write(paths[binary])
    gmsh.finalize()
    return n, paths


def run(what, path, out):
    r = subprocess.run([sys.executable, "-c", RUN, what, path, out], capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def main():
    targets = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    with tempfile.TemporaryDirectory() as folder:
        for target in targets:
            n, paths = make_mesh(target, folder)
            print(f"TET4 box, {n} cells")
            for binary, label in ((0, "ASCII"), (1, "binary")):
                size = os.path.getsize(paths[binary]) / 2**20
                ours = run("read_pymavlor", paths[binary], "")
                ref = run("read_meshio", paths[binary], "")
                print(f"  read_gmsh   {label:<6} {size:7.1f} MB file: {ours['time']:7.3f} s, meshio.read "
                      f"{ref['time']:7.3f} s, ratio {ref['time'] / ours['time']:5.1f}x; peak +{ours['peak_mb']:.0f} MB "
                      f"vs +{ref['peak_mb']:.0f} MB")
            out = os.path.join(folder, "out.vtk")
            for kind in ("ascii", "binary"):
                ours = run(f"write_pymavlor_{kind}", paths[1], out)
                ref = run(f"write_meshio_{kind}", paths[1], out)
                print(f"  export_vtk  {kind:<6}: {ours['time']:7.3f} s, meshio.write {ref['time']:7.3f} s, ratio "
                      f"{ref['time'] / ours['time']:5.1f}x; peak +{ours['peak_mb']:.0f} MB vs +{ref['peak_mb']:.0f} MB")


if __name__ == "__main__":
    main()
