"""Every writer (save, export_vtk, a series, plot(save=...)) replaces its target through one
temporary file, yet treats the target as open(path, "w") would: a write-protected file is refused,
the old permission bits stay, a symbolic link is written through, a name of 255 bytes works, and
no temporary outlives a crash. load and read_gmsh read regular files only."""
import os
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pytest

import pymavlor as pm


def small_mesh():
    c = pm.Coords(2)
    n = [c.add_node(x) for x in ([0.0, 0.0], [1.0, 0.0], [1.0, 1.0])]
    m = pm.Mesh(c, "TRI3")
    m[0].add_cell(n)
    return m


def series(m, value):
    f = pm.NodeField(m, ["T"])
    f = f + value
    return pm.Evolution([(0.0, f), (1.0, f + 1.0), (2.0, f + 2.0)])


WRITERS = {
    # name: (suffix, write(mesh, path, version))
    "save": (".pym", lambda m, p, v: pm.save(p, {"m": m, "v": v})),
    "export_vtk": (".vtk", lambda m, p, v: pm.export_vtk(m, p, binary=bool(v % 2))),
    "series": (".vtk.series", lambda m, p, v: pm.export_vtk(m, p, series(m, float(v)))),
    "plot": (".svg", lambda m, p, v: m.plot(save=p, view=(0, 90, 1 + v))),
}


@pytest.fixture(params=list(WRITERS))
def writer(request):
    return WRITERS[request.param]


def entries(folder):
    return sorted(os.listdir(folder))


def test_a_write_protected_target_is_refused(tmp_path, writer):
    suffix, write = writer
    p = tmp_path / ("t" + suffix)
    p.write_text("old")
    p.chmod(0o444)
    # Refused even for a privileged caller, which open() would let through: a file without any
    # write bit is kept.
    with pytest.raises(RuntimeError, match="Permission denied"):
        write(small_mesh(), str(p), 1)
    assert p.read_text() == "old" and stat.S_IMODE(p.stat().st_mode) == 0o444
    assert entries(tmp_path) == [p.name]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604])
def test_the_old_permission_bits_stay(tmp_path, writer, mode):
    suffix, write = writer
    p = tmp_path / ("t" + suffix)
    p.write_text("old")
    p.chmod(mode)
    write(small_mesh(), str(p), 1)
    assert p.read_bytes() != b"old"
    assert stat.S_IMODE(p.stat().st_mode) == mode


def test_a_symbolic_link_is_written_through(tmp_path, writer):
    suffix, write = writer
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / ("t" + suffix)
    real.write_text("old")
    link = tmp_path / ("link" + suffix)
    link.symlink_to(os.path.join("real", real.name))
    write(small_mesh(), str(link), 1)
    assert link.is_symlink() and real.read_bytes() != b"old"
    assert link.read_bytes() == real.read_bytes()
    # a dangling link creates the file it names, with the mode the umask leaves
    dangling = tmp_path / ("dangling" + suffix)
    dangling.symlink_to(os.path.join("real", "new" + suffix))
    umask = os.umask(0o027)
    try:
        write(small_mesh(), str(dangling), 2)
    finally:
        os.umask(umask)
    created = tmp_path / "real" / ("new" + suffix)
    assert dangling.is_symlink() and created.is_file() and stat.S_IMODE(created.stat().st_mode) == 0o640
    assert not [e for e in os.listdir(tmp_path / "real") if e.startswith(".")]


def test_a_name_of_255_bytes_is_written(tmp_path, writer):
    suffix, write = writer
    name = "é" * ((255 - len(suffix)) // 2) + "a" * ((255 - len(suffix)) % 2) + suffix
    assert len(name.encode()) == 255
    write(small_mesh(), str(tmp_path / name), 1)
    write(small_mesh(), str(tmp_path / name), 2)
    assert name in entries(tmp_path) and not [e for e in entries(tmp_path) if e.startswith(".")]


def test_a_fifo_target_is_written_in_place_not_replaced(tmp_path):
    p = tmp_path / "pipe.vtk"
    os.mkfifo(p)
    with pytest.raises(RuntimeError, match="No such device or address"):  # no reader
        pm.export_vtk(small_mesh(), str(p))
    assert stat.S_ISFIFO(p.lstat().st_mode)


CHILD = textwrap.dedent("""
    import sys, pymavlor as pm
    c = pm.Coords(3)
    m = pm.Mesh(c, "POI1")
    for i in range(60000):
        m[0].add_cell([c.add_node([i * 0.5, 1.0, 2.0])])
    f = pm.NodeField(m, ["a", "b", "c"])
    pm.save(sys.argv[1], {"m": m, "f": f})
    print("ready", flush=True)
    while True:
        pm.save(sys.argv[1], {"m": m, "f": f})
""")


def test_a_save_killed_leaves_no_temporary_after_the_next_save(tmp_path):
    target = tmp_path / "run.pym"
    for delay in (0.05, 0.13, 0.21):
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(target)], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(delay)
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        assert "m" in pm.load(str(target))  # the old archive survives
    pm.save(str(target), {"x": 1})
    assert entries(tmp_path) == ["run.pym"]


def test_stale_temporaries_of_dead_processes_are_swept(tmp_path):
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    stale = tmp_path / f".pym-{dead.pid}-abcdef"
    live = tmp_path / f".pym-{os.getppid()}-abcdef"  # a process that runs
    stale.write_text("x")
    live.write_text("x")
    pm.save(str(tmp_path / "a.pym"), {"x": 1})
    assert entries(tmp_path) == [live.name, "a.pym"]


@pytest.mark.parametrize("fault", ["write-protected step", "directory in the way"])
def test_a_failed_series_leaves_the_old_index_and_steps(tmp_path, fault):
    m = small_mesh()
    index = tmp_path / "run.vtk.series"
    pm.export_vtk(m, str(index), series(m, 1.0))
    before = {name: (tmp_path / name).read_bytes() for name in entries(tmp_path)}
    step = tmp_path / "run_0001.vtk"
    if fault == "write-protected step":
        step.chmod(0o444)
    else:
        step.unlink()
        step.mkdir()
        del before[step.name]
    with pytest.raises(RuntimeError):
        pm.export_vtk(m, str(index), series(m, 5.0))
    assert {name: (tmp_path / name).read_bytes() for name in before} == before
    assert entries(tmp_path) == sorted(list(before) + ([step.name] if step.is_dir() else []))


READERS = {
    "load": lambda p: pm.load(p),
    "read_gmsh": lambda p: pm.read_gmsh(pm.Coords(3), p),
}


@pytest.fixture
def alarm():
    """Turns a blocked call into an exception after a few seconds."""
    def ring(*_):
        raise TimeoutError("blocked")
    old = signal.signal(signal.SIGALRM, ring)
    signal.alarm(5)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, old)


@pytest.mark.parametrize("reader", list(READERS))
def test_a_fifo_or_a_device_is_refused_unread(tmp_path, reader, alarm):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    for path in (str(fifo), "/dev/zero"):
        with pytest.raises(RuntimeError, match=f"^I/O error: (reading {path}: not a regular file|not a regular "
                                               f"file: {path})$"):
            READERS[reader](path)


INTERRUPTED = textwrap.dedent("""
    import os, resource, signal, sys, pymavlor as pm
    path = sys.argv[1]
    with open(path, "wb") as f:
        f.truncate(1 << 31)  # sparse: reads as zeros at memory speed
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        pm.load(path) if sys.argv[2] == "load" else pm.read_gmsh(pm.Coords(3), path)
    except BaseException as e:
        print(type(e).__name__, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
""")


@pytest.mark.parametrize("reader", list(READERS))
def test_ctrl_c_stops_a_long_read(tmp_path, reader):
    out = subprocess.run([sys.executable, "-c", INTERRUPTED, str(tmp_path / "big"), reader], capture_output=True,
                         text=True, timeout=120)
    kind, grown = out.stdout.split()
    assert kind == "KeyboardInterrupt", out.stdout + out.stderr
    assert int(grown) < 1 << 20  # kB: far from the 2 GiB file
