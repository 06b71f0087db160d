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
