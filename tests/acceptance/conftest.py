"""The acceptance test runs in the same edge sandboxes as the system tests, with their
fixtures and failure reports."""

import importlib.util
import os
import sys

SYSTEM_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "system")
sys.path.insert(0, SYSTEM_TESTS)

_spec = importlib.util.spec_from_file_location("system_conftest", os.path.join(SYSTEM_TESTS, "conftest.py"))
_system = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_system)

pytest_configure = _system.pytest_configure
pytest_runtest_makereport = _system.pytest_runtest_makereport
make_sandbox = _system.make_sandbox
sandbox = _system.sandbox
build = _system.build
