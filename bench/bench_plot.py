"""A TRI3 mesh of about 10^6 triangles saved as an 800 x 600 PNG, against matplotlib's tripcolor of the same
triangulation in one colour; then the SVG's size in bytes and the peak memory of each. Then field pictures: the
same mesh coloured by a node field at smooth=0 against tripcolor's flat shading of the same values, and a
62,500-cell mesh at smooth=4 against tripcolor's gouraud shading. Last, an evolution chart: six curves of
10^5 points each, lines and markers, against matplotlib's plot of the same curves. Last, the cost of fitting
the texts: a field picture and a chart whose values run to 1.37e8 (labels switch form, the colour bar moves,
the chart's label area grows) against the same pictures with values between 0 and 1.

Run from the build tree:
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_plot.py [squares_per_side]
"""
import os
import resource
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import best  # noqa: E402


def grid(n):
    """Node tags 1.., coordinates and TRI3 connectivity (tags) of an n x n square cut in 2 n^2 triangles."""
    i, j = np.meshgrid(np.arange(n + 1), np.arange(n + 1), indexing="ij")
    xy = np.stack([i.ravel(), j.ravel()], axis=1).astype(float) / n
    tag = lambda a, b: a * (n + 1) + b
    a, b = [x.ravel() for x in np.meshgrid(np.arange(n), np.arange(n), indexing="ij")]
    p, q, r, s = tag(a, b), tag(a + 1, b), tag(a + 1, b + 1), tag(a, b + 1)
    tris = np.concatenate([np.stack([p, q, r], axis=1), np.stack([p, r, s], axis=1)])
    return xy, tris


WORKER = r"""
import resource, sys, time
import numpy as np
sys.path[:0] = [sys.argv[3], sys.argv[4]]
from bench_plot import grid
n, what = int(sys.argv[1]), sys.argv[2]
out = sys.argv[5]
if what.startswith("labels"):
    import pymavlor as pm
    lo, hi = (9.9e6, 1.37e8) if what.endswith("large") else (0.0, 1.0)
    xy, tris = grid(n)
    tags = np.arange(1, len(xy) + 1, dtype=np.int64)
    meshes, fields, _ = pm.from_arrays(pm.Coords(2), tags, xy.ravel(),
                                       [("TRI3", (tris + 1).ravel().astype(np.int64), ["s"])],
                                       node_fields=[(["von_mises"], tags, lo + (hi - lo) * xy[:, 0])])
    mesh, field = meshes["s"], fields[0]
    chart = pm.SubEvolution([(2e-5 * k, lo + (hi - lo) * k / 10) for k in range(11)]) | \
        pm.SubEvolution([(2e-5 * k, lo + (hi - lo) * k / 20) for k in range(11)])
    def draw():
        mesh.plot(field=field, view=(0, 90, 1), save=out, show_axes=False, title="plate: von Mises stress [Pa]")
        chart.plot(save=out, x_label="displacement [m]", y_label="load [N/m]", title="load-displacement")
    what = "curves"
elif what.endswith("curves"):
    x = np.linspace(0.0, 10.0, n)
    curves = [np.sin(x + k) + 0.1 * k for k in range(6)]
    if what.startswith("pymavlor"):
        import pymavlor as pm
        e = pm.SubEvolution(list(zip(x.tolist(), curves[0].tolist())))
        for y in curves[1:]:
            e = e | pm.SubEvolution(list(zip(x.tolist(), y.tolist())))
        draw = lambda: e.plot(save=out, title="six curves")
    else:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        def draw():
            fig, ax = plt.subplots(figsize=(8, 6), dpi=100)
            for k, y in enumerate(curves):
                ax.plot(x, y, marker="o", markersize=3, linewidth=2, label=f"zone {k}")
            ax.set_title("six curves")
            ax.grid(True)
            ax.legend()
            fig.savefig(out)
            plt.close(fig)
    what = "curves"
else:
    xy, tris = grid(n)
    values = np.sin(3 * xy[:, 0]) * np.cos(2 * xy[:, 1])
if what == "curves":
    pass
elif what.startswith("pymavlor"):
    import pymavlor as pm
    tags = np.arange(1, len(xy) + 1, dtype=np.int64)
    meshes, fields, _ = pm.from_arrays(pm.Coords(2), tags, xy.ravel(),
                                       [("TRI3", (tris + 1).ravel().astype(np.int64), ["s"])],
                                       node_fields=[(["T"], tags, values)])
    mesh, field = meshes["s"], fields[0]
    if what == "pymavlor":
        draw = lambda: mesh.plot(view=(0, 90, 1), save=out, show_axes=False)
    else:
        smooth = int(what[-1])
        draw = lambda: mesh.plot(field=field, smooth=smooth, view=(0, 90, 1), save=out, show_axes=False)
else:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.tri as mtri
    t = mtri.Triangulation(xy[:, 0], xy[:, 1], tris)
    def draw():
        fig = plt.figure(figsize=(8, 6), dpi=100)
        ax = fig.add_axes([0, 0, 1, 1])
        if what == "matplotlib":
            ax.tripcolor(t, facecolors=np.zeros(len(tris)), cmap="Blues", edgecolors="k", linewidth=0.1)
        elif what == "matplotlib-flat":
            ax.tripcolor(t, values, shading="flat")
        else:
            ax.tripcolor(t, values, shading="gouraud")
        ax.set_axis_off()
        fig.savefig(out)
        plt.close(fig)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
times = []
for _ in range(3):
    t0 = time.perf_counter()
    draw()
    times.append(time.perf_counter() - t0)
print(min(times), (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024)
"""


def run(n, what, out):
    here = os.path.dirname(os.path.abspath(__file__))
    pkg = next((p for p in sys.path if os.path.exists(os.path.join(p, "pymavlor"))), "")
    r = subprocess.run([sys.executable, "-c", WORKER, str(n), what, here, pkg, out], capture_output=True, text=True)
    if r.returncode:
        raise SystemExit(r.stderr)
    seconds, peak = r.stdout.split()
    return float(seconds), float(peak)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 708
    print(f"TRI3 square: {2 * n * n} triangles, 800 x 600 picture")
    with tempfile.TemporaryDirectory() as d:
        ours, our_mem = run(n, "pymavlor", os.path.join(d, "a.png"))
        ref, ref_mem = run(n, "matplotlib", os.path.join(d, "b.png"))
        svg, _ = run(n, "pymavlor", os.path.join(d, "a.svg"))
        svgz, _ = run(n, "pymavlor", os.path.join(d, "a.svgz"))
        print(f"  PNG  pymavlor {ours * 1e3:8.1f} ms (peak +{our_mem:6.0f} MB)   matplotlib tripcolor "
              f"{ref * 1e3:8.1f} ms (peak +{ref_mem:6.0f} MB)   ratio {ours / ref:.2f}")
        for label, mine, theirs, size in (("field smooth=0", "pymavlor-field0", "matplotlib-flat", n),
                                          ("field smooth=4", "pymavlor-field4", "matplotlib-gouraud", 177)):
            a, am = run(size, mine, os.path.join(d, "c.png"))
            b, bm = run(size, theirs, os.path.join(d, "d.png"))
            print(f"  {label} ({2 * size * size} triangles): pymavlor {a * 1e3:8.1f} ms (peak +{am:6.0f} MB)   "
                  f"matplotlib {b * 1e3:8.1f} ms (peak +{bm:6.0f} MB)   ratio {a / b:.2f}")
        a, am = run(100000, "pymavlor-curves", os.path.join(d, "e.png"))
        b, bm = run(100000, "matplotlib-curves", os.path.join(d, "f.png"))
        print(f"  chart, 6 curves x 10^5 points: pymavlor {a * 1e3:8.1f} ms (peak +{am:6.0f} MB)   "
              f"matplotlib plot {b * 1e3:8.1f} ms (peak +{bm:6.0f} MB)   ratio {a / b:.2f}")
        a, _ = run(20, "labels-large", os.path.join(d, "g.png"))
        b, _ = run(20, "labels-plain", os.path.join(d, "h.png"))
        print(f"  texts fitted (field + chart PNG): values to 1.37e8 {a * 1e3:8.1f} ms   values in [0, 1] "
              f"{b * 1e3:8.1f} ms   ratio {a / b:.2f}")
        print(f"  SVG  {svg * 1e3:8.1f} ms, {os.path.getsize(os.path.join(d, 'a.svg')) / 1e6:.1f} MB;  "
              f"SVGZ {svgz * 1e3:8.1f} ms, {os.path.getsize(os.path.join(d, 'a.svgz')) / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
