"""Shared pieces of the bench scripts: the build folder, a best-of timer and a unit square grid."""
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


def unit_grid(n):
    """The nodes of an n x n grid of the unit square (tags 1…), its QUA4 cells, the tag of node
    (i, j), and each cell's row j, by which the scripts cut it into strips."""
    import numpy as np

    i, j = np.meshgrid(np.arange(n + 1), np.arange(n + 1), indexing="ij")
    xy = np.stack([i.ravel(), j.ravel()], axis=1).astype(float) / n
    tag = lambda a, b: 1 + a * (n + 1) + b  # noqa: E731
    a, b = [x.ravel() for x in np.meshgrid(np.arange(n), np.arange(n), indexing="ij")]
    quads = np.stack([tag(a, b), tag(a + 1, b), tag(a + 1, b + 1), tag(a, b + 1)], axis=1)
    return xy, quads, tag, b
