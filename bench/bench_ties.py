"""Contact and embedded constraints on 10⁵ tied nodes (2-D, two components): our blocks C, Cᵀ (literal
blocks located node by node through the supports) against scipy.sparse assembling a constraint matrix of the
same shape and entries from COO arrays into CSR, in the same run. Build times (projection or location
included) and relation times are reported beside.
Runs build/<dir>/bench/bench_ties (PYMAVLOR_BUILD, default build/release)."""
import os
import re
import subprocess
import sys

import numpy as np
import scipy.sparse as sp

import timing  # noqa: E402  (bench/ is the script folder)


def coo_pair(rows, cols, vals, shape):
    c = sp.coo_matrix((vals, (rows, cols)), shape=shape).tocsr()
    return c, c.T.tocsr()


def same_shape(kind, n, entries):
    """COO arrays with the structure of the constraint: relation k over its tied node and the cell nodes."""
    per = entries // n  # entries of C per tied node
    cell = per // 2 - 1 if kind == "contact" else per - 1
    rng = np.random.default_rng(0)
    rows = np.repeat(np.arange(n), per)
    support = n + n // 2 + 1 if kind == "contact" else 2 * n
    tied = np.arange(n)
    hosts = rng.integers(n, support, size=(n, cell))
    nodes = np.column_stack([tied, hosts])  # n × (cell + 1)
    comps = 2 if kind == "contact" else 1
    cols = (nodes[:, None, :] * comps + np.arange(comps)[None, :, None]).reshape(n, -1)[:, :per].ravel()
    return rows, cols, rng.random(rows.size), (n, support * comps)


def main():
    exe = os.path.join(timing.BUILD, "bench", "bench_ties")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout
    for kind in ("contact", "embedded"):
        m = re.search(kind + r" (\d+) (\S+) (\S+) (\S+) (\d+)", out)
        n, build, blocks, relations, entries = int(m.group(1)), *map(float, m.group(2, 3, 4)), int(m.group(5))
        pairs = 1 if kind == "contact" else 2  # embedded: one pair per component
        arrays = same_shape(kind, n, entries)
        t_coo = timing.best(lambda: coo_pair(*arrays)) * pairs
        print(f"{kind}, {n} nodes: build {build:.3f} s, blocks {blocks:.3f} s, relations {relations:.3f} s; "
              f"scipy COO→CSR of the same C and Cᵀ {t_coo:.3f} s; ratio blocks/scipy {blocks / t_coo:.2f}")


if __name__ == "__main__":
    main()
