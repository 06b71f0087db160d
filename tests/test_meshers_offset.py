"""The 2-D meshers far from the origin (survey coordinates): the same cells as at the origin, and
merge_triangles never folds a cell there."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import pymavlor as pm
from conftest import time_budget
from test_pave_surface import CONTOURS, ring
from test_triangulate_surface import loop, square

OFFSETS = [0.0, 1e6, 1e7, 1e8, 1e9]
SHAPES = ["disc", "comb", "L", "plate_with_holes", "two_loops", "small_hexagonal_hole"]


# symmetric contours, whose many equal lengths and shapes a rounding at an offset turns into near ties
SYMMETRIC = {
    "pentagon": ([ring(5)], 7),
    "hexagon": ([ring(6)], 6),
    "disc_with_hole": ([ring(48), ring(24, 2.0, reverse=True)], 1),
    "square_with_centred_hole": ([square(-5, -5, 10), square(-2, -2, 4, reverse=True)], [10, 4]),
}


def unit_loops(name, snap=False):
    """The contour's loops (arrays, each side cut as the corpus says) scaled to a mean edge of 1;
    with `snap`, on a grid of 2^-20, which every offset here holds exactly."""
    loops, pieces = SYMMETRIC[name] if name in SYMMETRIC else CONTOURS[name]
    pieces = pieces if isinstance(pieces, list) else [pieces] * len(loops)
    out = []
    for (pts, reverse), p in zip(loops, pieces):
        a = np.array(pts[::-1] if reverse else pts, float)
        b = np.roll(a, -1, axis=0)
        out.append((a[:, None] + (b - a)[:, None] * (np.arange(p) / p)[None, :, None]).reshape(-1, 2))
    mean = np.mean(np.concatenate([np.linalg.norm(np.roll(x, -1, 0) - x, axis=1) for x in out]))
    out = [x / mean for x in out]
    return [np.round(x * 2.0**20) / 2.0**20 for x in out] if snap else out


def contour_at(loops, offset):
    c = pm.Coords(2)
    mesh = None
    for pts in loops:
        m = loop(c, [[x + offset, y + offset] for x, y in pts])
        mesh = m if mesh is None else mesh | m
    return mesh


def local_cells(mesh, offset):
    """Each cell's node ids and positions relative to (offset, offset): exact differences."""
    return [([n.id for n in s[k].nodes()], np.array([n.position() for n in s[k].nodes()]) - offset)
            for s in mesh for k in range(s.cell_count())]


def shoelace(p):
    return 0.5 * float(np.sum(p[:, 0] * np.roll(p[:, 1], -1) - np.roll(p[:, 0], -1) * p[:, 1]))


def worst_corner(mesh, offset):
    worst = 180.0
    for _, p in local_cells(mesh, offset):
        e, f = np.roll(p, -1, 0) - p, np.roll(p, 1, 0) - p
        cos = (e * f).sum(1) / np.linalg.norm(e, axis=1) / np.linalg.norm(f, axis=1)
        worst = min(worst, float(np.degrees(np.arccos(np.clip(cos, -1, 1))).min()))
    return worst


def check_sound_cover(mesh, contour, offset):
    """Every cell turns counter-clockwise with positive area, quadrangles strictly convex; the
    areas sum to the contour's; each contour segment is an edge of exactly one cell, in its
    direction, and every other edge of two cells in opposite directions."""
    directed = set()
    total = 0.0
    for ids, p in local_cells(mesh, offset):
        area = shoelace(p)
        assert area > 0, (ids, p)
        d = np.roll(p, -1, 0) - p
        assert (d[:, 0] * np.roll(d, -1, 0)[:, 1] - d[:, 1] * np.roll(d, -1, 0)[:, 0] > 0).all(), (ids, p)
        total += area
        for k in range(len(ids)):
            e = (ids[k], ids[(k + 1) % len(ids)])
            assert e not in directed, e
            directed.add(e)
    segments = {tuple(ids) for ids, _ in local_cells(contour, offset)}
    for a, b in segments:
        assert (a, b) in directed and (b, a) not in directed
    for a, b in directed:
        assert (a, b) in segments or (b, a) in directed
    expected = 0.0
    for s in contour:
        order = [s[k].nodes()[0] for k in range(s.cell_count())]
        expected += shoelace(np.array([n.position() for n in order]) - offset)
    assert total == pytest.approx(expected, rel=1e-9)


def unit_square(n=8):
    """The unit square, each side cut in n (the contour the fold was first seen on)."""
    corners = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], float)
    return [np.concatenate([a + (b - a) * (np.arange(n) / n)[:, None] for a, b in zip(corners, np.roll(corners, -1, 0))])]


@pytest.mark.parametrize("offset", OFFSETS)
@pytest.mark.parametrize("kind", ["TRI3", "QUA4"])
@pytest.mark.parametrize("name", ["unit_square"] + SHAPES)
def test_merge_triangles_never_folds_a_cell_far_from_the_origin(name, kind, offset):
    # The contour's own points at the offset, rounded there: the triangulation is valid, and merging
    # it keeps every cell sound and the cover exact.
    loops = unit_square() if name == "unit_square" else unit_loops(name)
    contour = contour_at(loops, offset)
    merged = pm.merge_triangles(pm.triangulate_surface(contour, kind))
    check_sound_cover(merged, contour, offset)


def test_merge_triangles_takes_the_same_steps_wherever_the_mesh_sits():
    # One triangulation moved by offsets it holds exactly: the same cells, node for node.
    contour = contour_at(unit_loops("plate_with_holes", snap=True), 0.0)
    mesh = pm.triangulate_surface(contour, "TRI3")
    cells = [[n.id for n in s[k].nodes()] for s in mesh for k in range(s.cell_count())]
    ids = sorted({i for cell in cells for i in cell})
    xy = np.round(np.array([mesh.coords().acquire(i).position() for i in ids]) * 2.0**20) / 2.0**20
    row = {i: k for k, i in enumerate(ids)}
    results = []
    for offset in OFFSETS:
        c = pm.Coords(2)
        nodes = [c.add_node([x + offset, y + offset]) for x, y in xy]
        m = pm.Mesh(c, "TRI3")
        for cell in cells:
            m[0].add_cell([nodes[row[i]] for i in cell])
        out = pm.merge_triangles(m)
        first = nodes[0].id
        results.append([[i - first for i in cell] for cell, _ in local_cells(out, offset)])
    assert len(results[0]) < len(cells)
    assert all(r == results[0] for r in results)


MESHERS = {
    "triangulate_surface": lambda m: pm.triangulate_surface(m, "TRI3"),
    "triangulate_surface QUA4": lambda m: pm.triangulate_surface(m, "QUA4"),
    "pave_surface": lambda m: pm.pave_surface(m, "QUA4"),
    "grid_surface": lambda m: pm.grid_surface(m, "QUA4"),
    "grid_surface2": lambda m: pm.grid_surface2(m, "QUA4"),
    "merge_triangles": lambda m: pm.merge_triangles(pm.triangulate_surface(m, "TRI3")),
}


@pytest.mark.parametrize("name", SHAPES)
@pytest.mark.parametrize("mesher", sorted(MESHERS))
def test_the_2d_meshers_mesh_alike_wherever_the_contour_sits(mesher, name):
    # A contour every offset holds exactly: the same cell counts, and worst corners measured from
    # the offset that differ only by the rounding of the new nodes there.
    loops = unit_loops(name, snap=True)
    results = []
    for offset in OFFSETS:
        contour = contour_at(loops, offset)
        mesh = MESHERS[mesher](contour)
        results.append((mesh.element_types(), mesh.cell_counts(), worst_corner(mesh, offset)))
    for types, counts, worst in results[1:]:
        assert (types, counts) == results[0][:2]
        assert worst == pytest.approx(results[0][2], abs=1e-3)


def moved_or_noisy(loops, how):
    """The loops as a user brings them: at an offset, each coordinate rounded there ("1e7"), or at
    the origin with seeded noise of one ulp ("ulp 1") or of 1e-10 of the extent ("1e-10 1")."""
    kind, _, seed = how.partition(" ")
    if not seed:
        return loops, float(kind)
    rng = np.random.default_rng(int(seed))
    if kind == "ulp":
        step = [rng.integers(-1, 2, size=x.shape) for x in loops]
        return [np.where(d > 0, np.nextafter(x, np.inf), np.where(d < 0, np.nextafter(x, -np.inf), x))
                for x, d in zip(loops, step)], 0.0
    extent = float(np.ptp(np.concatenate(loops), axis=0).max())
    return [x + rng.uniform(-1, 1, size=x.shape) * float(kind) * extent for x in loops], 0.0


MOVES = ["1e3", "1e6", "1e7", "1e8", "ulp 0", "ulp 1", "1e-10 0", "1e-10 1", "1e-10 2"]


@pytest.mark.parametrize("mesher,name", [
    ("triangulate_surface", "disc"),
    ("triangulate_surface", "pentagon"),
    ("triangulate_surface", "disc_with_hole"),
    ("triangulate_surface QUA4", "disc"),
    ("triangulate_surface QUA4", "pentagon"),
    ("triangulate_surface QUA4", "disc_with_hole"),
    ("merge_triangles", "disc"),
    ("merge_triangles", "pentagon"),
    ("merge_triangles", "disc_with_hole"),
    ("pave_surface", "L"),
    ("pave_surface", "two_loops"),
    ("pave_surface", "plate_with_holes"),
    ("pave_surface", "pentagon"),
    ("pave_surface", "hexagon"),
    ("pave_surface", "disc_with_hole"),
    ("grid_surface", "disc"),
    ("grid_surface", "disc_with_hole"),
    ("grid_surface2", "disc"),
    ("grid_surface2", "disc_with_hole"),
    ("grid_surface2", "hexagon"),
    ("grid_surface2", "L"),
    ("grid_surface2", "two_loops"),
    ("grid_surface2", "square_with_centred_hole"),
])
def test_the_2d_meshers_mesh_alike_at_offsets_and_under_noise(mesher, name):
    # The contour rounded at each offset, unsnapped, or noisy at the origin: cell counts within 5 %
    # and worst corners within 1° of the origin's. Lengths and shapes that the rounding makes near
    # equal are ranked as equal, and the tie goes by order.
    loops = unit_loops(name)
    first = MESHERS[mesher](contour_at(loops, 0.0))
    count, worst = sum(first.cell_counts()), worst_corner(first, 0.0)
    for how in MOVES:
        moved, offset = moved_or_noisy(loops, how)
        mesh = MESHERS[mesher](contour_at(moved, offset))
        assert abs(sum(mesh.cell_counts()) - count) <= 0.05 * count, how
        assert worst_corner(mesh, offset) == pytest.approx(worst, abs=1.0), how


@pytest.mark.serial  # aims its interrupt a third of a timed merge into the next one
def test_a_sigint_stops_a_long_merge():
    # The unit disc of a circle of n nodes, triangulated at its edge length, has about n² / 3
    # triangles: n grows until their merge lasts a second or more, and SIGINT a third of that time
    # into the next merge raises KeyboardInterrupt from within it. The child installs Python's
    # handler itself: a runner started in the background passes SIGINT on ignored.
    code = textwrap.dedent("""
        import math, signal, sys, time
        import pymavlor as pm
        from conftest import sized_case, timed
        signal.signal(signal.SIGINT, signal.default_int_handler)

        def disc(n):
            c = pm.Coords(2)
            nodes = [c.add_node([math.cos(2 * math.pi * k / n), math.sin(2 * math.pi * k / n)]) for k in range(n)]
            contour = pm.Mesh(c, "SEG2")
            for k in range(n):
                contour[0].add_cell([nodes[k], nodes[(k + 1) % n]])
            return pm.triangulate_surface(contour, "TRI3", 2 * math.pi / n)

        def attempt(size):
            n = round(math.sqrt(size))
            mesh = disc(n)
            return timed(lambda: pm.merge_triangles(mesh))[0], n

        _, seconds, n = sized_case(attempt, 400 ** 2, 1.0)
        mesh = disc(n)
        print("merging", seconds, flush=True)
        try:
            pm.merge_triangles(mesh)
            print("finished", flush=True)
        except KeyboardInterrupt as e:
            print("interrupted", e, flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        words = child.stdout.readline().split()
        assert words[0] == "merging", words
        time.sleep(float(words[1]) / 3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=time_budget(120))
    finally:
        child.kill()
    assert out.strip() == "interrupted computation interrupted", err
