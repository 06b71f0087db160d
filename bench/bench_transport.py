"""Transport physics at scale against scipy and numpy, in the same run:
- the Dirichlet blocks C, Cᵀ of 10⁶ constrained nodes (our record: literal blocks from the supports) against
  scipy.sparse building the same C and Cᵀ from COO arrays into CSR;
- the HEX8 conductivity element matrices of a 40³ cube (our kernel, one thread, gradients computed per cell)
  against numpy's batched einsum of the same products from precomputed gradients.
Runs build/<dir>/bench/bench_transport (PYMAVLOR_BUILD, default build/release)."""
import os
import re
import subprocess
import sys

import numpy as np

import timing  # noqa: E402  (bench/ is the script folder)
import scipy.sparse as sp

ROOT, BUILD = timing.ROOT, timing.BUILD


best = timing.best


def main():
    exe = os.path.join(BUILD, "bench", "bench_transport")
    if not os.path.exists(exe):
        sys.exit(f"missing {exe}: build with make build first")
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout
    d = re.search(r"dirichlet (\d+) (\S+) (\S+) (\S+)", out)
    h = re.search(r"hex8 (\d+) (\S+)", out)
    n = int(d.group(1))
    blocks, relations = float(d.group(3)), float(d.group(4))
    rows = np.arange(n)
    ones = np.ones(n)

    def coo_pair():
        c = sp.coo_matrix((ones, (rows, rows + 0)), shape=(n, n)).tocsr()
        return c, c.T.tocsr()

    t_coo = best(coo_pair)
    cells = int(h.group(1))
    ours_hex = float(h.group(2))
    rng = np.random.default_rng(0)
    grads = rng.random((cells, 8, 8, 3))
    weights = rng.random((cells, 8))
    t_einsum = best(lambda: np.einsum("cg,cgai,cgbi->cab", weights, grads, grads, optimize=True), runs=2)
    print(f"Dirichlet, {n} nodes: blocks {blocks:.3f} s, relations {relations:.3f} s; scipy COO→CSR of C and Cᵀ "
          f"{t_coo:.3f} s; ratio blocks/scipy {blocks / t_coo:.2f}")
    print(f"HEX8 conductivity, {cells} cells: kernel {ours_hex:.3f} s (one thread, gradients included); "
          f"numpy einsum {t_einsum:.3f} s (gradients given); ratio {ours_hex / t_einsum:.2f}")


if __name__ == "__main__":
    main()
