"""Driving the plug-in through neb-host inside an edge sandbox, as the NEB host does: the
host document (devices and their items), the runner run with a whole script or fed one op
at a time, a numbered flow of values checked value for value in the simulated Cumulocity,
the processes inside the sandbox, and the waits every system test shares."""

import json
import os
import queue
import re
import shlex
import subprocess
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
PROFILE = "vozarozavo_connector"
UUID = "0c9b6f0e-1d2a-4b3c-8d4e-5f6a7b8c9d0e"
TENANT = "demo.sim.c8y"
ADDRESS = "https://" + TENANT
CERT = "/opt/NEB/web/files/fleet_device_certs/neb-connect-cumulocity-certificate-%s-%s.pem" % (
    UUID, PROFILE)
KEY = "/etc/tedge/device-certs/neb-connect-cumulocity-key-%s-%s.pem" % (UUID, PROFILE)
MODE_FILE = "/etc/tedge/device-certs/.cumulocity-%s-onboarding-mode" % PROFILE
IDENTITY_FILE = "/etc/tedge/device-certs/.cumulocity-%s-identity.json" % PROFILE
BRIDGE = "/etc/tedge/mosquitto-conf/c8y@%s-bridge.conf" % PROFILE
EXPORT_NAME = "neb-connect-certificate-%s.pem" % UUID
EXPORT = "/opt/NEB/plugins/cumulocity/files/" + EXPORT_NAME
SHIM = "/usr/local/bin/tedge-service-manager"
SYSTEM_TOML = "/etc/tedge/system.toml"
DEFINITION = "/etc/tedge/operations/c8y/c8y_SetNebValue"
HANDLER = "/etc/tedge/operations/neb_set_value.py"
WRITABLE_STATE = "/tmp/cumulocity_writable_items.json"
SPOOL = "/var/tmp/cumulocity_write_commands"
# The plug-in's record of its last pass over the spool, which the handler reads.
INTAKE_RECORD = "intake.json"
# The plug-in's record of the newest write it delivered per item, beside the intake record.
DELIVERED_RECORD = "delivered.json"
MAPPER = "[t]edge-mapper c8y --profile %s$" % PROFILE

# The connector most tests onboard: children off, no writable item.
EXTERNAL_ID = "neb-sys-7"
# The connector that values flow through in the fault tests: children on and one writable
# setpoint, so that cloud operations have a target.
WRITER_ID = "neb-flt-7"
WRITER_OTP = "otp-flt-7"
SEQ = "Seq"
REPLY_TIMEOUT = 240


def resource(name):
    """A file the plug-in installs, as the build generated it from resources/."""
    from sandbox_fixtures import BUILD_DIR
    with open(os.path.join(BUILD_DIR, "generated", name), encoding="utf-8") as handle:
        return handle.read()


# ----------------------------------------------------------------------------------------
# The host document
# ----------------------------------------------------------------------------------------
def item(item_id, uid, name, access_mode=2, unit="", enabled=True):
    return {"id": item_id, "uid": uid, "name": name, "description": "", "unit": unit,
            "enabled": enabled, "accessMode": access_mode, "settings": {}, "mappings": []}


def device(device_id=7, external_id=EXTERNAL_ID, mode="otp", otp=None, address=ADDRESS,
           children="0", name=None, last_error="", setpoint=False, extra_items=()):
    """A connector instance (named "Connector N" unless name says otherwise) with its three
    internal items (telemetry, alarm, clear alarm), with setpoint also a writable item
    N_SETPOINT; the one-time password defaults to otp-EXTERNAL_ID."""
    items = [item(device_id * 100 + 1, "%d_TELEMETRY" % device_id, "Telemetry"),
             item(device_id * 100 + 2, "%d_ALARM" % device_id, "Alarm"),
             item(device_id * 100 + 3, "%d_ALARM_CLEAR" % device_id, "Clear Alarm")]
    if setpoint:
        items.append(item(device_id * 100 + 10, "%d_SETPOINT" % device_id, "Setpoint",
                          access_mode=0))
    items += list(extra_items)
    return {"id": device_id, "name": "Connector %d" % device_id if name is None else name,
            "address": address,
            "lastError": last_error,
            "settings": {"use_child_devices": children, "location_lat": "", "location_lng": "",
                         "location_alt": "", "device_id": external_id, "onboarding_mode": mode,
                         "one_time_password": "otp-" + external_id if otp is None else otp},
            "items": items}


def writer(device_id=7, external_id=WRITER_ID, otp=WRITER_OTP, address=ADDRESS, children="1",
           extra_items=()):
    """The connector of the value-flow tests: OTP onboarding, one writable setpoint."""
    return device(device_id, external_id, mode="1", otp=otp, address=address,
                  children=children, setpoint=True, extra_items=extra_items)


def host_document(devices, settings=None):
    return {"uuid": UUID, "defaultDeviceName": "neb-sys-gateway", "pluginId": 42,
            "logSource": "cumulocity",
            "settings": {"plugin_directory": "/opt/NEB/plugins"} if settings is None else settings,
            "devices": json.loads(json.dumps(devices)), "files": []}


def write_host(sb, document):
    """Writes the host's file; a list of devices stands for a document with just them."""
    if isinstance(document, list):
        document = host_document(document)
    with open(os.path.join(sb.workdir, "host.json"), "w", encoding="utf-8") as handle:
        json.dump(document, handle, indent=1)


def read_host(sb):
    with open(os.path.join(sb.workdir, "host.json"), encoding="utf-8") as handle:
        return json.load(handle)


def host_device(sb, device_id=7):
    return [d for d in read_host(sb)["devices"] if d["id"] == device_id][0]


def enroll(sb, dev):
    """Lets the simulated tenant accept the device's one-time password."""
    sb.add_enrollment(dev["settings"]["device_id"], dev["settings"]["one_time_password"])


def telemetry(value, name=SEQ, source=None, plugin=None, device_id=7):
    """One value for the device's telemetry item, as the host hands over a mapped value."""
    entry = {"item": "%d_TELEMETRY" % device_id, "value": value, "sourceItem": {"name": name}}
    if source is not None:
        entry["sourceDevice"] = {"name": source}
    if plugin is not None:
        entry["sourcePlugin"] = {"pluginName": plugin}
    return entry


# ----------------------------------------------------------------------------------------
# neb-host with a whole script
# ----------------------------------------------------------------------------------------
BOOT = [{"op": "init"}, {"op": "drain"}]


def trace_name(name):
    """The command trace of the runner called name; the first one's is the one the failure
    report shows."""
    return "trace-commands.log" if name == "neb-host" else name + "-commands.log"


def runner_command(build, name="neb-host", script=None, plugin=None, log=True, trace=True):
    """The runner's command line inside the sandbox: the built plug-in (or plugin), the
    host's file, the script file if given (otherwise ops come on standard input), the log
    in NAME.log (unless log is false, when it goes to standard error) and the command
    trace."""
    command = [build["runner"], "--plugin", plugin or build["plugin"],
               "--host", "/run/sandbox/host.json"]
    if script is not None:
        command += ["--script", "/run/sandbox/" + script]
    if log:
        command += ["--log", "/run/sandbox/%s.log" % name]
    if trace:
        command += ["--trace-commands", "/run/sandbox/" + trace_name(name)]
    return command


def private_tmp_prefix(build):
    """What runs a command with a /tmp and a /var/tmp of its own (as systemd's
    PrivateTmp=yes gives a host). The checkout and the build stay in reach where they lie
    under either (a clone checked out there; the sandbox's tools come from the checkout):
    the shell holds each open and binds it back onto the private directory."""
    kept = []
    for path in (REPO, build["dir"]):
        if path.startswith(("/tmp/", "/var/tmp/")) and not any(path.startswith(k + "/") or path == k
                                                               for k in kept):
            kept.append(path)
    held = "".join('exec %d<"%s"; ' % (8 + i, path) for i, path in enumerate(kept))
    bound = "".join('mkdir -p "%s" && mount --no-canonicalize --bind /proc/self/fd/%d "%s" && '
                    % (path, 8 + i, path) for i, path in enumerate(kept))
    private = "mount -t tmpfs private /tmp && mount -t tmpfs -o mode=1777 private /var/tmp && "
    return ["unshare", "-m", "sh", "-c", held + private + bound + 'exec "$@"', "sh"]


def write_script(sb, script, file_name="script.jsonl"):
    """Writes the ops, one JSON line each, where runner_command's script finds them."""
    with open(os.path.join(sb.workdir, file_name), "w", encoding="utf-8") as handle:
        handle.write("".join(json.dumps(op) + "\n" for op in script))
    return file_name


def write(device_id=7):
    """A write without values: the connection check of one pass."""
    return {"op": "write", "device": device_id, "items": []}


class Run:
    """One neb-host run: its replies, exit status, log, command trace and the host state
    it left behind."""

    def __init__(self, sb, result, name="neb-host"):
        self.returncode = result.returncode
        self.stderr = result.stderr
        self.replies = [json.loads(line) for line in result.stdout.splitlines() if line.strip()]
        self.host = read_host(sb)
        self.log = _read(os.path.join(sb.workdir, name + ".log"))
        self.commands = _read_trace(os.path.join(sb.workdir, trace_name(name)))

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


# The plug-in runs its commands under "timeout", followed by a marker when the limit cut
# them off; a request through curl carries its own --max-time, a publish through
# mosquitto_pub runs as it is (its keepalive ends it: after twice the keepalive at most
# once connected) until one ran past its limit, and a line of shell builtins runs as it is.
_BOUNDED = re.compile(r"^timeout -k (\d+) (\d+) sh -c '(.*)'; case \$\? in [0-9|]+\) "
                      r"echo cumulocity-command-timed-out;; esac$", re.S)
_CURL_LIMIT = re.compile(r"^(curl |sh -lc 'body=\$\(curl ).* --max-time (\d+) ")
_KEEPALIVE = re.compile(r"^mosquitto_pub (?:\S+ )*?-k (\d+) ")
_BUILTINS = re.compile(r"^command -v \S+ 2>/dev/null$")


def unbound(line):
    """(the command as the plug-in built it, the most seconds the traced line can take, or
    None when it carries no limit)."""
    match = _BOUNDED.match(line)
    if match:
        return (match.group(3).replace("'\"'\"'", "'"),
                int(match.group(1)) + int(match.group(2)))
    curl = _CURL_LIMIT.match(line)
    if curl:
        return line, int(curl.group(2))
    keepalive = _KEEPALIVE.match(line)
    if keepalive:
        return line, 2 * int(keepalive.group(1))
    return line, (0 if _BUILTINS.match(line) else None)


def trace_entries(path):
    """The runner's command trace, each entry's command as the plug-in built it and its
    bound beside it ("boundSeconds")."""
    entries = json_lines(path)
    for entry in entries:
        entry["line"] = entry.get("command", "")
        entry["command"], entry["boundSeconds"] = unbound(entry["line"])
    return entries


def _read_trace(path):
    return "".join(json.dumps(e) + "\n" for e in trace_entries(path))


def run_host(sb, build, script, timeout=300, name="neb-host"):
    """Runs the script (a list of ops) against host.json; keeps the output in NAME.out for
    reports."""
    result = sb.run(runner_command(build, name, write_script(sb, script)), timeout=timeout)
    with open(os.path.join(sb.workdir, name + ".out"), "a", encoding="utf-8") as handle:
        handle.write(result.stdout + "\n--- stderr ---\n" + result.stderr)
    return Run(sb, result, name)


def run_script(sb, build, script, name="neb-host"):
    """run_host for a script that must run through: exit status 0, one reply per op."""
    run = run_host(sb, build, script, name=name)
    assert run.returncode == 0, run.stderr[-3000:]
    assert [r["op"] for r in run.replies] == [op["op"] for op in script]
    return run


# ----------------------------------------------------------------------------------------
# neb-host, one op at a time
# ----------------------------------------------------------------------------------------
def json_lines(path):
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
    """A neb-host process inside the sandbox, fed its script over standard input, so that a
    test can change the sandbox or the simulated cloud between two host calls.

    Its log goes to NAME.log and its command trace to NAME-commands.log in the work
    directory (the first process is called neb-host, whose files the failure report
    shows). With merged_log the log lines come on the same pipe as the replies instead, so
    their relative order is the order they were written. Every line the runner prints is
    kept in `stream` in arrival order, the replies also in `replies`. By default it runs in
    /tmp, so a relative path that an injected command might touch lands there too."""

    def __init__(self, sb, build, name="neb-host", cwd="/tmp", merged_log=False,
                 reply_timeout=REPLY_TIMEOUT, prefix=()):
        self.sb = sb
        self.name = name
        self.merged_log = merged_log
        self.reply_timeout = reply_timeout
        self.log_path = os.path.join(sb.workdir, name + ".log")
        self.trace_path = os.path.join(sb.workdir, trace_name(name))
        self.process = sb.popen(list(prefix) + runner_command(build, name, log=not merged_log), cwd=cwd,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT if merged_log else subprocess.PIPE,
                                text=True, bufsize=1, errors="replace")
        self.stream = []
        self.replies = []
        self.stderr = []
        self.returncode = None
        self._pending = []
        self._queue = queue.Queue()
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True)]
        if not merged_log:
            self._readers.append(threading.Thread(target=self._read_stderr, daemon=True))
        for reader in self._readers:
            reader.start()

    def _read_stdout(self):
        for line in self.process.stdout:
            try:
                entry = json.loads(line)
            except ValueError:
                entry = None
            if not isinstance(entry, dict):
                entry = {"text": line.rstrip("\n")}
            self.stream.append(entry)
            # Without a merged log, every JSON line on standard output must be a reply.
            if "op" in entry or not (self.merged_log or "text" in entry):
                self._queue.put(entry)
        self._queue.put(None)

    def _read_stderr(self):
        for line in self.process.stderr:
            self.stderr.append(line.rstrip("\n"))

    def op(self, op, timeout=None):
        """Sends one op and returns the runner's reply to it."""
        self.send(op)
        return self.reply(timeout)

    def send(self, op):
        """Sends one op without waiting; reply() takes the replies in the order sent."""
        self.process.stdin.write(json.dumps(op) + "\n")
        self.process.stdin.flush()
        self._pending.append(op)

    def reply(self, timeout=None):
        """The reply to the oldest op sent and not yet answered."""
        op = self._pending.pop(0)
        timeout = self.reply_timeout if timeout is None else timeout
        try:
            reply = self._queue.get(timeout=timeout)
        except queue.Empty:
            self.kill()
            raise AssertionError("neb-host gave no reply to %s within %d s" % (op, timeout))
        if reply is None:
            self.close(check=False)
            raise AssertionError("neb-host ended before replying to %s (exit %s): %s"
                                 % (op, self.returncode, self.errors()))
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

    def errors(self):
        """The end of what the runner printed besides replies: its standard error and any
        line on standard output that is not JSON."""
        return "\n".join(self.stderr + [e["text"] for e in self.stream if "text" in e])[-3000:]

    def close(self, check=True, timeout=120):
        """Closes the script and returns the exit status. With check the plug-in is ended
        first (stop, unload) and a status other than 0 fails the test; without, the runner
        ends the plug-in itself at the end of its script."""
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
        with open(os.path.join(self.sb.workdir, self.name + ".out"), "a",
                  encoding="utf-8") as handle:
            handle.write("\n".join(json.dumps(e) for e in self.stream if "op" in e or "text" in e)
                         + "\n--- stderr ---\n" + "\n".join(self.stderr) + "\n")
        if check:
            assert self.returncode == 0, self.errors()
        return self.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.returncode = self.process.wait(10)

    # ----- what the plug-in logged and ran (this process only) -----
    def log(self):
        if self.merged_log:
            return [e for e in self.stream if "level" in e]
        return json_lines(self.log_path)

    def messages(self, level=None):
        return [e["message"] for e in self.log() if level is None or e["level"] == level]

    def commands(self):
        return [e["command"] for e in trace_entries(self.trace_path)]

    def trace(self):
        """The command trace: per command run, "command" as the plug-in built it, "line"
        as the host ran it, "boundSeconds", "output", "durationMs"."""
        return trace_entries(self.trace_path)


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


def onboarded(sb, build, devices=None, name="neb-host", script=None, start=None, first=None):
    """The host's devices (default: one writer) onboarded through the plug-in's own start-up:
    the first device's one-time password enrolled in the simulated tenant, the host's file
    written, the plug-in booted (init, drain).

    With script (a list of ops), neb-host runs the boot and then the script and ends: the
    Run is returned, every op answered and exit status 0 (the replies are the caller's to
    judge). Otherwise the host keeps running: the NebHost (started by start, such as the
    start_host fixture, or else directly) and a Flow are returned, after a first write
    that the plug-in accepted: the Flow's first value, which arrived in the cloud, or else
    the value first."""
    devices = devices or [writer()]
    enroll(sb, devices[0])
    write_host(sb, devices)
    if script is not None:
        return run_script(sb, build, BOOT + list(script), name=name)
    host = start(sb) if start is not None else NebHost(sb, build, name)
    host.init()
    host.drain()
    flow = Flow(sb, host)
    if first is None:
        flow.send_ok()
    else:
        reply = host.write(first)
        assert reply["result"] is True and reply["lastError"] == "", (reply, host.messages("error"))
    return host, flow


def delivered(replies):
    """(item uid, value) of every write that reads handed to the host."""
    return [(d["uid"], d["values"]["value"]) for r in replies if r["op"] == "read"
            for d in r.get("dataItems", [])]


def set_value(sb, target, value, external_id=WRITER_ID, status="SUCCESSFUL", timeout=25):
    """Creates a c8y_SetNebValue operation in the cloud and waits until thin-edge.io ran it
    to the given end status; returns the operation."""
    op = sb.set_value_operation(external_id, target, value)
    done = sb.wait_for(lambda s: sb.operation(op["id"])["status"] in ("SUCCESSFUL", "FAILED")
                       and sb.operation(op["id"]), timeout, what="operation %s" % op["id"])
    assert done["status"] == status, done
    return done


def measurements(sb, state=None):
    """(external id of the source, type, series) of every measurement, in arrival order."""
    state = state or sb.state()
    external = {mo["id"]: (mo["externalIds"] or [None])[0] for mo in state["managedObjects"]}
    meta = ("id", "source", "type", "time", "creationTime", "self")
    return [(external.get(m["source"]["id"]), m["type"],
             {k: v for k, v in m.items() if k not in meta}) for m in state["measurements"]]


def wait_for_measurements(sb, count, timeout=15.0):
    """The measurements once `count` have arrived; one more second is allowed for any
    unexpected extra one to show up too."""
    sb.wait_for(lambda s: len(s["measurements"]) >= count, timeout,
                what="%d measurements" % count)
    time.sleep(1.0)
    return measurements(sb)


def spool_files(sb):
    """The entries of the spool directory besides the plug-in's own records."""
    out = sb.run("ls -1 %s 2>/dev/null" % SPOOL).stdout
    return [name for name in out.split("\n") if name and name not in (INTAKE_RECORD, DELIVERED_RECORD)]


# ----------------------------------------------------------------------------------------
# Waits, the host's error text, processes and files inside the sandbox
# ----------------------------------------------------------------------------------------
def wait_until(predicate, what, timeout=15.0, interval=0.1):
    """The predicate's first true value; fails the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


def persisted_error(sb, accept, device_id=7, timeout=10.0):
    """The error text the host keeps for the device, once `accept(text)` holds or the time
    is up (neb-host saves its file just after it printed the reply of an op)."""
    deadline = time.monotonic() + timeout
    while True:
        text = host_device(sb, device_id)["lastError"]
        if accept(text) or time.monotonic() > deadline:
            return text
        time.sleep(0.05)


def assert_host_error(sb, expected, device_id=7):
    """The device error text in the host's file becomes expected (a text or a predicate)
    within 5 s."""
    check = expected if callable(expected) else (lambda text: text == expected)
    text = persisted_error(sb, check, device_id, timeout=5)
    assert check(text), "host error text is %r, expected %r" % (text, expected)


def ownership_refusal(owner, wanted_tenant, wanted_device_id, mode="otp"):
    """The error text of a device instance that asks the gateway's one connection, owned by
    the instance owner (a host document device), for another tenant or device ID."""
    return ("Another device instance owns this gateway's Cumulocity connection: '%s' (id %d), "
            "tenant '%s', device ID '%s', onboarding mode %s. This instance (tenant '%s', device "
            "ID '%s', onboarding mode %s) changes nothing; give it the same tenant, device ID and "
            "onboarding mode, or remove or disable the owning instance so that this one takes "
            "over." % (owner["name"], owner["id"], owner["address"].split("//")[-1].strip("/"),
                       owner["settings"]["device_id"], mode, wanted_tenant, wanted_device_id, mode))


def pids(sb, pattern, exact=False):
    """PIDs of the live (not zombie) processes matching pattern (pgrep -x NAME or pgrep -f
    REGEX)."""
    out = sb.run("pgrep %s %s" % ("-x" if exact else "-f", shlex.quote(pattern))).stdout
    found = []
    for pid in out.split():
        stat = sb.run("cat /proc/%s/stat 2>/dev/null" % pid).stdout.split()
        if len(stat) > 2 and stat[2] != "Z":
            found.append(int(pid))
    return found


def processes(sb, pattern, exact=False):
    """Command lines of the live (not zombie) processes matching pattern."""
    return [sb.run("tr '\\0' ' ' < /proc/%d/cmdline" % pid).stdout.strip()
            for pid in pids(sb, pattern, exact)]


def kill_all(sb, pattern, exact=False, signal="TERM"):
    """Ends every process matching pattern, by PID, and waits until they are gone."""
    found = pids(sb, pattern, exact)
    for pid in found:
        sb.run("kill -%s %d" % (signal, pid))
    wait_until(lambda: not pids(sb, pattern, exact), "%s to end" % pattern)
    return found


def exists(sb, path):
    return sb.run(["test", "-e", path]).returncode == 0


def standin_calls(sb, tool, *argv_start):
    """The stand-in's recorded calls of tool whose arguments start with argv_start."""
    return [t for t in sb.tool_trace() if t["tool"] == tool
            and t["argv"][:len(argv_start)] == list(argv_start)]


def is_certificate_download(call):
    """A traced certificate download (not the usage look-up before it)."""
    return (call["tool"] == "tedge" and call["argv"][:2] == ["cert", "download"]
            and "--help" not in call["argv"])


def certificate_downloads(sb):
    return [t for t in sb.tool_trace() if is_certificate_download(t)]
