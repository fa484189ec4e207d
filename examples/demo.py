#!/usr/bin/python3
"""Demo: the Cumulocity connector plug-in in an edge sandbox, against the simulated cloud.

Runs neb-host with examples/demo-host.json on a machine without thin-edge.io, feeds it
operations one by one, checks each outcome in the simulated Cumulocity and ends with a
summary of what the cloud holds. Usage: examples/demo.py --build BUILD_DIR [--keep]"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "edge"))

from sandboxlib import Sandbox, SandboxError  # noqa: E402

DEVICE_ID = "neb-demo-7"
OTP = "demo-otp-7"
CHILDREN = {"Boiler 1": "neb-demo-7:device:Boiler_1", "Pump 2": "neb-demo-7:device:Pump_2"}


def say(text):
    print(text, flush=True)


class Runner:
    """neb-host inside the sandbox, driven one script operation at a time."""

    def __init__(self, sb, runner, plugin):
        self.process = sb.popen([runner, "--plugin", plugin, "--host", "/run/sandbox/demo-host.json",
                                 "--log", "/run/sandbox/neb-host.log",
                                 "--trace-commands", "/run/sandbox/trace-commands.log"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def op(self, **operation):
        self.process.stdin.write(json.dumps(operation) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise SandboxError("neb-host ended (status %s)" % self.process.poll())
        return json.loads(line)

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            return self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def item(uid, value, device, source_item, plugin="Modbus"):
    return {"item": uid, "value": value,
            "sourceDevice": {"name": device, "address": "10.0.0.%d" % (len(device) + 1)},
            "sourceItem": {"name": source_item}, "sourcePlugin": {"pluginName": plugin}}


def wait(sb, predicate, seconds, runner=None, progress=None):
    """Polls the cloud; between polls the runner's event loop gets time to work. With a
    progress function, says every few seconds what has happened so far."""
    started = time.monotonic()
    deadline = started + seconds
    next_report = started + 5
    while time.monotonic() < deadline:
        if progress is not None and time.monotonic() >= next_report:
            next_report += 5
            say("      ... %2d s: %s" % (time.monotonic() - started, progress()))
        try:
            result = predicate(sb.state())
        except (KeyError, TypeError, IndexError):
            result = None
        if result:
            return result
        if runner is not None:
            runner.op(op="sleep", ms=500)
        else:
            time.sleep(0.5)
    return None


def onboarding_progress(sb):
    """What onboarding has reached, as the gateway and the cloud show it."""
    done = []
    if sb.run("command -v tedge").stdout.strip():
        done.append("thin-edge.io installed")
    if sb.run("ls /opt/NEB/web/files/fleet_device_certs/ 2>/dev/null").stdout.strip():
        done.append("certificate enrolled")
    if sb.run("ls /etc/tedge/mosquitto-conf/ 2>/dev/null").stdout.strip():
        done.append("bridge configured")
    if sb.run("pgrep -f '[t]edge-mapper c8y'").stdout.strip():
        done.append("mapper running")
    return ", ".join(done) or "installing thin-edge.io"


def diagnose(sb, build):
    """The gateway's own view at the end: the diagnostics command, as an operator runs it."""
    doctor = os.path.join(build, "bin", "neb-cumulocity-doctor")
    # The demo's host loads the plug-in from the build, not from where the package puts it.
    result = sb.run([doctor, "--plugin", os.path.join(build, "plugins", "libcumulocity.so")], timeout=120)
    say("$ neb-cumulocity-doctor")
    for line in result.stdout.splitlines():
        say("  " + line)
    if result.stderr.strip():
        say("  " + result.stderr.strip())
    return result.returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="build directory with the runner and plug-in")
    parser.add_argument("--keep", action="store_true", help="keep the sandbox work directory")
    parser.add_argument("--tedge-version", default=None,
                        help="the thin-edge.io version the stand-ins play (default: a current release)")
    args = parser.parse_args()
    build = os.path.realpath(args.build)
    runner_path = os.path.join(build, "runner", "neb-host")
    plugin_path = os.path.join(build, "plugins", "libcumulocity.so")
    for path in (runner_path, plugin_path):
        if not os.path.exists(path):
            say("missing %s: build the project first" % path)
            return 2

    steps = []
    diagnosed = False

    def step(title, ok, detail=""):
        steps.append((title, bool(ok)))
        say("%s %s%s" % ("[ok]  " if ok else "[--]  ", title, (" - " + detail) if detail else ""))

    say("Starting a sandbox without thin-edge.io (only the platform's install script) ...")
    sb = Sandbox(thinedge="script", preserve=[build], keep_workdir=args.keep,
                 tedge_version=args.tedge_version)
    sb.start()
    try:
        say("Sandbox work directory: %s" % sb.workdir)
        sb.add_enrollment(DEVICE_ID, OTP)
        say("Registered device %s in the simulated Cumulocity with one-time password %s." % (DEVICE_ID, OTP))
        shutil.copy(os.path.join(HERE, "demo-host.json"), os.path.join(sb.workdir, "demo-host.json"))
        runner = Runner(sb, runner_path, plugin_path)
        try:
            reply = runner.op(op="init")
            step("neb-host loaded the plug-in and ran init", reply.get("result"), json.dumps(reply))

            onboarded = wait(sb, lambda s: sb.device(DEVICE_ID, s) and any(
                x["device_id"] == DEVICE_ID and x["client"] == "mapper" for x in s["sessions"]), 90, runner,
                progress=lambda: onboarding_progress(sb))
            installed = sb.run("command -v tedge").stdout.strip()
            if installed:
                say("      %s" % sb.run("tedge --version").stdout.strip())
            step("Onboarding by one-time password (thin-edge.io installed, certificate enrolled, "
                 "profile connected, mapper up)", onboarded and installed,
                 "tedge at %s" % installed if installed else "tedge not installed")

            reply = runner.op(op="write", device=7, items=[
                item("7_TELEMETRY", "21.5", "Boiler 1", "Temp"),
                item("7_TELEMETRY", "3.2", "Pump 2", "Flow", plugin="BACnet")])
            say("      write: %s" % json.dumps(reply))
            both = wait(sb, lambda s: all(sb.measurements(ext, state=s) for ext in CHILDREN.values()), 20, runner)
            step("Values of two source devices arrive as measurements of two child devices", both,
                 ", ".join("%s=%s" % (name, bool(sb.measurements(ext))) for name, ext in CHILDREN.items()))

            reply = runner.op(op="write", device=7, items=[item(
                "7_ALARM", json.dumps({"severity": "major", "text": "Boiler 1 overheated"}), "Boiler 1", "Overheat")])
            raised = wait(sb, lambda s: sb.alarms(CHILDREN["Boiler 1"], status="ACTIVE", state=s), 20, runner)
            step("Alarm raised", raised, raised[0]["text"] if raised else json.dumps(reply))
            reply = runner.op(op="write", device=7, items=[item("7_ALARM_CLEAR", "1", "Boiler 1", "Overheat")])
            cleared = raised and wait(sb, lambda s: not sb.alarms(CHILDREN["Boiler 1"], status="ACTIVE", state=s)
                                      and sb.alarms(CHILDREN["Boiler 1"], status="CLEARED", state=s), 20, runner)
            step("Alarm cleared", cleared, "" if cleared else json.dumps(reply))

            wanted = {"alt": 353, "lat": 47.0707, "lng": 15.4395}
            position = wait(sb, lambda s: sb.device(DEVICE_ID, s).get("c8y_Position") == wanted, 20, runner)
            step("Configured position on the main device", position,
                 json.dumps((sb.device(DEVICE_ID) or {}).get("c8y_Position")))

            catalogue = wait(sb, lambda s: sb.device(DEVICE_ID, s).get("nebWritableItems"), 10, runner)
            done = None
            if catalogue:
                # As a user of the tenant would: basic authentication, the device looked up by
                # its external id, the operation created and followed through REST.
                try:
                    op = sb.rest_operation(DEVICE_ID, "Set uid:7_SETPOINT to 55",
                                           c8y_SetNebValue={"target": "uid:7_SETPOINT", "value": "55"})
                    path = "/devicecontrol/operations/" + op["id"]
                    done = wait(sb, lambda s: sb.rest("GET", path)[1]["status"] in ("SUCCESSFUL", "FAILED")
                                and sb.rest("GET", path)[1], 20, runner)
                except SandboxError as exc:
                    say("      operation through REST: %s" % exc)
            reply = runner.op(op="read", device=7)
            delivered = "55" in json.dumps(reply.get("dataItems", ""))
            step("Cloud write round trip (c8y_SetNebValue -> handler -> readData)",
                 done and done["status"] == "SUCCESSFUL" and delivered,
                 "catalogue=%s operation=%s read=%s" % (bool(catalogue), done and done["status"],
                                                       json.dumps(reply)[:300]))
            # The operator's view while the host runs: the diagnostics command also checks
            # that a host has the plug-in loaded and reads cloud writes.
            say("")
            diagnosed = diagnose(sb, build)
            runner.op(op="stop")
            runner.op(op="unload")
        finally:
            status = runner.close()
            say("neb-host exited with status %s" % status)
        say("")
        say("What the simulated Cumulocity holds:")
        say(sb.summary())
        say("")
        step("Diagnostics: every check of neb-cumulocity-doctor passes", diagnosed)
        say("")
        working = sum(1 for _, ok in steps if ok)
        say("%d of %d demo steps work." % (working, len(steps)))
        say("Logs: %s/neb-host.log, %s/trace-commands.log, %s/logs/" % ((sb.workdir,) * 3)
            if args.keep else "Run with --keep to keep the logs.")
    finally:
        sb.cleanup()
    return 0 if steps and all(ok for _, ok in steps) else 1


if __name__ == "__main__":
    sys.exit(main())
