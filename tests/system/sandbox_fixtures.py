"""Fixtures and the failure report of the tests that run in edge sandboxes (the system and
the acceptance tests; each conftest imports them): each test gets fresh sandboxes
(edge/sandbox) with the simulated Cumulocity and the thin-edge.io stand-ins, and neb-host
processes that end with it. On failure the report carries the runner's log, the command
trace, the stand-ins' trace, daemon logs and the simulated cloud's state."""

import os
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(REPO, "edge"))

from host_driver import NebHost  # noqa: E402
from sandboxlib import Sandbox  # noqa: E402

BUILD_DIR = os.path.realpath(os.path.join(REPO, os.environ.get("NEB_BUILD_DIR", "build")))


def pytest_configure(config):
    config.addinivalue_line("markers", "runner: needs the built neb-host and plug-in")


@pytest.fixture
def make_sandbox(request):
    """Starts sandboxes with the given options; all are stopped after the test."""
    made = []
    request.node._edge_sandboxes = made

    def make(**options):
        options.setdefault("preserve", [BUILD_DIR] if os.path.isdir(BUILD_DIR) else [])
        sandbox = Sandbox(**options)
        made.append(sandbox)
        return sandbox.start()

    yield make
    for sandbox in made:
        sandbox.cleanup()


@pytest.fixture
def sandbox(make_sandbox):
    """A container-like sandbox with thin-edge.io installed."""
    return make_sandbox()


@pytest.fixture
def new_sandbox(make_sandbox, tmp_path):
    """make_sandbox with the work directory under the test's own temporary directory,
    where it outlives the test for inspection (pytest keeps the last few runs)."""
    made = []

    def make(**options):
        made.append(tmp_path / ("sandbox-%d" % len(made)))
        return make_sandbox(workdir=str(made[-1]), **options)

    return make


def built():
    """Paths of the built runner and plug-in; a missing build fails the test loudly."""
    runner = os.path.join(BUILD_DIR, "runner", "neb-host")
    if not os.path.exists(runner):
        runner = os.path.join(BUILD_DIR, "neb-host")
    plugin = os.path.join(BUILD_DIR, "plugins", "libcumulocity.so")
    missing = [p for p in (runner, plugin) if not os.path.exists(p)]
    if missing:
        pytest.fail("not built: %s (build the project first, or point NEB_BUILD_DIR at the "
                    "build directory)" % ", ".join(missing))
    return {"runner": runner, "plugin": plugin, "dir": BUILD_DIR}


@pytest.fixture
def build():
    """Paths of the built runner and plug-in (see built)."""
    return built()


@pytest.fixture
def start_host(build):
    """Starts neb-host processes in a sandbox, fed one op at a time, each reply within
    180 s; any still running are killed afterwards."""
    started = []

    def start(sb, **options):
        host = NebHost(sb, build, cwd=None, reply_timeout=180, **options)
        started.append(host)
        return host

    yield start
    for host in started:
        if host.returncode is None:
            host.kill()


def _collect(sandbox):
    parts = []
    for name in ("neb-host.log", "trace-commands.log", "neb-host.out"):
        path = os.path.join(sandbox.workdir, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as handle:
                parts.append(("%s" % name, handle.read()[-12000:]))
    tools = sandbox.tool_trace()[-60:]
    parts.append(("stand-in trace (last %d)" % len(tools), "\n".join(
        "%s %s -> %s %s" % (t["tool"], " ".join(t["argv"]), t["status"],
                            t.get("note", "").replace("\n", " | ")[:400]) for t in tools)))
    if sandbox.process is not None:
        logs = sandbox.run("for f in /tmp/*.log /var/log/services/*.log "
                           "/var/log/mosquitto/mosquitto.log; do [ -f \"$f\" ] && "
                           "{ echo \"== $f\"; tail -n 40 \"$f\"; }; done; echo '== processes'; "
                           "ps -eo pid,comm,args", timeout=20)
        parts.append(("sandbox logs", logs.stdout[-15000:]))
    parts.append(("cloud log", sandbox.read_log("cloud.log")[-5000:] + sandbox.read_log("cloud.out")[-3000:]))
    try:
        state = sandbox.state()
        parts.append(("simulated cloud", sandbox.summary(state)))
        parts.append(("cloud requests (last 40)", "\n".join(
            "%s %s" % (r["method"], r["path"]) for r in (state or {}).get("requests", [])[-40:])))
    except Exception as exc:  # diagnostics must never hide the test's own failure
        parts.append(("simulated cloud", "unavailable: %r" % exc))
    return parts


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    for index, sandbox in enumerate(getattr(item, "_edge_sandboxes", [])):
        for title, text in _collect(sandbox):
            report.sections.append(("sandbox %d: %s" % (index, title), text))
