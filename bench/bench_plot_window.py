"""Redraws of the interactive window: a TRI3 mesh of about 50,000 triangles shown with the SDL dummy
driver, redrawn once per wheel event fed through the test probe, against matplotlib's Agg
`canvas.draw()` of the same triangulation; the time per redraw and the ratio.

Run from the build tree (the probe module comes from the test build):
    PYTHONPATH=build/<dir>/pkg:build/<dir>/probe python3 bench/bench_plot_window.py [squares_per_side]
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

WORKER = r"""
import sys, time
import numpy as np
sys.path[:0] = [sys.argv[3]]
from bench_plot import grid
n, what, events = int(sys.argv[1]), sys.argv[2], int(sys.argv[4])
xy, tris = grid(n)
if what == "pymavlor":
    import pymavlor as pm
    import _pymavlor_probe as probe
    tags = np.arange(1, len(xy) + 1, dtype=np.int64)
    meshes, _, _ = pm.from_arrays(pm.Coords(2), tags, xy.ravel(), [("TRI3", (tris + 1).ravel().astype(np.int64), ["s"])])
    mesh = meshes["s"]
    def session(k):
        probe.window_script([("wheel", 1 if i % 2 else -1) for i in range(k)] + [("close",)])
        t0 = time.perf_counter()
        mesh.plot(view=(0, 90, 1), show_axes=False)
        t = time.perf_counter() - t0
        assert len(probe.window_reports()) == k + 1
        return t
    # Opening and the first frame cost the same in both sessions; the difference is k redraws.
    base = min(session(0) for _ in range(3))
    full = min(session(events) for _ in range(3))
    print((full - base) / events)
else:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.tri as mtri
    fig = plt.figure(figsize=(8, 6), dpi=100)
    ax = fig.add_axes([0, 0, 1, 1])
    ax.tripcolor(mtri.Triangulation(xy[:, 0], xy[:, 1], tris), facecolors=np.zeros(len(tris)), cmap="Blues",
                 edgecolors="k", linewidth=0.1)
    ax.set_axis_off()
    fig.canvas.draw()
    times = []
    for i in range(events):
        ax.set_xlim(-0.01 * (i % 2), 1)  # a zoom step, as the wheel does
        t0 = time.perf_counter()
        fig.canvas.draw()
        times.append(time.perf_counter() - t0)
    print(sorted(times)[len(times) // 2])
"""


def run(n, what, events):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", WORKER, str(n), what, here, str(events)], capture_output=True,
                       text=True, env=env)
    if r.returncode:
        raise SystemExit(r.stderr)
    return float(r.stdout.split()[-1])


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 158
    events = 20
    print(f"TRI3 square: {2 * n * n} triangles, 800 x 600 window, {events} wheel events")
    ours = run(n, "pymavlor", events)
    ref = run(n, "matplotlib", events)
    print(f"  redraw  pymavlor {ours * 1e3:8.1f} ms   matplotlib Agg canvas.draw() {ref * 1e3:8.1f} ms   "
          f"ratio {ours / ref:.2f}")


if __name__ == "__main__":
    main()
