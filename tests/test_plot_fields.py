"""Field pictures: meshes, submeshes, node and element fields coloured on five scales, colour bar, button."""
import os
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image

import pymavlor as pm
from meshes import planar_grid

TOP = (0, 90, 1)
SVG_NS = "{http://www.w3.org/2000/svg}"
GREY = (110, 110, 110)
REVOLVE_MESSAGE = "revolve: the plotted geometry is not axisymmetric"

TABLES = {
    "viridis": [(0.0, (68, 1, 84)), (0.1, (72, 35, 116)), (0.2, (64, 67, 135)), (0.3, (52, 94, 141)),
                (0.4, (41, 120, 142)), (0.5, (32, 144, 140)), (0.6, (34, 167, 132)), (0.7, (68, 190, 112)),
                (0.8, (121, 209, 81)), (0.9, (189, 222, 38)), (1.0, (253, 231, 37))],
    "coolwarm": [(0.0, (59, 76, 192)), (0.5, (242, 242, 242)), (1.0, (180, 4, 38))],
    "hot": [(0.0, (0, 0, 0)), (0.365, (255, 0, 0)), (0.746, (255, 255, 0)), (1.0, (255, 255, 255))],
}


def away(x):
    """Rounded half away from zero, clamped to a byte."""
    return int(min(max(np.sign(x) * np.floor(abs(x) + 0.5), 0), 255))


def colour(scale, value, vmin, vmax):
    """The colour of a value, written from the scale definitions."""
    t = 0.5
    if vmin < vmax:
        t = min(max((value - vmin) / (vmax - vmin), 0.0), 1.0)
    if scale == "jet":
        m = 2 * t
        return (0, away(255 * m), away(255 * (1 - m))) if t < 0.5 else (away(255 * (m - 1)), away(255 * (2 - m)), 0)
    if scale == "gray":
        g = away(255 * t)
        return (g, g, g)
    stops = TABLES[scale]
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        if t1 >= t:
            s = (t - t0) / (t1 - t0)
            return tuple(away((b - a) * s + a) for a, b in zip(c0, c1))
    return stops[-1][1]


def pixels(path):
    im = Image.open(path)
    assert im.size == (800, 600) and im.mode == "RGB"
    return np.asarray(im).astype(int)


def svg_texts(path):
    return [e.text for e in ET.parse(path).getroot().iter(SVG_NS + "text")]


def grid_with(values=lambda x, y: x, name="T", nx=4, ny=3, size=(1.0, 1.0)):
    m, nodes = planar_grid(nx, ny, size=size)
    X = pm.positions(m)
    f = pm.NodeField(X.support_mesh(), [name])
    for k, n in enumerate(nodes):
        i, j = k % (nx + 1), k // (nx + 1)
        f[0].set_value(n, name, values(i / nx, j / ny))
    return m, f


def cell_centres(px, nx, ny):
    """Centres of the cells of a top view, located from the black outline of the grid."""
    dark = np.argwhere((px[:, :700] == 0).all(axis=2))
    (y0, x0), (y1, x1) = dark.min(axis=0), dark.max(axis=0)
    return {(i, j): (round(y1 - (j + 0.5) * (y1 - y0) / ny), round(x0 + (i + 0.5) * (x1 - x0) / nx))
            for i in range(nx) for j in range(ny)}


@pytest.mark.parametrize("scale", ["viridis", "jet", "coolwarm", "hot", "gray"])
def test_flat_cells_take_their_mean_colour(tmp_path, scale):
    m, f = grid_with()
    out = tmp_path / "f.png"
    m.plot(field=f, view=TOP, save=str(out), smooth=0, vmin=0, vmax=1, cmap=scale, show_axes=False)
    px = pixels(out)
    for (i, j), (y, x) in cell_centres(px, 4, 3).items():
        assert tuple(px[y, x]) == colour(scale, (i + 0.5) / 4, 0, 1), (i, j)


@pytest.mark.parametrize("kwargs, lo, hi, bar, middle", [
    (dict(values=lambda x, y: 2.0), "2", "2", ["2"], True),                      # constant field: one label
    (dict(vmin=5, vmax=1), "5", "1", ["5", "4", "3", "2", "1"], True),           # reversed bounds, unchanged
    (dict(vmin=-1), "-1", "0.875", ["-1", "-0.5", "0", "0.5"], False),         # the top follows the cell means
    (dict(vmax=3, smooth=4), "0", "3", ["0", "1", "2", "3"], False),             # the bottom follows the nodal values
])
def test_range_in_use(tmp_path, kwargs, lo, hi, bar, middle):
    values = kwargs.pop("values", lambda x, y: x)
    kwargs.setdefault("smooth", 0)
    m, f = grid_with(values)
    m.plot(field=f, view=TOP, save=str(tmp_path / "r.svg"), show_axes=False, **kwargs)
    texts = svg_texts(tmp_path / "r.svg")
    button = f"[T]  min={lo}  max={hi}"
    assert texts[texts.index(button) + 1:] == bar  # bottom to top
    if middle:
        m.plot(field=f, view=TOP, save=str(tmp_path / "r.png"), show_axes=False, **kwargs)
        px = pixels(tmp_path / "r.png")
        for y, x in cell_centres(px, 4, 3).values():
            assert tuple(px[y, x]) == (32, 144, 140)


@pytest.mark.parametrize("title, ticks", [(None, [563, 460, 357, 254, 151, 48]),
                                          ("Title", [523, 428, 333, 238, 143, 48])])
def test_colour_bar_and_button(tmp_path, title, ticks):
    m, f = grid_with()
    out = tmp_path / "b.png"
    m.plot(field=f, save=str(out), cmap="jet", title=title, vmin=0, vmax=1)
    px = pixels(out)
    h = 600 if title is None else 560
    height, bands = h - 84, min(h - 84, 64)
    for k in range(bands):
        top, bottom = 48 + k * height // bands, 48 + (k + 1) * height // bands
        value = 1 - ((top + bottom) / 2 - 48) / (h - 85)
        for x in (728, 733, 740):
            assert tuple(px[(top + bottom - 1) // 2, x]) == colour("jet", value, 0, 1), (k, x)
    # outline through columns 726 and 741 and the end rows
    for y in (48, 200, h - 37):
        assert tuple(px[y, 726]) == GREY and tuple(px[y, 741]) == GREY
    for x in (726, 733, 741):
        assert tuple(px[48, x]) == GREY and tuple(px[h - 37, x]) == GREY
    # ticks at 0, 0.2, ... 1, and nowhere else
    tick_rows = [y for y in range(40, h) if all(tuple(px[y, x]) == GREY for x in range(742, 747))]
    assert tick_rows == sorted(ticks)
    # the component button: rows 10 to 35, columns 270 to 529
    for x in (270, 529):
        assert all(tuple(px[y, x]) == GREY for y in range(10, 36))
    for y in (10, 35):
        assert all(tuple(px[y, x]) == GREY for x in range(270, 530))
    assert tuple(px[12, 275]) == (245, 245, 245) and tuple(px[33, 520]) == (245, 245, 245)
    assert tuple(px[20, 268]) == (255, 255, 255) and tuple(px[20, 531]) == (255, 255, 255)


@pytest.mark.parametrize("title", [None, "Title"])
def test_a_zoomed_model_stays_behind_the_colour_bar_panel(tmp_path, title):
    m, f = grid_with(nx=8, ny=6)
    m.plot(field=f, view=(0, 90, 3), save=str(tmp_path / "z.png"), show_axes=False, smooth=0, title=title)
    px = pixels(tmp_path / "z.png")
    h = 600 if title is None else 560
    coloured = lambda a: (a.max(axis=-1) - a.min(axis=-1)) > 0
    assert coloured(px[250, 600:720]).mean() > 0.9  # the model runs under the bar's side of the picture
    # around the bar (columns 726 to 741, its bands), only the white panel, grey ticks and grey text
    panel = np.concatenate([px[40:h - 29, 722:726], px[40:h - 29, 742:800]], axis=1)
    assert not coloured(panel).any()
    white = (panel == 255).all(axis=-1)
    assert white.mean() > 0.8
    rows = np.flatnonzero(~white[:, 10:].all(axis=1))  # the labels' rows right of the ticks
    assert rows.size > 0 and rows.max() - rows.min() > (h - 85) / 2


def two_component_field():
    m, nodes = planar_grid(2, 1)
    return m, pm.NodeField(pm.positions(m).support_mesh(), ["u_x", "u_y"])


@pytest.mark.parametrize("call, text", [
    (lambda m, f, p: m.plot(field=f, component="T", save=p),
     'field has no component named "T" (available: ["u_x", "u_y"])'),
    (lambda m, f, p: m[0].plot(field=f, component="T", save=p), 'field has no component named "T"'),
    (lambda m, f, p: f.plot(component="T", save=p), 'field has no component named "T"'),
    # the revolve check comes first for meshes, the component first for node fields
    (lambda m, f, p: m.plot(field=f, component="T", revolve=True, save=p), REVOLVE_MESSAGE),
    (lambda m, f, p: m[0].plot(field=f, component="T", revolve=True, save=p), REVOLVE_MESSAGE),
    (lambda m, f, p: f.plot(component="T", revolve=True, save=p), 'field has no component named "T"'),
    (lambda m, f, p: f.plot(revolve=True, save=p), REVOLVE_MESSAGE),
    (lambda m, f, p: m.plot(field=f, save=p[:-4] + ".jpg"), 'unsupported viz extension: "jpg"'),
])
def test_refusals(tmp_path, call, text):
    m, f = two_component_field()
    with pytest.raises(RuntimeError) as e:
        call(m, f, str(tmp_path / "p.png"))
    assert text in str(e.value)
    assert os.listdir(tmp_path) == []


def test_default_component_is_the_first(tmp_path):
    m, f = two_component_field()
    m.plot(field=f, save=str(tmp_path / "p.svg"))
    assert any(t.startswith("[u_x]") for t in svg_texts(tmp_path / "p.svg"))


def test_element_field_on_other_submeshes(tmp_path):
    m, _ = planar_grid(2, 1)
    c = m.coords()
    other = pm.Mesh(c, "QUA4")
    other[0].add_cell([c.add_node(p) for p in ([5, 0], [6, 0], [6, 1], [5, 1])])
    e = pm.ElementField(pm.FiniteElementSpace(m), ["s"])
    both = m | other
    # frame errors carry the drawing library's name, as every frame message does
    for smooth in (0, 4):
        with pytest.raises(RuntimeError, match="^cairo: no ElementField zone lives on <SubMesh #[0-9a-f]+> — the "
                                               "field's FE space does not cover this \\(sub\\)mesh$"):
            both.plot(field=e, smooth=smooth, save=str(tmp_path / "p.png"))
    t = pm.ElementField(pm.FiniteElementSpace(other), ["t"])
    with pytest.raises(RuntimeError, match='^svg: ElementField zone has no component named "t"$'):
        both.plot(field=e | t, component="t", save=str(tmp_path / "p.svg"))
    assert os.listdir(tmp_path) == []
    other.plot(field=e | t, component="t", save=str(tmp_path / "p.svg"))


def test_a_node_field_on_another_coords_is_refused(tmp_path):
    m, _ = planar_grid(2, 1)
    twin, _ = planar_grid(2, 1)  # the same nodes and ids in a registry of its own
    f = pm.NodeField(pm.positions(twin).support_mesh(), ["T"])
    calls = [lambda p: m.plot(field=f, save=p), lambda p: m[0].plot(field=f, save=p),
             lambda p: pm.Evolution([(0.0, f), (1.0, f)]).plot(mesh=m, save=p)]
    for call in calls:
        for name in ("p.png", "p.svg"):
            with pytest.raises(RuntimeError, match="^plot: the field lives on another Coords than the plotted mesh$"):
                call(str(tmp_path / name))
    assert os.listdir(tmp_path) == []
    m.plot(field=pm.NodeField(pm.positions(m).support_mesh(), ["T"]), save=str(tmp_path / "p.png"))


def test_two_zones_on_one_submesh_plot_both(tmp_path):
    m, _ = planar_grid(2, 1)
    fes = pm.FiniteElementSpace(m)
    t = pm.ElementField(fes, ["T"])
    u = pm.ElementField(fes, ["u"])
    u[0].set_uniform("u", 3.0)
    both = t | u
    for name, value in (("T", "0"), ("u", "3")):
        for smooth in (0, 2):
            both.plot(component=name, smooth=smooth, save=str(tmp_path / "e.svg"))
            assert f"[{name}]  min={value}  max={value}" in svg_texts(tmp_path / "e.svg")
        m.plot(field=both, component=name, save=str(tmp_path / "m.svg"))
        assert f"[{name}]  min={value}  max={value}" in svg_texts(tmp_path / "m.svg")


def test_point_cloud_leaves_out_nodes_without_the_component(tmp_path):
    c = pm.Coords(3)
    nodes = [c.add_node([float(i), float(i % 2), 0.0]) for i in range(6)]
    a = pm.Mesh(c, "POI1")
    b = pm.Mesh(c, "POI1")
    for n in nodes[:2]:
        a[0].add_cell([n])
    for n in nodes[2:]:
        b[0].add_cell([n])
    f = pm.NodeField(a, ["T"]) | pm.NodeField(b, ["u"])
    f.plot(component="u", save=str(tmp_path / "u.svg"), show_axes=False)
    assert len(list(ET.parse(tmp_path / "u.svg").getroot().iter(SVG_NS + "circle"))) == 4
    f.plot(save=str(tmp_path / "t.svg"), show_axes=False)
    assert len(list(ET.parse(tmp_path / "t.svg").getroot().iter(SVG_NS + "circle"))) == 2


def test_field_on_its_own_support(tmp_path):
    # the plotted submesh is the support the field's view holds: plotted without a second lock
    m, f = grid_with()
    support = f.support_mesh()
    support.plot(field=f, save=str(tmp_path / "s.png"))
    support[0].plot(field=f, save=str(tmp_path / "s.svg"), smooth=0)
    assert len(list(ET.parse(tmp_path / "s.svg").getroot().iter(SVG_NS + "circle"))) == 20


def test_element_field_plot_arguments(tmp_path):
    m, _ = planar_grid(2, 2)
    e = pm.ElementField(pm.FiniteElementSpace(m), ["s"])
    e.plot(save=tmp_path / "p.png", smooth=0, title="e")  # a path-like save
    assert pixels(tmp_path / "p.png").shape == (600, 800, 3)
    with pytest.raises(RuntimeError, match="got 720"):
        e.plot(revolve=True, revolve_angle=720, save=str(tmp_path / "p.png"))
    with pytest.raises(ValueError, match="unknown colormap 'x'"):
        e.plot(cmap="x")
    with pytest.raises(OverflowError):
        e.plot(smooth=-1)
    with pytest.raises(TypeError):
        e.plot(view=[1, 2, 3])
    with pytest.raises(ValueError, match="embedded null character"):
        e.plot(save="a\0.png")
    with pytest.raises(RuntimeError, match=REVOLVE_MESSAGE):
        e.plot(revolve=True, save=str(tmp_path / "p.png"))


def test_revolved_field(tmp_path):
    c = pm.Coords.axisymmetric()
    nodes = [c.add_node([1 + i, j]) for j in range(2) for i in range(3)]
    m = pm.Mesh(c, "QUA4")
    m[0].add_cell([nodes[0], nodes[1], nodes[4], nodes[3]])
    m[0].add_cell([nodes[1], nodes[2], nodes[5], nodes[4]])
    r = pm.positions(m)
    m.plot(field=r, component="X", revolve=True, revolve_angle=90, save=str(tmp_path / "r.png"), smooth=1)
    r.plot(component="X", revolve=True, save=str(tmp_path / "n.png"))
    px = pixels(tmp_path / "r.png")
    assert (px[60:500, 100:700] != 255).any(axis=2).mean() > 0.1


def scale_fraction(px, scale="viridis"):
    """The share of the model's pixels (neither background nor panel) within 3 levels of a colour
    of the scale."""
    curve = np.array([colour(scale, t, 0, 1) for t in np.linspace(0, 1, 2049)])
    model = px[40:, :700].reshape(-1, 3)
    model = model[(model != 255).any(axis=1)]
    near = np.array([np.abs(curve - p).max(axis=1).min() <= 3 for p in model])
    return len(model), near.mean()


@pytest.mark.parametrize("smooth", [0, 4])
@pytest.mark.parametrize("view", [None, TOP])
def test_cells_too_small_for_an_outline_show_their_colour(tmp_path, smooth, view):
    """A 50 × 2 strip of 200 × 8 cells, a few pixels each: no outline darkens it."""
    m, f = grid_with(lambda x, y: x + 0.2 * y, nx=200, ny=8, size=(50.0, 2.0))
    out = tmp_path / "strip.png"
    m.plot(field=f, view=view, save=str(out), smooth=smooth, show_axes=False)
    count, share = scale_fraction(pixels(out))
    assert count > 2000 and share > 0.9


@pytest.mark.parametrize("smooth", [0, 4])
def test_cells_large_on_screen_keep_every_outline(tmp_path, smooth):
    m, f = grid_with(nx=4, ny=2)
    out = tmp_path / "grid.png"
    m.plot(field=f, view=TOP, save=str(out), smooth=smooth, show_axes=False)
    px = pixels(out)
    black = (px[:, :700] == 0).all(axis=2)
    rows, cols = np.argwhere(black).T
    (y0, x0), (y1, x1) = (rows.min(), cols.min()), (rows.max(), cols.max())
    for i in range(5):  # every vertical line, black over the grid's height
        x = round(x0 + i * (x1 - x0) / 4)
        assert black[y0:y1 + 1, x - 1:x + 2].any(axis=1).mean() > 0.95, i
    for j in range(3):
        y = round(y0 + j * (y1 - y0) / 2)
        assert black[y - 1:y + 2, x0:x1 + 1].any(axis=0).mean() > 0.95, j
