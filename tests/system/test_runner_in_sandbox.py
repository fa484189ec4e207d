"""The runner (neb-host) loads the built plug-in inside a sandbox, and starts and stops."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from host_driver import REPO, run_script


def test_runner_with_plugin_starts_and_stops(make_sandbox, build):
    sb = make_sandbox(thinedge="installed")
    shutil.copy(os.path.join(REPO, "examples", "demo-host.json"),
                os.path.join(sb.workdir, "host.json"))
    script = [{"op": "init"}, {"op": "sleep", "ms": 300}, {"op": "drain"},
              {"op": "stop"}, {"op": "unload"}]
    replies = run_script(sb, build, script).replies
    assert all("result" in r for r in replies)
    # The plug-in really ran: it logged through the host and ran commands inside.
    assert os.path.getsize(os.path.join(sb.workdir, "neb-host.log")) > 0
    assert os.path.exists(os.path.join(sb.workdir, "trace-commands.log"))


@pytest.mark.parametrize("version", ["1.6.0", "2.0.1"])
def test_the_demo_steps_work_on_each_supported_thinedge_line(build, version):
    """The demo (examples/demo.py, as scripts/demo.sh runs it) against the stand-ins playing
    the oldest supported release line and a current one."""
    result = subprocess.run([sys.executable, os.path.join(REPO, "examples", "demo.py"),
                             "--build", build["dir"], "--tedge-version", version],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
    steps = re.search(r"^(\d+) of (\d+) demo steps work\.$", result.stdout, re.MULTILINE)
    assert steps and steps.group(1) == steps.group(2), result.stdout[-4000:]
    assert re.search(r"^ +tedge %s$" % re.escape(version), result.stdout, re.MULTILINE), \
        result.stdout[-4000:]
