"""Drives edge sandboxes (edge/sandbox) from tests and the demo: start one with options,
run commands inside, read and steer the simulated Cumulocity, stop it.

    with Sandbox(systemd=False, thinedge="installed") as sb:
        sb.run("tedge config set c8y.url demo.sim.c8y --profile p", check=True)
        sb.add_enrollment("dev-1", "otp-123")
        state = sb.state()
"""

import http.client
import json
import os
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

EDGE_DIR = os.path.dirname(os.path.realpath(__file__))
REPO_DIR = os.path.dirname(EDGE_DIR)
LAUNCHER = os.path.join(EDGE_DIR, "sandbox")
INSIDE_DIR = "/run/sandbox"
PROFILE = "vozarozavo_connector"
STANDARD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class SandboxError(Exception):
    pass


def _end_with_parent():
    """The sandbox ends when the process that started it dies (a crashed test run leaves
    no daemons behind): unshare is killed (it ignores SIGTERM) and its --kill-child option
    sends SIGTERM to process 1, which shuts the sandbox down."""
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


class Sandbox:
    def __init__(self, workdir=None, systemd=False, thinedge="installed", sudo=True,
                 openssl=True, tedgectl=True, start=None, faults=None, preserve=(), env=None,
                 keep_workdir=False, tedge_version=None, seed=None):
        self.own_workdir = workdir is None
        self.workdir = os.path.realpath(workdir or tempfile.mkdtemp(prefix="edge-sandbox."))
        self.keep_workdir = keep_workdir
        self.options = dict(systemd=systemd, thinedge=thinedge, sudo=sudo, openssl=openssl,
                            tedgectl=tedgectl, start=start, faults=faults or {},
                            preserve=list(preserve), env=env or {}, tedge_version=tedge_version,
                            seed=seed)
        self.process = None
        self.pid = None
        self.user = None
        self.userns = os.geteuid() != 0

    # ----- life cycle -----
    def launcher_args(self):
        o = self.options
        args = [LAUNCHER, "--workdir", self.workdir, "--thinedge", o["thinedge"]]
        if o["systemd"]:
            args.append("--systemd")
        if not o["sudo"]:
            args.append("--no-sudo")
        if not o["openssl"]:
            args.append("--no-openssl")
        if not o["tedgectl"]:
            args.append("--no-tedgectl")
        if o["start"] is not None:
            args += ["--start", ",".join(o["start"])]
        for key, value in o["faults"].items():
            args += ["--fault", "%s=%s" % (key, json.dumps(value))]
        for path in o["preserve"]:
            args += ["--preserve", path]
        for key, value in o["env"].items():
            args += ["--env", "%s=%s" % (key, value)]
        if o["tedge_version"]:
            args += ["--tedge-version", o["tedge_version"]]
        if o["seed"]:
            args += ["--seed", o["seed"]]
        return args

    def start(self, timeout=15.0):
        os.makedirs(os.path.join(self.workdir, "logs"), exist_ok=True)
        ready = os.path.join(self.workdir, "run", "ready")
        if os.path.exists(ready):
            os.unlink(ready)
        out = open(os.path.join(self.workdir, "logs", "sandbox.out"), "ab")
        self.process = subprocess.Popen(self.launcher_args(), stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=subprocess.STDOUT, cwd=REPO_DIR,
                                        preexec_fn=_end_with_parent)
        out.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(ready):
                with open(ready, encoding="utf-8") as handle:
                    text = handle.read()
                if text.strip():
                    self.pid = json.loads(text)["pid"]
                    return self
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        output = self.read_log("sandbox.out")
        self.stop()
        raise SandboxError("sandbox did not come up: %s" % output[-2000:])

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            target = self.pid or self.process.pid
            try:
                os.kill(target, signal.SIGTERM)
            except OSError:
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait(5)
        self.process = None

    def cleanup(self):
        self.stop()
        if self.own_workdir and not self.keep_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def save_seed(self, directory):
        """Saves what another sandbox starts from with seed=directory (a directory of the
        machine, made if missing): the private paths and the simulated tenant's state. Stop
        what must not be caught halfway first (the broker keeps its retained messages on
        disk only when it ends)."""
        os.makedirs(directory, exist_ok=True)
        archive = "seed-files-%s.tar" % secrets.token_hex(4)
        self.run(["/run/edge/sim/bin/sandbox-seed", "save", INSIDE_DIR + "/" + archive], timeout=120, check=True)
        shutil.move(os.path.join(self.workdir, archive), os.path.join(directory, "files.tar"))
        with open(os.path.join(directory, "tenant.json"), "w", encoding="utf-8") as handle:
            json.dump(self.cloud("GET", "/saved-state"), handle)
        return directory

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # ----- commands inside -----
    def _enter(self):
        if not self.pid:
            raise SandboxError("sandbox is not running")
        args = ["nsenter", "-t", str(self.pid), "-m", "-p", "-n"]
        if self.userns:
            args[4:4] = ["-U", "--preserve-credentials"]
        return args

    def env(self, extra=None):
        env = {"PATH": STANDARD_PATH, "HOME": INSIDE_DIR + "/home", "LANG": "C.UTF-8",
               "USER": "root", "LOGNAME": "root", "SHELL": "/bin/bash", "EDGE_SANDBOX": INSIDE_DIR}
        env.update(self.options["env"])
        env.update(extra or {})
        return env

    def command(self, cmd, cwd=None):
        """The argument vector that runs cmd (a shell text or an argument list) inside."""
        if isinstance(cmd, str):
            inner = ["/bin/bash", "-c", cmd]
        else:
            inner = list(cmd)
        if cwd:
            inner = ["/bin/bash", "-c", 'cd "$0" && exec "$@"', cwd] + inner
        return self._enter() + ["--"] + inner

    def run(self, cmd, input=None, timeout=60, check=False, env=None, cwd=None):
        """Runs cmd inside; returns a CompletedProcess with text stdout and stderr."""
        result = subprocess.run(self.command(cmd, cwd), input=input, capture_output=True,
                                text=True, timeout=timeout, env=self.env(env))
        if check and result.returncode != 0:
            raise SandboxError("command failed (%d): %s\nstdout: %s\nstderr: %s" % (
                result.returncode, cmd, result.stdout, result.stderr))
        return result

    def popen(self, cmd, env=None, cwd=None, **kwargs):
        return subprocess.Popen(self.command(cmd, cwd), env=self.env(env), **kwargs)

    def write_file(self, path, text, mode=0o644):
        """Writes a file at path inside the sandbox."""
        self.run("mkdir -p \"$(dirname %s)\" && cat > %s && chmod %o %s"
                 % (shlex.quote(path), shlex.quote(path), mode, shlex.quote(path)),
                 input=text, check=True)

    def read_file(self, path):
        result = self.run(["cat", path])
        return result.stdout if result.returncode == 0 else None

    def host_path(self, inside_path):
        """The machine path of a file under /run/sandbox."""
        if not inside_path.startswith(INSIDE_DIR):
            raise ValueError("only files under %s are shared" % INSIDE_DIR)
        return self.workdir + inside_path[len(INSIDE_DIR):]

    def read_log(self, name):
        try:
            with open(os.path.join(self.workdir, "logs", name), encoding="utf-8",
                      errors="replace") as handle:
                return handle.read()
        except OSError:
            return ""

    def tool_trace(self):
        lines = []
        for line in self.read_log("tools.log").splitlines():
            try:
                lines.append(json.loads(line))
            except ValueError:
                pass
        return lines

    # ----- the simulated cloud -----
    def cloud(self, method, path, body=None, timeout=15.0):
        connection = _UnixConnection(os.path.join(self.workdir, "cloud.sock"), timeout)
        try:
            connection.request(method, path, json.dumps(body) if body is not None else None,
                               {"Content-Type": "application/json"})
            response = connection.getresponse()
            payload = json.loads(response.read() or b"null")
        finally:
            connection.close()
        if response.status >= 400:
            raise SandboxError("cloud control %s %s: %d %s" % (method, path, response.status, payload))
        return payload

    def state(self):
        """Everything the simulated cloud holds (live, or as dumped when it stopped)."""
        try:
            return self.cloud("GET", "/state")
        except (OSError, SandboxError):
            try:
                with open(os.path.join(self.workdir, "cloud-state.json"), encoding="utf-8") as handle:
                    return json.load(handle)
            except (OSError, ValueError):
                return None

    def set_faults(self, **faults):
        return self.cloud("POST", "/faults", faults)

    def hang_proxy(self, on=True):
        """While on, the local proxy accepts requests and never answers them."""
        self._hang_flag("proxy-hang", on)

    def hang_tedge(self, on=True):
        """While on, every run of the tedge command line tool hangs before it does anything
        (for at most ten minutes)."""
        self._hang_flag("tedge-hang", on)

    def _hang_flag(self, name, on):
        flag = os.path.join(self.workdir, "run", name)
        if on:
            os.makedirs(os.path.dirname(flag), exist_ok=True)
            with open(flag, "w", encoding="utf-8"):
                pass
        elif os.path.exists(flag):
            os.unlink(flag)

    def set_connect_delay(self, seconds=None):
        """From now on every `tedge connect` (and reconnect) waits that many seconds once it
        has started the mapper, before it checks the cloud connection (None: no wait)."""
        path = os.path.join(self.workdir, "run", "connect-delay")
        if seconds:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as handle:
                handle.write("%s\n" % seconds)
        elif os.path.exists(path):
            os.unlink(path)

    def set_tedge_version(self, version=None):
        """The version `tedge --version` names from now on (None: a current release), as if
        thin-edge.io had been upgraded or downgraded in place."""
        path = os.path.join(self.workdir, "run", "tedge-version")
        if version:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(version + "\n")
        elif os.path.exists(path):
            os.unlink(path)

    def reset_faults(self):
        return self.cloud("POST", "/faults/reset", {})

    def fail_endpoint(self, path_regex, status, method=None, times=None):
        """Answers requests whose path (with query) matches path_regex with status."""
        rules = list(self.cloud("GET", "/faults").get("http_status") or [])
        rules.append({"path": path_regex, "status": status, "method": method, "times": times})
        return self.set_faults(http_status=rules)

    def add_enrollment(self, device_id, otp, expires_in=None):
        body = {"device_id": device_id, "otp": otp}
        if expires_in is not None:
            body["expires_in"] = expires_in
        return self.cloud("POST", "/enrollments", body)

    def expire_enrollment(self, device_id):
        return self.cloud("POST", "/enrollments/expire", {"device_id": device_id})

    def trust_certificate(self, inside_path, name="device"):
        pem = self.read_file(inside_path)
        if not pem:
            raise SandboxError("no certificate at %s" % inside_path)
        return self.cloud("POST", "/trusted-certificates", {"pem": pem, "name": name})

    def create_device(self, external_id, name=None, type_="thin-edge.io", parent=None):
        body = {"external_id": external_id, "name": name or external_id, "type": type_}
        if parent:
            body["parent"] = parent
        return self.cloud("POST", "/devices", body)

    def delete_device(self, external_id):
        return self.cloud("POST", "/devices/delete", {"external_id": external_id})

    def create_operation(self, device, description=None, **fragments):
        body = {"device": device}
        body.update(fragments)
        if description:
            body["description"] = description
        return self.cloud("POST", "/operations", body)

    def set_value_operation(self, device, target, value):
        """A c8y_SetNebValue operation for a device given by external id."""
        return self.create_operation(device, "Set %s to %s" % (target, value),
                                     c8y_SetNebValue={"target": target, "value": value})

    def operation(self, op_id):
        return self.cloud("GET", "/operations/%s" % op_id)

    # ----- the tenant as its users see it -----
    TENANT_URL = "http://127.0.0.1:18080"

    def tenant_user(self):
        """A user of the simulated tenant with admin rights, made on first use with a random
        password: a dict with tenant, user and password."""
        if self.user is None:
            password = secrets.token_urlsafe(18)
            reply = self.cloud("POST", "/users", {"user": "neb-admin", "password": password})
            self.user = {"tenant": reply["tenant"], "user": reply["user"], "password": password}
        return self.user

    def rest(self, method, path, body=None, content_type="application/json"):
        """One request to the tenant's REST API as its user (basic authentication, from inside
        the sandbox, as an application would): (status, parsed answer or None). A body that is
        not text is sent as JSON; content_type None sends it without a Content-Type."""
        user = self.tenant_user()
        args = ["curl", "-s", "-K", "-", "-X", method, "-H", "Accept: application/json",
                "-w", "\n%{http_code}"]
        if body is not None:
            name = "rest-body-%s" % secrets.token_hex(4)
            with open(os.path.join(self.workdir, name), "w", encoding="utf-8") as handle:
                handle.write(body if isinstance(body, str) else json.dumps(body))
            args += ["-H", "Content-Type:" + (" " + content_type if content_type else ""),
                     "--data-binary", "@" + INSIDE_DIR + "/" + name]
        # The credentials go in on standard input, so no process listing shows them.
        result = self.run(args + [self.TENANT_URL + path], timeout=30,
                          input='user = "%s/%s:%s"\n' % (user["tenant"], user["user"], user["password"]))
        if body is not None:
            os.unlink(os.path.join(self.workdir, name))
        text, _, status = result.stdout.rpartition("\n")
        try:
            parsed = json.loads(text) if text.strip() else None
        except ValueError:
            parsed = text
        return int(status or 0), parsed

    def rest_operation(self, external_id, description=None, **fragments):
        """Creates an operation for a device given by external id as a tenant user does:
        look the device up, then POST /devicecontrol/operations. Returns the new operation."""
        status, identity = self.rest("GET", "/identity/externalIds/c8y_Serial/"
                                     + urllib.parse.quote(external_id, safe=""))
        if status != 200:
            raise SandboxError("no device %s in the tenant (%d): %s" % (external_id, status, identity))
        body = {"deviceId": identity["managedObject"]["id"]}
        body.update(fragments)
        if description:
            body["description"] = description
        status, operation = self.rest("POST", "/devicecontrol/operations", body)
        if status != 201:
            raise SandboxError("operation not created (%d): %s" % (status, operation))
        return operation

    # ----- queries on the cloud state -----
    def device(self, external_id, state=None):
        state = state or self.state()
        for mo in state["managedObjects"]:
            if external_id in mo["externalIds"]:
                return mo
        return None

    def measurements(self, external_id=None, type_=None, state=None):
        return self._records("measurements", external_id, type_, None, state)

    def alarms(self, external_id=None, type_=None, status=None, state=None):
        return self._records("alarms", external_id, type_, status, state)

    def _records(self, kind, external_id, type_, status, state):
        """The cloud's records of kind, of the device external_id, of type_ and in status
        where these are given."""
        state = state or self.state()
        source = None
        if external_id is not None:
            mo = self.device(external_id, state)
            if mo is None:
                return []
            source = mo["id"]
        return [r for r in state[kind]
                if (source is None or r["source"]["id"] == source)
                and (type_ is None or r["type"] == type_)
                and (status is None or r["status"] == status)]

    def wait_for(self, predicate, timeout=20.0, interval=0.1, what="condition"):
        """Polls predicate(state) until it returns a true value, which is returned."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            state = self.state()
            try:
                last = predicate(state)
            except (KeyError, IndexError, TypeError):
                last = None
            if last:
                return last
            time.sleep(interval)
        raise SandboxError("timed out after %.1f s waiting for %s" % (timeout, what))

    # ----- diagnostics -----
    def summary(self, state=None):
        """A readable account of what the simulated Cumulocity holds."""
        state = state or self.state()
        if state is None:
            return "(no cloud state)"
        lines = []
        by_id = {mo["id"]: mo for mo in state["managedObjects"]}
        lines.append("Tenants used: %s" % (", ".join(state["tenants"]) or "none"))
        lines.append("Managed objects:")
        for mo in state["managedObjects"]:
            parent = by_id.get(mo.get("parent") or "", {}).get("name", "")
            extra = []
            for key in ("c8y_Position", "c8y_RequiredAvailability", "nebWritableItems",
                        "c8y_SupportedOperations", "status"):
                if key in mo:
                    extra.append("%s=%s" % (key, json.dumps(mo[key], separators=(",", ":"))[:160]))
            lines.append("  [%s] %s %r type=%s ext=%s%s%s" % (
                mo["id"], mo["kind"], mo.get("name"), mo.get("type"), ",".join(mo["externalIds"]),
                " parent=%r" % parent if parent else "", ("\n      " + "\n      ".join(extra)) if extra else ""))
        lines.append("Measurements: %d" % len(state["measurements"]))
        for m in state["measurements"][-10:]:
            values = {k: v for k, v in m.items()
                      if k not in ("id", "source", "type", "time", "creationTime", "self")}
            lines.append("  %s on [%s] %s" % (m["type"], m["source"]["id"],
                                             json.dumps(values, separators=(",", ":"))))
        lines.append("Alarms: %d" % len(state["alarms"]))
        for a in state["alarms"]:
            lines.append("  %s %s %s on [%s]: %s (count %s)" % (a["status"], a["severity"], a["type"],
                                                            a["source"]["id"], a["text"], a.get("count")))
        lines.append("Events: %d" % len(state["events"]))
        for e in state["events"][-5:]:
            lines.append("  %s on [%s]: %s" % (e["type"], e["source"]["id"], e.get("text")))
        lines.append("Operations: %d" % len(state["operations"]))
        for o in state["operations"]:
            lines.append("  [%s] %s %s%s" % (o["id"], o["status"], o.get("description", ""),
                                           (" - " + o["failureReason"]) if o.get("failureReason") else ""))
        lines.append("SmartREST messages: %d" % len(state["smartrest"]))
        for s in state["smartrest"][-5:]:
            lines.append("  %s" % s["line"])
        return "\n".join(lines)
