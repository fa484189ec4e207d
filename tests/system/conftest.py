"""Every system test runs in edge sandboxes; the fixtures and the failure report live in
sandbox_fixtures, which the acceptance tests share."""

from sandbox_fixtures import (build, make_sandbox, new_sandbox, pytest_configure,  # noqa: F401
                              pytest_runtest_makereport, sandbox, start_host)
