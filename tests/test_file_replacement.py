"""Every writer (save, export_vtk, a series, plot(save=...)) replaces its target through one
temporary file, yet treats the target as open(path, "w") would: a write-protected file is refused,
the old permission bits stay, a symbolic link is written through, a name of 255 bytes works, and
no temporary outlives a crash. load and read_gmsh read regular files only."""
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import pymavlor as pm
from conftest import time_budget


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


def plant_link_as_nobody(target, link):
    """A symbolic link made by the user nobody."""
    who = pwd.getpwnam("nobody")

    def become():
        os.setgroups([])
        os.setgid(who.pw_gid)
        os.setuid(who.pw_uid)
    subprocess.run(["ln", "-s", str(target), link], preexec_fn=become, check=True, timeout=time_budget(60))
    assert os.lstat(link).st_uid == who.pw_uid


@pytest.fixture
def sticky():
    """A sticky world-writable folder like /tmp, of root's, that nobody can reach."""
    if os.geteuid() != 0:
        pytest.skip("planting another user's link needs root")
    folder = tempfile.mkdtemp(prefix="pym-sticky-", dir="/tmp")
    os.chmod(folder, 0o1777)
    yield folder
    shutil.rmtree(folder)


def test_a_link_planted_in_a_shared_folder_is_refused(tmp_path, sticky, writer):
    suffix, write = writer
    victim = tmp_path / ("victim" + suffix)
    victim.write_text("theirs")
    link = os.path.join(sticky, "planted" + suffix)
    plant_link_as_nobody(victim, link)
    with pytest.raises(PermissionError) as e:
        write(small_mesh(), link, 1)
    assert str(e.value) == f"[Errno 13] Permission denied: '{link}'"
    assert victim.read_text() == "theirs" and os.path.islink(link)
    assert sorted(os.listdir(sticky)) == ["planted" + suffix]


@pytest.mark.parametrize("case", ["the caller's link", "the folder owner's link", "a folder that is not sticky"])
def test_links_the_kernel_follows_are_written_through(tmp_path, sticky, case):
    nobody = pwd.getpwnam("nobody")
    target = tmp_path / "target.pym"
    target.write_text("old")
    link = os.path.join(sticky, "link.pym")
    if case == "the caller's link":
        os.symlink(target, link)
    else:
        plant_link_as_nobody(target, link)
        if case == "the folder owner's link":
            os.chown(sticky, nobody.pw_uid, nobody.pw_gid)
        else:
            os.chmod(sticky, 0o777)
    pm.save(link, {"x": 1})
    assert os.path.islink(link) and pm.load(str(target)) == {"x": 1}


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


# A head each reader accepts, so that it goes on reading the zeros after it.
HEADS = {
    "load": b"PYMAVLOR\x01\x00\x00\x00",
    "read_gmsh": b"$MeshFormat\n4.1 0 8\n$EndMeshFormat\n",
}

# Reads a file of the reader's head and argv[4] bytes of zeros, interrupted argv[5] seconds in (0:
# never); prints the outcome's type, its message, the growth of the peak memory (kB) and the seconds.
INTERRUPTED = textwrap.dedent("""
    import os, resource, signal, sys, time, pymavlor as pm
    path, size, after = sys.argv[1], int(sys.argv[4]), float(sys.argv[5])
    with open(path, "wb") as f:
        f.write(bytes.fromhex(sys.argv[3]))
        f.truncate(size)  # sparse: reads as zeros at memory speed
    if after > 0:
        signal.setitimer(signal.ITIMER_REAL, after)
    # The alarm raises KeyboardInterrupt itself: a handler sending SIGINT would leave it to the
    # check after the one that ran the handler, which may be past the save's last one.
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    try:
        pm.load(path) if sys.argv[2] == "load" else pm.read_gmsh(pm.Coords(3), path)
        outcome = "returned", ""
    except BaseException as e:
        outcome = type(e).__name__, str(e)
    print(outcome[0], repr(outcome[1]), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before,
          time.perf_counter() - start, sep="|")
""")


@pytest.mark.serial  # sizes the file from a timed read
@pytest.mark.parametrize("reader", list(READERS))
def test_ctrl_c_stops_a_long_read(tmp_path, reader):
    def read(size, after):
        out = subprocess.run([sys.executable, "-c", INTERRUPTED, str(tmp_path / "big"), reader, HEADS[reader].hex(),
                              str(size), str(after)], capture_output=True, text=True, timeout=time_budget(120))
        assert out.returncode == 0, out.stderr
        return out.stdout.strip().split("|")

    # A file that takes two seconds or more to read here (2 GiB at least), interrupted at 0.05 s:
    # the read stops long before its end.
    probe = 1 << 28
    seconds = float(read(probe, 0)[3])
    size = max(1 << 31, int(probe * 2.0 / max(seconds, 1e-3)))
    kind, message, grown, _ = read(size, 0.05)
    assert (kind, message) == ("KeyboardInterrupt", "'computation interrupted'")
    assert int(grown) < size // 2048  # kB: far from the file's size


HEAD_REFUSED = textwrap.dedent("""
    import resource, sys, pymavlor as pm
    path = sys.argv[1]
    with open(path, "wb") as f:
        f.truncate(1 << 30)  # sparse zeros: no archive, no .msh file
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        pm.load(path) if sys.argv[2] == "load" else pm.read_gmsh(pm.Coords(3), path)
    except RuntimeError as e:
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, e, sep="|")
""")


@pytest.mark.parametrize("reader, message", [
    ("load", "{} is not a pymavlor archive (bad signature)"),
    ("read_gmsh", "gmsh: not a .msh file (a NUL byte comes before the $MeshFormat line)"),
])
def test_a_large_file_of_another_kind_is_refused_by_its_head(tmp_path, reader, message):
    path = str(tmp_path / "big")
    out = subprocess.run([sys.executable, "-c", HEAD_REFUSED, path, reader], capture_output=True, text=True,
                         timeout=time_budget(120))
    grown, text = out.stdout.strip().split("|")
    assert text == message.format(path), out.stderr
    assert int(grown) < 16 * 1024  # kB: the head only, not the 1 GiB


SAVE_INTERRUPTED = textwrap.dedent("""
    import os, signal, sys, time, pymavlor as pm
    path, when = sys.argv[1], sys.argv[2]
    c = pm.Coords(2)
    m = pm.Mesh(c, "QUA4")
    ids = [[c.add_node([float(i), float(j)]) for j in range(401)] for i in range(401)]
    for i in range(400):
        for j in range(400):
            m[0].add_cell([ids[i][j], ids[i + 1][j], ids[i + 1][j + 1], ids[i][j + 1]])
    del ids
    f = pm.NodeField(pm.positions(m).support_mesh(), ["a", "b", "c", "d"])
    big = {"m": m, **{f"f{i}": f + float(i) for i in range(16)}}
    pm.save(path, {"version": 1})
    took = float("inf")
    for _ in range(2):  # the shorter of two saves
        start = time.perf_counter()
        pm.save(path + ".timing", big)
        took = min(took, time.perf_counter() - start)
    os.unlink(path + ".timing")
    # Ctrl-C a third of a save's time into the next one, or once it returned: an alarm whose
    # handler raises KeyboardInterrupt (one sending SIGINT would leave it to the check after the
    # one that ran the handler, which may be past the save's last). A save that outran it (a warm
    # page cache) is undone and tried again, the alarm a third of that save's own time in.
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    delay = took / 3
    for attempt in range(6 if when == "during" else 1):
        if when == "during":
            signal.setitimer(signal.ITIMER_REAL, delay)
        outcome = "finished"
        start = time.perf_counter()
        try:
            pm.save(path, {"version": 2, **big})
        except KeyboardInterrupt:
            outcome = "interrupted"
        spent = time.perf_counter() - start
        if when != "during":
            signal.setitimer(signal.ITIMER_REAL, delay)
        try:
            time.sleep(took * 10)
        except KeyboardInterrupt:
            pass
        if outcome == "interrupted" or when != "during" or attempt == 5:
            break
        pm.save(path, {"version": 1})
        delay = spent / 3
    print(outcome, pm.load(path)["version"])
""")


@pytest.mark.serial  # aims its interrupt a third of a timed save into the next one
@pytest.mark.parametrize("when, outcome", [("during", "interrupted 1"), ("after", "finished 2")])
def test_ctrl_c_during_a_save_keeps_the_old_file(tmp_path, when, outcome):
    target = tmp_path / "a.pym"
    out = subprocess.run([sys.executable, "-c", SAVE_INTERRUPTED, str(target), when], capture_output=True, text=True,
                         timeout=time_budget(300))
    assert out.stdout.strip() == outcome, out.stderr
    assert entries(tmp_path) == ["a.pym"]
