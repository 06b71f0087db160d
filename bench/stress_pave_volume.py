"""A random sweep of pave_volume over envelopes it should either mesh or refuse cleanly.

Each case is an envelope (boxes of k x k x k quadrangles with nodes moved along their faces, TRI3
caps or all-TRI3 splits with random diagonals, boxes with one or two cavities, L-shaped, U-shaped
and stepped blocks, gmsh spheres, tori and cylinders, and odd ones: several shells apart or nested,
cubes touching at a corner or along an edge), randomly rotated, scaled and moved (up to 1e6 from
the origin), paved with 1-3 layers, a default or given thickness and a default or given core size.

A case passes when the call returns a mesh that passes every check of tests/test_pave_volume.py's
check_paved (and leaves the envelope and the references on its nodes as they were but for the
cells'), or raises RuntimeError with one of pave_volume's refusals (a layer with nowhere to go, a
flat layer cell, the wrapped core message; the envelope checks for the odd envelopes) and gives
everything back (after gc the node count and the envelope's references are as before). Anything
else is a finding: a crash, an internal failure, a returned mesh failing a check, another
exception, nodes or references kept after a refusal, a case running past the time limit. With
--interrupt each case runs again, stopped at a random moment by a signal handler's exception or
by SIGINT; that too must give everything back.

Cases run in worker processes (with faulthandler), so a crash is reported with its case. Run from
the source tree (the ASan build: PYTHONPATH=build/asan/pkg with the Makefile's preloads, and
--families box,cavity,block,odd since gmsh does not run under a preloaded ASan):
    PYTHONPATH=build/release/pkg python3 bench/stress_pave_volume.py [--count N] [--seed S] [--jobs J]
        [--interrupt] [--far] [--families ...] [--json out.json]
    PYTHONPATH=build/release/pkg python3 bench/stress_pave_volume.py --case S:I [--plain]  # one case
"""
import argparse
import faulthandler
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
import traceback
from collections import Counter

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

REFUSALS = {
    "core": "pave_volume: the layer went in cleanly but its inner surface could not be filled with tetrahedra (",
    "nowhere": "has nowhere to go",
    "layer cell": "pave_volume: the layers left a flat or inverted cell near (",
    "envelope": "pave_volume: ",  # the envelope's own checks (odd envelopes only)
}
ORDER = ["HEX8", "PENTA6", "PYRA5", "TET4"]


# ---- envelopes: (points, quads, tris, gap), in unit coordinates before the random placement ----

def split(quads, rng, share):
    """Each quadrangle, with probability `share`, as two TRI3 on a random diagonal."""
    keep, tris = [], []
    for q in quads:
        if rng.random() < share:
            a, b, c, d = q if rng.random() < 0.5 else q[1:] + q[:1]
            tris += [[a, b, c], [a, c, d]]
        else:
            keep.append(q)
    return keep, tris


def moved_box(rng, counts, size, x0, inward, start, amount):
    from test_pave_volume import box, jitter
    p, q = box(counts, inward=inward, start=start)
    if amount:
        p = jitter(p, max(counts), seed=int(rng.integers(1 << 30)), amount=amount)
    p = np.array(p) * size + x0
    return p.tolist(), q


def boxes(rng):
    k = int(rng.integers(1, 6))
    size = np.array([1.0, 1.0, 1.0]) if rng.random() < 0.5 else rng.uniform(0.3 if rng.random() < 0.8 else 0.05, 1.0, 3)
    amount = 0.0 if rng.random() < 0.3 else float(rng.uniform(0.05, 0.2))  # quadrangles stay convex
    p, q = moved_box(rng, (k, k, k), size, np.zeros(3), False, 0, amount)
    mode = rng.choice(["quads", "caps", "all tri3", "random tri3"])
    tris = []
    if mode == "caps":
        z = [f for f in q if len({round(p[i][2], 12) for i in f}) == 1]
        q = [f for f in q if f not in z]
        tris = split(z, rng, 1.0)[1]
    elif mode != "quads":
        q, tris = split(q, rng, 1.0 if mode == "all tri3" else 0.5)
    return dict(name=f"box {k}^3 {mode}", points=p, quads=q, tris=tris, gap=float(size.min()),
                detail=dict(k=k, size=size.tolist(), moved=amount))


def cavities(rng):
    k = int(rng.integers(2, 5))
    outer = 3.0
    p, q = moved_box(rng, (k, k, k), np.full(3, outer), np.zeros(3), False, 0, float(rng.choice([0.0, 0.2])))
    n = 1 if rng.random() < 0.6 else 2
    where = rng.choice(["centred", "off-centre", "near a wall"]) if n == 1 else "pair"
    side = float(rng.uniform(0.5, 1.2)) if n == 1 else float(rng.uniform(0.4, 0.8))
    lows = []
    if where == "centred":
        lows.append(np.full(3, (outer - side) / 2))
    elif where == "off-centre":
        lows.append(rng.uniform(0.35, outer - side - 0.35, 3))
    elif where == "near a wall":
        lo = np.full(3, (outer - side) / 2)
        lo[int(rng.integers(3))] = float(rng.uniform(0.08, 0.25))
        lows.append(lo)
    else:
        gap = float(rng.uniform(0.15, 0.6))
        lo = np.full(3, (outer - side) / 2)
        lo[0] = (outer - 2 * side - gap) / 2
        lows += [lo, lo + [side + gap, 0, 0]]
    m = int(rng.integers(1, 3))
    gaps = []
    for lo in lows:
        r, s = moved_box(rng, (m, m, m), np.full(3, side), lo, True, len(p), 0.0)
        p, q = p + r, q + s
        gaps.append(min(lo.min(), (outer - lo - side).min()))
    if len(lows) == 2:
        gaps.append(lows[1][0] - lows[0][0] - side)
    tris = []
    if rng.random() < 0.3:
        q, tris = split(q, rng, 0.5)
    return dict(name=f"cavity {where}", points=p, quads=q, tris=tris, gap=float(min(gaps)),
                detail=dict(k=k, m=m, side=side, lows=[lo.tolist() for lo in lows]))


def voxel_surface(voxels, n):
    """The outward QUA4 faces of a set of unit voxels, each face split n x n."""
    filled = set(voxels)
    index, points, quads = {}, [], []

    def node(g):
        if g not in index:
            index[g] = len(points)
            points.append([x / n for x in g])
        return index[g]

    for v in voxels:
        for a in range(3):
            u, w = (a + 1) % 3, (a + 2) % 3
            for side in (0, 1):
                nb = list(v)
                nb[a] += 1 if side else -1
                if tuple(nb) in filled:
                    continue
                for i in range(n):
                    for j in range(n):
                        f = []
                        for di, dj in ((0, 0), (1, 0), (1, 1), (0, 1)):
                            g = [0, 0, 0]
                            g[a] = (v[a] + side) * n
                            g[u], g[w] = v[u] * n + i + di, v[w] * n + j + dj
                            f.append(node(tuple(g)))
                        quads.append(f if side else f[::-1])
    return points, quads


def blocks(rng):
    shape = rng.choice(["L", "stepped", "U"])
    depth = int(rng.integers(1, 3))
    if shape == "L":
        base = [(0, 0), (1, 0), (2, 0), (0, 1), (0, 2)][:int(rng.integers(3, 6))]
    elif shape == "stepped":
        base = [(i, j) for i in range(3) for j in range(3 - i)]
    else:
        base = [(0, 0), (1, 0), (2, 0), (0, 1), (2, 1)]
    voxels = [(i, j, z) for i, j in base for z in range(depth)]
    n = int(rng.integers(1, 4))
    p, q = voxel_surface(voxels, n)
    tris = []
    if rng.random() < 0.25:
        q, tris = split(q, rng, 0.5)
    return dict(name=f"block {shape}", points=p, quads=q, tris=tris, gap=1.0, detail=dict(n=n, depth=depth))


GMSH = {"sphere": ([0.2, 0.3, 0.45], 2.0), "torus": ([0.12, 0.18, 0.25], 0.6), "cylinder": ([0.12, 0.2, 0.35], 1.0)}
_gmsh_cache = {}


def gmsh_shapes(rng):
    from meshes import gmsh_surface
    shape = str(rng.choice(list(GMSH)))
    size = float(rng.choice(GMSH[shape][0]))
    if (shape, size) not in _gmsh_cache:
        _gmsh_cache[shape, size] = gmsh_surface(shape, size)
    p, t = _gmsh_cache[shape, size]
    return dict(name=f"gmsh {shape}", points=p.tolist(), quads=[], tris=t.tolist(), gap=GMSH[shape][1],
                detail=dict(size=size))


def odd(rng):
    """Several shells in one envelope: apart, nested (an island in a cavity), touching at a corner or
    along an edge; or a cube with two nodes at one place; its submeshes split by kind and halves."""
    from test_pave_volume import box
    shape = str(rng.choice(["apart", "island", "corner", "edge", "coincident"]))
    k = int(rng.integers(1, 4))
    p, q = box((k, k, k))
    tris = []
    if shape == "apart":
        r, t = box((k, k, k), x0=(1.5, 0.2, 0.1), start=len(p))
        p, q, gap = p + r, q + t, 0.5
    elif shape == "island":
        p, q = box((k, k, k), size=(3, 3, 3))
        r, t = box((k, k, k), size=(2, 2, 2), x0=(0.5, 0.5, 0.5), inward=True, start=len(p))
        u, w = box((1, 1, 1), x0=(1, 1, 1), start=len(p) + len(r))
        p, q, gap = p + r + u, q + t + w, 0.5
    elif shape in ("corner", "edge"):
        x0 = (1, 1, 1) if shape == "corner" else (1, 1, 0)
        r, t = box((k, k, k), x0=x0, start=len(p))
        # One node where the cubes meet (a corner, or an edge's nodes).
        at = {tuple(x): i for i, x in enumerate(p)}
        remap = {len(p) + i: at.get(tuple(x), len(p) + i) for i, x in enumerate(r)}
        p, q, gap = p + r, q + [[remap[i] for i in f] for f in t], 1.0
    else:
        p = p + [list(p[0])]
        q = [[len(p) - 1 if i == 0 and n == 0 else i for i in f] for n, f in enumerate(q)]
        gap = 1.0
    if rng.random() < 0.4:
        q, tris = split(q, rng, 0.5)
    return dict(name=f"odd {shape}", points=p, quads=q, tris=tris, gap=gap, detail=dict(k=k))


FAMILIES = {"box": boxes, "cavity": cavities, "block": blocks, "gmsh": gmsh_shapes, "odd": odd}


def mean_edge(points, quads, tris):
    p = np.asarray(points)
    total, count = 0.0, 0
    for cells in (quads, tris):
        for f in cells:
            for i in range(len(f)):
                total += np.linalg.norm(p[f[i]] - p[f[i - 1]])
                count += 1
    return total / count


WEIGHTS = {"box": 0.35, "cavity": 0.25, "block": 0.15, "gmsh": 0.15, "odd": 0.1}


def make_case(seed, index, plain=False, families=tuple(FAMILIES), far=False):
    rng = np.random.default_rng([seed, index])
    w = np.array([WEIGHTS[f] for f in families])
    family = str(rng.choice(list(families), p=w / w.sum()))
    case = FAMILIES[family](rng)
    # Random placement: a rotation, a scale over six decades, a shift up to 1e6.
    rot = np.linalg.qr(rng.normal(size=(3, 3)))[0]
    rot *= np.sign(np.linalg.det(rot))
    scale = float(10 ** rng.uniform(-3, 3)) if rng.random() < 0.5 else 1.0
    shift = rng.normal(size=3) * float(rng.choice([0, 1, 1e3, 1e6]))
    if rng.random() < 0.3:
        rot = np.eye(3)
    if far:  # small and far: a few digits of the coordinates left for the shape
        scale, shift = float(10 ** rng.uniform(-3, -1)), rng.normal(size=3) * 1e6
    if plain:  # the same case in its own frame: thickness and size follow the scale
        rot, shift = np.eye(3), np.zeros(3)
        scale = 1.0
    case["points"] = (np.asarray(case["points"]) @ rot.T * scale + shift).tolist()
    gap = case["gap"] * scale
    layers = int(rng.integers(1, 4))
    fraction = rng.uniform(0.01, 0.6) if rng.random() < 0.8 else rng.uniform(0.5, 3.0)
    thickness = None if rng.random() < 0.4 else float(gap * fraction / layers)
    edge = mean_edge(case["points"], case["quads"], case["tris"])
    size = None if rng.random() < 0.6 else float(edge * rng.choice([0.5, 1.0, 2.0] if family != "gmsh" else [1.0, 2.0]))
    depth = 2 * layers * (thickness if thickness is not None else edge)
    case.update(family=family, layers=layers, thickness=thickness, size=size, scale=scale,
                rotated=bool((rot != np.eye(3)).any()),
                shift=float(np.abs(shift).max()), over_fill=bool(depth >= gap), gap=gap)
    return case


def describe(case):
    return (f"{case['name']} {case['detail']}{' rotated,' if case['rotated'] else ''} scale {case['scale']:.3g} "
            f"shift {case['shift']:.3g}; "
            f"layers {case['layers']} thickness {case['thickness']} size {case['size']} gap {case['gap']:.3g}"
            f"{' (over-filled)' if case['over_fill'] else ''}")


# ---- one case ----

class Stop(Exception):
    """Raised by the alarm's handler."""


def on_alarm(signum, frame):
    raise Stop("alarm")


def sigint_on_alarm(signum, frame):
    os.kill(os.getpid(), signal.SIGINT)


def run_case(case, alarm=None, sigint=False):
    """The outcome of one call; with `alarm`, after that many seconds a SIGALRM handler raises Stop,
    or with `sigint` sends SIGINT, which raises KeyboardInterrupt."""
    import pymavlor as pm
    from test_pave_volume import cell_ids, check_paved, envelope
    c = pm.Coords(3)
    env = envelope(c, case["points"], case["quads"], case["tris"])
    facets = [cell_ids(env, s).tolist() for s in range(len(env))]
    xyz = [c.acquire(i).position() for i in range(c.capacity())]
    count, before = c.node_count(), c.capacity()
    held = [c.refcount(i) for i in range(before)]
    try:
        if alarm is not None:
            signal.signal(signal.SIGALRM, sigint_on_alarm if sigint else on_alarm)
            signal.signal(signal.SIGINT, signal.default_int_handler)
            signal.setitimer(signal.ITIMER_REAL, alarm)
        try:
            r = pm.pave_volume(env, layers=case["layers"], thickness=case["thickness"], size=case["size"])
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except (RuntimeError, Stop, KeyboardInterrupt) as e:
        text = str(e)
        kind = next((k for k, t in REFUSALS.items() if t in text and (k != "envelope" or case["family"] == "odd")),
                    None)
        if alarm is not None and (isinstance(e, (Stop, KeyboardInterrupt)) or "(computation interrupted)" in text):
            kind = "interrupted: " + type(e).__name__ + (" (core)" if "(computation interrupted)" in text else "")
        elif not isinstance(e, RuntimeError):
            return "finding", f"{type(e).__name__}: {e}"
        c.gc()
        if kind is None:
            return "finding", "unexpected message: " + text
        if c.node_count() != count:
            return "finding", f"{c.node_count() - count} node(s) kept after: {text}"
        if [c.refcount(i) for i in range(before)] != held:
            return "finding", f"references on envelope nodes changed after: {text}"
        if [cell_ids(env, s).tolist() for s in range(len(env))] != facets:
            return "finding", "envelope changed by a refusal"
        detail = text[len(REFUSALS["core"]):].split(")")[0] if kind == "core" else text
        return ("" if kind.startswith("interrupted") else "refused ") + kind, detail
    except BaseException as e:  # an internal failure derives from BaseException
        return "finding", f"{type(e).__name__}: {e}"
    kinds = r.element_types()
    try:
        if [k for k in ORDER if k in kinds] != kinds:
            raise AssertionError(f"kinds {kinds} out of order")
        cells = check_paved(c, env, r, kinds, before)
        if [cell_ids(env, s).tolist() for s in range(len(env))] != facets:
            raise AssertionError("envelope changed")
        if [c.acquire(i).position() for i in range(len(xyz))] != xyz:
            raise AssertionError("envelope nodes moved")
        uses = Counter(int(i) for v in cells.values() for i in v.ravel())
        if [c.refcount(i) - uses[i] for i in range(before)] != held:
            raise AssertionError("references on envelope nodes other than the cells'")
    except AssertionError as e:
        where = traceback.extract_tb(e.__traceback__)[-1]
        return "finding", f"returned mesh fails a check (line {where.lineno}: {where.line}) {e}".strip()
    return "meshed", " ".join(f"{k}:{len(v)}" for k, v in cells.items())


def worker(seed, indices, families, far, interrupt):
    faulthandler.enable()
    for i in indices:
        case = make_case(seed, i, False, families, far)
        print(json.dumps(["start", i, case_fields(case)]), flush=True)
        t0 = time.perf_counter()
        outcome, detail = run_case(case)
        if interrupt and outcome != "finding":
            # Again, stopped at a random moment of the same call.
            alarm = (time.perf_counter() - t0) * np.random.default_rng([seed, i, 1]).uniform(0.0, 1.1) + 1e-6
            outcome, detail = run_case(case, alarm, i % 2 == 1)
        print(json.dumps(["end", i, outcome, detail, time.perf_counter() - t0]), flush=True)


# ---- the driver: workers in subprocesses, restarted past a crash or a case over the time limit ----

def drive(seed, indices, limit, results, lock, options):
    todo = list(indices)
    while todo:
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", str(seed), ",".join(map(str, todo))] + options
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(x) for x in proc.stdout] + [lines.put(None)], daemon=True).start()
        errs = []
        threading.Thread(target=lambda: errs.extend(proc.stderr), daemon=True).start()
        current, fields, started = None, None, time.monotonic()
        while True:
            try:
                line = lines.get(timeout=max(0.1, limit - (time.monotonic() - started)))
            except queue.Empty:
                proc.kill()  # our own worker, past the limit on `current`
                proc.wait()
                with lock:
                    results.append(dict(index=current, outcome="finding", detail=f"over {limit} s",
                                        **fields))
                todo = todo[todo.index(current) + 1:]
                break
            if line is None:
                proc.wait()
                if current is not None:
                    tail = "".join(x for x in errs[-40:] if not x.startswith("Extension modules"))
                    with lock:
                        results.append(dict(index=current, outcome="finding",
                                            detail=f"worker died (code {proc.returncode}):\n{tail}",
                                            **fields))
                    todo = todo[todo.index(current) + 1:]
                else:
                    todo = []
                break
            msg = json.loads(line)
            if msg[0] == "start":
                _, current, fields = msg
                started = time.monotonic()
            else:
                _, i, outcome, detail, seconds = msg
                with lock:
                    results.append(dict(index=i, outcome=outcome, detail=detail, seconds=seconds, **fields))
                current = None


def case_fields(case):
    return dict(family=case["family"], name=case["name"], over_fill=case["over_fill"], describe=describe(case))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--first", type=int, default=0, help="index of the first case")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--limit", type=float, default=300.0, help="seconds a case may take")
    ap.add_argument("--case", help="SEED:INDEX, run one case in this process and print it")
    ap.add_argument("--plain", action="store_true", help="with --case: unrotated, unscaled, at the origin")
    ap.add_argument("--families", default=",".join(FAMILIES), help="comma-separated subset of " + ", ".join(FAMILIES))
    ap.add_argument("--far", action="store_true", help="every envelope small (1e-3 to 1e-1) and about 1e6 away")
    ap.add_argument("--interrupt", action="store_true",
                    help="run each case twice, the second time stopped by a signal handler at a random moment")
    ap.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    ap.add_argument("--json", help="write every outcome to this file")
    a = ap.parse_args()
    families = tuple(a.families.split(","))
    if a.worker:
        worker(int(a.worker[0]), [int(i) for i in a.worker[1].split(",")], families, a.far, a.interrupt)
        return
    if a.case:
        seed, i = map(int, a.case.split(":"))
        faulthandler.enable()
        case = make_case(seed, i, a.plain, families, a.far)
        print(describe(case))
        print(*run_case(case))
        return
    indices = list(range(a.first, a.first + a.count))
    results, lock = [], threading.Lock()
    t0 = time.perf_counter()
    options = ["--families", a.families] + (["--far"] if a.far else []) + (["--interrupt"] if a.interrupt else [])
    threads = [threading.Thread(target=drive, args=(a.seed, indices[j::a.jobs], a.limit, results, lock, options))
               for j in range(a.jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.sort(key=lambda r: r["index"])
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)
    print(f"{len(results)} cases, seed {a.seed}, {time.perf_counter() - t0:.0f} s\n")
    table = Counter((r["family"], r["outcome"] + (" (over-filled)" if r["over_fill"] and r["outcome"].startswith("refused")
                                                  else "")) for r in results)
    outcomes = sorted({o for _, o in table})
    print(f"{'outcome':36}" + "".join(f"{fam:>8}" for fam in FAMILIES) + f"{'all':>8}")
    for o in outcomes:
        print(f"{o:36}" + "".join(f"{table[fam, o]:>8}" for fam in FAMILIES) + f"{sum(table[f, o] for f in FAMILIES):>8}")
    core = Counter(re.sub(r"-?[0-9][0-9.e+-]*", "#", r["detail"])[:90] for r in results
                   if r["outcome"] == "refused core")
    if core:
        print("\ncore refusals (wrapped):")
        for text, n in core.most_common():
            print(f"  {n:4}  {text}")
    findings = [r for r in results if r["outcome"] == "finding"]
    print(f"\n{len(findings)} finding(s)")
    for r in findings:
        print(f"- {a.seed}:{r['index']} {r['describe']}\n    {r['detail']}")
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
