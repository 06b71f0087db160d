"""Mesh pictures: the plot methods' arguments, image files (PNG, SVG, SVGZ), what the pictures show."""
import gzip
import io
import math
import os
import re
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image

import pymavlor as pm
from meshes import planar_grid
from conftest import time_budget

FACE = (180, 200, 230)
SVG_NS = "{http://www.w3.org/2000/svg}"
REVOLVE_MESSAGE = ("revolve: the plotted geometry is not axisymmetric — build it on Coords::axisymmetric() "
                   "(Python: Coords.axisymmetric()), whose abscissa is the radius the sweep turns around")
TOP = (0, 90, 1)


def pixels(path):
    im = Image.open(path)
    assert im.size == (800, 600) and im.mode == "RGB"
    return np.asarray(im).astype(int)


def svg_elements(path, tag):
    root = ET.parse(path).getroot()
    return [e for e in root.iter() if e.tag == SVG_NS + tag]


def block(n, kind="HEX8"):
    """An n × n × n block of unit-size HEX8 cells, or of six TET4 per cube."""
    c = pm.Coords(3)
    nodes = {(i, j, k): c.add_node([i / n, j / n, k / n])
             for k in range(n + 1) for j in range(n + 1) for i in range(n + 1)}
    m = pm.Mesh(c, kind)
    for k in range(n):
        for j in range(n):
            for i in range(n):
                v = [nodes[(i + a, j + b, k + d)] for d in (0, 1) for (a, b) in ((0, 0), (1, 0), (1, 1), (0, 1))]
                m[0].add_cell(v)
    return m


def axisymmetric_annulus(nr=4, nz=3, r0=1.0):
    c = pm.Coords.axisymmetric()
    nodes = [c.add_node([r0 + i / nr, j / nz]) for j in range(nz + 1) for i in range(nr + 1)]
    m = pm.Mesh(c, "QUA4")
    for j in range(nz):
        for i in range(nr):
            k = j * (nr + 1) + i
            m[0].add_cell([nodes[k], nodes[k + 1], nodes[k + nr + 2], nodes[k + nr + 1]])
    return m


@pytest.fixture
def grid():
    return planar_grid(4, 3)[0]


# ---- arguments ----

@pytest.mark.parametrize("kwargs, kind, text", [
    (dict(view=(30, 20)), TypeError, None),
    (dict(view=[45, 30, 1]), TypeError, None),
    (dict(view=(0, "a", 1)), TypeError, None),
    (dict(save=3), TypeError, None),
    (dict(save="a\0b.png"), ValueError, "embedded null character"),
    (dict(show_axes=None), TypeError, None),
    (dict(smooth=None), TypeError, None),
    (dict(smooth=-1), OverflowError, None),
    (dict(wireframe=1), TypeError, None),
    (dict(revolve_angle=None), TypeError, None),
    (dict(cmap="magma"), ValueError, "unknown colormap 'magma' (expected viridis|jet|coolwarm|hot|gray)"),
    (dict(cmap="jet lite"), ValueError, "unknown colormap 'jet lite'"),
    (dict(cmap=3), TypeError, None),
    (dict(field=3), TypeError, "field must be a NodeField or an ElementField"),
    (dict(wireframe=True, field=3, revolve=True, revolve_angle=-1),
     ValueError, "wireframe=True has no meaning with a field: a field colours the cell faces. Drop field, "
                 "or set wireframe=False."),
    (dict(revolve=True, revolve_angle=720), RuntimeError, "revolve: the swept angle must lie in ]0, 360] degrees, got 720"),
    (dict(revolve=True, revolve_angle=0.0), RuntimeError, "got 0"),
    (dict(revolve=True, revolve_angle=-0.0), RuntimeError, "got -0"),
    (dict(revolve=True, revolve_angle=-1e-7), RuntimeError, "got -0.0000001"),
    (dict(revolve=True, revolve_angle=math.nan), RuntimeError, "got NaN"),
    (dict(revolve=True, revolve_angle=math.inf), RuntimeError, "got inf"),
    (dict(revolve=True, save="plot.jpg"), RuntimeError, REVOLVE_MESSAGE),
    (dict(save="plot.jpg"), RuntimeError, 'unsupported viz extension: "jpg"'),
])
@pytest.mark.parametrize("target", ["mesh", "submesh"])
def test_refused_arguments(grid, tmp_path, monkeypatch, kwargs, kind, text, target):
    obj = grid if target == "mesh" else grid[0]
    monkeypatch.chdir(tmp_path)
    with pytest.raises(kind) as e:
        obj.plot(**kwargs)
    if text is not None:
        assert text in str(e.value)
    assert os.listdir(tmp_path) == []


def test_accepted_arguments(grid, tmp_path):
    out = tmp_path / "p.svg"
    # an unused sweep angle, a colour scale without a field, None bounds: all fine
    assert grid.plot(view=(0, 90, 2), save=str(out), revolve=False, revolve_angle=720, cmap=" RdBu ",
                     vmin=None, field=None, smooth=0, component="x") is None
    assert out.exists()
    # by position, in signature order
    grid[0].plot((10, 20, 1), str(tmp_path / "q.png"), False)
    assert (tmp_path / "q.png").exists()


def test_path_like_save_is_refused(grid, tmp_path):
    with pytest.raises(TypeError):
        grid.plot(save=tmp_path / "r.png")


@pytest.mark.parametrize("angle, polygons", [(360, 36 * 4), (90, 9 * 4 + 2), (45, 5 * 4 + 2), (35, 4 * 4 + 2),
                                             (25, 3 * 4 + 2), (10, 3 * 4 + 2)])
def test_revolve_segments_by_svg_counts(tmp_path, angle, polygons):
    m = axisymmetric_annulus(1, 1)
    out = tmp_path / "r.svg"
    m.plot(save=str(out), revolve=True, revolve_angle=angle, show_axes=False)
    assert len(svg_elements(out, "polygon")) == polygons


def test_revolve_on_empty_mesh(tmp_path):
    empty = pm.Mesh(pm.Coords.axisymmetric())
    with pytest.raises(RuntimeError, match="^revolve: the plotted geometry is not axisymmetric"):
        empty.plot(save=str(tmp_path / "e.png"), revolve=True)
    empty.plot(save=str(tmp_path / "e.png"))
    assert (pixels(tmp_path / "e.png")[:450] == 255).all()


# ---- files ----

@pytest.mark.parametrize("name, text", [
    ("plot", "viz output path has no extension (expected .png, .svg or .svgz)"),
    (".png", "viz output path has no extension (expected .png, .svg or .svgz)"),
    ("", "viz output path has no extension (expected .png, .svg or .svgz)"),
    ("a.b/plot", "viz output path has no extension"),
    ("plot.", 'unsupported viz extension: "" (expected .png, .svg or .svgz)'),
    ("plot.jpeg", 'unsupported viz extension: "jpeg" (expected .png, .svg or .svgz)'),
    ("plot.svg.gz", 'unsupported viz extension: "gz"'),
    ("plot.JPG", 'unsupported viz extension: "jpg"'),
])
def test_refused_extensions(grid, tmp_path, monkeypatch, name, text):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as e:
        grid.plot(save=name)
    assert str(e.value) == text or text in str(e.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["plot.PNG", "plot.Svg", "PLOT.SVGZ"])
def test_extensions_in_any_case(grid, tmp_path, name):
    grid.plot(save=str(tmp_path / name))
    data = (tmp_path / name).read_bytes()
    kind = name.lower().rsplit(".", 1)[1]
    assert data.startswith({"png": b"\x89PNG", "svg": b"<svg ", "svgz": b"\x1f\x8b"}[kind])


@pytest.mark.parametrize("ext, text", [("png", "cairo: "), ("svg", "I/O error: "), ("svgz", "I/O error: ")])
def test_missing_folder(grid, tmp_path, ext, text):
    with pytest.raises(RuntimeError) as e:
        grid.plot(save=str(tmp_path / "nowhere" / f"p.{ext}"))
    assert str(e.value).startswith(text) and "No such file or directory" in str(e.value)
    assert os.listdir(tmp_path) == []


def test_svgz_is_the_svg_gzipped(grid, tmp_path):
    grid.plot(save=str(tmp_path / "p.svg"), title="t")
    grid.plot(save=str(tmp_path / "p.svgz"), title="t")
    z = (tmp_path / "p.svgz").read_bytes()
    assert z[:10] == bytes([0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF])
    assert gzip.decompress(z) == (tmp_path / "p.svg").read_bytes()


def test_svg_is_compact_xml(grid, tmp_path):
    grid.plot(save=str(tmp_path / "p.svg"), wireframe=True, title='a <b> & "c"\x01')
    text = (tmp_path / "p.svg").read_text()
    assert text.startswith('<svg fill="none" stroke-width="')
    assert ' opacity="1"' not in text and 'fill="none" ' not in text.split("\n", 1)[1]
    root = ET.fromstring(text)
    captions = [e.text for e in root.iter(SVG_NS + "text") if e.text not in ("X", "Y", "Z")]
    assert captions == ['a <b> & "c"\ufffd']
    # every filled element carries its fill
    for tag in ("polygon", "rect", "circle"):
        assert all("fill" in e.attrib for e in root.iter(SVG_NS + tag))


def test_svg_renders_like_the_png(tmp_path):
    cairosvg = pytest.importorskip("cairosvg")
    m = block(2)
    m.plot(save=str(tmp_path / "p.png"), show_axes=False)
    m.plot(save=str(tmp_path / "p.svg"), show_axes=False)
    png = pixels(tmp_path / "p.png")
    svg = np.asarray(Image.open(io.BytesIO(cairosvg.svg2png(url=str(tmp_path / "p.svg")))).convert("RGB")).astype(int)
    assert svg.shape == png.shape
    # same shapes; the renderers differ only in anti-aliasing along the 1-pixel outlines
    differ = np.abs(svg - png).max(axis=2) > 60
    assert differ.mean() < 0.03
    assert np.abs(svg - png).mean() < 3
    coarse = lambda a: a.reshape(75, 8, 100, 8, 3).mean(axis=(1, 3))
    assert np.abs(coarse(svg) - coarse(png)).max() < 60


def test_failed_write_keeps_the_old_file(grid, tmp_path):
    build = os.path.dirname(os.path.dirname(pm.__file__))
    for ext in ("png", "svg", "svgz"):
        target = tmp_path / f"p.{ext}"
        target.write_bytes(b"old")
        script = textwrap.dedent(f"""
            import resource, signal, sys
            sys.path[:0] = [{build!r}, {os.path.dirname(__file__)!r}]
            from meshes import planar_grid
            m = planar_grid(30, 30)[0]
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
            try:
                m.plot(save={str(target)!r}, wireframe=True)
            except RuntimeError as e:
                print(e)
        """)
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=time_budget(120))
        assert r.returncode == 0, r.stderr
        assert "File too large" in r.stdout
        assert target.read_bytes() == b"old"
        assert sorted(os.listdir(tmp_path)) == sorted(f"p.{e}" for e in ("png", "svg", "svgz")
                                                      if (tmp_path / f"p.{e}").exists())


# ---- what the pictures show ----

def test_top_view_of_a_grid(tmp_path):
    m, _ = planar_grid(4, 3, size=(4.0, 3.0))
    out = tmp_path / "g.png"
    m.plot(view=TOP, save=str(out), show_axes=False)
    px = pixels(out)
    # the grid spans 1.1 * diagonal / 1.1... : locate it from its outline, then sample cell centres
    dark = np.argwhere((px == 0).all(axis=2))
    (y0, x0), (y1, x1) = dark.min(axis=0), dark.max(axis=0)
    assert abs((x1 - x0) / (y1 - y0) - 4 / 3) < 0.02
    assert abs((x0 + x1) / 2 - 400) <= 1 and abs((y0 + y1) / 2 - 300) <= 1
    for i in range(4):
        for j in range(3):
            x = round(x0 + (i + 0.5) * (x1 - x0) / 4)
            y = round(y1 - (j + 0.5) * (y1 - y0) / 3)
            assert tuple(px[y, x]) == FACE
    # interior grid lines are black, from edge to edge
    for i in range(5):
        x = round(x0 + i * (x1 - x0) / 4)
        column = px[y0:y1 + 1, x - 1:x + 2]
        assert ((column == 0).all(axis=2).any(axis=1)).all()
    # inside the outline nothing is white; outside everything is
    inside = px[y0:y1 + 1, x0:x1 + 1]
    assert not (inside == 255).all(axis=2).any()
    outside = np.ones(px.shape[:2], bool)
    outside[y0:y1 + 1, x0:x1 + 1] = False
    assert (px[outside] == 255).all()


def test_two_submeshes_in_their_own_colours(tmp_path):
    c = pm.Coords(2)
    n = [c.add_node(p) for p in ([0, 0], [1, 0], [1, 1], [0, 1], [2, 0], [2, 1])]
    a = pm.Mesh(c, "QUA4")
    a[0].add_cell(n[:4])
    b = pm.Mesh(c, "TRI3")
    b[0].add_cell([n[1], n[4], n[5]])
    b[0].face_color = (250, 120, 30)
    m = a | b
    out = tmp_path / "two.png"
    m.plot(view=TOP, save=str(out), show_axes=False)
    px = pixels(out)
    # x from 0 to 2 spans 1.1 * sqrt(5) * 800/560 view units over 790 pixels
    scale = 790 / (1.1 * math.sqrt(5) * 800 / 560)
    at = lambda x, y: tuple(px[round(300 - (y - 0.5) * scale), round(400 + (x - 1) * scale)])
    assert at(0.5, 0.5) == FACE
    assert at(1.7, 0.3) == (250, 120, 30)
    assert at(1.3, 0.8) == (255, 255, 255)


TRIAD = {(220, 60, 60), (60, 170, 60), (60, 90, 220)}


@pytest.mark.parametrize("title, rows", [(None, (498, 588)), ("A title", (458, 548)), (" \t ", (498, 588))])
def test_triad_and_caption_places(grid, tmp_path, title, rows):
    out = tmp_path / "t.png"
    grid.plot(save=str(out), title=title)
    px = pixels(out)
    colours = {tuple(v) for v in px.reshape(-1, 3)}
    assert TRIAD <= colours
    mask = np.zeros(px.shape[:2], bool)
    for c in TRIAD:
        mask |= (px == c).all(axis=2)
    ys, xs = np.nonzero(mask)
    assert xs.min() >= 12 and xs.max() <= 102 + 14
    assert ys.min() >= rows[0] and ys.max() <= rows[1] + 18
    band = px[560:600]
    ink = np.argwhere((band < 200).all(axis=2))
    if title and title.strip():
        assert len(ink) > 0
        assert abs((ink[:, 1].min() + ink[:, 1].max()) / 2 - 400) <= 3
        assert abs((ink[:, 0].min() + ink[:, 0].max()) / 2 + 560 - 580) <= 4
    else:
        assert len(ink) == 0 or (ink[:, 1] <= 102 + 14).all()


def test_no_triad_without_show_axes(grid, tmp_path):
    out = tmp_path / "t.png"
    grid.plot(save=str(out), show_axes=False)
    colours = {tuple(v) for v in pixels(out).reshape(-1, 3)}
    assert not (TRIAD & colours)
    assert colours <= {FACE, (0, 0, 0), (255, 255, 255)}


# ---- SVG counts: what the scene holds ----

def two_tets():
    c = pm.Coords(3)
    n = [c.add_node(p) for p in ([0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1])]
    m = pm.Mesh(c, "TET4")
    m[0].add_cell([n[0], n[1], n[2], n[3]])
    m[0].add_cell([n[1], n[2], n[3], n[4]])
    return m


def tri6_pair():
    c = pm.Coords(2)
    p = ([0, 0], [2, 0], [0, 2], [2, 2], [1, 0], [1, 1], [0, 1], [2, 1], [1, 2])
    n = [c.add_node(q) for q in p]
    m = pm.Mesh(c, "TRI6")
    m[0].add_cell([n[0], n[1], n[2], n[4], n[5], n[6]])
    m[0].add_cell([n[1], n[3], n[2], n[7], n[8], n[5]])
    return m


@pytest.mark.parametrize("build, wireframe, tag, count", [
    (two_tets, False, "polygon", 6),
    (two_tets, True, "polyline", 9),
    (lambda: block(1), False, "polygon", 6),
    (lambda: block(3), False, "polygon", 6 * 9),
    (lambda: block(2), True, "polyline", 3 * 2 * 3 * 3),
    (tri6_pair, False, "polygon", 2),
    (tri6_pair, True, "polyline", 10),
    (lambda: planar_grid(4, 3)[0], True, "polyline", 4 * 4 + 5 * 3),
])
def test_svg_counts(tmp_path, build, wireframe, tag, count):
    out = tmp_path / "c.svg"
    build().plot(save=str(out), wireframe=wireframe, show_axes=False)
    assert len(svg_elements(out, tag)) == count
    if not wireframe:
        # every face drawn is outlined once
        assert len(svg_elements(out, "polyline")) == count


def test_points_and_segments(tmp_path):
    c = pm.Coords(3)
    n = [c.add_node([float(i), 0.0, 0.0]) for i in range(3)]
    p = pm.Mesh(c, "POI1")
    for x in n:
        p[0].add_cell([x])
    s = pm.Mesh(c, "SEG3")
    s[0].add_cell([n[0], n[2], n[1]])
    out = tmp_path / "ps.svg"
    (p | s).plot(save=str(out), show_axes=False)
    # three dots of radius 3; a ring (4 then 2) at each end of the SEG3, none at its mid-side node
    radii = sorted(int(e.get("r")) for e in svg_elements(out, "circle"))
    assert radii == [2, 2, 3, 3, 3, 4, 4]
    rings = {(e.get("cx"), e.get("cy")) for e in svg_elements(out, "circle") if e.get("r") == "4"}
    dots = [(e.get("cx"), e.get("cy")) for e in svg_elements(out, "circle") if e.get("r") == "3"]
    assert rings == {dots[0], dots[2]}
    # each half-edge: a dark edge 5 wide, the face colour 3 wide over it
    lines = [(e.get("stroke"), e.get("stroke-width")) for e in svg_elements(out, "polyline")]
    assert lines == [("#000000", "5"), ("#B4C8E6", "3")] * 2


@pytest.mark.parametrize("view, shown", [
    ((math.nan, 0, 1), "(NaN, 0, 1)"), ((0, math.nan, 1), "(0, NaN, 1)"), ((0, 0, math.nan), "(0, 0, NaN)"),
    ((math.inf, 1e308, -1e308), "(inf, 1e308, -1e308)"),
])
def test_views_that_are_not_numbers_are_refused(tmp_path, view, shown):
    c = pm.Coords(3)
    n = [c.add_node(p) for p in ([0, 0, 0], [1, 0, 0], [1, 1, math.nan], [0, 1, math.inf])]
    m = pm.Mesh(c, "QUA4")
    m[0].add_cell(n)
    message = "^plot: view \\(yaw, pitch, zoom\\) = %s must be finite$" % re.escape(shown)
    for call in (lambda: m.plot(save=str(tmp_path / "v.png"), view=view, title="t"),
                 lambda: m.plot(save=str(tmp_path / "v.svg"), view=view, wireframe=True),
                 lambda: pm.NodeField(m, ["T"]).plot(save=str(tmp_path / "v.png"), view=view)):
        with pytest.raises(RuntimeError, match=message):
            call()
    assert not list(tmp_path.iterdir())
    # Finite views, however far out, still draw the finite part of the mesh.
    m.plot(save=str(tmp_path / "v.png"), view=(1e308, -1e308, 1e308), title="t")
    m.plot(save=str(tmp_path / "v.svg"), view=(-1e308, 1e308, 1e-308), wireframe=True)
    pixels(tmp_path / "v.png")
    ET.parse(tmp_path / "v.svg")


GOLDEN = os.path.join(os.path.dirname(__file__), "data", "plot")


def golden_cases():
    return {
        "grid_top.png": lambda p: planar_grid(4, 3)[0].plot(view=TOP, save=p, show_axes=False),
        "hex_block.png": lambda p: block(3).plot(save=p, show_axes=False),
        "annulus_360.png": lambda p: axisymmetric_annulus().plot(save=p, revolve=True, show_axes=False),
        "annulus_90.png": lambda p: axisymmetric_annulus().plot(save=p, revolve=True, revolve_angle=90,
                                                                show_axes=False, wireframe=True),
    }


@pytest.mark.parametrize("name", sorted(golden_cases()))
def test_golden_pictures(tmp_path, name):
    out = tmp_path / name
    golden_cases()[name](str(out))
    got = pixels(out)
    want = pixels(os.path.join(GOLDEN, name))
    differ = np.abs(got - want).max(axis=2) > 0
    assert differ.mean() < 0.002
