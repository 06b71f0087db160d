"""Evolution plots saved as images: the X-Y chart of scalar curves, one frame of a field evolution."""
import io
import math
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image

import pymavlor as pm
from meshes import planar_grid

NS = "{http://www.w3.org/2000/svg}"
PALETTE = ["#1F77B4", "#D62728", "#2CA02C", "#9467BD", "#FF7F0E", "#17BECF"]


def pixels(path):
    im = Image.open(path)
    assert im.size == (800, 600) and im.mode == "RGB"
    return np.asarray(im).astype(int)


def svg_root(path):
    return ET.parse(path).getroot()


def texts(root):
    return [e.text for e in root.iter(NS + "text")]


def curve_lines(root):
    """The curves' polylines: stroke width 2, drawn before the legend's samples."""
    return [e for e in root.iter(NS + "polyline") if e.get("stroke-width") == "2" and len(e.get("points").split()) > 1]


def centres(root, colour):
    return [(int(c.get("cx")), int(c.get("cy"))) for c in root.iter(NS + "circle") if c.get("fill") == colour]


def scalar(points, **kw):
    return pm.SubEvolution([(float(x), float(y)) for x, y in points], **kw)


def zones(n, points=((0, 1), (1, 2), (2, 0))):
    e = pm.Evolution([(float(x), float(y)) for x, y in points])
    for k in range(1, n):
        e.add_sub(scalar([(x, y + k) for x, y in points]))
    return e


# ---- arguments -----------------------------------------------------------------------------------

OWNERS = {"Evolution": lambda: zones(1), "SubEvolution": lambda: scalar([(0, 1), (1, 2)])}


@pytest.mark.parametrize("owner", OWNERS)
@pytest.mark.parametrize("kw, exc, message, note", [
    ({"revolve": 1}, TypeError, None, "revolve"),
    ({"smooth": None}, TypeError, None, "smooth"),
    ({"show_axes": None}, TypeError, None, "show_axes"),
    ({"revolve_angle": None}, TypeError, None, "revolve_angle"),
    ({"cmap": "nope"}, ValueError, None, "cmap"),
    ({"view": (1.0, 2.0)}, TypeError, None, "view"),
    ({"mesh": 3}, TypeError, None, "mesh"),
    ({"frame": -1}, None, None, "frame"),
    ({"x_label": 3}, TypeError, None, "x_label"),
    ({"revolve": True, "revolve_angle": 0.0}, RuntimeError,
     "revolve: the swept angle must lie in ]0, 360] degrees, got 0", None),
    ({"revolve": True, "revolve_angle": 400.0}, RuntimeError,
     "revolve: the swept angle must lie in ]0, 360] degrees, got 400", None),
    ({"revolve": True, "revolve_angle": math.nan}, RuntimeError,
     "revolve: the swept angle must lie in ]0, 360] degrees, got NaN", None),
])
def test_argument_refusals(tmp_path, owner, kw, exc, message, note):
    target = tmp_path / "p.png"
    with pytest.raises(exc or Exception) as info:
        OWNERS[owner]().plot(save=str(target), **kw)
    if message:
        assert str(info.value) == message
    if note:
        assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])
    assert not target.exists()


@pytest.mark.parametrize("owner", OWNERS)
@pytest.mark.parametrize("kw", [
    {"frame": None, "mesh": None, "component": None, "vmin": None, "x_label": None, "title": None, "view": None},
    {"cmap": "JET", "smooth": 0, "frame": 7, "vmin": 1.0, "vmax": 0.0},
    {"revolve_angle": -5.0},
    {"revolve": True, "revolve_angle": 360.0, "show_axes": True},
    {"view": (0, 90, 2)},
])
def test_accepted_arguments(tmp_path, owner, kw):
    OWNERS[owner]().plot(save=str(tmp_path / "p.svg"), **kw)
    assert svg_root(tmp_path / "p.svg").tag == NS + "svg"


def test_signature_and_positional_order(tmp_path):
    for cls in (pm.Evolution, pm.SubEvolution):
        assert cls.plot.__text_signature__ == (
            "($self, view=None, save=None, show_axes=True, mesh=None, component=None, vmin=None, vmax=None, "
            "cmap=None, smooth=4, frame=None, revolve=False, revolve_angle=360.0, x_label=None, y_label=None, "
            "title=None)")
    # every argument by position: title last
    zones(1).plot(None, str(tmp_path / "p.svg"), True, None, None, None, None, None, 4, None, False, 360.0,
                  "x", "y", "the title")
    assert texts(svg_root(tmp_path / "p.svg"))[0] == "the title"


def test_save_paths(tmp_path):
    e = zones(1)
    e.plot(save=tmp_path / "path-like.png")
    assert (tmp_path / "path-like.png").exists()
    with pytest.raises(ValueError, match="embedded null character"):
        e.plot(save=str(tmp_path / "a\0.png"))
    with pytest.raises(RuntimeError, match='^unsupported viz extension: "gif"'):
        e.plot(save=str(tmp_path / "p.gif"))
    with pytest.raises(RuntimeError, match="^viz output path has no extension"):
        e.plot(save=str(tmp_path / "p"))


def test_refused_evolutions(tmp_path):
    empty = zones(2)[0:0]
    with pytest.raises(RuntimeError, match="^Evolution: empty evolution$"):
        empty.plot(save=str(tmp_path / "p.png"))
    m, nodes = planar_grid(2, 1)
    f = pm.NodeField(pm.positions(m).support_mesh(), ["T"])
    a = pm.Evolution([(0.0, f), (1.0, f)])
    b = pm.Evolution([(0.0, f), (2.0, f)])
    with pytest.raises(RuntimeError, match="^Evolution: sub-evolutions have different abscissa grids"):
        (a | b).plot(save=str(tmp_path / "p.png"))
    assert not (tmp_path / "p.png").exists()


# ---- the chart -----------------------------------------------------------------------------------

def test_ticks_axis_texts_and_marker_positions(tmp_path):
    scalar([(0, 0), (2.5, 25), (10, 100)]).plot(save=str(tmp_path / "p.svg"))
    root = svg_root(tmp_path / "p.svg")
    t = texts(root)
    assert t[:11] == [f"{k}.0" for k in range(11)]
    assert t[11:22] == [f"{10 * k}.0" for k in range(11)]  # inside [-5, 105]
    assert t[22:] == ["variable", "value"]
    [line] = curve_lines(root)
    assert line.get("stroke") == PALETTE[0]
    pts = centres(root, PALETTE[0])
    assert len(pts) == 3 and line.get("points") == " ".join(f"{x},{y}" for x, y in pts)
    # the axis lines run along the left and bottom edges of the plotting area
    [axis] = [e for e in root.iter(NS + "polyline") if e.get("stroke") == "#000000" and len(e.get("points").split()) == 3]
    (left, top), _, (right, bottom) = [tuple(map(int, p.split(","))) for p in axis.get("points").split()]
    width, height = right - left, bottom - top
    for (x, y), (cx, cy) in zip([(0, 0), (2.5, 25), (10, 100)], pts):
        assert cx == left + math.floor(x / 10 * width + 0.001)
        assert cy == bottom - math.floor((y + 5) / 110 * height + 0.001)
    # the y description turned a quarter
    y_desc = [e for e in root.iter(NS + "text") if e.text == "value"][0]
    assert y_desc.get("transform").startswith("rotate(-90 ")


def test_axis_texts_come_from_the_types_or_the_arguments(tmp_path):
    typed = scalar([(0, 1), (1, 2)], abscissa_type="time", ordinate_type="force")
    typed.plot(save=str(tmp_path / "a.svg"))
    assert texts(svg_root(tmp_path / "a.svg"))[-2:] == ["time", "force"]
    typed.plot(save=str(tmp_path / "b.svg"), x_label="t [s]", y_label="F <N>", title="Load & time")
    t = texts(svg_root(tmp_path / "b.svg"))
    assert t[0] == "Load & time" and t[-2:] == ["t [s]", "F <N>"]


@pytest.mark.parametrize("count", [1, 2, 3, 7])
def test_curves_palette_markers_and_legend(tmp_path, count):
    zones(count).plot(save=str(tmp_path / "p.svg"))
    root = svg_root(tmp_path / "p.svg")
    lines = curve_lines(root)
    assert [e.get("stroke") for e in lines[:count]] == [PALETTE[k % 6] for k in range(count)]
    assert len(list(root.iter(NS + "circle"))) == 3 * count
    legend = [s for s in texts(root) if s.startswith("zone ") or s == "value"]
    if count == 1:
        assert legend == ["value"]  # the ordinate description only: no legend
        assert len(lines) == 1 and not list(root.iter(NS + "rect"))[1:]
    else:
        assert legend == ["value"] + [f"zone {k}" for k in range(count)]
        # one sample per entry after the curves, over a white box at 0.85
        assert [e.get("stroke") for e in lines[count:]] == [PALETTE[k % 6] for k in range(count)]
        box = list(root.iter(NS + "rect"))[-1]
        assert box.get("opacity") == "0.85" and box.get("fill") == "#FFFFFF"


def test_nan_values_widen_nothing_and_break_the_line(tmp_path):
    scalar([(0, 0), (10, 100)]).plot(save=str(tmp_path / "a.svg"))
    scalar([(0, 0), (5, math.nan), (10, 100)]).plot(save=str(tmp_path / "b.svg"))
    a, b = svg_root(tmp_path / "a.svg"), svg_root(tmp_path / "b.svg")
    assert texts(a) == texts(b)
    assert len(centres(b, PALETTE[0])) == 2 and curve_lines(b) == []


@pytest.mark.parametrize("points", [
    [(0, math.nan), (1, math.nan)],
    [(0, 1), (1, math.inf)],
    [(0, -math.inf), (1, 0)],
])
def test_charts_without_a_finite_range_are_blank(tmp_path, points):
    scalar(points).plot(save=str(tmp_path / "p.png"), title="never drawn")
    assert (pixels(tmp_path / "p.png") == 255).all()


@pytest.mark.parametrize("points, x_labels, y_first", [
    ([(3, 7)], ["3.0", "3.1", "3.2", "3.3", "3.4", "3.5", "3.6", "3.7", "3.8", "3.9", "4.0"], "6.0"),
    ([(0, 2), (1, 2), (2, 2)], ["0.0", "0.2", "0.4", "0.6", "0.8", "1.0", "1.2", "1.4", "1.6", "1.8", "2.0"], "1.0"),
    ([(1e17, 1.0)], ["1e17"], "0.0"),  # twenty plain digits give way to the exponent form
])
def test_degenerate_ranges_are_widened(tmp_path, points, x_labels, y_first):
    scalar(points).plot(save=str(tmp_path / "p.svg"))
    t = texts(svg_root(tmp_path / "p.svg"))
    assert t[:len(x_labels)] == x_labels and t[len(x_labels)] == y_first


def test_png_shows_the_curves_and_matches_the_svg(tmp_path):
    e = zones(3)
    e.plot(save=str(tmp_path / "p.png"), title="three")
    e.plot(save=str(tmp_path / "p.svg"), title="three")
    png = pixels(tmp_path / "p.png")
    for hexa in PALETTE[:3]:
        rgb = tuple(int(hexa[i:i + 2], 16) for i in (1, 3, 5))
        assert (png == rgb).all(axis=2).sum() > 500
    assert ((png == 255).all(axis=2)).mean() > 0.5
    cairosvg = pytest.importorskip("cairosvg")
    svg = np.asarray(Image.open(io.BytesIO(cairosvg.svg2png(url=str(tmp_path / "p.svg")))).convert("RGB")).astype(int)
    assert svg.shape == png.shape
    # the SVG renderer smooths the 1-pixel grid lines over two columns; shapes and places agree
    assert (np.abs(svg - png).max(axis=2) > 60).mean() < 0.03
    coarse = lambda a: a.reshape(75, 8, 100, 8, 3).mean(axis=(1, 3))
    assert np.abs(coarse(svg) - coarse(png)).max() < 30


def test_triad_and_sweep_are_never_drawn_on_a_chart(tmp_path):
    e = zones(2)
    e.plot(save=str(tmp_path / "a.png"), show_axes=False)
    e.plot(save=str(tmp_path / "b.png"), show_axes=True, revolve=True, revolve_angle=90.0)
    assert (tmp_path / "a.png").read_bytes() == (tmp_path / "b.png").read_bytes()


def test_sub_evolution_plots_a_copy_as_value(tmp_path):
    s = scalar([(0, 1), (1, 3)], out_of_range="clamp", abscissa_type="t")
    s.plot(save=str(tmp_path / "a.svg"))
    pm.Evolution([(0.0, 1.0), (1.0, 3.0)]).plot(save=str(tmp_path / "b.svg"), x_label="t")
    assert (tmp_path / "a.svg").read_bytes() == (tmp_path / "b.svg").read_bytes()


# ---- field evolutions ----------------------------------------------------------------------------

def node_series(count=5):
    m, nodes = planar_grid(3, 2)
    support = pm.positions(m).support_mesh()
    steps = []
    for k in range(count):
        f = pm.NodeField(support, ["T"])
        for i, n in enumerate(nodes):
            f[0].set_value(n, "T", float(k * i))
        steps.append((float(k), f))
    return m, pm.Evolution(steps)


def test_node_frames_are_the_field_pictures(tmp_path):
    m, e = node_series()
    frames = e.frames()
    e.plot(mesh=m, save=str(tmp_path / "a.png"), cmap="jet", title="ignored", y_label="ignored")
    m.plot(field=frames[4], save=str(tmp_path / "b.png"), cmap="jet")
    assert (tmp_path / "a.png").read_bytes() == (tmp_path / "b.png").read_bytes()
    e.plot(save=str(tmp_path / "c.png"), frame=0)
    frames[0].plot(save=str(tmp_path / "d.png"))
    assert (tmp_path / "c.png").read_bytes() == (tmp_path / "d.png").read_bytes()
    with pytest.raises(RuntimeError, match=r"^evolution plot: frame 5 out of range \(have 5\)$"):
        e.plot(mesh=m, save=str(tmp_path / "e.png"), frame=5)
    with pytest.raises(RuntimeError, match="^revolve: the plotted geometry is not axisymmetric"):
        e.plot(mesh=m, save=str(tmp_path / "e.png"), revolve=True)
    assert not (tmp_path / "e.png").exists()


def test_element_frames_without_mesh_use_the_first_frames_zones(tmp_path):
    m, _ = planar_grid(2, 2)
    fes = pm.FiniteElementSpace(m)
    steps = []
    for k in range(3):
        f = pm.ElementField(fes, ["s"])
        z = f[0]
        for cell in range(z.cell_count()):
            for g in range(z.gauss_count()):
                z.set(cell, g, 0, float(k + cell + g))
        steps.append((float(k), f))
    e = pm.Evolution(steps)
    e.plot(save=str(tmp_path / "a.png"), smooth=0)
    e.frames()[2].plot(save=str(tmp_path / "b.png"), smooth=0)
    assert (tmp_path / "a.png").read_bytes() == (tmp_path / "b.png").read_bytes()
    e[0].plot(save=str(tmp_path / "c.png"), smooth=0, frame=1)
    e.frames()[1].plot(save=str(tmp_path / "d.png"), smooth=0)
    assert (tmp_path / "c.png").read_bytes() == (tmp_path / "d.png").read_bytes()
