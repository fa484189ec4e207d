"""The tests of the stand-ins (the simulated tenant, the thin-edge.io stand-ins and their
rules, the sandbox itself) run in the same edge sandboxes as the system tests, with their
fixtures, failure reports and helpers."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))),
                                "system"))

from sandbox_fixtures import (build, make_sandbox, new_sandbox, pytest_configure,  # noqa: E402,F401
                              pytest_runtest_makereport, sandbox, start_host)
