"""Texts of pictures at any magnitude: every label inside the image, no two texts overlapping, tick labels
at round values telling them apart, the bounds true to their values."""
import math
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image

import pymavlor as pm
from meshes import planar_grid

cairo = pytest.importorskip("cairocffi")

NS = "{http://www.w3.org/2000/svg}"
W, H = 800, 600


def measurer():
    cr = cairo.Context(cairo.ImageSurface(cairo.FORMAT_RGB24, 1, 1))
    cr.select_font_face("sans-serif")
    return cr


CR = measurer()


def text_boxes(path):
    """(text, x0, y0, x1, y1) of every non-empty text of an SVG, its layout box measured with cairo's fonts."""
    boxes = []
    for e in ET.parse(path).getroot().iter(NS + "text"):
        if not e.text:
            continue
        x, y, size = float(e.get("x")), float(e.get("y")), float(e.get("font-size"))
        CR.set_font_size(size)
        ascent, descent = CR.font_extents()[:2]
        width = CR.text_extents(e.text)[4]
        if e.get("transform", "").startswith("rotate(-90 "):
            boxes.append((e.text, x - ascent, y - width, x + descent, y))
        else:
            boxes.append((e.text, x, y - ascent, x + width, y + descent))
    return boxes


def check_layout(path):
    """Every text inside the image, no two overlapping; returns the texts in drawing order."""
    boxes = text_boxes(path)
    for t, x0, y0, x1, y1 in boxes:
        assert 0 <= x0 and x1 <= W and 0 <= y0 and y1 <= H, (t, x0, y0, x1, y1)
    for i, a in enumerate(boxes):
        for b in boxes[i + 1:]:
            apart = min(a[3], b[3]) - max(a[1], b[1]) <= 1e-9 or min(a[4], b[4]) - max(a[2], b[2]) <= 1e-9
            assert apart, (a, b)
    return [b[0] for b in boxes]


def border_is_white(path):
    """No ink on the outermost rows and columns of a PNG: nothing drawn there was cut at the edge."""
    px = np.asarray(Image.open(path).convert("RGB")).astype(int)
    assert px.shape == (H, W, 3)
    return all((edge == 255).all() for edge in (px[0], px[-1], px[:, 0], px[:, -1]))


def field_over(lo, hi):
    m, nodes = planar_grid(4, 3)
    f = pm.NodeField(pm.positions(m).support_mesh(), ["T"])
    for k, n in enumerate(nodes):
        f[0].set_value(n, "T", lo + (hi - lo) * (k % 5) / 4 if k % 5 < 4 else hi)
    return m, f


# ---- field pictures ------------------------------------------------------------------------------

def is_round_step(step):
    """Whether a step is 1, 2 or 5 times a power of ten."""
    mantissa = step / 10 ** math.floor(math.log10(step))
    return any(math.isclose(mantissa, m, rel_tol=1e-6) for m in (1, 2, 5, 10))


@pytest.mark.parametrize("lo, hi, button, bar", [
    (-450000.0, 450000.0, "min=-450000  max=450000", ["-400000", "-200000", "0", "200000", "400000"]),
    (-0.0095, 0.0, "min=-0.0095  max=0", ["-0.008", "-0.006", "-0.004", "-0.002", "0"]),
    (-3.0, 5.0, "min=-3  max=5", ["-2", "0", "2", "4"]),
    (0.0, 1e-4, "min=0  max=0.0001", ["0", "0.00002", "0.00004", "0.00006", "0.00008", "0.0001"]),
    (0.0, 2e-3, "min=0  max=0.002", ["0", "0.0005", "0.001", "0.0015", "0.002"]),
    (9.9e6, 1.37e8, "min=9.9e6  max=1.37e8", ["2e7", "4e7", "6e7", "8e7", "1e8", "1.2e8"]),
    (1e300, 2e300, "min=1e300  max=2e300", ["1e300", "1.2e300", "1.4e300", "1.6e300", "1.8e300", "2e300"]),
    (1e6 - 1, 1e6 + 1, "min=999999  max=1000001", ["999999", "999999.5", "1000000", "1000000.5", "1000001"]),
    (1e7, 1e7 + 1, "min=10000000  max=10000001",
     ["10000000", "10000000.2", "10000000.4", "10000000.6", "10000000.8", "10000001"]),
    (-2.6e-18, 1.0, "min=-2.6e-18  max=1", ["0", "0.2", "0.4", "0.6", "0.8", "1"]),  # noise below 0: 0 reads 0
    (1.0, 1.0000000000000002, "min=1  max=1", ["1"]),                                  # one ulp: one value
])
def test_colour_bar_and_button_read_at_any_magnitude(tmp_path, lo, hi, button, bar):
    m, f = field_over(lo, hi)
    m.plot(field=f, save=str(tmp_path / "f.svg"), show_axes=False, title="plate: von Mises stress [Pa]")
    texts = check_layout(tmp_path / "f.svg")
    assert texts[0] == f"[T]  {button}"
    assert texts[1:-1] == bar and texts[-1] == "plate: von Mises stress [Pa]"
    assert not any(t.startswith("-0") and float(t) == 0 for t in texts[1:-1])
    values = [float(t) for t in bar]
    assert all(lo <= v <= hi or math.isclose(v, lo) or math.isclose(v, hi) for v in values)
    if len(values) > 1:  # multiples of one round step, which the labels show exactly
        step = values[1] - values[0]
        assert is_round_step(step)
        assert all(math.isclose(b - a, step, rel_tol=1e-6) for a, b in zip(values, values[1:]))
    m.plot(field=f, save=str(tmp_path / "f.png"), show_axes=False, title="plate: von Mises stress [Pa]")
    assert border_is_white(tmp_path / "f.png")


def test_si_plate_labels(tmp_path):
    """Von Mises stress from 9.9e6 to 1.37e8 Pa: the bounds in four significant digits, round ticks."""
    m, f = field_over(9895444.813, 136784477.842)
    m.plot(field=f, component="T", save=str(tmp_path / "f.svg"), show_axes=False)
    texts = check_layout(tmp_path / "f.svg")
    assert texts[0] == "[T]  min=9.895e6  max=1.368e8"
    assert texts[1:] == ["2e7", "4e7", "6e7", "8e7", "1e8", "1.2e8"]


def test_ordinary_bar_keeps_its_place_and_wide_labels_move_it(tmp_path):
    def outline_column(lo, hi):
        m, f = field_over(lo, hi)
        m.plot(field=f, save=str(tmp_path / "b.png"), show_axes=False)
        px = np.asarray(Image.open(tmp_path / "b.png").convert("RGB")).astype(int)
        grey = np.flatnonzero((px[48] == (110, 110, 110)).all(axis=1))
        return grey.min()
    assert outline_column(0.0, 1.0) == 726
    assert outline_column(-1234.5, 99999.25) == 726          # "80000" fits the 50 pixels
    assert outline_column(1e7, 1e7 + 1) < 726                # "10000000.2" does not
    assert border_is_white(tmp_path / "b.png")


def test_long_texts_shrink_then_end_in_an_ellipsis(tmp_path):
    name = "a_component_name_far_too_long_for_its_button_" * 3
    m, _ = planar_grid(2, 1)
    f = pm.NodeField(pm.positions(m).support_mesh(), [name])
    title = "a caption much wider than the picture itself " * 4
    m.plot(field=f, save=str(tmp_path / "c.svg"), show_axes=False, title=title)
    texts = check_layout(tmp_path / "c.svg")
    button, caption = texts[0], texts[-1]
    assert button.startswith("[a_component_name") and button.endswith("\u2026]  min=0  max=0")
    assert caption.endswith("\u2026") and title.startswith(caption[:-1])
    sizes = [e.get("font-size") for e in ET.parse(tmp_path / "c.svg").getroot().iter(NS + "text")]
    assert sizes[0] == "9" and sizes[-1] == "10"  # both stepped down to their smallest size first
    m.plot(field=f, save=str(tmp_path / "c.png"), show_axes=False, title=title)
    assert border_is_white(tmp_path / "c.png")


# ---- charts --------------------------------------------------------------------------------------

def tick_labels(path, x_label="displacement [m]"):
    """The x and y tick labels of a saved chart: the texts between the title and the x description, the x
    ones sharing one baseline."""
    texts = [e for e in ET.parse(path).getroot().iter(NS + "text") if e.text]
    ticks = texts[1:[e.text for e in texts].index(x_label)]
    xs = [e.text for e in ticks if e.get("y") == ticks[0].get("y")]
    return xs, [e.text for e in ticks[len(xs):]]


@pytest.mark.parametrize("points, y_labels", [
    ([(0, 0), (1e-4, 5e7), (2e-4, 1e8)], ["0", "1e7", "2e7", "3e7", "4e7", "5e7", "6e7", "7e7", "8e7", "9e7", "1e8"]),
    ([(0, 1.37e8), (1, 9.9e6)], None),
    ([(0, 0), (1, 1e-6)], ["0", "1e-7", "2e-7", "3e-7", "4e-7", "5e-7", "6e-7", "7e-7", "8e-7", "9e-7", "1e-6"]),
    ([(0, -3e-6), (5, 2.5e-6)], None),
    ([(1e6, 1), (1e6 + 3e-3, 2)], None),                      # long abscissas: fewer labelled ticks
    ([(0, 0), (10, 100)], [f"{10 * k}.0" for k in range(11)]),  # ordinary: plain decimals kept
])
def test_chart_ticks_read_at_any_magnitude(tmp_path, points, y_labels):
    e = pm.SubEvolution([(float(x), float(y)) for x, y in points]) | \
        pm.SubEvolution([(float(x), float(y) * 0.5) for x, y in points])
    kw = dict(x_label="displacement [m]", y_label="load [N/m]", title="load-displacement")
    e.plot(save=str(tmp_path / "c.svg"), **kw)
    texts = check_layout(tmp_path / "c.svg")
    assert texts[0] == "load-displacement" and "displacement [m]" in texts and "load [N/m]" in texts
    xs, ys = tick_labels(tmp_path / "c.svg")
    assert len(xs) >= 2 and len(ys) >= 2
    for axis in (xs, ys):
        values = [float(t) for t in axis]
        assert values == sorted(values) and len(set(axis)) == len(axis), axis
    if y_labels is not None:
        assert ys == y_labels
    e.plot(save=str(tmp_path / "c.png"), **kw)
    assert border_is_white(tmp_path / "c.png")


@pytest.mark.parametrize("xs, ys", [
    ((0.0, 20000.0), (-400.0, 400.0)),          # sigma_zz in MPa over 20000 s
    ((0.0, 20000.0), (0.0, 450000.0)),
    ((-3.0, 987654.0), (-123456.0, -0.5)),
    ((0.0, 1.0), (1e6 - 1, 1e6 + 1)),
])
def test_chart_labels_stand_clear_of_each_other_and_the_edges(tmp_path, xs, ys):
    """The y description beyond the widest y tick label, the last x tick label inside the picture: every
    two texts at least 2 pixels apart, every text 2 pixels inside the picture."""
    n = 21
    e = pm.SubEvolution([(xs[0] + (xs[1] - xs[0]) * k / (n - 1),
                          ys[0] + (ys[1] - ys[0]) * (0.5 + 0.5 * math.sin(k / 3.0))) for k in range(n)])
    kw = dict(x_label="time (s)", y_label="sigma_zz (MPa)", title="stress")
    e.plot(save=str(tmp_path / "c.svg"), **kw)
    boxes = text_boxes(tmp_path / "c.svg")
    check_layout(tmp_path / "c.svg")
    for t, x0, y0, x1, y1 in boxes:
        assert 2 <= x0 and x1 <= W - 2 and 2 <= y0 and y1 <= H - 2, (t, x0, x1)
    for i, a in enumerate(boxes):
        for b in boxes[i + 1:]:
            gap = max(max(a[1], b[1]) - min(a[3], b[3]), max(a[2], b[2]) - min(a[4], b[4]))
            assert gap >= 2, (a, b)
    desc = [b for b in boxes if b[0] == "sigma_zz (MPa)"][0]
    xs_, ys_ = tick_labels(tmp_path / "c.svg", "time (s)")
    y_boxes = [b for b in boxes if b[0] in ys_]
    assert min(b[1] for b in y_boxes) - desc[3] >= 4
    e.plot(save=str(tmp_path / "c.png"), **kw)
    assert border_is_white(tmp_path / "c.png")


def test_chart_long_title_descriptions_and_legend_stay_inside(tmp_path):
    e = pm.SubEvolution([(0.0, 0.0), (1.0, 1e8)])
    for k in range(1, 60):
        e = e | pm.SubEvolution([(0.0, 0.0), (1.0, 1e8 + k)])
    long = "a label that goes on and on " * 12
    e.plot(save=str(tmp_path / "c.svg"), x_label=long, y_label=long, title=long)
    texts = check_layout(tmp_path / "c.svg")
    assert texts[0].endswith("\u2026") and texts.count("\u2026") >= 1   # the legend ends in an ellipsis
    e.plot(save=str(tmp_path / "c.png"), x_label=long, y_label=long, title=long)
    assert border_is_white(tmp_path / "c.png")


# ---- window --------------------------------------------------------------------------------------

WINDOW = """
    m, nodes = planar_grid(2, 1)
    f = pm.NodeField(pm.positions(m).support_mesh(), ["von_mises_stress_in_pascal"])
    for k, n in enumerate(nodes):
        f[0].set_value(n, "von_mises_stress_in_pascal", 9895444.813 + 42296344.343 * (k % 3))
    _, reports = run(m.plot, [("close",)], field=f)
    np.save("NPY", reports[0]["frame_words"])
    print(json.dumps(None))
"""


def test_window_button_text_stays_in_its_box_clear_of_the_view_readout(tmp_path):
    from test_plot_window import session
    session(WINDOW.replace("NPY", str(tmp_path / "w.npy")))
    words = np.load(tmp_path / "w.npy")
    rgb = np.stack([(words >> 16) & 255, (words >> 8) & 255, words & 255], axis=-1).astype(int)
    width = rgb.shape[1]
    grey = np.flatnonzero((rgb[10] == (110, 110, 110)).all(axis=1))
    # the boxes' top borders along row 10: the component button is the one around the middle
    runs = np.split(grey, np.flatnonzero(np.diff(grey) > 1) + 1)
    [button] = [r for r in runs if r[0] < width // 2 < r[-1]]
    readout = [r for r in runs if r[0] > width // 2][0]
    assert button[-1] < readout[0] - 5
    dark = np.argwhere((rgb[11:35] < 100).all(axis=2))[:, 1]
    inside = dark[(dark > button[0]) & (dark < button[-1])]
    outside_readout = dark[dark < readout[0]]
    assert len(inside) > 100 and np.array_equal(np.sort(outside_readout), np.sort(inside)), "button text leaks"
