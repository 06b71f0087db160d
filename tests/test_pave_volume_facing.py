"""pave_volume where facing fronts meshed unlike each other close in: a box of side 3 (12 quadrangles
a side) round a unit cavity meshed finer or coarser, three layers of 0.25 across a gap of 1. The
fronts come within merging reach in the second layer but do not close up node for node; merged
at a few nodes, they pinched the two sheets together there, the third layer could not grow from
the pinches, and the whole call went in again at half the thickness."""
import numpy as np
import pytest

import pymavlor as pm
from test_pave_volume import cell_ids, check_paved, envelope
from test_pave_volume_layers import depth, dihedrals


def box_quads(k, size, shift, outward):
    """The surface of the cube [shift, shift + size]^3, k quadrangles a side, normals out of the
    cube (`outward`) or into it (a cavity)."""
    index, quads = {}, []

    def node(p):
        return index.setdefault(tuple(np.round(p, 12)), len(index))

    for axis in range(3):
        u, v = [a for a in range(3) if a != axis]
        for side in (0, 1):
            for i in range(k):
                for j in range(k):
                    corners = []
                    for di, dj in ((0, 0), (1, 0), (1, 1), (0, 1)):
                        p = np.zeros(3)
                        p[axis], p[u], p[v] = side * size, (i + di) * size / k, (j + dj) * size / k
                        corners.append(node(p + shift))
                    # (u, v) turns about +axis for axis 0 and 2, about -axis for axis 1
                    out = (1 if side else -1) * (1 if outward else -1) * (-1 if axis == 1 else 1)
                    quads.append(corners if out > 0 else corners[::-1])
    return np.array(list(index)), quads


def cavity_in_box(inner):
    p, q = box_quads(12, 3.0, np.zeros(3), True)
    pc, qc = box_quads(inner, 1.0, np.ones(3), False)
    return np.vstack([p, pc]), q + [[v + len(p) for v in f] for f in qc]


@pytest.mark.parametrize("inner", [5, 6])
def test_unlike_facing_fronts_stay_apart_at_the_asked_thickness(inner, capfd):
    points, quads = cavity_in_box(inner)
    c = pm.Coords(3)
    env = envelope(c, points.tolist(), quads, [])
    before = c.capacity()
    result = pm.pave_volume(env, layers=3, thickness=0.25)
    assert "pave_volume" not in capfd.readouterr().err  # not grown again thinner
    kinds = result.element_types()
    check_paved(c, env, result, kinds, before)
    hexes = [np.array([c.acquire(int(i)).position() for i in row]) for row in cell_ids(result, kinds.index("HEX8"))]
    # the first layer, on the envelope, as deep as asked
    first = [depth(x)[0] for x, row in zip(hexes, cell_ids(result, kinds.index("HEX8"))) if (row[4:] < before).all()]
    assert len(first) == len(quads)
    assert min(first) > 0.9 * 0.25 and max(first) < 1.1 * 0.25
    # the void between the pyramids is thin, but its tetrahedra are not slivers (under 2 degrees with
    # the fronts pinched, 3.8 to 4.4 while the core mesher kept every inner vertex it placed)
    tets = np.array([[c.acquire(int(i)).position() for i in row] for row in cell_ids(result, kinds.index("TET4"))])
    assert dihedrals(tets).min() > 6.0
