"""The runner (neb-host) loads the built plug-in inside a sandbox, and starts and stops."""

import os
import shutil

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
