"""The pavers on contours of mixed edge lengths: coarsened towards the size row by row instead of
closed two nodes at a time, and grid_surface2's grid at the size inside however fine the contour."""
import math

import numpy as np
import pytest

import pymavlor as pm
from test_pave_surface import quad_corners
from test_triangulate_surface import check_fill, loop

MESHERS = ["pave_surface", "grid_surface", "grid_surface2"]


def half_fine_circle(h):
    """A unit circle cut into edges of h on its upper half and of 0.08 on its lower half."""
    up, low = math.ceil(math.pi / h), math.ceil(math.pi / 0.08)
    t = np.concatenate([math.pi * np.arange(up) / up, math.pi + math.pi * np.arange(low) / low])
    return np.column_stack([np.cos(t), np.sin(t)])


def mixed_contour(seed, nodes):
    """A wavy closed curve cut into 12 pieces, each with its own edge length between 1.5e-4 and 0.08."""
    rng = np.random.default_rng(seed)
    k = np.arange(1, 5)
    amp, phase = rng.uniform(0.02, 0.08, 4), rng.uniform(0, 2 * math.pi, 4)
    s = np.linspace(0, 2 * math.pi, 20001)
    r = 1 + (amp[:, None] * np.sin(k[:, None] * s[None, :] + phase[:, None])).sum(0)
    xy = np.column_stack([r * np.cos(s), r * np.sin(s)])
    arc = np.concatenate([[0], np.cumsum(np.hypot(*np.diff(xy, axis=0).T))])
    bounds = np.concatenate([[0], np.sort(rng.uniform(0, arc[-1], 11)), [arc[-1]]])
    edge = np.exp(rng.uniform(math.log(1.5e-4), math.log(0.08), 12))
    edge[::3] = 1.5e-4
    edge = np.clip(edge * ((bounds[1:] - bounds[:-1]) / edge).sum() / nodes, 1.5e-4, 0.08)
    along = np.concatenate([a + (b - a) * np.arange(max(1, round((b - a) / e))) / max(1, round((b - a) / e))
                            for a, b, e in zip(bounds[:-1], bounds[1:], edge)])
    return np.column_stack([np.interp(along, arc, xy[:, 0]), np.interp(along, arc, xy[:, 1])])


CONTOURS = {
    "half_fine_circle": lambda: half_fine_circle(3.5e-4),
    "mixed_1": lambda: mixed_contour(1, 3000),
    "mixed_2": lambda: mixed_contour(2, 3000),
}


@pytest.mark.parametrize("mesher", MESHERS)
@pytest.mark.parametrize("name", sorted(CONTOURS))
def test_a_contour_of_mixed_edges_is_coarsened_into_quadrangles(mesher, name):
    # Where the short edges meet long ones the rows once failed and the front was closed a few
    # nodes at a time: thousands of triangles (and a time quadratic in the node count).
    c = pm.Coords(2)
    contour = loop(c, CONTOURS[name]().tolist())
    nodes = c.node_count()
    result = getattr(pm, mesher)(contour, "QUA4", size=0.16)
    check_fill(c, contour, result, "QUA4")
    angles, triangles = quad_corners(result)
    quads = len(angles) // 4
    assert triangles <= 0.03 * (quads + triangles)
    assert quads + triangles < 3 * nodes


def deep_edges(result, deep):
    """Lengths of the cell edges with both nodes where `deep` (of a position) holds, each edge once."""
    lengths = {}
    for s in range(len(result)):
        for k in range(result[s].cell_count()):
            nodes = [result.node(s, k, j) for j in range(len(result.cell(s, k)))]
            for a, b in zip(nodes, nodes[1:] + nodes[:1]):
                pa, pb = np.array(a.position()[:2]), np.array(b.position()[:2])
                if deep(pa) and deep(pb):
                    lengths[min(a.id, b.id), max(a.id, b.id)] = float(np.hypot(*(pb - pa)))
    return np.array(list(lengths.values()))


@pytest.mark.parametrize("shape, size", [
    ("square", 0.1),  # each node of the sides gave a line across the whole square
    ("square", 0.25),
    ("ring", 0.16),  # the nearly aligned edges at the top and sides did the same
    ("mixed", 0.16),
])
def test_grid_surface2_cells_follow_the_size_inside(shape, size):
    c = pm.Coords(2)
    if shape == "square":
        contour = loop(c, [[0, 0], [1, 0], [1, 1], [0, 1]], pieces=400)
        deep = lambda p: (abs(p - 0.5) < 0.25).all()
    elif shape == "ring":
        t = 2 * math.pi * np.arange(4000) / 4000
        contour = loop(c, np.column_stack([np.cos(t), np.sin(t)]).tolist())
        deep = lambda p: np.hypot(*p) < 0.5
    else:
        contour = loop(c, mixed_contour(1, 3000).tolist())
        deep = lambda p: np.hypot(*p) < 0.4
    result = pm.grid_surface2(contour, "QUA4", size=size)
    check_fill(c, contour, result, "QUA4")
    cells = sum(result[s].cell_count() for s in range(len(result)))
    reference = pm.grid_surface(contour, "QUA4", size=size)
    assert cells < 1.5 * sum(reference[s].cell_count() for s in range(len(reference)))
    lengths = deep_edges(result, deep)
    assert len(lengths) >= 4
    assert 0.6 * size < np.median(lengths) < 1.4 * size
