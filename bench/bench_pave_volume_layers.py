"""pave_volume's layers on gmsh solids (box, box with a cavity, cylinder r = 1 h = 2, sphere r = 1,
thin plate 4 x 4 x 0.2, L-bracket) beside gmsh's and TetGen's volume meshes of the same surfaces,
in one run.

Per solid and layer count (1 to 3, the default thickness; the plate also at 0.125): the depth of
the layer cells with nothing of the front ahead within 3 thicknesses (least, in thicknesses), the
mean depth of each layer, the worst prism scaled Jacobian and the worst core dihedral (degrees);
beside them the worst dihedral of gmsh's tetrahedra (the same OCC solid meshed at the same size,
its surface that of the tests) and of TetGen's (`pq1.5`, on the same triangles). gmsh and TetGen
grow no layers: their depth and prism columns are empty.

With --rotations N, every solid at 1, 2 and 3 layers (the plate also at 2 of 0.125) is also paved
turned by N seeded random rotations at each of the scales 1e-3, 1 and 1e3, in --jobs processes
(3 by default): per solid and layer count the largest departure of a layer's mean depth from the
unturned one, the least and largest free depth, the worst prism and core cells (each with the
seed/scale of its worst turn), and the refused, invalid and thinned runs (an asked thickness
thinned is reported on standard error; a default one by free cells nowhere deeper than 0.6 of it,
so not on the plate, which has none); then every run out of bound. --sweep-only skips the unturned table.

gmsh and TetGen are bench-only dependencies (pip install gmsh tetgen).

    PYTHONPATH=build/release/pkg python3 bench/bench_pave_volume_layers.py [--rotations 20 [--jobs 3] [--sweep-only]]
"""
import argparse
import multiprocessing
import os
import sys
import tempfile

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
    parser.add_argument("--jobs", type=int, default=3, help="processes of the rotation sweep")
    parser.add_argument("--sweep-only", action="store_true", help="skip the unturned table")
    args = parser.parse_args()
    if not args.sweep_only:
        plain_table()
    if args.rotations:
        sweep(args.rotations, args.jobs)


def plain_table():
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


def sweep(rotations, jobs):
    runs = [(name, layers, thickness) for name in L.SOLIDS
            for layers, thickness in [(1, None), (2, None), (3, None)] + ([(2, 0.125)] if name == "thin plate" else [])]
    turns = [(None, 1.0)] + [(100 + seed, scale) for seed in range(rotations) for scale in (1e-3, 1.0, 1e3)]
    tasks = [run + turn for run in runs for turn in turns]
    results = {}
    with multiprocessing.get_context("spawn").Pool(jobs) as pool:
        for task, out in pool.imap_unordered(paved_turn, tasks):
            results[task] = out
    print(f"\n{rotations} rotations at each of the scales 1e-3, 1, 1e3 (worst turn: seed/scale)")
    print(f"{'solid':18s} {'layers':>6s} {'t':>6s} {'depth change':>20s} {'free min':>8s} {'free max':>8s} "
          f"{'prism SJ':>18s} {'core dih':>18s} {'refused':>7s} {'invalid':>7s} {'thinned':>7s}")
    broken = []
    for name, layers, thickness in runs:
        plain = results[(name, layers, thickness) + turns[0]]
        case = f"{name} {layers} {thickness}"
        change, sj, dih = (0.0, "-"), (np.inf, "-"), (np.inf, "-")
        free_lo, free_hi, counts = np.inf, -np.inf, {"refused": 0, "invalid": 0, "thinned": 0}
        for turn in turns:
            out = results[(name, layers, thickness) + turn]
            at = "plain" if turn[0] is None else f"{turn[0]}/{turn[1]:g}"
            for what in counts:
                if out.get(what):
                    counts[what] += 1
                    broken.append((case, at, f"{what}: {out[what]}"))
            if "means" not in out:
                continue
            if "means" in plain:
                d = max(abs(a - b) / a for a, b in zip(plain["means"], out["means"]))
                change = max(change, (d, at))
                if d > 0.1:
                    broken.append((case, at, f"layer means {fmt(out['means'])} against {fmt(plain['means'])}"))
            free_lo, free_hi = min(free_lo, out["free"][0]), max(free_hi, out["free"][1])
            if out["free"][0] < 0.9 or out["free"][1] > 1.1:
                broken.append((case, at, f"free depth {out['free'][0]:.3f}-{out['free'][1]:.3f}"))
            sj, dih = min(sj, (out["sj"], at)), min(dih, (out["dih"], at))
            if out["sj"] < 0.2 or out["dih"] < 8.0:
                broken.append((case, at, f"prism SJ {out['sj']:.3f}, core {out['dih']:.2f}"))
        print(f"{name:18s} {layers:6d} {str(thickness):>6s} {change[0]:8.3f} {change[1]:>11s} {free_lo:8.3f} "
              f"{free_hi:8.3f} {sj[0]:6.3f} {sj[1]:>11s} {dih[0]:6.2f} {dih[1]:>11s} {counts['refused']:7d} "
              f"{counts['invalid']:7d} {counts['thinned']:7d}", flush=True)
    print("\nOut of bound (depth change > 0.1, free depth outside 0.9-1.1, prism SJ < 0.2, core < 8 degrees, "
          "refused, invalid, thinned), at most 4 turns per case and kind:")
    shown = {}
    for case, at, what in broken:
        shown.setdefault((case, what.split(":")[0].split(" ")[0]), []).append(f"{at} {what}")
    for (case, _), lines in shown.items():
        more = f" (and {len(lines) - 4} more turns)" if len(lines) > 4 else ""
        print(f"  {case}: " + "; ".join(lines[:4]) + more)


def fmt(values):
    return " ".join(f"{x:.3f}" for x in values)


def paved_turn(task):
    """One run of the sweep: the solid, its layers and thickness, turned by the seed's rotation (none
    for None) and scaled. Whatever pave_volume writes to standard error is read back to tell a
    thinned asked thickness."""
    name, layers, thickness, seed, scale = task
    p, t = L.solid(name)
    if seed is not None:
        p = L.turned(p, seed, scale)
    out = {}
    with tempfile.TemporaryFile() as err:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(err.fileno(), 2)
        try:
            m = L.pave_measured(p, t, layers, None if thickness is None else thickness * scale)
        except AssertionError as e:
            out["invalid"] = str(e)[:100] or "a check failed"
        except Exception as e:  # a refusal is a figure too
            out["refused"] = str(e)[:100]
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        err.seek(0)
        text = err.read().decode(errors="replace")
    if "were grown" in text:
        out["thinned"] = text.strip()[-60:]
    if "refused" in out or "invalid" in out:
        return task, out
    free = L.free_depth(m)
    if thickness is None and len(free) and free.max() < 0.6:
        out["thinned"] = f"free depth at most {free.max():.3f}"
    out.update(means=L.per_layer_depth(m, layers), sj=m["prism_sj"], dih=m["core_dihedral"],
               free=(free.min(), free.max()) if len(free) else (np.inf, -np.inf))
    return task, out


if __name__ == "__main__":
    main()
