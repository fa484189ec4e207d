"""Driving the plug-in through neb-host inside a sandbox, for the identity, certificate,
shim and daemon system tests."""

import copy
import json
import os

PROFILE = "vozarozavo_connector"
UUID = "0c9b6f0e-1d2a-4b3c-8d4e-5f6a7b8c9d0e"
SUFFIX_CERT = "/opt/NEB/web/files/fleet_device_certs/neb-connect-cumulocity-certificate-%s-%s.pem"
SUFFIX_KEY = "/etc/tedge/device-certs/neb-connect-cumulocity-key-%s-%s.pem"
CERT = SUFFIX_CERT % (UUID, PROFILE)
KEY = SUFFIX_KEY % (UUID, PROFILE)
MODE_FILE = "/etc/tedge/device-certs/.cumulocity-%s-onboarding-mode" % PROFILE
IDENTITY_FILE = "/etc/tedge/device-certs/.cumulocity-%s-identity.json" % PROFILE
BRIDGE = "/etc/tedge/mosquitto-conf/c8y@%s-bridge.conf" % PROFILE
EXPORT_NAME = "neb-connect-certificate-%s.pem" % UUID
EXPORT = "/opt/NEB/plugins/cumulocity/files/" + EXPORT_NAME
SHIM = "/usr/local/bin/tedge-service-manager"
SYSTEM_TOML = "/etc/tedge/system.toml"
TENANT = "demo.sim.c8y"


def device(device_id=7, external_id="neb-sys-7", mode="otp", otp="otp-neb-sys-7",
           address="https://demo.sim.c8y"):
    items = [
        {"id": device_id * 100 + n, "uid": "%d_%s" % (device_id, uid), "name": name,
         "description": "", "unit": "", "enabled": True, "accessMode": 2, "settings": {},
         "mappings": []}
        for n, (uid, name) in enumerate((("TELEMETRY", "Telemetry"), ("ALARM", "Alarm"),
                                         ("ALARM_CLEAR", "Clear Alarm")), start=1)]
    return {
        "id": device_id,
        "name": "Connector %d" % device_id,
        "address": address,
        "lastError": "",
        "settings": {"use_child_devices": "0", "location_lat": "", "location_lng": "",
                     "location_alt": "", "device_id": external_id, "onboarding_mode": mode,
                     "one_time_password": otp},
        "items": items,
    }


def host_document(devices, settings=None):
    return {
        "uuid": UUID,
        "defaultDeviceName": "neb-sys-gateway",
        "pluginId": 42,
        "logSource": "cumulocity",
        "settings": {"plugin_directory": "/opt/NEB/plugins"} if settings is None else settings,
        "devices": copy.deepcopy(devices),
        "files": [],
    }


class Run:
    """One neb-host run: its replies, exit status, log, command trace and the host state
    it left behind."""

    def __init__(self, sb, result):
        self.returncode = result.returncode
        self.stderr = result.stderr
        self.replies = [json.loads(line) for line in result.stdout.splitlines() if line.strip()]
        self.host = read_host(sb)
        self.log = _read(os.path.join(sb.workdir, "neb-host.log"))
        self.commands = _read(os.path.join(sb.workdir, "trace-commands.log"))

    def reply(self, op, index=0):
        return [r for r in self.replies if r["op"] == op][index]

    def device(self, device_id):
        return [d for d in self.host["devices"] if d["id"] == device_id][0]


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            return handle.read()
    except OSError:
        return ""


def write_host(sb, document):
    with open(os.path.join(sb.workdir, "host.json"), "w", encoding="utf-8") as handle:
        json.dump(document, handle, indent=1)


def read_host(sb):
    with open(os.path.join(sb.workdir, "host.json"), encoding="utf-8") as handle:
        return json.load(handle)


def run_host(sb, build, script, timeout=300):
    """Runs the script (a list of ops) against host.json; keeps the output for reports."""
    with open(os.path.join(sb.workdir, "script.jsonl"), "w", encoding="utf-8") as handle:
        handle.write("".join(json.dumps(op) + "\n" for op in script))
    result = sb.run([build["runner"], "--plugin", build["plugin"],
                     "--host", "/run/sandbox/host.json", "--script", "/run/sandbox/script.jsonl",
                     "--log", "/run/sandbox/neb-host.log",
                     "--trace-commands", "/run/sandbox/trace-commands.log"], timeout=timeout)
    with open(os.path.join(sb.workdir, "neb-host.out"), "a", encoding="utf-8") as handle:
        handle.write(result.stdout + "\n--- stderr ---\n" + result.stderr)
    return Run(sb, result)


def running(sb, pattern, exact=False):
    """PIDs of live processes inside matching pattern (pgrep -x NAME or pgrep -f REGEX)."""
    option = "-x" if exact else "-f"
    out = sb.run("pgrep %s %s" % (option, json.dumps(pattern))).stdout
    pids = []
    for pid in out.split():
        state = sb.run("awk '{print $3}' /proc/%s/stat 2>/dev/null" % pid).stdout.strip()
        if state and state != "Z":
            pids.append(int(pid))
    return pids


def exists(sb, path):
    return sb.run(["test", "-e", path]).returncode == 0


BOOT = [{"op": "init"}, {"op": "drain"}]


def write(device_id=7):
    """A write without values: the connection check of one pass."""
    return {"op": "write", "device": device_id, "items": []}


def downloads(sb):
    """The stand-in's certificate downloads."""
    return [t for t in sb.tool_trace() if t["tool"] == "tedge" and t["argv"][:2] == ["cert", "download"]]


def onboarded(sb, build, **device_options):
    """Host with one OTP device, enrolled in the cloud, booted and written once."""
    dev = device(**device_options)
    sb.add_enrollment(dev["settings"]["device_id"], dev["settings"]["one_time_password"])
    write_host(sb, host_document([dev]))
    run = run_host(sb, build, BOOT + [write(dev["id"])])
    assert run.returncode == 0, run.stderr
    return run
