import importlib

import pytest


@pytest.fixture(scope="session")
def pm():
    """The native module."""
    return importlib.import_module("pymavlor._pymavlor")


@pytest.fixture(scope="session")
def probe():
    """Test-only probes of the binding runtime (built with the tests, never installed)."""
    return importlib.import_module("_pymavlor_probe")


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
def one_thread_and_all():
    """one_thread_and_all(script): the output of a script (run with `pm` and the tests on its path)
    under `taskset -c 0` and on every core."""
    import os
    import shutil
    import subprocess
    import sys

    if shutil.which("taskset") is None:
        pytest.skip("taskset is not available")

    def run(script):
        code = "import sys, pymavlor as pm; sys.path.insert(0, %r)\n" % os.path.dirname(os.path.abspath(__file__))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        one = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", code + script], env=env,
                             capture_output=True, text=True)
        all_ = subprocess.run([sys.executable, "-c", code + script], env=env, capture_output=True, text=True)
        assert one.returncode == 0 and all_.returncode == 0, one.stderr + all_.stderr
        return one.stdout, all_.stdout

    return run
