"""Archive save/load of matrices against numpy: a literal block holding a 2-D Laplacian's entries (as
many as the largest side asks, 2.4·10^6 for 700²) beside numpy.savez / numpy.load of its COO arrays,
and a heat-conduction model with its assembled stiffness (computed block, Dirichlet pairs) saved,
loaded and assembled again. Best of 3, files flushed to disk. Usage: bench_archive_matrix.py [side]."""
import os
import sys
import tempfile

import numpy as np

from timing import ROOT, best

sys.path.insert(0, os.path.join(ROOT, "tests"))
import pymavlor as pm  # noqa: E402
from matrix_builders import from_scipy, laplace_2d  # noqa: E402


def grid_heat(side):
    c = pm.Coords(2)
    nodes = [c.add_node([float(i), float(j)]) for j in range(side) for i in range(side)]
    mesh = pm.Mesh(c, "QUA4")
    for j in range(side - 1):
        for i in range(side - 1):
            a = j * side + i
            mesh[0].add_cell([nodes[a], nodes[a + 1], nodes[a + side + 1], nodes[a + side]])
    heat = pm.heat_conduction(pm.FiniteElementSpace(mesh))
    imposed, mults = pm.Mesh(c, "POI1"), pm.Mesh(c, "POI1")
    for n in nodes[:side]:
        imposed[0].add_cell([n])
        mults[0].add_cell([c.add_node(list(n.position()))])
    model = heat | pm.dirichlet(heat, "T", imposed, mults)
    mat = pm.material_field(model, [("k", 1.0)])
    return model, pm.stiffness(model, mat), mat


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 700
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "m.pym")
    a = laplace_2d(side, side)
    m, _, _ = from_scipy(a)
    coo = a.tocoo()
    arrays = {"r": coo.row.astype(np.uint64), "c": coo.col.astype(np.uint64), "v": coo.data}

    def np_save():
        with open(os.path.join(folder, "m.npz"), "wb") as f:
            np.savez(f, **arrays)
            f.flush()
            os.fsync(f.fileno())

    def np_load():
        z = np.load(os.path.join(folder, "m.npz"))
        return [z[k] for k in arrays]

    save = best(lambda: pm.save(path, {"m": m}))
    load = best(lambda: pm.load(path))
    np_save()
    print(f"literal block, {m.entry_count()} entries, {os.path.getsize(path) / 1e6:.1f} MB:")
    print(f"  save {save:.3f} s (numpy.savez {best(np_save):.3f} s), load {load:.3f} s (numpy.load {best(np_load):.3f} s)")

    model, k, mat = grid_heat(side // 2)
    objects = {"model": model, "k": k, "mat": mat}
    save = best(lambda: pm.save(path, objects))
    load = best(lambda: pm.load(path))
    # Cold: a loaded model keeps no pattern, as a model just built.
    again = best(lambda: pm.load(path)["k"].assemble()) - load
    cold = best(lambda: (lambda g: pm.stiffness(g["model"], g["mat"]))(pm.load(path))) - load
    print(f"heat model on {(side // 2) ** 2} nodes with its stiffness, {os.path.getsize(path) / 1e6:.1f} MB:")
    print(f"  save {save:.3f} s, load {load:.3f} s; then the loaded matrix assembled {again:.3f} s, the loaded "
          f"model's stiffness {cold:.3f} s")


if __name__ == "__main__":
    main()
