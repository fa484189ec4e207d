#!/usr/bin/env python3
"""Peak memory (max RSS) of neb-host with the plug-in under real load, inside an edge
sandbox with the simulated Cumulocity: start-up of N instances, one cycle of many values
over many child devices, one read of many spool files. Each phase is its own neb-host
process, measured by its parent's rusage.

    /usr/bin/python3 benchmarks/load_rss.py [BUILD_DIR] [--quick]

Prints a Markdown table. Needs the sandbox (edge/README.md) and a built runner and plug-in.
"""

import json
import os
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(REPO, "edge"))

from sandboxlib import Sandbox  # noqa: E402

GATEWAY = "neb-load"
OTP = "otp-neb-load"
# Watches neb-host's own peak (VmHWM) until it ends; the rusage of children would also
# count the python3 processes its commands start.
MEASURE = """
import json, subprocess, sys, time
process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
peak = 0
while process.poll() is None:
    try:
        with open("/proc/%d/status" % process.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
    except OSError:
        pass
    time.sleep(0.02)
print(json.dumps({"code": process.returncode, "maxrss_kb": peak}))
"""


def device(device_id):
    items = [{"id": device_id * 100 + n, "uid": "%d_%s" % (device_id, uid), "name": name,
              "description": "", "unit": "", "enabled": True, "accessMode": 2, "settings": {},
              "mappings": []}
             for n, (uid, name) in enumerate((("TELEMETRY", "Telemetry"), ("ALARM", "Alarm"),
                                              ("ALARM_CLEAR", "Clear Alarm")), start=1)]
    items.append({"id": device_id * 100 + 10, "uid": "%d_SETPOINT" % device_id,
                  "name": "Setpoint %d" % device_id, "description": "", "unit": "",
                  "enabled": True, "accessMode": 0, "settings": {}, "mappings": []})
    return {"id": device_id, "name": "Connector %d" % device_id, "address": "https://demo.sim.c8y",
            "lastError": "",
            "settings": {"use_child_devices": "1", "location_lat": "", "location_lng": "",
                         "location_alt": "", "device_id": GATEWAY, "onboarding_mode": "1",
                         "one_time_password": OTP},
            "items": items}


def host_document(count):
    return {"uuid": "6f1e2d3c-0b6f-4c8e-b1a3-7a5295d44b5a", "defaultDeviceName": GATEWAY,
            "pluginId": 42, "logSource": "cumulocity",
            "settings": {"plugin_directory": "/opt/NEB/plugins"},
            "devices": [device(i) for i in range(1, count + 1)], "files": []}


def run(sb, build, name, script):
    with open(os.path.join(sb.workdir, "script.jsonl"), "w", encoding="utf-8") as handle:
        handle.write("".join(json.dumps(op) + "\n" for op in script))
    started = time.monotonic()
    result = sb.run(["python3", "-c", MEASURE, os.path.join(build, "runner", "neb-host"),
                     "--plugin", os.path.join(build, "plugins", "libcumulocity.so"),
                     "--host", "/run/sandbox/host.json", "--script", "/run/sandbox/script.jsonl",
                     "--log", "/run/sandbox/%s.log" % name], timeout=1800)
    if result.returncode != 0:
        raise SystemExit("%s: %s" % (name, result.stderr[-2000:]))
    measured = json.loads(result.stdout.strip().splitlines()[-1])
    if measured["code"] != 0:
        raise SystemExit("%s: neb-host exited with %d" % (name, measured["code"]))
    return measured["maxrss_kb"], time.monotonic() - started


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv
    build = os.path.realpath(args[0] if args else os.path.join(REPO, "build"))
    instances, values, children, files = (2, 50, 5, 100) if quick else (20, 1000, 100, 10000)

    with Sandbox(preserve=[build]) as sb:
        sb.add_enrollment(GATEWAY, OTP)
        with open(os.path.join(sb.workdir, "host.json"), "w", encoding="utf-8") as handle:
            json.dump(host_document(instances), handle)
        boot = [{"op": "init"}, {"op": "drain"}]
        end = [{"op": "stop"}, {"op": "unload"}]
        rows = []
        # Onboarding happens in the first run; the others start like a restarted host.
        rows.append(("start-up of %d instances, onboarding" % instances,) + run(sb, build, "onboard", boot + end))
        rows.append(("start-up of %d instances, onboarded" % instances,) + run(sb, build, "restart", boot + end))
        items = [{"item": "1_TELEMETRY", "value": i, "sourceItem": {"name": "Load"},
                  "sourceDevice": {"name": "Child %d" % (i % children)},
                  "sourcePlugin": {"pluginName": "load"}} for i in range(values)]
        rows.append(("one cycle: %d values over %d child devices" % (values, children),)
                    + run(sb, build, "values", boot + [{"op": "write", "device": 1, "items": items}] + end))
        sb.run("mkdir -p /var/tmp/cumulocity_write_commands && cd /var/tmp/cumulocity_write_commands && "
               "for i in $(seq 1 %d); do printf '{\"device_external_id\":\"%s\",\"target\":"
               "\"uid:%d_SETPOINT\",\"value\":\"%%s\"}' $i > $(printf 'cmd-%%013d-%%032x.json' $i $i); "
               "done" % (files, GATEWAY, instances), check=True, timeout=600)
        rows.append(("one read of %d spool files" % files,)
                    + run(sb, build, "spool", boot + [{"op": "read", "device": instances}] + end))
        delivered = sum(1 for line in open(os.path.join(sb.workdir, "spool.log"), encoding="utf-8")
                        if "Accepted Cumulocity write command" in line)

    print("| phase (own neb-host process) | max RSS kB | wall s |\n|---|---:|---:|")
    for name, rss, wall in rows:
        print("| %s | %d | %.0f |" % (name, rss, wall))
    print("\nspool commands delivered: %d of %d" % (delivered, files))


if __name__ == "__main__":
    main()
