"""The interactive plot window, driven in a subprocess by scripted SDL events through the probe."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image
from conftest import time_budget

PRELUDE = textwrap.dedent("""
    import json, sys
    import numpy as np
    import pymavlor as pm
    import _pymavlor_probe as probe
    from meshes import planar_grid

    def annulus():
        c = pm.Coords.axisymmetric()
        nodes = [c.add_node([0.5 + 1.5 * i / 3, -1 + 4 * j / 2]) for j in range(3) for i in range(4)]
        m = pm.Mesh(c, "QUA4")
        for j in range(2):
            for i in range(3):
                k = j * 4 + i
                m[0].add_cell([nodes[k], nodes[k + 1], nodes[k + 5], nodes[k + 4]])
        return m

    def run(plot, steps, **kwargs):
        probe.window_script(steps)
        result = plot(**kwargs)
        reports = probe.window_reports()
        for r in reports:
            words = np.frombuffer(r.pop("pixels"), dtype="<u4").reshape(r["height"], r["width"])
            r["frame_words"] = words
        return result, reports

    def summary(reports):
        return [{k: v for k, v in r.items() if k != "frame_words"} for r in reports]
""")


def run_script(body, env_changes, timeout=60, wrapper=()):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for k, v in env_changes.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return subprocess.run([*wrapper, sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True,
                          text=True, env=env, timeout=time_budget(timeout))


DUMMY = {"SDL_VIDEODRIVER": "dummy"}


def session(body, env=DUMMY, wrapper=()):
    r = run_script(body, env, wrapper=wrapper)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


SCRIPTED = """
    m = planar_grid(4, 3)[0]
    m.plot(save="{png}")
    steps = [("motion", 300, 300), ("button", "left", True), ("motion", 310, 305), ("button", "left", False),
             ("button", "right", True), ("motion", 330, 305), ("motion", 350, 325), ("button", "right", False),
             ("wheel", 1), ("wheel", -2), ("wheel", 1, True), ("key", "tab"), ("key", "right"),
             ("motion", 400, 576), ("button", "left", True), ("key", "A"), ("key", "a", True), ("close",)]
    result, reports = run(m.plot, steps)
    first = reports[0]["frame_words"]
    np.save("{npy}", first)
    print(json.dumps(dict(result=result, reports=summary(reports))))
"""


@pytest.mark.parametrize("wrapper", [(), ("xvfb-run", "-a")], ids=["dummy", "xvfb"])
def test_scripted_session(tmp_path, wrapper):
    if wrapper:
        if shutil.which("xvfb-run") is None:
            pytest.skip("xvfb-run is not installed")
        env = {"SDL_VIDEODRIVER": None}
    else:
        env = DUMMY
    png, npy = tmp_path / "saved.png", tmp_path / "first.npy"
    out = session(SCRIPTED.format(png=png, npy=npy), env=env, wrapper=wrapper)
    assert out["result"] is None
    r = out["reports"]
    # One report when opened, then one after each step but the close.
    assert len(r) == 18
    assert all(x["title"] == "pymavlor" and (x["width"], x["height"]) == (800, 600) for x in r)
    assert all(x["component"] == -1 and x["frame"] == -1 for x in r)
    start = r[0]
    assert (start["yaw"], start["zoom"]) == (45.0, 1.0)
    # Left drag of (10, 5) pixels: 0.4 degree per pixel.
    assert r[3]["yaw"] == pytest.approx(45.0 - 4.0)
    assert r[3]["pitch"] == pytest.approx(start["pitch"] + 2.0)
    # Right drag: the first move only anchors, the second pans; the camera angles stay.
    assert r[6]["centre"] == r[5]["centre"]
    assert r[7]["centre"] != r[6]["centre"] and r[7]["yaw"] == r[3]["yaw"]
    # Wheel: +1 line, -2 lines, then +1 on a flipped wheel.
    assert [r[i]["zoom"] for i in (9, 10, 11)] == pytest.approx([1.15, 1 / 1.15, 1 / 1.15 ** 2])
    # Tab and the right arrow do nothing in a mesh window; a press on the slider band rotates.
    assert r[12] == r[13] == {**r[11]}
    assert r[15]["yaw"] == r[11]["yaw"]
    # A flips the triad; its repeat is ignored.
    assert r[16]["show_axes"] is False and r[17]["show_axes"] is False

    # The first frame is the saved picture, outside the view read-out.
    saved = np.asarray(Image.open(png).convert("RGB")).astype(np.uint32)
    saved_words = (saved[..., 0] << 16) | (saved[..., 1] << 8) | saved[..., 2]
    first = np.load(npy)
    mask = np.ones(first.shape, bool)
    mask[0:45, 570:800] = False
    assert first.shape == (600, 800)
    assert np.array_equal(first[mask], saved_words[mask])
    assert not np.array_equal(first, saved_words)  # the read-out is drawn


def test_sweep_switch_title_and_second_window():
    out = session("""
        m = annulus()
        steps = [("key", "r"), ("motion", 20, 20), ("button", "left", True), ("button", "left", False),
                 ("resize", 400, 300), ("close",)]
        result, first = run(m.plot, steps, title="rings")
        result2, second = run(m.plot, [("close",)], wireframe=True)
        white = bool((first[-1]["frame_words"] == 0xFFFFFF).mean() > 0.5)
        print(json.dumps(dict(result=[result, result2], first=summary(first), second=summary(second), white=white)))
    """)
    assert out["result"] == [None, None]
    f = out["first"]
    assert [x["title"] for x in f] == ["rings"] * len(f)
    # The meridian section x 0.5..2, y -1..3: flat centre (1.25, 1, 0); swept (0, 0, 1).
    assert f[0]["centre"] == pytest.approx([1.25, 1, 0]) and not f[0]["revolve_on"]
    assert f[1]["revolve_on"] and f[1]["centre"] == pytest.approx([0, 0, 1])
    # The revolve button switches it off again.
    assert not f[3]["revolve_on"] and f[3]["centre"] == pytest.approx([1.25, 1, 0])
    assert (f[-1]["width"], f[-1]["height"]) == (400, 300)
    assert out["white"]
    s = out["second"]
    assert [x["title"] for x in s] == ["pymavlor"] and (s[0]["width"], s[0]["height"]) == (800, 600)


@pytest.mark.parametrize("target", ["m", "m[0]"])
def test_no_display_raises_at_once(target):
    r = run_script(f"""
        m = planar_grid(2, 2)[0]
        for _ in range(2):
            try:
                {target}.plot()
            except RuntimeError as e:
                print(e)
    """, {"SDL_VIDEODRIVER": None, "DISPLAY": None, "WAYLAND_DISPLAY": None}, timeout=30)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.strip().splitlines()
    assert len(lines) == 2 and all(line.startswith("SDL: no display is available") for line in lines)


FIELD_SESSION = """
    m, _ = planar_grid(2, 1)
    f = pm.NodeField(pm.positions(m).support_mesh(), ["u_x", "u_y", "u_z"])
    tab = [("key", "tab")]
    press = [("motion", 400, 20), ("button", "left", True), ("button", "left", False)]
    out = {}
    for name, plot, kwargs in [("mesh", m.plot, dict(field=f, component="u_y")),
                               ("submesh", m[0].plot, dict(field=f)),
                               ("node", f.plot, dict(component="u_z")),
                               ("element", pm.ElementField(pm.FiniteElementSpace(m), ["s", "t"]).plot, dict())]:
        result, reports = run(plot, tab + tab + press + [("key", "tab", True), ("close",)], **kwargs)
        out[name] = [result, [r["component"] for r in reports]]
    m.plot(field=f, component="u_y", save="PNG")
    _, reports = run(m.plot, [("close",)], field=f, component="u_y")
    np.save("NPY", reports[0]["frame_words"])
    print(json.dumps(out))
"""


def test_field_windows_step_components(tmp_path):
    png, npy = tmp_path / "field.png", tmp_path / "first.npy"
    out = session(FIELD_SESSION.replace("PNG", str(png)).replace("NPY", str(npy)))
    # Open, Tab, Tab, move, press (the component button), release, repeated Tab (ignored).
    assert out["mesh"] == [None, [1, 2, 0, 0, 1, 1, 1]]
    assert out["submesh"] == [None, [0, 1, 2, 2, 0, 0, 0]]
    assert out["element"] == [None, [0, 1, 0, 0, 1, 1, 1]]
    # A node field's window shows one component: no selector.
    assert out["node"] == [None, [-1] * 7]
    saved = np.asarray(Image.open(png).convert("RGB")).astype(np.uint32)
    saved_words = (saved[..., 0] << 16) | (saved[..., 1] << 8) | saved[..., 2]
    first = np.load(npy)
    mask = np.ones(first.shape, bool)
    mask[0:45, 570:800] = False
    assert np.array_equal(first[mask], saved_words[mask])


@pytest.mark.parametrize("call, text", [
    ("m.plot(field=f, component='T')", 'field has no component named "T"'),
    ("f.plot(component='T')", 'field has no component named "T"'),
    ("m.plot(field=f, revolve=True)", "revolve: the plotted geometry is not axisymmetric"),
    ("m[0].plot(revolve=True, wireframe=True)", "revolve: the plotted geometry is not axisymmetric"),
])
def test_refused_before_the_window_opens(call, text):
    r = run_script(f"""
        m, _ = planar_grid(2, 1)
        f = pm.NodeField(pm.positions(m).support_mesh(), ["u_x", "u_y"])
        probe.window_script([])
        try:
            {call}
        except RuntimeError as e:
            print(e)
        print(len(probe.window_reports()))
    """, DUMMY, timeout=30)
    assert r.returncode == 0, r.stderr
    assert text in r.stdout.splitlines()[0]
    assert r.stdout.splitlines()[1] == "0"


def test_video_stays_on_its_thread():
    out = session("""
        import threading
        m = planar_grid(2, 1)[0]
        first, _ = run(m.plot, [("close",)])
        errors = []
        def other():
            try:
                m.plot()
            except RuntimeError as e:
                errors.append(str(e))
        t = threading.Thread(target=other)
        t.start()
        t.join()
        again, reports = run(m.plot, [("close",)])
        print(json.dumps(dict(first=first, errors=errors, again=again, reports=len(reports))))
    """)
    assert out == dict(first=None, errors=["SDL: video was started on another thread"], again=None, reports=1)


EVOLUTION_SESSION = """
    m, nodes = planar_grid(3, 2)
    support = pm.positions(m).support_mesh()
    steps = []
    for k in range(11):
        f = pm.NodeField(support, ["T", "U"])
        for i, n in enumerate(nodes):
            f[0].set_value(n, "T", float(k * i))
            f[0].set_value(n, "U", float(-k * i))
        steps.append((0.1 * k, f))
    e = pm.Evolution(steps)
    out = {}
    walk = [("key", "left"), ("key", "right"), ("key", "right", True), ("key", "tab"),
            ("motion", 400, 576), ("button", "left", True), ("motion", 400, 100), ("motion", 747, 580),
            ("button", "left", False), ("key", "right"), ("motion", 100, 100), ("close",)]
    for name, kwargs in [("mesh", dict(mesh=m, frame=7, component="U")), ("alone", dict(frame=3))]:
        result, reports = run(e.plot, walk, **kwargs)
        out[name] = [result, [(r["frame"], r["component"]) for r in reports]]
        if name == "mesh":
            np.save("NPY", reports[0]["frame_words"])
    result, reports = run(pm.Evolution([(0.0, 1.0), (1.0, 2.0)]).plot, [("key", "a"), ("key", "r"), ("close",)],
                          revolve=True, title="ignored")
    out["curves"] = [result, [(r["title"], r["show_axes"], r["revolve_on"], r["frame"]) for r in reports]]
    print(json.dumps(out))
"""


def test_evolution_windows(tmp_path):
    npy = tmp_path / "first.npy"
    out = session(EVOLUTION_SESSION.replace("NPY", str(npy)))
    # Frame 0 whatever `frame`; the arrows stop at the ends; the slider: x 400 is frame 5, outside the
    # band the frame holds, x 747 is the last frame; the right arrow there does nothing.
    frames = [0, 0, 1, 1, 1, 1, 5, 5, 10, 10, 10, 10]
    assert out["mesh"] == [None, [list(x) for x in zip(frames, [1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0])]]
    assert out["alone"] == [None, [list(x) for x in zip(frames, [0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1])]]
    # A chart: no triad until A, never a sweep, the default title, no frames.
    assert out["curves"] == [None, [["pymavlor", False, False, -1], ["pymavlor", True, False, -1],
                                    ["pymavlor", True, False, -1]]]
    # The slider of the first frame: the thumb at x 60, the track to x 739 (rows 572 to 579).
    first = np.load(npy)
    assert first[576, 60] == 0x4682C8 and first[575, 400] == 0xD2D2D2 and first[575, 740] != 0xD2D2D2


def test_evolution_window_refusals():
    r = run_script("""
        m, nodes = planar_grid(2, 1)
        f = pm.NodeField(pm.positions(m).support_mesh(), ["T"])
        e = pm.Evolution([(0.0, f), (1.0, f)])
        probe.window_script([])
        for kwargs in (dict(mesh=m, revolve=True), dict(revolve=True), dict(component="X")):
            try:
                e.plot(**kwargs)
            except RuntimeError as err:
                print(str(err).split(" — ")[0])
        print(len(probe.window_reports()))
    """, DUMMY, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["revolve: the plotted geometry is not axisymmetric"] * 2 + [
        'field has no component named "X" (available: ["T"])', "0"]


def test_an_address_in_the_environment_is_never_called():
    # The probe hint is read through SDL, which also reads the environment: an address placed there must
    # not be jumped to. The window then just waits for events, so the run ends by its timeout, alive.
    body = """
        m = planar_grid(2, 2)[0]
        m.plot()
    """
    try:
        r = run_script(body, dict(DUMMY, PYMAVLOR_WINDOW_PROBE="0x10"), timeout=8)
    except subprocess.TimeoutExpired:
        return
    pytest.fail(f"the window ended on its own (code {r.returncode}): {r.stderr[-500:]}")
