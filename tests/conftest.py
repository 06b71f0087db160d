import importlib
import os

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "serial: runs alone, after the parallel pass of `make test` (the test needs the whole machine, "
        "a fixed thread count, or times itself)")


def time_budget(seconds):
    """A subprocess's time limit: `seconds` in a release build, times PYMAVLOR_TIME_FACTOR where a slower build
    (the sanitizer targets) sets it."""
    factor = os.environ.get("PYMAVLOR_TIME_FACTOR", "1")
    try:
        scale = float(factor)
    except ValueError:
        raise ValueError(f"PYMAVLOR_TIME_FACTOR must be a number, got {factor!r}") from None
    if not scale >= 1:
        raise ValueError(f"PYMAVLOR_TIME_FACTOR must be at least 1, got {factor!r}")
    return seconds * scale


def work_scale():
    """PYMAVLOR_WORK_SCALE: a factor on the first size each sized case tries (default 1). Half or twice it runs
    the sized tests as a machine twice as fast or twice as slow would."""
    factor = os.environ.get("PYMAVLOR_WORK_SCALE", "1")
    try:
        scale = float(factor)
    except ValueError:
        raise ValueError(f"PYMAVLOR_WORK_SCALE must be a number, got {factor!r}") from None
    if not scale > 0:
        raise ValueError(f"PYMAVLOR_WORK_SCALE must be positive, got {factor!r}")
    return scale


def timed(call):
    """(seconds, value) of one call."""
    import time
    start = time.perf_counter()
    value = call()
    return time.perf_counter() - start, value


def sized_case(attempt, start, at_least):
    """(size, seconds, value): the case a test interrupts or times, sized on this machine. attempt(size) builds the
    case of that work size (about proportional to its time), runs the call once uninterrupted and returns
    (its seconds, what the test keeps); sizes grow from `start` (times work_scale()) until a run lasts at
    least `at_least` seconds. So a fast machine runs a larger case, a slow one a smaller, and a signal sent
    at a fraction of the time measured comes in the middle of the call on any machine."""
    size = start * work_scale()
    while True:
        seconds, value = attempt(size)
        if seconds >= at_least:
            return size, seconds, value
        # Aim a little past the target: the time of a size is not quite proportional to it.
        size *= min(8.0, max(1.3, 1.3 * at_least / max(seconds, 1e-3)))


@pytest.fixture(scope="session")
def pm():
    """The native module."""
    return importlib.import_module("pymavlor._pymavlor")


@pytest.fixture(scope="session")
def probe():
    """Test-only probes of the binding runtime (built with the tests, never installed)."""
    return importlib.import_module("_pymavlor_probe")


@pytest.fixture(scope="module")
def gmsh():
    """The gmsh module, initialised for the test module (skips when gmsh is not installed, and under
    a preloaded ASan, in which gmsh's own library does not run)."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("gmsh's own library does not run under a preloaded ASan")
    gmsh = pytest.importorskip("gmsh", reason="the gmsh Python package is not installed")
    gmsh.initialize(readConfigFiles=False, interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    yield gmsh
    gmsh.finalize()


@pytest.fixture
def sigint_after():
    """sigint_after(seconds): a context in which SIGINT raises KeyboardInterrupt and another process
    sends it after `seconds` (a thread of ours would wait for the interpreter lock)."""
    import contextlib
    import os
    import signal
    import subprocess

    @contextlib.contextmanager
    def arm(seconds):
        old = signal.getsignal(signal.SIGINT)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        killer = subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"])
        try:
            yield
        finally:
            killer.wait()
            signal.signal(signal.SIGINT, old)

    return arm


@pytest.fixture
def interrupted_call(probe):
    """interrupted_call(fn, *args): calls fn(*args) with SIGINT raised from C just before, while
    SIGINT raises KeyboardInterrupt."""
    import signal

    def call(fn, *args):
        old = signal.getsignal(signal.SIGINT)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            return probe.signal_then_call(signal.SIGINT, fn, args)
        finally:
            signal.signal(signal.SIGINT, old)

    return call


@pytest.fixture
def one_thread_and_all():
    """one_thread_and_all(code): the standard output of `code` run by a new interpreter, with the
    tests folder on its path, once pinned to one core and once on all; skips without taskset."""
    import os
    import shutil
    import subprocess
    import sys

    if shutil.which("taskset") is None:
        pytest.skip("taskset is not available")

    def run(code):
        script = "import sys; sys.path.insert(0, %r)\n" % os.path.dirname(os.path.abspath(__file__)) + code
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        out = [subprocess.run(pin + [sys.executable, "-c", script], env=env, capture_output=True, text=True)
               for pin in (["taskset", "-c", "0"], [])]
        assert all(o.returncode == 0 for o in out), out[0].stderr + out[1].stderr
        return out[0].stdout, out[1].stdout

    return run
