"""Shared steps of the fault-injection and bad-input system tests: the host document, a
neb-host process driven one op at a time (so a fault can be injected between two host
calls), a numbered flow of values whose arrival in the simulated Cumulocity is checked
value for value, and checks that every file the plug-in writes is whole and valid."""

import json
import os
import queue
import shlex
import subprocess
import threading
import time

from conftest import REPO

PROFILE = "vozarozavo_connector"
UUID = "5d1c7b2e-9a44-4f0b-8e13-7c6d5b4a3f21"
DEVICE_ID = "neb-flt-7"
OTP = "otp-flt-7"
TENANT = "demo.sim.c8y"
CERT = "/opt/NEB/web/files/fleet_device_certs/neb-connect-cumulocity-certificate-%s-%s.pem" % (
    UUID, PROFILE)
KEY = "/etc/tedge/device-certs/neb-connect-cumulocity-key-%s-%s.pem" % (UUID, PROFILE)
MODE_FILE = "/etc/tedge/device-certs/.cumulocity-%s-onboarding-mode" % PROFILE
IDENTITY_FILE = "/etc/tedge/device-certs/.cumulocity-%s-identity.json" % PROFILE
EXPORT = "/opt/NEB/plugins/cumulocity/files/neb-connect-certificate-%s.pem" % UUID
SHIM = "/usr/local/bin/tedge-service-manager"
SYSTEM_TOML = "/etc/tedge/system.toml"
DEFINITION = "/etc/tedge/operations/c8y/c8y_SetNebValue"
HANDLER = "/etc/tedge/operations/neb_set_value.py"
WRITABLE_STATE = "/tmp/cumulocity_writable_items.json"
SPOOL = "/tmp/cumulocity_write_commands"
SEQ = "Seq"
REPLY_TIMEOUT = 240


def resource(name):
    with open(os.path.join(REPO, "resources", name), encoding="utf-8") as handle:
        return handle.read()


# ----------------------------------------------------------------------------------------
# Host document
# ----------------------------------------------------------------------------------------
def item(item_id, uid, name, access_mode=2, unit=""):
    return {"id": item_id, "uid": uid, "name": name, "description": "", "unit": unit,
            "enabled": True, "accessMode": access_mode, "settings": {}, "mappings": []}


def device(device_id=7, external_id=DEVICE_ID, otp=OTP, address="https://demo.sim.c8y",
           children="1", extra_items=()):
    """A connector instance with its three internal items and one writable setpoint."""
    items = [item(device_id * 100 + 1, "%d_TELEMETRY" % device_id, "Telemetry"),
             item(device_id * 100 + 2, "%d_ALARM" % device_id, "Alarm"),
             item(device_id * 100 + 3, "%d_ALARM_CLEAR" % device_id, "Clear Alarm"),
             item(device_id * 100 + 10, "%d_SETPOINT" % device_id, "Setpoint", access_mode=0)]
    items += list(extra_items)
    return {"id": device_id, "name": "Connector %d" % device_id, "address": address,
            "lastError": "",
            "settings": {"use_child_devices": children, "location_lat": "", "location_lng": "",
                         "location_alt": "", "device_id": external_id, "onboarding_mode": "1",
                         "one_time_password": otp},
            "items": items}


def write_host(sb, devices):
    document = {"uuid": UUID, "defaultDeviceName": "neb-flt-gateway", "pluginId": 42,
                "logSource": "cumulocity", "settings": {"plugin_directory": "/opt/NEB/plugins"},
                "devices": devices, "files": []}
    with open(os.path.join(sb.workdir, "host.json"), "w", encoding="utf-8") as handle:
        json.dump(document, handle, indent=1)


def host_device(sb, device_id=7):
    with open(os.path.join(sb.workdir, "host.json"), encoding="utf-8") as handle:
        return [d for d in json.load(handle)["devices"] if d["id"] == device_id][0]


def telemetry(value, name=SEQ, source=None, plugin=None, device_id=7):
    entry = {"item": "%d_TELEMETRY" % device_id, "value": value, "sourceItem": {"name": name}}
    if source is not None:
        entry["sourceDevice"] = {"name": source}
    if plugin is not None:
        entry["sourcePlugin"] = {"pluginName": plugin}
    return entry


# ----------------------------------------------------------------------------------------
# neb-host, one op at a time
# ----------------------------------------------------------------------------------------
def _json_lines(path):
    entries = []
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            for line in handle:
                try:
                    entries.append(json.loads(line))
                except ValueError:
                    pass
    except OSError:
        pass
    return entries


class NebHost:
    """A neb-host process inside the sandbox, fed its script over standard input. Its log
    goes to NAME.log and its command trace to NAME-commands.log in the work directory
    (the first process is called neb-host, whose files the failure report shows). It runs
    in /tmp, so a relative path that an injected command might touch lands there too."""

    def __init__(self, sb, build, name="neb-host", cwd="/tmp"):
        self.sb = sb
        self.name = name
        trace = "trace-commands.log" if name == "neb-host" else name + "-commands.log"
        self.log_path = os.path.join(sb.workdir, name + ".log")
        self.trace_path = os.path.join(sb.workdir, trace)
        self.process = sb.popen([build["runner"], "--plugin", build["plugin"],
                                 "--host", "/run/sandbox/host.json",
                                 "--log", "/run/sandbox/%s.log" % name,
                                 "--trace-commands", "/run/sandbox/" + trace],
                                cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, bufsize=1, errors="replace")
        self.replies = []
        self.stderr = []
        self.returncode = None
        self._queue = queue.Queue()
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_stdout(self):
        for line in self.process.stdout:
            try:
                self._queue.put(json.loads(line))
            except ValueError:
                self.stderr.append("stdout: " + line.rstrip("\n"))
        self._queue.put(None)

    def _read_stderr(self):
        for line in self.process.stderr:
            self.stderr.append(line.rstrip("\n"))

    def op(self, op, timeout=REPLY_TIMEOUT):
        """Sends one op and returns the runner's reply to it."""
        self.process.stdin.write(json.dumps(op) + "\n")
        self.process.stdin.flush()
        try:
            reply = self._queue.get(timeout=timeout)
        except queue.Empty:
            self.kill()
            raise AssertionError("neb-host gave no reply to %s within %d s" % (op["op"], timeout))
        if reply is None:
            self.close(check=False)
            raise AssertionError("neb-host ended before replying to %s (exit %s): %s"
                                 % (op["op"], self.returncode, "\n".join(self.stderr)[-3000:]))
        assert reply.get("op") == op["op"], (op, reply)
        self.replies.append(reply)
        return reply

    def init(self):
        reply = self.op({"op": "init"})
        assert reply["result"] is True, reply
        return reply

    def drain(self):
        return self.op({"op": "drain"})

    def restart(self):
        """What a user does to retry at once: stop and init the plug-in (which forgets its
        per-device state, the cached connection verdict and the enrollment retry window
        with it), then let the bootstrap jobs run."""
        assert self.op({"op": "stop"})["result"] is True
        self.init()
        return self.drain()

    def write(self, *items, device_id=7):
        return self.op({"op": "write", "device": device_id, "items": list(items)})

    def read(self, device_id=7):
        return self.op({"op": "read", "device": device_id})

    def configure(self, device_members):
        return self.op({"op": "configure", "device": device_members})

    def close(self, check=True, timeout=120):
        """Ends the plug-in (stop, unload), closes the script and returns the exit status;
        with check, a status other than 0 fails the test."""
        if self.returncode is None:
            if check:
                self.op({"op": "stop"})
                self.op({"op": "unload"})
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.returncode = self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        for reader in self._readers:
            reader.join(10)
        with open(os.path.join(self.sb.workdir, self.name + ".out"), "w",
                  encoding="utf-8") as handle:
            handle.write("\n".join(json.dumps(r) for r in self.replies)
                         + "\n--- stderr ---\n" + "\n".join(self.stderr) + "\n")
        if check:
            assert self.returncode == 0, "\n".join(self.stderr)[-3000:]
        return self.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.returncode = self.process.wait(10)

    # ----- what the plug-in logged and ran (this process only) -----
    def log(self):
        return _json_lines(self.log_path)

    def messages(self, level=None):
        return [e["message"] for e in self.log() if level is None or e["level"] == level]

    def commands(self):
        return [e.get("command", "") for e in _json_lines(self.trace_path)]


# ----------------------------------------------------------------------------------------
# Values that flow, counted value by value
# ----------------------------------------------------------------------------------------
class Flow:
    """Numbered telemetry values (measurement type Seq of the main device), one per write.
    Remembers which writes the plug-in accepted, so that the arrivals in the cloud can be
    compared with them: every accepted value exactly once, no refused value at all. A
    test that writes Seq values itself adds their numbers to `accepted` or `refused`."""

    def __init__(self, sb, host):
        self.sb = sb
        self.host = host
        self.next = 1
        self.accepted = []
        self.refused = []

    def send(self):
        """Writes the next value; returns the runner's reply."""
        number = self.next
        self.next += 1
        reply = self.host.write(telemetry(number))
        (self.accepted if reply["result"] else self.refused).append(number)
        return reply

    def send_ok(self):
        reply = self.send()
        assert reply["result"] is True and reply["lastError"] == "", (
            reply, self.host.messages("warning")[-5:], self.host.messages("error")[-5:])
        self.wait_arrived()
        return reply

    def send_refused(self, expected_error):
        """Writes the next value, which the plug-in must refuse with expected_error (a text
        or a predicate on the text)."""
        reply = self.send()
        assert reply["result"] is False, reply
        if callable(expected_error):
            assert expected_error(reply["lastError"]), reply
        else:
            assert reply["lastError"] == expected_error, reply
        return reply

    def arrived(self, state=None):
        """The numbers that reached Cumulocity, from whichever device they were sent as."""
        state = state or self.sb.state()
        return [m[SEQ][SEQ]["value"] for m in self.sb.measurements(None, SEQ, state)]

    def wait_arrived(self, timeout=20):
        self.sb.wait_for(lambda s: sorted(self.arrived(s)) == sorted(self.accepted)
                         or len(self.arrived(s)) > len(self.accepted),
                         timeout, what="values %s in the cloud" % self.accepted)

    def check_exactly_once(self, settle=1.5):
        """Every accepted value arrived once, no refused one arrived (after a short wait
        for late or doubled deliveries)."""
        self.wait_arrived()
        time.sleep(settle)
        arrived = self.arrived()
        assert sorted(arrived) == sorted(self.accepted), (arrived, self.accepted, self.refused)


# ----------------------------------------------------------------------------------------
# Onboarding and the sandbox
# ----------------------------------------------------------------------------------------
def onboarded(sb, build, devices=None, name="neb-host"):
    """A host with the given devices (default: one), device 7 enrolled in the cloud,
    booted and connected: the running NebHost and a Flow whose first value arrived."""
    sb.add_enrollment(DEVICE_ID, OTP)
    write_host(sb, devices or [device()])
    host = NebHost(sb, build, name)
    host.init()
    host.drain()
    flow = Flow(sb, host)
    flow.send_ok()
    return host, flow


def recovers_after_restart(sb, host, flow, refused):
    """The fault is gone: after a restart (which forgets the cached verdict) the host's
    error text clears, values flow again, every accepted value arrived exactly once and
    the refused ones are `refused`; the files are whole; the host ends cleanly."""
    host.restart()
    assert_host_error(sb, "")
    flow.send_ok()
    flow.check_exactly_once()
    assert flow.refused == refused
    assert_files_whole(sb)
    host.close()


def pids(sb, pattern, exact=False):
    """PIDs of the live (not zombie) processes matching pattern (pgrep -x or -f)."""
    out = sb.run("pgrep %s %s" % ("-x" if exact else "-f", shlex.quote(pattern))).stdout
    found = []
    for pid in out.split():
        stat = sb.run("cat /proc/%s/stat 2>/dev/null" % pid).stdout.split()
        if len(stat) > 2 and stat[2] != "Z":
            found.append(int(pid))
    return found


MAPPER = "[t]edge-mapper c8y --profile %s$" % PROFILE


def kill_all(sb, pattern, exact=False, signal="TERM"):
    """Ends every process matching pattern, by PID, and waits until they are gone."""
    found = pids(sb, pattern, exact)
    for pid in found:
        sb.run("kill -%s %d" % (signal, pid))
    wait_until(lambda: not pids(sb, pattern, exact), "%s to end" % pattern)
    return found


def wait_until(predicate, what, timeout=15.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


def visibility_error(status, external_id=DEVICE_ID):
    return ("Failed to verify Cumulocity inventory visibility for external ID '%s'. HTTP "
            "status: %s" % (external_id, status))


def assert_host_error(sb, expected, device_id=7):
    """The device error text in the host's file becomes expected (a text or a predicate).
    The runner saves its file right after it replied, so the file is polled briefly."""
    check = expected if callable(expected) else (lambda text: text == expected)
    try:
        wait_until(lambda: check(host_device(sb, device_id)["lastError"]), "host error text",
                   timeout=5)
    except AssertionError:
        raise AssertionError("host error text is %r, expected %r"
                             % (host_device(sb, device_id)["lastError"], expected))


def fill_tmp(sb, headroom_kb=512):
    """Makes /tmp a small file system and fills it up completely."""
    used = int(sb.run("df -k --output=used /tmp | tail -n 1").stdout)
    sb.run("mount -o remount,size=%dk /tmp" % (used + headroom_kb), check=True)
    topup_tmp(sb)


def topup_tmp(sb):
    """Fills whatever /tmp has freed again."""
    sb.run("dd if=/dev/zero of=/tmp/.fill-$(date +%s%N) bs=4k 2>/dev/null; true")
    assert sb.run("df -k --output=avail /tmp | tail -n 1").stdout.strip() == "0"


def free_tmp(sb):
    sb.run("rm -f /tmp/.fill-* && mount -o remount,size=50% /tmp", check=True)


# ----------------------------------------------------------------------------------------
# The files the plug-in writes
# ----------------------------------------------------------------------------------------
def _no_temporary_siblings(sb, path):
    """No left-over temporary file of an interrupted whole-file write next to path."""
    directory, name = os.path.dirname(path), os.path.basename(path)
    listing = sb.run(["ls", "-1a", directory]).stdout.split("\n")
    strays = [entry for entry in listing
              if entry.startswith(name + ".") or entry.startswith("." + name + ".")]
    assert strays == [], "temporary files next to %s: %s" % (path, strays)


def assert_files_whole(sb, container=True, devices=None):
    """Every file the plug-in wrote is there, whole and valid: both identity state files,
    the shim and system.toml (containers), the operation definition and handler, the
    writable-items state file; no temporary file of a write is left next to any of them;
    every spool file is a complete command."""
    devices = devices or [device()]
    external_id = devices[0]["settings"]["device_id"]
    assert sb.read_file(MODE_FILE) == "otp"
    assert sb.read_file(IDENTITY_FILE) == json.dumps(
        {"device_id": external_id, "tenant": TENANT}, separators=(",", ":"))
    written = [MODE_FILE, IDENTITY_FILE, DEFINITION, HANDLER, WRITABLE_STATE]
    if container:
        assert sb.read_file(SHIM) == resource("tedge-service-manager.sh")
        assert sb.run(["test", "-x", SHIM]).returncode == 0
        assert sb.read_file(SYSTEM_TOML) == resource("system.toml")
        written += [SHIM, SYSTEM_TOML]
    assert sb.read_file(DEFINITION) == resource("c8y_SetNebValue")
    assert sb.read_file(HANDLER) == resource("neb_set_value.py")
    assert sb.run("stat -c %a " + HANDLER).stdout.strip() == "755"
    state = json.loads(sb.read_file(WRITABLE_STATE))
    for dev in devices:
        entry = state["devices"][dev["settings"]["device_id"]]
        writable = [i for i in dev["items"] if i["accessMode"] != 2 and i["enabled"]
                    and not i["uid"].endswith(("_TELEMETRY", "_ALARM", "_ALARM_CLEAR"))]
        assert entry["targets"] == {
            "uid:" + i["uid"]: {"name": i["name"], "item_id": i["id"], "device_id": dev["id"],
                                "uid": i["uid"].strip()}
            for i in writable}
        names = {}
        for i in writable:
            names[i["name"].strip()] = names.get(i["name"].strip(), 0) + 1
        assert entry["names"] == names
        assert entry["fingerprint"] == "\n".join(sorted(
            "uid:%s|%s|%d" % (i["uid"], i["name"].strip(), i["accessMode"]) for i in writable))
    for path in written:
        _no_temporary_siblings(sb, path)
    for name in spool_files(sb):
        command = json.loads(sb.read_file(SPOOL + "/" + name))
        assert list(command) == ["device_external_id", "target", "value", "created_at", "operation_id",
                                 "creation_time"], command


def spool_files(sb):
    out = sb.run("ls -1 %s 2>/dev/null" % SPOOL).stdout
    return [name for name in out.split("\n") if name]


def set_value(sb, target, value, external_id=DEVICE_ID, status="SUCCESSFUL", timeout=25):
    """Creates a c8y_SetNebValue operation in the cloud and waits until thin-edge.io ran it
    to the given end status; returns the operation."""
    op = sb.set_value_operation(external_id, target, value)
    done = sb.wait_for(lambda s: sb.operation(op["id"])["status"] in ("SUCCESSFUL", "FAILED")
                       and sb.operation(op["id"]), timeout, what="operation %s" % op["id"])
    assert done["status"] == status, done
    return done


def delivered(replies):
    """(item uid, value) of every write that reads handed to the host."""
    return [(d["uid"], d["values"]["value"]) for r in replies if r["op"] == "read"
            for d in r.get("dataItems", [])]


# ----------------------------------------------------------------------------------------
# What reaches the local broker
# ----------------------------------------------------------------------------------------
CAPTURE_PROGRAM = r'''
import base64, json, sys
import paho.mqtt.client as mqtt

out = open(sys.argv[1], "a", buffering=1)


def on_connect(client, userdata, flags, rc):
    client.subscribe([("te/#", 0), ("c8y_vozarozavo_connector/#", 0)])


def on_subscribe(client, userdata, mid, granted):
    out.write(json.dumps({"ready": True}) + "\n")


def on_message(client, userdata, message):
    out.write(json.dumps({"topic": message.topic, "retain": bool(message.retain),
                          "payload": base64.b64encode(message.payload).decode()}) + "\n")


client = mqtt.Client(client_id="fault-test-capture")
client.on_connect, client.on_subscribe, client.on_message = on_connect, on_subscribe, on_message
client.connect("127.0.0.1", 1883)
client.loop_forever()
'''


class MqttCapture:
    """Records every message on the local broker's te/# and SmartREST topics, bytes
    exactly as published."""

    PATH = "/tmp/mqtt-capture.jsonl"

    def __init__(self, sb):
        self.sb = sb
        sb.write_file("/tmp/mqtt-capture.py", CAPTURE_PROGRAM)
        sb.run("setsid nohup python3 /tmp/mqtt-capture.py %s >/tmp/mqtt-capture.err 2>&1 &"
               % self.PATH, check=True)
        wait_until(lambda: '"ready"' in (sb.read_file(self.PATH) or ""), "MQTT capture")

    def messages(self):
        """(topic, payload bytes, retained) of every message so far."""
        import base64
        result = []
        for line in (self.sb.read_file(self.PATH) or "").splitlines():
            entry = json.loads(line)
            if "topic" in entry:
                result.append((entry["topic"], base64.b64decode(entry["payload"]),
                               entry["retain"]))
        return result

    def on(self, topic):
        return [(payload, retained) for t, payload, retained in self.messages() if t == topic]


def assert_nothing_executed(sb):
    """No marker file that an injected command would have made exists anywhere a command
    of the plug-in, the stand-ins or the handler could have run."""
    found = sb.run("ls -d /tmp/pwned* /pwned* /run/sandbox/pwned* /run/sandbox/home/pwned* "
                   "/etc/tedge/pwned* /etc/tedge/operations/pwned* /opt/NEB/pwned* "
                   "/usr/local/bin/pwned* /var/log/pwned* 2>/dev/null").stdout
    assert found == "", found
    assert not [n for n in os.listdir(REPO) if n.startswith("pwned")]
