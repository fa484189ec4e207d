#!/usr/bin/python3
"""Onboarding time in the edge sandbox, measured through neb-host.

For each run a fresh sandbox (thin-edge.io installed by the platform script, or already
installed) gets one device with a one-time password registered in the simulated cloud.
neb-host is fed `init` and then one write at a time until a write is accepted. Measured:

  * how long `init` takes, and whether it returns before the onboarding commands run;
  * the time from sending `init` to the first accepted value (write result true);
  * the commands the plug-in ran (neb-host --trace-commands) until then, and in all.

The runner's replies, its log lines and its command trace all go to one pipe, so the order
in which they arrive is the order in which they were written. A trace line is written when
its command has finished; its start is estimated as arrival time minus its duration.

    NEB_BUILD_DIR=build /usr/bin/python3 benchmarks/onboarding_time.py [--runs N]
        [--thinedge script|installed]
"""

import argparse
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(REPO, "edge"))

from sandboxlib import Sandbox  # noqa: E402

DEVICE_ID = "neb-bench-7"
OTP = "otp-bench-7"
BOOTSTRAP = "Executing async Cumulocity connection bootstrap for device id 7"


def host_document():
    items = [{"id": 700 + n, "uid": "7_" + uid, "name": name, "description": "", "unit": "",
              "enabled": True, "accessMode": 2, "settings": {}, "mappings": []}
             for n, (uid, name) in enumerate((("TELEMETRY", "Telemetry"), ("ALARM", "Alarm"),
                                              ("ALARM_CLEAR", "Clear Alarm")), start=1)]
    return {"uuid": "6a0e5d1c-2b3f-4c7d-9e8a-1f2b3c4d5e6f", "defaultDeviceName": "neb-bench",
            "pluginId": 42, "logSource": "cumulocity",
            "settings": {"plugin_directory": "/opt/NEB/plugins"},
            "devices": [{"id": 7, "name": "Bench", "address": "https://demo.sim.c8y",
                         "lastError": "",
                         "settings": {"use_child_devices": "0", "location_lat": "",
                                      "location_lng": "", "location_alt": "",
                                      "device_id": DEVICE_ID, "onboarding_mode": "1",
                                      "one_time_password": OTP},
                         "items": items}],
            "files": []}


class Runner:
    def __init__(self, sb, runner, plugin):
        self.process = sb.popen([runner, "--plugin", plugin, "--host", "/run/sandbox/host.json",
                                 "--trace-commands", "/dev/stdout"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, bufsize=1, errors="replace")
        self.stream = []  # (arrival, kind, entry)
        self.replies = queue.Queue()
        self.unparsed = 0
        self.text = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            now = time.monotonic()
            try:
                entry = json.loads(line)
            except ValueError:
                self.unparsed += 1
                self.text.append(line.rstrip("\n"))
                continue
            if not isinstance(entry, dict):
                self.unparsed += 1
                continue
            kind = "reply" if "op" in entry else "command" if "command" in entry else \
                "log" if "level" in entry else "other"
            self.stream.append((now, kind, entry))
            if kind == "reply":
                self.replies.put((now, entry))
        self.replies.put((time.monotonic(), None))

    def op(self, op, timeout=300):
        self.process.stdin.write(json.dumps(op) + "\n")
        self.process.stdin.flush()
        arrival, reply = self.replies.get(timeout=timeout)
        if reply is None:
            raise RuntimeError("neb-host ended early (exit %s): %s"
                               % (self.process.wait(), "\n".join(self.text[-5:])))
        return arrival, reply

    def close(self):
        self.process.stdin.close()
        return self.process.wait(60)


def one_run(options):
    workdir = tempfile.mkdtemp(prefix="neb-onboarding-bench.")
    sb = Sandbox(workdir=workdir, thinedge=options.thinedge, preserve=[options.build])
    try:
        sb.start()
        sb.add_enrollment(DEVICE_ID, OTP)
        with open(os.path.join(sb.workdir, "host.json"), "w", encoding="utf-8") as handle:
            json.dump(host_document(), handle)
        runner = Runner(sb, os.path.join(options.build, "runner", "neb-host"),
                        os.path.join(options.build, "plugins", "libcumulocity.so"))
        sent = time.monotonic()
        init_arrival, reply = runner.op({"op": "init"})
        assert reply["result"] is True, reply
        accepted_arrival, attempts = None, 0
        while time.monotonic() - sent < 120:
            attempts += 1
            arrival, reply = runner.op({"op": "write", "device": 7, "items": [
                {"item": "7_TELEMETRY", "value": attempts, "sourceItem": {"name": "Temp"}}]})
            if reply["result"]:
                accepted_arrival = arrival
                break
            time.sleep(0.2)
        runner.op({"op": "drain"})
        status = runner.close()
        if status != 0:
            raise RuntimeError("neb-host exit status %d" % status)
        if accepted_arrival is None:
            raise RuntimeError("no write was accepted within 120 s")

        stream = runner.stream
        init_index = next(i for i, (_, kind, e) in enumerate(stream)
                          if kind == "reply" and e["op"] == "init")
        bootstrap_index = next(i for i, (_, kind, e) in enumerate(stream)
                               if kind == "log" and e["message"] == BOOTSTRAP)
        accepted_index = next(i for i, (t, kind, e) in enumerate(stream)
                              if kind == "reply" and e["op"] == "write" and e["result"])
        commands = [(i, t, e) for i, (t, kind, e) in enumerate(stream) if kind == "command"]
        onboarding = [c for c in commands if c[0] > bootstrap_index]
        first_index, first_arrival, first = onboarding[0]
        first_start = first_arrival - first["durationMs"] / 1000.0
        return {
            "init_ms": (init_arrival - sent) * 1000.0,
            "accepted_s": accepted_arrival - sent,
            "attempts": attempts,
            "commands_until_accepted": sum(1 for c in commands if c[0] < accepted_index),
            "commands_total": len(commands),
            "init_own_commands": [c[2]["command"][:60] for c in commands if c[0] < init_index],
            "bootstrap_logged_after_init_reply": bootstrap_index > init_index,
            "first_onboarding_command": first["command"],
            "first_onboarding_after_init_reply": first_index > init_index,
            "first_onboarding_start_after_init_ms": (first_start - init_arrival) * 1000.0,
            "unparsed_lines": runner.unparsed,
        }
    finally:
        sb.cleanup()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, os.environ.get("NEB_BUILD_DIR",
                                                                             "build")))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--thinedge", choices=("script", "installed"), default="script")
    options = parser.parse_args()
    options.build = os.path.realpath(options.build)

    results = []
    for number in range(1, options.runs + 1):
        result = one_run(options)
        results.append(result)
        print("run %d: init %.1f ms, first accepted value after %.2f s (%d write%s), "
              "%d commands until then, %d in all; first onboarding command %r %s init's reply "
              "(start estimated %+.0f ms from it); bootstrap job logged %s init's reply"
              % (number, result["init_ms"], result["accepted_s"], result["attempts"],
                 "" if result["attempts"] == 1 else "s", result["commands_until_accepted"],
                 result["commands_total"], result["first_onboarding_command"],
                 "after" if result["first_onboarding_after_init_reply"] else "BEFORE",
                 result["first_onboarding_start_after_init_ms"],
                 "after" if result["bootstrap_logged_after_init_reply"] else "before"),
              flush=True)
        if result["unparsed_lines"]:
            print("  (%d output lines could not be parsed)" % result["unparsed_lines"])

    def spread(key, fmt):
        values = [r[key] for r in results]
        return ("median " + fmt + ", min " + fmt + ", max " + fmt) % (
            statistics.median(values), min(values), max(values))

    print()
    print("thin-edge.io %s, %d runs, build %s" % (
        "installed by the platform script" if options.thinedge == "script" else "preinstalled",
        len(results), options.build))
    print("init returns in:                 " + spread("init_ms", "%.1f ms"))
    print("init to first accepted value:    " + spread("accepted_s", "%.2f s"))
    print("commands until accepted value:   " + spread("commands_until_accepted", "%d"))
    print("commands in all (with location): " + spread("commands_total", "%d"))
    print("commands init ran itself:        %s" % sorted({c for r in results
                                                        for c in r["init_own_commands"]}))
    print("first onboarding command after init's reply in every run: %s"
          % all(r["first_onboarding_after_init_reply"] for r in results))
    print("first onboarding command started, from init's reply: " +
          spread("first_onboarding_start_after_init_ms", "%+.0f ms"))


if __name__ == "__main__":
    main()
