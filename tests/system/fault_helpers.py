"""Checks shared by the fault-injection and bad-input system tests: recovery once a fault
is gone, a full /tmp, every file the plug-in writes whole and valid, what reaches the
local broker byte for byte, and no injected command run anywhere."""

import json
import os

from host_driver import (DEFINITION, HANDLER, IDENTITY_FILE, MODE_FILE, REPO, SHIM, SPOOL,
                         SYSTEM_TOML, TENANT, WRITABLE_STATE, WRITER_ID, assert_host_error,
                         resource, spool_files, wait_until, writer)


# ----------------------------------------------------------------------------------------
# Recovery and the sandbox
# ----------------------------------------------------------------------------------------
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


def visibility_error(status, external_id=WRITER_ID):
    return ("Failed to verify Cumulocity inventory visibility for external ID '%s'. HTTP "
            "status: %s" % (external_id, status))


def fill_tmp(sb, headroom_kb=512, path="/tmp"):
    """Makes /tmp (or /var/tmp, the spool's) a small file system and fills it up completely."""
    used = int(sb.run("df -k --output=used %s | tail -n 1" % path).stdout)
    sb.run("mount -o remount,size=%dk %s" % (used + headroom_kb, path), check=True)
    topup_tmp(sb, path)


def topup_tmp(sb, path="/tmp"):
    """Fills whatever /tmp (or path) has freed again."""
    sb.run("dd if=/dev/zero of=%s/.fill-$(date +%%s%%N) bs=4k 2>/dev/null; true" % path)
    assert sb.run("df -k --output=avail %s | tail -n 1" % path).stdout.strip() == "0"


def free_tmp(sb, path="/tmp"):
    sb.run("rm -f %s/.fill-* && mount -o remount,size=50%% %s" % (path, path), check=True)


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
    devices = devices or [writer()]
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
