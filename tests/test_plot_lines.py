"""Line cells in pictures: members wide enough to read at the default size, edged in black, with a ring
where cells meet, in mesh and field plots, PNG and SVG alike."""
import math
import os
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image

import pymavlor as pm

NS = "{http://www.w3.org/2000/svg}"
FACE = (180, 200, 230)
TOP = (0, 90, 1)


def portal(cells=8, height=4.0, span=6.0):
    """A portal frame in the x-y plane: two columns and a beam of `cells` SEG2 cells each."""
    c = pm.Coords(2)
    pts = [(0.0, height * k / cells) for k in range(cells + 1)] + \
          [(span * k / cells, height) for k in range(1, cells + 1)] + \
          [(span, height - height * k / cells) for k in range(1, cells + 1)]
    nodes = [c.add_node(list(p)) for p in pts]
    m = pm.Mesh(c, "SEG2")
    for a, b in zip(nodes, nodes[1:]):
        m[0].add_cell([a, b])
    return m, nodes, pts


def node_field(m, nodes, pts):
    f = pm.NodeField(pm.positions(m).support_mesh(), ["u_y"])
    for n, (x, y) in zip(nodes, pts):
        f[0].set_value(n, "u_y", -0.0095 * math.sin(math.pi * x / 6.0) * y / 4.0)
    return f


def element_field(m):
    e = pm.ElementField(pm.FiniteElementSpace(m), ["N"])
    e[0].set_uniform("N", -450000.0)
    return e


PLOTS = {
    "mesh": lambda m, f, e, **kw: m.plot(**kw),
    "wireframe": lambda m, f, e, **kw: m.plot(wireframe=True, **kw),
    "node field": lambda m, f, e, **kw: m.plot(field=f, **kw),
    "node field, flat": lambda m, f, e, **kw: m.plot(field=f, smooth=0, **kw),
    "element field": lambda m, f, e, **kw: m.plot(field=e, smooth=0, **kw),
    "element field, smooth": lambda m, f, e, **kw: m.plot(field=e, smooth=3, **kw),
}


def svg_members_and_rings(path):
    """The coloured member lines (points, colour) and the centres of the node rings of a saved SVG."""
    root = ET.parse(path).getroot()
    members, edges, rings = [], 0, []
    for e in root.iter():
        if e.tag == NS + "polyline" and e.get("stroke-width") in ("3", "5"):
            pts = [tuple(int(v) for v in p.split(",")) for p in e.get("points").split()]
            if e.get("stroke-width") == "5":
                assert e.get("stroke") == "#000000"
                edges += 1
            else:
                members.append((pts, tuple(int(e.get("stroke")[i:i + 2], 16) for i in (1, 3, 5))))
        if e.tag == NS + "circle" and e.get("r") == "4":
            rings.append((int(e.get("cx")), int(e.get("cy"))))
    assert edges == len(members)
    return members, rings


@pytest.mark.parametrize("cells", [8, 2])
@pytest.mark.parametrize("view", [None, TOP, (35, 60, 0.7)])
@pytest.mark.parametrize("kind", list(PLOTS))
def test_members_are_wide_with_rings_at_the_cell_ends(tmp_path, kind, view, cells):
    m, nodes, pts = portal(cells)
    f, e = node_field(m, nodes, pts), element_field(m)
    kw = {} if view is None else dict(view=view)
    PLOTS[kind](m, f, e, save=str(tmp_path / "p.svg"), show_axes=False, **kw)
    PLOTS[kind](m, f, e, save=str(tmp_path / "p.png"), show_axes=False, **kw)
    members, rings = svg_members_and_rings(tmp_path / "p.svg")
    px = np.asarray(Image.open(tmp_path / "p.png").convert("RGB")).astype(int)
    assert px.shape == (600, 800, 3)

    # one ring per node, on the ends of the cells: the SVG's member lines start and end on them
    assert len(rings) == len(set(rings)) == len(nodes)
    ends = {p for line, _ in members for p in (line[0], line[-1])}
    assert set(rings) <= ends
    cells = len(nodes) - 1
    flat = kind in ("mesh", "wireframe", "element field", "node field, flat")
    assert len(members) == cells if flat else len(members) % cells == 0 and len(members) > cells
    if kind in ("mesh", "wireframe"):
        assert {c for _, c in members} == {FACE}
        assert set(rings) == ends

    for (x, y) in rings:  # a black ring around a white centre
        assert tuple(px[y, x]) == (255, 255, 255)
        assert (px[y - 3:y + 4, x - 3:x + 4].sum(axis=-1) == 0).sum() >= 12, (x, y)

    # across each member, away from its ends: black, at least 3 pixels of its colour, black
    measured = 0
    for line, colour in members:
        (x0, y0), (x1, y1) = line[0], line[-1]
        if max(abs(x1 - x0), abs(y1 - y0)) < 12:
            continue
        measured += 1
        mx, my = (x0 + x1) // 2, (y0 + y1) // 2
        across = px[my - 8:my + 9, mx] if abs(x1 - x0) >= abs(y1 - y0) else px[my, mx - 8:mx + 9]
        run = [tuple(p) for p in across]
        inside = [k for k, p in enumerate(run) if p == colour]
        assert len(inside) >= 3, (kind, line, run)
        k0, k1 = inside[0], inside[-1]
        assert inside == list(range(k0, k1 + 1))
        assert run[k0 - 1] == (0, 0, 0) and run[k1 + 1] == (0, 0, 0), run
        # the edges are thin: white within 3 pixels on both sides (a slanted line's edge looks thicker)
        assert (255, 255, 255) in run[k0 - 4:k0 - 1] and (255, 255, 255) in run[k1 + 2:k1 + 5], run
    assert measured >= len(members) // 2 or cells > 6


def test_a_wide_member_at_the_top_view_measures_three_pixels(tmp_path):
    """Seen from above the columns are vertical and the beam horizontal: 3 pixels of colour exactly,
    a black pixel on each side."""
    m, nodes, pts = portal()
    m.plot(save=str(tmp_path / "p.png"), view=TOP, show_axes=False)
    px = np.asarray(Image.open(tmp_path / "p.png").convert("RGB")).astype(int)
    face = (px == FACE).all(axis=-1)
    rows = np.flatnonzero(face.sum(axis=1) > 200)  # the beam, along a whole row
    assert len(rows) == 3 and rows[-1] - rows[0] == 2
    dark = (px.sum(axis=-1) == 0)
    assert dark[rows[0] - 1].sum() > 200 and dark[rows[-1] + 1].sum() > 200
    cols = np.flatnonzero(face.sum(axis=0) > 150)  # the two columns
    assert len(cols) == 6


def test_revolved_line_cells_stay_thin_and_unmarked(tmp_path):
    c = pm.Coords.axisymmetric()
    n = [c.add_node([1.0, z]) for z in (0.0, 0.5, 1.0)]
    m = pm.Mesh(c, "SEG2")
    m[0].add_cell(n[:2])
    m[0].add_cell(n[1:])
    m.plot(save=str(tmp_path / "r.svg"), revolve=True)
    members, rings = svg_members_and_rings(tmp_path / "r.svg")
    assert members == [] and rings == []


WINDOW = """
    import sys
    sys.path.insert(0, TESTS)
    from test_plot_lines import portal, node_field
    m, nodes, pts = portal()
    for name, kw in (("mesh", {}), ("field", dict(field=node_field(m, nodes, pts)))):
        _, reports = run(m.plot, [("close",)], show_axes=False, **kw)
        np.save(OUT + name + ".npy", reports[0]["frame_words"])
        m.plot(save=OUT + name + ".svg", show_axes=False, **kw)
    print(json.dumps(None))
"""


def test_the_window_draws_the_same_members_and_rings(tmp_path):
    from test_plot_window import session
    session(WINDOW.replace("TESTS", repr(os.path.dirname(__file__))).replace("OUT", repr(str(tmp_path) + "/")))
    for name in ("mesh", "field"):
        words = np.load(tmp_path / (name + ".npy"))
        rgb = np.stack([(words >> 16) & 255, (words >> 8) & 255, words & 255], axis=-1).astype(int)
        assert rgb.shape == (600, 800, 3)
        members, rings = svg_members_and_rings(tmp_path / (name + ".svg"))
        assert len(rings) == 25
        for x, y in rings:
            assert tuple(rgb[y, x]) == (255, 255, 255)
            assert (rgb[y - 3:y + 4, x - 3:x + 4].sum(axis=-1) == 0).sum() >= 12, (name, x, y)
        for line, colour in members:
            (x0, y0), (x1, y1) = line[0], line[-1]
            if abs(x1 - x0) >= 12:
                column = [tuple(p) for p in rgb[(y0 + y1) // 2 - 8:(y0 + y1) // 2 + 9, (x0 + x1) // 2]]
                assert column.count(colour) >= 3, (name, line)
