"""pave_volume's layers on gmsh solids (box, box with a cavity, cylinder r = 1 h = 2, sphere r = 1,
thin plate 4 x 4 x 0.2, L-bracket) beside gmsh's and TetGen's volume meshes of the same surfaces,
in one run.

Per solid and layer count (1 to 3, the default thickness; the plate also at 0.125): the depth of
the layer cells with nothing of the front ahead within 3 thicknesses (least, in thicknesses), the
mean depth of each layer, the worst prism scaled Jacobian and the worst core dihedral (degrees);
beside them the worst dihedral of gmsh's tetrahedra (the same OCC solid meshed at the same size,
its surface that of the tests) and of TetGen's (`pq1.5`, on the same triangles). gmsh and TetGen
grow no layers: their depth and prism columns are empty.

With --rotations N, every solid (2 layers; the plate at 0.125, the cavity 1 layer) is also paved
turned by N seeded random rotations at each of the scales 1e-3, 1 and 1e3: per solid the largest
departure of a layer's mean depth from the unturned one, and the worst prism and core cells over
the turns.

gmsh and TetGen are bench-only dependencies (pip install gmsh tetgen).

    PYTHONPATH=build/release/pkg python3 bench/bench_pave_volume_layers.py [--rotations 20]
"""
import argparse
import os
import sys

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)

sys.path.insert(0, os.path.join(timing.ROOT, "tests"))
import test_pave_volume_layers as L  # noqa: E402


def gmsh_tets(build, size):
    import gmsh
    gmsh.initialize()
    try:
        for option, value in (("General.Verbosity", 0), ("Mesh.MeshSizeMax", size)):
            gmsh.option.setNumber(option, value)
        build(gmsh.model.occ)
        gmsh.model.occ.synchronize()
        gmsh.model.mesh.generate(3)  # the surface first, as for the tests, then the volume
        tags, xyz = gmsh.model.mesh.getNodes()[:2]
        conn = gmsh.model.mesh.getElementsByType(4)[1]
    finally:
        gmsh.finalize()
    index = {int(t): i for i, t in enumerate(tags)}
    p = np.asarray(xyz, float).reshape(-1, 3)
    return p[np.array([index[int(t)] for t in conn]).reshape(-1, 4)]


def tetgen_tets(points, tris):
    try:
        import tetgen
    except ImportError:
        return None
    nodes, elems = tetgen.TetGen(points, tris).tetrahedralize(switches="pq1.5Q")[:2]
    return np.asarray(nodes)[np.asarray(elems)[:, :4]]


def worst_dihedral(x):
    """Smallest dihedral (degrees) of tetrahedra x (n, 4, 3), of either orientation."""
    return float(L.dihedrals(x).min()) if x is not None else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rotations", type=int, default=0)
    args = parser.parse_args()
    print(f"{'solid':18s} {'layers':>6s} {'t':>6s} {'free min':>8s}  {'layer means':24s} {'prism SJ':>8s} "
          f"{'core dih':>8s} {'gmsh dih':>8s} {'TetGen dih':>10s}")
    for name, (build, size) in L.SOLIDS.items():
        p, t = L.solid(name)
        g = worst_dihedral(gmsh_tets(build, size))
        tg = tetgen_tets(p, t)
        tgd = worst_dihedral(tg)
        runs = [(k, None) for k in (1, 2, 3)] + ([(2, 0.125)] if name == "thin plate" else [])
        for layers, thickness in runs:
            try:
                m = L.pave_measured(p, t, layers, thickness)
            except Exception as e:  # a refusal is a figure too
                print(f"{name:18s} {layers:6d} {str(thickness):>6s} refused: {str(e)[:80]}")
                continue
            free = L.free_depth(m)
            means = " ".join(f"{x:.3f}" for x in L.per_layer_depth(m, layers))
            print(f"{name:18s} {layers:6d} {str(thickness):>6s} {free.min() if len(free) else float('nan'):8.3f}  "
                  f"{means:24s} {m['prism_sj']:8.3f} {m['core_dihedral']:8.2f} {g:8.2f} {tgd:10.2f}", flush=True)
    if not args.rotations:
        return
    print(f"\n{args.rotations} rotations at each of the scales 1e-3, 1, 1e3")
    print(f"{'solid':18s} {'layers':>6s} {'worst depth change':>18s} {'prism SJ':>8s} {'core dih':>8s} {'refused':>7s}")
    for name in L.SOLIDS:
        layers = 1 if name == "box with a cavity" else 2
        thickness = 0.125 if name == "thin plate" else None
        p, t = L.solid(name)
        plain = L.per_layer_depth(L.pave_measured(p, t, layers, thickness), layers)
        change, sj, dih, refused = 0.0, np.inf, np.inf, 0
        for seed in range(args.rotations):
            for scale in (1e-3, 1.0, 1e3):
                try:
                    m = L.pave_measured(L.turned(p, 100 + seed, scale), t, layers,
                                        None if thickness is None else thickness * scale)
                except Exception:
                    refused += 1
                    continue
                d = L.per_layer_depth(m, layers)
                change = max(change, max(abs(a - b) / a for a, b in zip(plain, d)))
                sj, dih = min(sj, m["prism_sj"]), min(dih, m["core_dihedral"])
        print(f"{name:18s} {layers:6d} {change:18.3f} {sj:8.3f} {dih:8.2f} {refused:7d}", flush=True)


if __name__ == "__main__":
    main()
