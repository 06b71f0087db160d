"""Shared pieces of the bench scripts: the build folder and a best-of timer."""
import os
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PYMAVLOR_BUILD", os.path.join(ROOT, "build", "release"))


def best(f, runs=3, scale=1.0):
    """The shortest of `runs` calls of f, in seconds times `scale`."""
    t = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t) * scale
