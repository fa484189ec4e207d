"""tedge-mapper c8y: the Cumulocity mapper of the thin-edge.io stand-in.

Bridges one cloud profile: thin-edge.io messages (te/...) and the profile's SmartREST
topic on the local broker go to the simulated cloud; the local Cumulocity proxy serves
HTTP on the profile's c8y.proxy.bind.port; cloud operations run as the definition files
under /etc/tedge/operations/c8y say, each started at once (not after the one before it has
finished) and run as thin-edge.io's own user `tedge`."""

import fcntl
import json
import os
import pwd
import queue
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
import tomllib
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import common, config

PASSED_REQUEST_HEADERS = ("content-type", "accept")
PASSED_RESPONSE_HEADERS = ("content-type", "location")
PLACEHOLDER = re.compile(r"\$\{\.payload((?:\.[^.}]+)*)\}")
# thin-edge.io runs operation commands as its own user, never as root.
OPERATION_USER = "tedge"


def log(message):
    print("%s %s" % (time.strftime("%Y-%m-%dT%H:%M:%S"), message), flush=True)


class Session:
    """The mapper's authenticated connection to the cloud."""

    def __init__(self, settings, profile):
        self.settings = settings
        self.profile = profile
        self.token = None
        self.mo_id = None
        self.lock = threading.Lock()
        self.status_path = "%s/mapper-%s.status" % (common.EDGE_RUN, profile or "c8y")

    def _status(self, text):
        try:
            with open(self.status_path, "w", encoding="utf-8") as handle:
                handle.write(text)
        except OSError:
            pass

    def open(self):
        with self.lock:
            if self.token:
                return True
            try:
                with open(self.settings["device.cert_path"], encoding="utf-8") as handle:
                    pem = handle.read()
            except OSError as exc:
                log("ERROR cannot read the device certificate: %s" % exc)
                return False
            try:
                status, body = common.cloud_request(
                    "POST", "/_edge/session",
                    {"device_id": self.settings["device.id"], "certificate": pem,
                     "tenant": self.settings["url"], "profile": self.profile, "client": "mapper"},
                    tenant=self.settings["url"])
            except common.CloudError as exc:
                log("ERROR cloud connection failed: %s" % exc)
                self._status("disconnected")
                return False
            if status != 200:
                log("ERROR cloud rejected the connection (%d): %s"
                    % (status, common.error_text(body, "")))
                self._status("disconnected")
                return False
            self.token, self.mo_id = body["token"], body["managedObjectId"]
            log("connected to %s as %s (managed object %s)"
                % (self.settings["url"], self.settings["device.id"], self.mo_id))
            self._status("connected")
            return True

    def drop(self):
        with self.lock:
            self.token = None

    def request(self, method, path, body=None, raw=False, timeout=10.0, headers=None):
        """Authenticated request; reopens the session once on 401. Raises CloudError."""
        for attempt in (1, 2):
            if not self.open():
                raise common.CloudError("not connected to Cumulocity", 503)
            result = common.cloud_request(method, path, body, token=self.token,
                                          tenant=self.settings["url"], raw=raw, timeout=timeout,
                                          headers=headers)
            if result[0] == 401 and attempt == 1:
                self.drop()
                continue
            return result
        return result


class Mapper:
    def __init__(self, profile, settings):
        self.profile = profile
        self.settings = settings
        self.device_id = settings["device.id"]
        self.prefix = settings.get("bridge.topic_prefix") or "c8y"
        self.service_name = common.mapper_service(profile)
        self.session = Session(settings, profile)
        self.entities = {}
        self.queue = queue.Queue()
        self.client = None
        self.stopping = False
        self.supported = None

    # ----- entities -----
    def external_id(self, entity):
        """Cumulocity external id of a thin-edge.io entity topic id such as device/main//."""
        parts = entity.split("/")
        if len(parts) != 4 or parts[0] != "device":
            return None
        device, kind, name = parts[1], parts[2], parts[3]
        base = self.device_id if device == "main" else "%s:device:%s" % (self.device_id, device)
        if kind == "service" and name:
            return "%s:device:%s:service:%s" % (self.device_id, device, name)
        return base if not kind else None

    def resolve(self, entity, registration=None):
        ext = self.external_id(entity)
        if ext is None:
            return None
        if ext == self.device_id:
            self.session.open()
            return self.session.mo_id
        if ext in self.entities and registration is None:
            return self.entities[ext]
        parts = entity.split("/")
        is_service = parts[2] == "service"
        if registration is None:
            status, body = self.session.request(
                "GET", "/identity/externalIds/c8y_Serial/" + urllib.parse.quote(ext, safe=""))
            if status == 200:
                self.entities[ext] = body["managedObject"]["id"]
                return self.entities[ext]
        registration = registration or {}
        if is_service:
            owner = "device/%s//" % parts[1]
            self.resolve(owner)
            parent = self.external_id(owner)
        else:
            parent = self.device_id
        status, body = self.session.request("POST", "/_edge/entity", {
            "external_id": ext, "parent": parent, "kind": "service" if is_service else "child",
            "name": registration.get("name") or (parts[3] if is_service else parts[1]),
            "type": registration.get("type") or ("service" if is_service else "thin-edge.io-child")})
        if status != 200:
            raise common.CloudError("entity registration of %s failed: %s" % (ext, body), status)
        self.entities[ext] = body["id"]
        return body["id"]

    # ----- message handling -----
    def handle(self, topic, payload):
        if topic == self.prefix + "/s/us":
            lines = [line for line in payload.decode(errors="replace").splitlines() if line.strip()]
            if lines:
                self._check(self.session.request("POST", "/_edge/smartrest", {"lines": lines}), topic)
            return
        parts = topic.split("/")
        if len(parts) < 5 or parts[0] != "te":
            return
        entity = "/".join(parts[1:5])
        channel = parts[5:]
        text = payload.decode(errors="replace")
        if not channel:
            if text.strip():
                registration = json.loads(text)
                if self.external_id(entity) != self.device_id:
                    self.resolve(entity, registration if isinstance(registration, dict) else {})
            return
        kind, rest = channel[0], "/".join(channel[1:])
        if kind == "signal" and rest == "sync" and entity in (
                "device/main/service/tedge-mapper-c8y", "device/main/service/" + self.service_name):
            self._check(self.session.request("POST", "/_edge/sync", {}), topic)
            self.entities.clear()
            log("sync signal answered")
            return
        if kind not in ("m", "a", "e", "twin", "status"):
            return
        source = self.resolve(entity)
        if source is None:
            return
        if kind == "m":
            data = json.loads(text)
            if not isinstance(data, dict):
                raise ValueError("measurement payload must be a JSON object")
            measurement = {"type": rest or "ThinEdgeMeasurement", "source": {"id": source}}
            stamp = data.pop("time", None)
            measurement["time"] = iso_time(stamp if stamp is not None else time.time())
            for key, value in data.items():
                if isinstance(value, bool):
                    continue
                if isinstance(value, (int, float)):
                    measurement[key] = {key: {"value": value}}
                elif isinstance(value, dict):
                    series = {k: {"value": v} for k, v in value.items()
                              if isinstance(v, (int, float)) and not isinstance(v, bool)}
                    if series:
                        measurement[key] = series
            self._check(self.session.request("POST", "/measurement/measurements", measurement), topic)
        elif kind == "a":
            if not text.strip():
                self._check(self.session.request(
                    "PUT", "/alarm/alarms?" + urllib.parse.urlencode(
                        {"source": source, "type": rest, "status": "ACTIVE,ACKNOWLEDGED"}),
                    {"status": "CLEARED"}), topic)
                return
            data = json.loads(text)
            if not isinstance(data, dict):
                raise ValueError("alarm payload must be a JSON object")
            alarm = {k: v for k, v in data.items() if k not in ("text", "severity", "time")}
            alarm.update({"type": rest, "source": {"id": source},
                          "text": data.get("text") or rest,
                          "severity": str(data.get("severity") or "minor").upper()})
            alarm["time"] = iso_time(data["time"] if data.get("time") is not None else time.time())
            self._check(self.session.request("POST", "/alarm/alarms", alarm), topic)
        elif kind == "e":
            data = json.loads(text) if text.strip() else {}
            if not isinstance(data, dict):
                raise ValueError("event payload must be a JSON object")
            event = {k: v for k, v in data.items() if k not in ("text", "time")}
            event.update({"type": rest, "source": {"id": source}, "text": data.get("text") or rest})
            event["time"] = iso_time(data["time"] if data.get("time") is not None else time.time())
            self._check(self.session.request("POST", "/event/events", event), topic)
        elif kind == "twin":
            value = json.loads(text) if text.strip() else None
            self._check(self.session.request("PUT", "/inventory/managedObjects/" + source,
                                             {rest: value}), topic)
        elif kind == "status" and rest == "health" and "/service/" in "/" + entity + "/":
            data = json.loads(text) if text.strip() else {}
            status = data.get("status", "unknown") if isinstance(data, dict) else "unknown"
            self._check(self.session.request("PUT", "/inventory/managedObjects/" + source,
                                             {"status": status}), topic)

    @staticmethod
    def _check(result, topic):
        status, body = result[0], result[1]
        if status >= 500:
            raise common.CloudError("cloud answered %d" % status, status)
        if status >= 400:
            log("WARN cloud rejected message on %s (%d): %s" % (topic, status, body))

    def worker(self):
        while not self.stopping:
            topic, payload = self.queue.get()
            attempts = 0
            while not self.stopping:
                try:
                    self.handle(topic, payload)
                    break
                except common.CloudError as exc:
                    # Kept in order until the cloud takes it, as the bridge would.
                    if attempts == 0:
                        log("WARN %s: %s; retrying" % (topic, exc))
                    attempts += 1
                    time.sleep(0.5)
                except (ValueError, KeyError, TypeError) as exc:
                    log("WARN dropped message on %s: %s" % (topic, exc))
                    break

    # ----- MQTT -----
    def start_mqtt(self):
        import paho.mqtt.client as mqtt
        client_id = self.service_name
        client = mqtt.Client(client_id=client_id, clean_session=True)
        health_topic = "te/device/main/service/%s/status/health" % self.service_name
        client.will_set(health_topic, json.dumps({"status": "down"}), qos=1, retain=True)

        def on_connect(cli, _userdata, _flags, rc):
            if rc != 0:
                log("WARN broker refused the connection: %s" % rc)
                return
            cli.subscribe([("te/#", 1), (self.prefix + "/s/us", 1)])
            cli.publish("te/device/main/service/" + self.service_name,
                        json.dumps({"@type": "service", "type": "service",
                                    "name": self.service_name}), qos=1, retain=True)
            cli.publish(health_topic, json.dumps({"status": "up", "pid": os.getpid(),
                                                  "time": time.time()}), qos=1, retain=True)
            log("connected to the local broker")

        def on_message(_cli, _userdata, message):
            self.queue.put((message.topic, bytes(message.payload)))

        client.on_connect = on_connect
        client.on_message = on_message
        client.reconnect_delay_set(0.2, 2)
        while not self.stopping:
            try:
                client.connect(self.settings["mqtt.client.host"], self.settings["mqtt.client.port"], 30)
                break
            except OSError:
                time.sleep(0.2)
        client.loop_start()
        self.client = client

    # ----- proxy -----
    def start_proxy(self):
        mapper = self

        class Proxy(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):  # noqa: N802
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length) if length else None
                if not self.path.startswith("/c8y/"):
                    self._reply(404, b'{"error":"not found"}')
                    return
                # A hanging proxy: the connection stays open without an answer while the
                # flag is set (at most ten minutes), then the request goes on as usual.
                waited = 0.0
                while os.path.exists(common.PROXY_HANG_FLAG) and waited < 600:
                    time.sleep(0.1)
                    waited += 0.1
                # The tenant judges the request as the caller made it (its own media types,
                # 415 for a body that is not said to be JSON), so both ways pass unchanged.
                passed = {k: v for k, v in self.headers.items() if k.lower() in PASSED_REQUEST_HEADERS}
                try:
                    status, headers, body = mapper.session.request(
                        self.command, self.path[4:], data, raw=True, headers=passed)
                except common.CloudError as exc:
                    self._reply(502, json.dumps({"error": "proxy/Bad Gateway",
                                                 "message": str(exc)}).encode())
                    return
                self._reply(status, body, {k: v for k, v in headers.items()
                                           if k.lower() in PASSED_RESPONSE_HEADERS})

            def _reply(self, status, body, headers=None):
                self.send_response(status)
                for name, value in (headers if headers is not None
                                    else {"Content-Type": "application/json"}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_PUT = do_POST = do_DELETE = _serve  # noqa: N815

        address = self.settings.get("proxy.bind.address") or "127.0.0.1"
        port = int(self.settings.get("proxy.bind.port") or 8001)
        try:
            server = ThreadingHTTPServer((address, port), Proxy)
        except OSError as exc:
            # The mapper runs on without its proxy and takes the port once it is free.
            log("ERROR the Cumulocity proxy cannot listen on %s:%d: %s; retrying"
                % (address, port, exc))
            threading.Thread(target=self._listen_later, args=(address, port, Proxy),
                             daemon=True).start()
            return
        self._serve_proxy(server, address, port)

    def _listen_later(self, address, port, handler):
        while not self.stopping:
            time.sleep(0.5)
            try:
                server = ThreadingHTTPServer((address, port), handler)
            except OSError:
                continue
            self._serve_proxy(server, address, port)
            return

    @staticmethod
    def _serve_proxy(server, address, port):
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        log("Cumulocity proxy listening on %s:%d" % (address, port))

    # ----- operations -----
    def definitions(self, device_ext):
        directories = [common.OPERATIONS_DIR]
        if device_ext != self.device_id:
            directories.insert(0, os.path.join(common.OPERATIONS_DIR, device_ext))
        result = []
        for directory in directories:
            try:
                names = sorted(os.listdir(directory))
            except OSError:
                continue
            for name in names:
                path = os.path.join(directory, name)
                if not os.path.isfile(path):
                    continue
                try:
                    with open(path, "rb") as handle:
                        definition = tomllib.load(handle)
                except (OSError, tomllib.TOMLDecodeError) as exc:
                    log("WARN operation definition %s is unreadable: %s" % (path, exc))
                    continue
                exec_table = definition.get("exec")
                if isinstance(exec_table, dict):
                    result.append((name, path, exec_table))
            if result:
                break
        return result

    def publish_supported(self):
        names = sorted({name for name, _, table in self.definitions(self.device_id)
                        if table.get("on_fragment") or name.startswith("c8y_")})
        if names != self.supported:
            try:
                self.session.request("POST", "/_edge/smartrest",
                                     {"lines": [",".join(["114"] + names)]})
                self.supported = names
            except common.CloudError:
                pass

    def operations_loop(self):
        while not self.stopping:
            try:
                self.publish_supported()
                status, body = self.session.request("GET", "/_edge/operations?wait=2", timeout=15)
            except common.CloudError:
                time.sleep(1)
                continue
            if status != 200:
                time.sleep(1)
                continue
            for operation in body.get("operations", []):
                threading.Thread(target=self.run_operation, args=(operation,), daemon=True).start()

    def run_operation(self, operation):
        ext = operation.get("externalSource", {}).get("externalId", "")
        match = None
        for name, path, table in self.definitions(ext):
            fragment = table.get("on_fragment") or name
            if fragment in operation:
                match = (name, path, table)
                break
        if match is None:
            log("WARN no handler for operation %s (%s)" % (operation["id"], ", ".join(
                k for k in operation if k.startswith("c8y_"))))
            return
        name, path, table = match
        update = not table.get("skip_status_update", False)
        op_path = "/devicecontrol/operations/" + operation["id"]
        if update:
            self.session.request("PUT", op_path, {"status": "EXECUTING"})
        try:
            argv = [fill_placeholders(word, operation) for word in shlex.split(str(table.get("command", "")))]
        except ValueError as exc:
            argv = []
            reason = "invalid command in %s: %s" % (path, exc)
        if argv:
            program = shutil.which(argv[0], path=os.environ.get("PATH") or common.STANDARD_PATH) \
                or shutil.which(argv[0], path=common.STANDARD_PATH)
            log("operation %s: %s" % (operation["id"], json.dumps(argv)))
            try:
                result = subprocess.run([program or argv[0]] + argv[1:], stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True,
                                        timeout=float(table.get("timeout", 3600)),
                                        **operation_user())
                ok = result.returncode == 0
                reason = "operation failed with exit status %d: %s" % (
                    result.returncode, (result.stderr or result.stdout).strip()[-500:])
                log("operation %s exit %d stdout=%r stderr=%r" % (
                    operation["id"], result.returncode, result.stdout[-500:], result.stderr[-500:]))
            except FileNotFoundError:
                ok, reason = False, "operation failed: program '%s' not found" % argv[0]
            except KeyError:
                ok, reason = False, "operation failed: user '%s' not found" % OPERATION_USER
            except subprocess.TimeoutExpired:
                ok, reason = False, "operation failed: timed out"
        elif not table.get("command"):
            ok, reason = False, "operation definition %s has no command" % path
        else:
            ok = False
        if update:
            body = {"status": "SUCCESSFUL"} if ok else {"status": "FAILED", "failureReason": reason}
            self.session.request("PUT", op_path, body)

    def stop(self, *_):
        self.stopping = True
        if self.client is not None:
            self.client.publish("te/device/main/service/%s/status/health" % self.service_name,
                                json.dumps({"status": "down"}), qos=1, retain=True)
            time.sleep(0.1)
            self.client.disconnect()
        log("stopped")
        os._exit(0)


def operation_user():
    """subprocess arguments that drop to thin-edge.io's user; KeyError when it is absent.
    A mapper that is not root already runs as some unprivileged user and keeps it."""
    if os.geteuid() != 0:
        return {}
    entry = pwd.getpwnam(OPERATION_USER)
    return {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": [], "cwd": "/",
            "env": dict(os.environ, HOME=entry.pw_dir or "/", USER=OPERATION_USER,
                        LOGNAME=OPERATION_USER)}


def lookup_value(data, path):
    value = data
    for key in path:
        if isinstance(value, dict) and key in value:
            value = value[key]
        else:
            return None
    return value


def fill_placeholders(word, payload):
    def replace(match):
        keys = [k for k in match.group(1).split(".") if k]
        value = lookup_value(payload, keys)
        if value is None and keys:
            return match.group(0)
        if isinstance(value, str):
            return value
        return json.dumps(value, separators=(",", ":"))
    return PLACEHOLDER.sub(replace, word)


def iso_time(value):
    if isinstance(value, (int, float)):
        stamp = time.gmtime(value)
        return time.strftime("%Y-%m-%dT%H:%M:%S", stamp) + ".%03dZ" % int((value % 1) * 1000)
    return str(value)


def main(argv):
    args = list(argv)
    if not args or args[0] != "c8y":
        common.eprint("Error: tedge-mapper: the only supported cloud is 'c8y'")
        return 1
    profile = ""
    if "--profile" in args:
        index = args.index("--profile")
        profile = args[index + 1] if index + 1 < len(args) else ""
    else:
        for arg in args:
            if arg.startswith("--profile="):
                profile = arg.split("=", 1)[1]
        profile = profile or os.environ.get("TEDGE_CLOUD_PROFILE", "")
    if profile and not common.valid_profile(profile):
        common.eprint("Error: invalid profile name '%s'" % profile)
        return 1
    service = common.mapper_service(profile)
    os.makedirs(common.LOCK_DIR, exist_ok=True)
    lock = open(os.path.join(common.LOCK_DIR, service + ".lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        common.eprint("Error: Another instance of %s is running." % service)
        return 1
    settings = config.profile_settings(profile)
    for key in ("url", "device.id"):
        if not settings.get(key):
            common.eprint("Error: %s: the configuration key c8y.%s is not set%s"
                          % (service, key, " for profile " + profile if profile else ""))
            return 1
    log("starting %s (profile %s, device %s, tenant %s)"
        % (service, profile or "<none>", settings["device.id"], settings["url"]))
    mapper = Mapper(profile, settings)
    signal.signal(signal.SIGTERM, mapper.stop)
    signal.signal(signal.SIGINT, mapper.stop)
    mapper.start_proxy()
    threading.Thread(target=mapper.worker, daemon=True).start()
    mapper.start_mqtt()
    threading.Thread(target=mapper.operations_loop, daemon=True).start()
    while True:
        if not mapper.session.token:
            mapper.session.open()
        time.sleep(1)


def run():
    common.trace("tedge-mapper", sys.argv[1:], 0, "start")
    sys.exit(main(sys.argv[1:]))
