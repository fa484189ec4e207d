"""The runner (neb-host) loads the built plug-in inside a sandbox, and starts and stops."""

import json
import os
import shutil

from conftest import REPO


def test_runner_with_plugin_starts_and_stops(make_sandbox, build):
    sb = make_sandbox(thinedge="installed")
    shutil.copy(os.path.join(REPO, "examples", "demo-host.json"),
                os.path.join(sb.workdir, "host.json"))
    script = [{"op": "init"}, {"op": "sleep", "ms": 300}, {"op": "drain"},
              {"op": "stop"}, {"op": "unload"}]
    with open(os.path.join(sb.workdir, "script.jsonl"), "w", encoding="utf-8") as handle:
        handle.write("".join(json.dumps(op) + "\n" for op in script))
    result = sb.run([build["runner"], "--plugin", build["plugin"],
                     "--host", "/run/sandbox/host.json", "--script", "/run/sandbox/script.jsonl",
                     "--log", "/run/sandbox/neb-host.log",
                     "--trace-commands", "/run/sandbox/trace-commands.log"], timeout=300)
    with open(os.path.join(sb.workdir, "neb-host.out"), "w", encoding="utf-8") as handle:
        handle.write(result.stdout + "\n--- stderr ---\n" + result.stderr)
    assert result.returncode == 0, result.stderr
    replies = [json.loads(line) for line in result.stdout.splitlines() if line.strip()]
    assert [r["op"] for r in replies] == [op["op"] for op in script]
    assert all("result" in r for r in replies)
    # The plug-in really ran: it logged through the host and ran commands inside.
    assert os.path.getsize(os.path.join(sb.workdir, "neb-host.log")) > 0
    assert os.path.exists(os.path.join(sb.workdir, "trace-commands.log"))
