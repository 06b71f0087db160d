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
