"""Field operations over 10^7 values: the C++ core at 1 thread and at every thread against numpy
in the same run, beside the machine's copy bandwidth (a parallel memcpy of the same size).

Runs build/<dir>/bench/bench_field (PYMAVLOR_BUILD, default build/release), which caps oneTBB's
pool with global_control, and times numpy's single-threaded equivalents on arrays of the same size;
a ratio is numpy time / our time (above 1 we are faster). Then, through the Python module,
node-field comparisons, masks, restrict, xty and products of two fields on 10^6 nodes x 10
components against numpy.where, a fancy-index gather, numpy.dot and numpy's element-wise
operators; the products once on the same support and once with the right operand on another
support over the same nodes."""
import os
import re
import subprocess
import sys

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)

N = 10_000_000
ROOT, BUILD = timing.ROOT, timing.BUILD


def best(f, runs=5):
    return timing.best(f, runs, scale=1e3)


def main():
    exe = os.path.join(BUILD, "bench", "bench_field")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout
    ours = {}
    for line in out.splitlines():
        m = re.match(r"(.+?)\s+([\d.]+) ms\s+([\d.]+) ms$", line)
        if m:
            ours[m.group(1).strip()] = (float(m.group(2)), float(m.group(3)))
    threads = re.search(r"\((\d+) threads", out).group(1)
    rng = np.random.default_rng(0)
    a, b = rng.random(N), rng.random(N)
    ref = {
        "a+b": best(lambda: a + b),
        "a*2": best(lambda: a * 2.0),
        "exp": best(lambda: np.exp(a)),
        "sqrt": best(lambda: np.sqrt(a)),
        "psca": best(lambda: a * b),
        "sum": best(lambda: a.sum()),
        "masked copy": best(lambda: np.where((a >= 0.25) & (a <= 0.75), 1.0, 0.0)),
        "component update": best(lambda: a.__iadd__(0.0)),
    }
    copy_one, copy_all = ours["copy bandwidth"]
    print(f"{N} values; ratio = numpy time / our time (above 1: we are faster); 1 thread and {threads} threads")
    print(f"copy bandwidth (parallel memcpy, read + write): {2 * 8e-6 * N / copy_one:.1f} GB/s at 1 thread, "
          f"{2 * 8e-6 * N / copy_all:.1f} GB/s at {threads} threads ({copy_all:.2f} ms per 10^7 values)")
    print(f"{'operation':<18}{'numpy ms':>10}{'1 thread':>10}{'ratio':>8}{'N threads':>11}{'ratio':>8}"
          f"{'vs copy':>9}")
    for k, t in ref.items():
        one, many = ours.get(k, (float("nan"), float("nan")))
        print(f"{k:<18}{t:>10.2f}{one:>10.2f}{t / one:>8.2f}{many:>11.2f}{t / many:>8.2f}{many / copy_all:>9.2f}")
    print("(vs copy: our time at all threads over the parallel memcpy time)")


def module_level():
    sys.path.insert(0, os.path.join(BUILD, "pkg"))
    import pymavlor as pm

    nodes, width = N // 10, 10
    x = (np.arange(nodes) * 0.6180339887498949) % 1.0
    c = pm.Coords(1)
    ns = [c.add_node([v]) for v in x]
    m = pm.Mesh(c, "POI1")
    for n in ns:
        m[0].add_cell([n])
    rng = np.random.default_rng(1)
    perm = rng.permutation(nodes)
    shuffled = pm.Mesh(c, "POI1")
    for i in perm:
        shuffled[0].add_cell([ns[i]])
    # Column k holds frac(x + k / 10): ten distinct columns built from the positions.
    p = pm.positions(m)
    f = p.rename_component("X", "C0")
    for k in range(1, width):
        f = f | (p + k / width).rename_component("X", f"C{k}")
    f = f - pm.mask_node(f, ge=1.0)  # back into [0, 1)
    g = f * 0.5
    g_elsewhere = pm.restrict(g, shuffled)
    a = (x[:, None] + np.arange(width) / width) % 1.0
    b = a * 0.5
    cases = [
        ("f > 0.5", lambda: f > 0.5, lambda: (a > 0.5).astype(float)),
        ("mask band", lambda: f.mask(ge=0.25, le=0.75), lambda: np.where((a >= 0.25) & (a <= 0.75), 1.0, 0.0)),
        ("restrict", lambda: pm.restrict(f, shuffled), lambda: a[perm]),
        ("xty", lambda: pm.xty(f, g), lambda: np.dot(a.ravel(), b.ravel())),
        ("f * g", lambda: f * g, lambda: a * b),
        ("f / g", lambda: f / g, lambda: a / b),
        ("f ** g", lambda: f ** g, lambda: a ** b),
        # g on another support over the same nodes: each pair computed from the two reads, held once.
        ("f * g elsewhere", lambda: f * g_elsewhere, lambda: a * b),
        ("xty elsewhere", lambda: pm.xty(f, g_elsewhere), lambda: np.dot(a.ravel(), b.ravel())),
    ]
    print(f"\n{nodes} nodes x {width} components through the module; ratio = numpy time / our time")
    print(f"{'operation':<18}{'numpy ms':>10}{'ours ms':>10}{'ratio':>8}")
    for name, ours, ref in cases:
        with np.errstate(divide="ignore", invalid="ignore"):
            t_ours, t_ref = best(ours, 3), best(ref, 3)
        print(f"{name:<18}{t_ref:>10.2f}{t_ours:>10.2f}{t_ref / t_ours:>8.2f}")


if __name__ == "__main__":
    main()
    module_level()
