"""The smallest dihedral angle and the cell count of every triangulate_volume and pave_volume case of
check_meshers_same.py, beside those of another build (run in a child process on its package).

    PYTHONPATH=build/release/pkg python3 bench/worst_volume_angles.py [--old DIR] [--only WORD]
"""
import argparse
import os
import subprocess
import sys

import numpy as np

import pymavlor as pm

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_meshers_same as same  # noqa: E402
from bench_triangulate_volume import dihedral_angles  # noqa: E402


def worst(result):
    """Smallest dihedral angle (degrees) over the TET4 cells of a mesh, and their count."""
    a = pm.to_arrays({"m": result})
    tags = np.asarray(a["node_tags"])
    index = np.zeros(int(tags.max()) + 1, int)
    index[tags] = np.arange(len(tags))
    xyz = np.asarray(a["node_coords"]).reshape(-1, 3)
    for kind, conn, *_ in a["blocks"]:
        if str(kind) == "TET4":
            cells = index[np.asarray(conn).reshape(-1, 4)]
            x = xyz[cells]
            x = x - x.mean(axis=(0, 1))
            return float(dihedral_angles(x / np.abs(x).max()).min()), len(cells)
    return float("nan"), 0


def lines(only):
    out = []
    for name, call in list(same.volume_cases()) + list(same.pave_cases()):
        if only and only not in name:
            continue
        with same.captured():
            try:
                r = call()
                text = "%8.3f %8d" % worst(r)
            except Exception as e:  # noqa: BLE001
                text = f"refused {type(e).__name__}"
        out.append((name, text))
    return out


def compare(lines, script):
    """Prints `lines(only)` (name, text) beside the same lines of `script` run on the build in --old,
    flagging each whose angle is lower; --raw prints them alone (the child's part)."""
    p = argparse.ArgumentParser()
    p.add_argument("--old")
    p.add_argument("--only")
    p.add_argument("--raw", action="store_true")
    args = p.parse_args()
    new = lines(args.only)
    if args.raw:
        for n, t in new:
            print(f"{n}\t{t}")
        return
    old = {}
    if args.old:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(args.old, "pkg"), os.path.dirname(script)]))
        cmd = [sys.executable, script, "--raw"] + (["--only", args.only] if args.only else [])
        for row in subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout.splitlines():
            n, t = row.split("\t")
            old[n] = t
    for n, t in new:
        o = old.get(n, "")
        flag = ""
        try:
            if float(t.split()[0]) < float(o.split()[0]) - 1e-9:
                flag = "  WORSE"
        except (ValueError, IndexError):
            pass
        print(f"{n:60} new {t:20} old {o:20}{flag}", flush=True)


if __name__ == "__main__":
    compare(lines, os.path.abspath(__file__))
