"""The contour checks every 2-D mesher makes before meshing: loops that cross themselves or each
other, overlap, coincide, or nest the wrong way are refused, naming the place."""
import pytest

import pymavlor as pm

MESHERS = ["triangulate_surface", "pave_surface", "grid_surface", "grid_surface2"]


def contour(c, *loops):
    out = None
    for pts in loops:
        nodes = [c.add_node(p) for p in pts]
        m = pm.Mesh(c, "SEG2")
        for k in range(len(nodes)):
            m[0].add_cell([nodes[k], nodes[(k + 1) % len(nodes)]])
        out = m if out is None else out | m
    return out


def sq(x, y, s, cw=False):
    p = [[x, y], [x + s, y], [x + s, y + s], [x, y + s]]
    return p[::-1] if cw else p


SIMPLE = "; the loops must be simple and apart from each other$"
CASES = {
    "a loop crossing itself": (
        [[[0, 0], [2, 0], [0, 1], [1, 1]]],
        r"a contour loop crosses itself: segment 1–2 and segment 3–0 meet at \(0\.666666666666666\d*, "
        r"0\.666666666666666\d*\)" + SIMPLE),
    "a spike folding back on itself": (
        [[[0, 0], [2, 0], [1, 0], [1, 1]]],
        r"a contour loop crosses itself: segment 0–1 and segment 1–2 meet at \(2, 0\)" + SIMPLE),
    "a node of a loop on another of its segments": (
        [[[0, 0], [4, 0], [4, 4], [2, 0], [0, 4]]],
        r"a contour loop crosses itself: segment 0–1 and segment 3–4 meet at \(2, 0\)" + SIMPLE),
    "a bow-tie (no area)": (
        [[[0, 0], [1, 1], [1, 0], [0, 1]]],
        r"a contour loop crosses itself: segment 0–1 and segment 2–3 meet at \(0\.5, 0\.5\)" + SIMPLE),
    "a node out of range": (
        [[[0, 0], [1, 0], [1, 1e308], [0, 1]]],
        r"contour node 2 has a coordinate out of range: y = 1e308, beyond ±1e305$"),
    "the same square twice": (
        [sq(0, 0, 1), sq(0, 0, 1)],
        r"two contour loops cross or overlap: segment 0–1 and segment 4–5 meet at \(0, 0\)" + SIMPLE),
    "two overlapping squares": (
        [sq(0, 0, 1), sq(0.5, 0.5, 1)],
        r"two contour loops cross or overlap: segment 1–2 and segment 4–5 meet at \(1, 0\.5\)" + SIMPLE),
    "a hole crossing its outer loop": (
        [sq(0, 0, 2), sq(1, 1, 2, cw=True)],
        r"two contour loops cross or overlap: segment 1–2 and segment 6–7 meet at \(2, 1\)" + SIMPLE),
    "a hole touching its outer loop": (
        [sq(0, 0, 2), [[1, 0], [1.5, 0.5], [0.5, 0.5]][::-1]],
        r"two contour loops cross or overlap: segment 0–1 and segment 6–4 meet at \(1, 0\)" + SIMPLE),
    "an outer loop inside another": (
        [sq(0, 0, 4), sq(1, 1, 1)],
        r"two outer \(counter-clockwise\) loops overlap: the loop through node 4 lies inside the loop through "
        r"node 0, at \(1, 1\); an outer loop may lie only inside a hole \(clockwise loop\)$"),
    "a hole inside another": (
        [sq(0, 0, 4), sq(0.5, 0.5, 3, cw=True), sq(1, 1, 1, cw=True)],
        r"a hole \(clockwise\) loop lies inside another hole: the loop through node 8 inside the loop through "
        r"node 4, at \(1, 2\); a hole may lie only inside an outer \(counter-clockwise\) loop$"),
}


@pytest.mark.parametrize("mesher", MESHERS)
@pytest.mark.parametrize("case", list(CASES))
def test_bad_contours_are_refused_before_meshing(case, mesher):
    loops, message = CASES[case]
    c = pm.Coords(2)
    m = contour(c, *loops)
    count = c.node_count()
    with pytest.raises(RuntimeError, match=f"^{mesher}: " + message):
        getattr(pm, mesher)(m, "QUA4")
    assert c.node_count() == count


@pytest.mark.parametrize("mesher", MESHERS)
def test_a_crossing_in_3d_names_the_point_in_space(mesher):
    c = pm.Coords(3)
    m = contour(c, [[0, 0, 5], [2, 0, 5], [0, 1, 5], [1, 1, 5]])
    with pytest.raises(RuntimeError, match=rf"^{mesher}: a contour loop crosses itself: segment 1–2 and segment 3–0 "
                                           r"meet at \(0\.66666666666666\d*, 0\.66666666666666\d*, 5\)"):
        getattr(pm, mesher)(m, "QUA4")


@pytest.mark.parametrize("mesher", MESHERS)
@pytest.mark.parametrize("dim", [2, 3])
def test_a_node_given_twice_in_a_row_is_named_before_any_crossing(mesher, dim):
    # Nodes 1 and 2 at one point: the zero-length segment between them is named, not a crossing of
    # the segments on either side.
    c = pm.Coords(dim)
    pts = [[0, 0], [1, 0], [1, 0], [1, 1], [0, 1]]
    m = contour(c, *[[p + [2.0] * (dim - 2) for p in pts]])
    at = r"\(1, 0\)" if dim == 2 else r"\(1, 0, 2\)"
    with pytest.raises(RuntimeError, match=rf"^{mesher}: a boundary submesh has a zero-length segment: segment 1 "
                                           rf"runs from node 1 to node 2, both at {at}; weld them with "
                                           r"merge_nodes\(\) or remove one$"):
        getattr(pm, mesher)(m, "QUA4")
