"""How late Ctrl-C stops triangulate_volume, at every stage of a large run.

The unit box, its faces cut into squares of side h (two triangles each), is filled at size h:
about 18.5 / h³ cells, 10.7 million at h = 0.012. A first run is watched: a 5 ms timer's handler
notes the time whenever the mesher looks for Ctrl-C, so the longest stretch between two looks is
the worst delay a signal can meet, in wall time and in the calling thread's own CPU time (the part
a loaded machine does not stretch), and where in the run it came. Then the run is interrupted at
fractions of its time, late stages included, each time printing the delay from SIGINT to the
KeyboardInterrupt. The bound is 0.5 s on a quiet machine; run alone, and under `taskset -c 0` for
one core, where the mesher's own loops are the only ones to look.

Run from the build tree (takes minutes at the default size):
    PYTHONPATH=build/<dir>/pkg python3 bench/bench_triangulate_volume_interrupt.py [h [fraction ...]]
"""
import os
import signal
import subprocess
import sys
import time

import numpy as np

import timing  # noqa: F401,E402  (bench/ is the script folder)
from bench_pave_volume import cube_surface

import pymavlor as pm


def box_envelope(k):
    """The unit box's TRI3 surface, each face cut k × k, on a new Coords."""
    points, quads, _ = cube_surface(k)
    tris = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])
    c = pm.Coords(3)
    return pm.from_arrays(c, list(range(len(points))), points.ravel().tolist(),
                          [("TRI3", tris.ravel().tolist(), ["env"])])[0]["env"]


def watched(call):
    """(seconds, cells, the five longest stretches between looks as (wall, cpu, at))."""
    marks = []

    def note(*_):
        marks.append((time.perf_counter(), time.thread_time()))

    old = signal.signal(signal.SIGALRM, note)
    note()
    signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
    try:
        result = call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    note()
    t0 = marks[0][0]
    gaps = sorted(((b[0] - a[0], b[1] - a[1], a[0] - t0) for a, b in zip(marks, marks[1:])), reverse=True)
    return marks[-1][0] - t0, result[0].cell_count(), gaps[:5]


def interrupted(call, after):
    """The delay from SIGINT, sent `after` seconds in by another process, to the KeyboardInterrupt;
    None when the call returned first."""
    user = subprocess.Popen(["sh", "-c", "sleep %r; kill -INT %d; date +%%s.%%N" % (after, os.getpid())],
                            stdout=subprocess.PIPE, text=True)
    try:
        call()
    except KeyboardInterrupt as e:
        raised = time.time()
        assert str(e) == "computation interrupted", repr(str(e))
        return raised - float(user.communicate()[0])
    while user.poll() is None:  # the signal may come yet
        try:
            user.wait()
        except KeyboardInterrupt:
            pass
    return None


def main():
    h = float(sys.argv[1]) if len(sys.argv) > 1 else 0.012
    fractions = [float(f) for f in sys.argv[2:]] or [0.3, 0.6, 0.8, 0.9, 0.97]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    k = round(1 / h)
    print(f"unit box, faces cut {k} x {k}, size {h}; {len(os.sched_getaffinity(0))} core(s)", flush=True)
    envelope = box_envelope(k)
    seconds, cells, gaps = watched(lambda: pm.triangulate_volume(envelope, size=h))
    print(f"{cells} cells in {seconds:.1f} s; longest stretches without a look for Ctrl-C:")
    for wall, cpu, at in gaps:
        print(f"  {wall:.3f} s wall, {cpu:.3f} s CPU of the calling thread, {at:.1f} s in ({at / seconds:.0%})")
    for f in fractions:
        envelope = box_envelope(k)
        late = interrupted(lambda: pm.triangulate_volume(envelope, size=h), f * seconds)
        shown = "returned before the signal" if late is None else f"KeyboardInterrupt {late:.3f} s after SIGINT"
        print(f"  SIGINT at {f:.0%} of the run: {shown}", flush=True)


if __name__ == "__main__":
    main()
