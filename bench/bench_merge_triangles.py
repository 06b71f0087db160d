"""merge_triangles on large triangulated discs, beside the triangulator and gmsh, and how soon it
stops on Ctrl-C.

1. A unit disc triangulated by triangulate_surface into about 6.2·10^5 triangles: the time to merge
   them against the time triangulate_surface took to make them (target: at most 10 times).
2. The same at about 1.55·10^5 triangles against gmsh's Blossom recombination
   (`Mesh.RecombinationAlgorithm` 1, `recombine()` on the same triangles loaded as a discrete
   surface; target: at most 2 times), with what each leaves: triangles, worst quadrangle corner.
3. SIGINT sent to a child process a moment into merging the large disc: the time until
   KeyboardInterrupt reaches Python (target: 0.2 s).
4. With --pave: SIGINT sent at several moments into pave_surface on a disc of 3,000 segments
   (about 10^6 cells, its last ten seconds or so spent in the finishing stage and its repair):
   the longest time until KeyboardInterrupt.

Every figure is measured in this run. Run with the built package on PYTHONPATH:

    PYTHONPATH=build/release/pkg taskset -c 0 python3 bench/bench_merge_triangles.py [--pave]
"""
import argparse
import math
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np

import pymavlor as pm
from timing import best


def disc(n):
    """The unit circle as n segments."""
    c = pm.Coords(2)
    nodes = [c.add_node([math.cos(2 * math.pi * k / n), math.sin(2 * math.pi * k / n)]) for k in range(n)]
    contour = pm.Mesh(c, "SEG2")
    for k in range(n):
        contour[0].add_cell([nodes[k], nodes[(k + 1) % n]])
    return contour


def triangulated(size):
    contour = disc(int(round(2 * math.pi / size)))
    return contour, pm.triangulate_surface(contour, "TRI3", size)


def cells(mesh):
    """(points, quads, triangles) of a mesh through to_arrays."""
    a = pm.to_arrays({"m": mesh})
    tags = np.asarray(a["node_tags"])
    xy = np.asarray(a["node_coords"]).reshape(-1, a["dim"])[:, :2]
    row = np.zeros(int(tags.max()) + 1, np.int64)
    row[tags] = np.arange(len(tags))
    blocks = {b[0]: row[np.asarray(b[1])] for b in a["blocks"]}
    return xy, blocks.get("QUA4", np.zeros(0, np.int64)).reshape(-1, 4), blocks.get("TRI3", np.zeros(0, np.int64)).reshape(-1, 3)


def worst_quad_corners(xy, quads):
    """The smallest and the largest corner of the quadrangles, degrees."""
    if len(quads) == 0:
        return float("nan"), float("nan")
    p = xy[quads]
    e, f = np.roll(p, -1, 1) - p, np.roll(p, 1, 1) - p
    cos = (e * f).sum(-1) / np.linalg.norm(e, axis=-1) / np.linalg.norm(f, axis=-1)
    a = np.degrees(np.arccos(np.clip(cos, -1, 1)))
    return float(a.min()), float(a.max())


def against_triangulator(size):
    contour, mesh = triangulated(size)
    t_tri = best(lambda: pm.triangulate_surface(contour, "TRI3", size), runs=2)
    t_merge = best(lambda: pm.merge_triangles(mesh), runs=2)
    n = mesh.cell_counts()[0]
    ratio = t_merge / t_tri
    print(f"{n} triangles: triangulate_surface {t_tri:.2f} s, merge_triangles {t_merge:.2f} s, "
          f"ratio {ratio:.1f} (target <= 10)")


def against_gmsh(size):
    import gmsh

    _, mesh = triangulated(size)
    xy, _, tris = cells(mesh)
    t_merge = best(lambda: pm.merge_triangles(mesh), runs=2)
    mxy, mquads, mtris = cells(pm.merge_triangles(mesh))
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", 1)
        gmsh.model.add("disc")
        s = gmsh.model.addDiscreteEntity(2)
        xyz = np.zeros((len(xy), 3))
        xyz[:, :2] = xy
        gmsh.model.mesh.addNodes(2, s, list(range(1, len(xy) + 1)), xyz.ravel().tolist())
        gmsh.model.mesh.addElementsByType(s, 2, [], (tris + 1).ravel().tolist())
        gmsh.option.setNumber("Mesh.RecombinationAlgorithm", 1)
        gmsh.model.mesh.setRecombine(2, s)
        t0 = time.perf_counter()
        gmsh.model.mesh.recombine()
        t_gmsh = time.perf_counter() - t0
        types, _, nodes = gmsh.model.mesh.getElements(2, s)
        by_type = {int(t): np.asarray(n, np.int64).reshape(-1, 3 if t == 2 else 4) - 1 for t, n in zip(types, nodes)}
        tags, coords, _ = gmsh.model.mesh.getNodes()
        gxy = np.zeros((int(np.max(tags)), 2))
        gxy[np.asarray(tags, np.int64) - 1] = np.asarray(coords).reshape(-1, 3)[:, :2]
    finally:
        gmsh.finalize()
    g_quads = by_type.get(3, np.zeros((0, 4), np.int64))
    g_tris = by_type.get(2, np.zeros((0, 3), np.int64))
    print(f"{len(tris)} triangles: merge_triangles {t_merge:.2f} s, gmsh Blossom {t_gmsh:.2f} s, "
          f"ratio {t_merge / t_gmsh:.2f} (target <= 2)")
    for name, (p, q, t) in (("merge_triangles", (mxy, mquads, mtris)), ("gmsh Blossom", (gxy, g_quads, g_tris))):
        lo, hi = worst_quad_corners(p, q)
        print(f"  {name}: {len(q)} quadrangles, {len(t)} triangles left, quadrangle corners {lo:.1f} to {hi:.1f} deg")


def interrupt_latency(call, moment):
    """Seconds from SIGINT, sent `moment` seconds after the child starts `call`, to KeyboardInterrupt
    in the child (both read CLOCK_MONOTONIC); None when the call ended first."""
    code = textwrap.dedent(f"""
        import time
        import pymavlor as pm
        from bench_merge_triangles import disc
        {call[0]}
        print("go", flush=True)
        try:
            {call[1]}
            print("finished", flush=True)
        except KeyboardInterrupt:
            print(repr(time.monotonic()), flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "go"
        time.sleep(moment)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out = child.stdout.readline().strip()
        child.wait(timeout=600)
    finally:
        child.kill()
    return None if out == "finished" else float(out) - sent


def merge_interrupt(size):
    call = (f"mesh = pm.triangulate_surface(disc({int(round(2 * math.pi / size))}), 'TRI3', {size})",
            "pm.merge_triangles(mesh)")
    waits = [interrupt_latency(call, moment) for moment in (0.3, 1.0, 2.0)]
    shown = ", ".join("finished first" if w is None else f"{w:.3f} s" for w in waits)
    print(f"SIGINT during merge_triangles 0.3, 1 and 2 s in: KeyboardInterrupt after {shown} (target <= 0.2 s)")


def pave_interrupt(moments):
    call = ("contour = disc(3000)", "pm.pave_surface(contour, 'QUA4')")
    waits = [(m, interrupt_latency(call, m)) for m in moments]
    for m, w in waits:
        print(f"  SIGINT {m:.0f} s into pave_surface: " + ("finished first" if w is None else f"KeyboardInterrupt after {w:.3f} s"))
    seen = [w for _, w in waits if w is not None]
    if seen:
        print(f"pave_surface, 3000 segments: longest wait {max(seen):.3f} s (target for the repair: <= 0.5 s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pave", action="store_true", help="also SIGINT pave_surface on a disc of 3000 segments")
    parser.add_argument("--moments", type=float, nargs="+", default=[16, 18, 20, 22, 24, 26, 28, 30],
                        help="seconds into pave_surface to send SIGINT at (with --pave)")
    args = parser.parse_args()
    against_triangulator(0.005)
    against_gmsh(0.01)
    merge_interrupt(0.005)
    if args.pave:
        pave_interrupt(args.moments)


if __name__ == "__main__":
    main()
