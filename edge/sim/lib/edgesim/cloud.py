"""A small Cumulocity stand-in: identity, inventory, measurements, alarms, events,
operations, SmartREST, certificate enrollment with one-time passwords and the device
sessions the thin-edge.io stand-ins open. Device traffic arrives over TCP on
127.0.0.1:CLOUD_PORT; tests inspect and steer it over a Unix socket."""

import base64
import collections
import datetime
import hashlib
import hmac
import json
import os
import re
import signal
import socketserver
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import common

CA_DIR = common.EDGE_RUN + "/cloud-ca"
STATE_DUMP = common.SANDBOX_DIR + "/cloud-state.json"
CLOUD_LOG = common.LOG_DIR + "/cloud.log"

DEFAULT_FAULTS = {
    "cloud_down": False,
    "tenant_keypair_missing": False,
    "issue_expired_certificates": False,
    "identity_after_sync": False,
    "enroll_delay_ms": 0,
    "http_status": [],
}
SEVERITIES = {"CRITICAL", "MAJOR", "MINOR", "WARNING"}
ALARM_STATUSES = {"ACTIVE", "ACKNOWLEDGED", "CLEARED"}
OPERATION_STATUSES = {"PENDING", "EXECUTING", "SUCCESSFUL", "FAILED"}
# The simulated tenant's id; a tenant user may name it before the user name ("t100200/admin").
TENANT_ID = "t100200"
DEFAULT_PAGE_SIZE = 5
MAX_PAGE_SIZE = 2000
READ_ONLY_MO = {"id", "self", "owner", "creationTime", "lastUpdated", "childDevices", "childAdditions",
                "childAssets", "deviceParents", "assetParents"}
JSON_MEDIA = re.compile(r"application/(json|vnd\.com\.nsn\.cumulocity\.[A-Za-z]+\+json)", re.I)
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)

# How the tenant keeps and shows each kind of data: the collection attribute, the error area,
# the media type, the fields a new one must have, its time stamp, default order (and whether
# revert=true turns it), what PUT, DELETE and /count offer, and the fields PUT leaves alone.
Kind = collections.namedtuple("Kind", "attribute area media mandatory time_key newest_first revertible "
                                      "updatable deletable countable fixed")
MEASUREMENTS = Kind("measurements", "measurement", "measurement", ("type", "time"), "time",
                    False, True, False, True, False, ())
EVENTS = Kind("events", "event", "event", ("type", "text", "time"), "time", True, True, True, True, False,
              ("id", "self", "source", "type", "time", "creationTime"))
ALARMS = Kind("alarms", "alarm", "alarm", ("type", "text", "severity", "time"), "time", True, False, True,
              False, True, ("id", "self", "source", "type", "time", "creationTime", "count",
                            "firstOccurrenceTime"))
OPERATIONS = Kind("operations", "devicecontrol", "operation", (), "creationTime", False, True, True, False,
                  False, ("id", "self", "deviceId", "creationTime", "history"))


def now_iso():
    stamp = datetime.datetime.now(datetime.timezone.utc)
    return stamp.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (stamp.microsecond // 1000)


def device_user(session):
    """The tenant user a device session acts as: Cumulocity's device_<external id>."""
    return "device_" + session["device_id"]


def log(message):
    common.log_line(CLOUD_LOG, message)


def media(kind):
    return "application/vnd.com.nsn.cumulocity.%s+json;charset=UTF-8;ver=0.9" % kind


def parse_time(text):
    """An ISO 8601 date and time (UTC when it names no zone); None when it is not one."""
    if not isinstance(text, str) or not text:
        return None
    try:
        stamp = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    return stamp if stamp.tzinfo else stamp.replace(tzinfo=datetime.timezone.utc)


def request_base(headers):
    """The URL the caller reached the tenant under, for self and paging links."""
    return "http://" + (headers.get("Host") or "%s:%d" % (common.CLOUD_HOST, common.CLOUD_PORT))


def parse_body(raw, content_type):
    """A request body as the tenant takes it: JSON, and said to be JSON."""
    if not raw:
        return None
    if not JSON_MEDIA.fullmatch((content_type or "").split(";")[0].strip()):
        raise HttpError(415, "general/Unsupported Media Type",
                        "Content type '%s' not supported" % (content_type or ""))
    try:
        return json.loads(raw)
    except ValueError:
        raise HttpError(422, "general/Unprocessable Entity", "Invalid JSON body") from None


def require_object(body, area):
    if not isinstance(body, dict):
        raise HttpError(422, area + "/Unprocessable Entity", "JSON object expected")
    return body


class Query:
    """The query parameters of one request."""

    def __init__(self, params):
        self.params = params

    def get(self, name):
        values = self.params.get(name)
        return values[0] if values and values[0] != "" else None

    def values(self, name):
        """A comma-separated list parameter."""
        return [v.strip() for v in (self.get(name) or "").split(",") if v.strip()]

    def flag(self, name):
        return (self.get(name) or "").lower() == "true"

    def number(self, name, default):
        text = self.get(name)
        if text is None:
            return default
        if not text.isdigit() or int(text) < 1:
            raise HttpError(422, "general/Unprocessable Entity", "%s must be a positive number" % name)
        return int(text)

    def time(self, name):
        text = self.get(name)
        if text is None:
            return None
        stamp = parse_time(text)
        if stamp is None:
            raise HttpError(422, "general/Unprocessable Entity", "%s '%s' is not a date" % (name, text))
        return stamp


class HttpError(Exception):
    def __init__(self, status, error, message):
        super().__init__(message)
        self.status = status
        self.body = {"error": error, "message": message}


class Cloud:
    def __init__(self):
        self.lock = threading.Condition()
        self.next_id = 10000
        self.mos = {}
        self.identity = {}
        self.hidden = set()
        self.measurements = []
        self.alarms = []
        self.events = []
        self.operations = []
        self.smartrest = []
        self.requests = []
        self.enrollments = {}
        self.trusted = {}
        self.sessions = {}
        self.tenants = []
        self.users = {}
        self.faults = json.loads(json.dumps(DEFAULT_FAULTS))

    # ----- helpers (call with the lock held) -----
    def _new_id(self):
        self.next_id += 1
        return str(self.next_id)

    def _tenant_seen(self, tenant):
        if tenant and tenant not in self.tenants:
            self.tenants.append(tenant)

    def _mo_view(self, mo, base=None):
        """The whole managed object as the tenant shows it; base is the URL the caller used."""
        base = base or "http://%s" % (mo.get("_tenant") or "c8y.sim")
        own = "%s/inventory/managedObjects/%s" % (base, mo["id"])
        view = {k: v for k, v in mo.items() if not k.startswith("_")}
        view["self"] = own

        def references(kind, ids):
            return {"self": "%s/%s" % (own, kind), "references": [
                {"self": "%s/%s/%s" % (own, kind, c),
                 "managedObject": {"id": c, "name": self.mos[c].get("name", ""),
                                   "self": "%s/inventory/managedObjects/%s" % (base, c)}}
                for c in ids if c in self.mos]}
        view["childDevices"] = references("childDevices", mo["_children"])
        view["childAdditions"] = references("childAdditions", mo["_additions"])
        view["childAssets"] = references("childAssets", [])
        view["deviceParents"] = references("deviceParents", [mo["_parent"]] if mo.get("_parent") else [])
        view["assetParents"] = references("assetParents", [])
        return view

    def _create_mo(self, name, type_, parent=None, addition=False, fragments=None, tenant=None,
                   owner=None):
        mo_id = self._new_id()
        stamp = now_iso()
        mo = {"id": mo_id, "name": name, "type": type_, "owner": owner or "device_" + name,
              "creationTime": stamp, "lastUpdated": stamp,
              "_children": [], "_additions": [], "_parent": parent, "_tenant": tenant}
        mo.update({k: v for k, v in (fragments or {}).items() if k not in READ_ONLY_MO})
        self.mos[mo_id] = mo
        if parent and parent in self.mos:
            (self.mos[parent]["_additions"] if addition else self.mos[parent]["_children"]).append(mo_id)
        return mo

    def _external_ids_of(self, mo_id):
        return [ext for (type_, ext), target in self.identity.items() if target == mo_id]

    def _ensure_device(self, external_id, name, type_, parent=None, addition=False,
                       fragments=None, tenant=None, hide=False, owner=None):
        key = ("c8y_Serial", external_id)
        if key in self.identity and self.identity[key] in self.mos:
            return self.mos[self.identity[key]], False
        base = {"c8y_IsDevice": {}} if not addition else {}
        base.update(fragments or {})
        mo = self._create_mo(name, type_, parent, addition, base, tenant, owner)
        self.identity[key] = mo["id"]
        if hide:
            self.hidden.add(external_id)
        log("created %s %s (%s) parent=%s" % ("service" if addition else "device", external_id,
                                              mo["id"], parent))
        return mo, True

    def _session(self, headers):
        auth = headers.get("Authorization", "")
        token = auth[7:] if auth.startswith("Bearer ") else ""
        session = self.sessions.get(token)
        if not session:
            raise HttpError(401, "security/Unauthorized", "Invalid credentials! : Bad credentials")
        return session

    def _device_mo(self, ref):
        """A managed object by id or by c8y_Serial external id."""
        if ref in self.mos:
            return self.mos[ref]
        mo_id = self.identity.get(("c8y_Serial", ref))
        return self.mos.get(mo_id) if mo_id else None

    def _devices_of_session(self, session):
        return self._device_tree(session["mo_id"])

    def _device_tree(self, root):
        """The device and its child devices, all levels down."""
        result, todo = [], [root]
        while todo:
            mo_id = todo.pop()
            if mo_id in self.mos and mo_id not in result:
                result.append(mo_id)
                todo.extend(self.mos[mo_id]["_children"])
        return result

    def _check_override(self, method, target):
        for rule in self.faults.get("http_status") or []:
            if rule.get("method") and rule["method"].upper() != method:
                continue
            if not re.search(rule.get("path", "$^"), target):
                continue
            times = rule.get("times")
            if times is not None:
                if times <= 0:
                    continue
                rule["times"] = times - 1
            body = rule.get("body")
            raise HttpError(int(rule["status"]), "sim/injected",
                            body if isinstance(body, str) else "injected status %s" % rule["status"])

    # ----- certificates -----
    def _ensure_ca(self):
        key, cert = CA_DIR + "/ca.key", CA_DIR + "/ca.pem"
        if not os.path.exists(cert):
            os.makedirs(CA_DIR, exist_ok=True)
            result = common.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                    "-out", cert, "-days", "3650",
                                    "-subj", "/CN=tenant-ca/O=Cumulocity Simulator")
            if result.returncode != 0:
                raise HttpError(500, "security/Internal Error", "tenant CA could not be made: "
                                + result.stderr.strip())
        return key, cert

    @staticmethod
    def fingerprint(pem):
        import base64
        import hashlib
        match = re.search(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", pem, re.S)
        if not match:
            return ""
        der = base64.b64decode("".join(match.group(1).split()))
        return hashlib.sha1(der).hexdigest().upper()

    def _verify_certificate(self, pem, device_id):
        """Raises HttpError unless the certificate may connect as device_id."""
        import tempfile
        with tempfile.NamedTemporaryFile("w", suffix=".pem", delete=False) as handle:
            handle.write(pem)
            path = handle.name
        try:
            subject = common.openssl("x509", "-in", path, "-noout", "-subject", "-nameopt", "multiline")
            if subject.returncode != 0:
                raise HttpError(401, "security/Unauthorized", "The device certificate cannot be read.")
            match = re.search(r"commonName\s*=\s*(.+)", subject.stdout)
            common_name = match.group(1).strip() if match else ""
            if common_name != device_id:
                raise HttpError(401, "security/Unauthorized",
                                "Certificate common name '%s' does not match device id '%s'."
                                % (common_name, device_id))
            if common.openssl("x509", "-in", path, "-noout", "-checkend", "0").returncode != 0:
                raise HttpError(401, "security/Unauthorized", "The device certificate has expired.")
            if self.fingerprint(pem) in self.trusted:
                return
            _, ca = self._ensure_ca() if os.path.exists(CA_DIR + "/ca.pem") else (None, None)
            if ca and common.openssl("verify", "-CAfile", ca, path).returncode == 0:
                return
            raise HttpError(401, "security/Unauthorized",
                            "The device certificate is not trusted by the tenant. Upload it as a "
                            "trusted certificate or enroll the device.")
        finally:
            os.unlink(path)

    def enroll(self, body):
        import tempfile
        delay = int(self.faults.get("enroll_delay_ms") or 0)
        if delay > 0:
            time.sleep(delay / 1000.0)
        device_id = str(body.get("device_id") or "")
        otp = str(body.get("otp") or "")
        csr = str(body.get("csr") or "")
        with self.lock:
            self._tenant_seen(body.get("tenant"))
            if self.faults.get("tenant_keypair_missing"):
                raise HttpError(500, "security/Internal Error",
                                "Failed to retrieve tenant keypair. Certificate Authority feature "
                                "is not enabled for the tenant.")
            entry = self.enrollments.get(device_id)
            if not entry or entry["otp"] != otp or entry["used"] or (
                    entry["expires_at"] and entry["expires_at"] < time.time()):
                raise HttpError(401, "security/Unauthorized",
                                "Invalid credentials! The one-time password is wrong or has expired.")
            key, ca = self._ensure_ca()
            with tempfile.TemporaryDirectory() as work:
                with open(work + "/req.csr", "w", encoding="utf-8") as handle:
                    handle.write(csr)
                subject = common.openssl("req", "-in", work + "/req.csr", "-noout", "-subject",
                                         "-nameopt", "multiline")
                match = re.search(r"commonName\s*=\s*(.+)", subject.stdout)
                if subject.returncode != 0 or not match or match.group(1).strip() != device_id:
                    raise HttpError(400, "security/Bad Request",
                                    "The certificate signing request must name the device id "
                                    "as its common name.")
                days = "-1" if self.faults.get("issue_expired_certificates") else "365"
                signed = common.openssl("x509", "-req", "-in", work + "/req.csr", "-CA", ca,
                                        "-CAkey", key, "-set_serial", str(int.from_bytes(os.urandom(7), "big")),
                                        "-days", days, "-out", work + "/dev.pem")
                if signed.returncode != 0:
                    raise HttpError(500, "security/Internal Error", signed.stderr.strip())
                with open(work + "/dev.pem", encoding="utf-8") as handle:
                    certificate = handle.read()
            entry["used"] = True
            entry["enrolled_at"] = now_iso()
            log("enrolled %s" % device_id)
            return 200, {"certificate": certificate}

    def open_session(self, body):
        device_id = str(body.get("device_id") or "")
        pem = str(body.get("certificate") or "")
        tenant = body.get("tenant") or ""
        with self.lock:
            self._tenant_seen(tenant)
            self._verify_certificate(pem, device_id)
            mo, created = self._ensure_device(device_id, device_id, "thin-edge.io", tenant=tenant,
                                              hide=bool(self.faults.get("identity_after_sync")))
            mo["_tenant"] = tenant
            mo["c8y_Connection"] = {"status": "CONNECTED"}
            token = os.urandom(16).hex()
            self.sessions[token] = {"device_id": device_id, "tenant": tenant, "mo_id": mo["id"],
                                    "profile": body.get("profile") or "", "client": body.get("client", ""),
                                    "since": now_iso(), "delivered": []}
            return 200, {"token": token, "managedObjectId": mo["id"], "created": created}

    # ----- SmartREST -----
    def smartrest_lines(self, session, lines):
        import csv
        with self.lock:
            root = self.mos.get(session["mo_id"])
            for line in lines:
                self.smartrest.append({"device": session["device_id"], "line": line, "time": now_iso()})
                try:
                    fields = next(csv.reader([line]))
                except (StopIteration, csv.Error):
                    continue
                if not fields or root is None:
                    continue
                code, args = fields[0], fields[1:]
                if code == "100" and args:
                    root["name"] = args[0] or root["name"]
                    if len(args) > 1 and args[1]:
                        root["type"] = args[1]
                elif code == "101" and args:
                    child, created = self._ensure_device(
                        args[0], args[1] if len(args) > 1 and args[1] else args[0],
                        args[2] if len(args) > 2 and args[2] else "c8y_Device", parent=root["id"],
                        tenant=session["tenant"], hide=bool(self.faults.get("identity_after_sync")),
                        owner=device_user(session))
                    if not created:
                        log("101 for existing child %s ignored" % args[0])
                elif code == "102" and args:
                    self._ensure_device(args[0], args[2] if len(args) > 2 else args[0],
                                        args[1] if len(args) > 1 else "service", parent=root["id"],
                                        addition=True, tenant=session["tenant"],
                                        owner=device_user(session), fragments={"serviceType": args[1] if len(args) > 1 else "",
                                                   "status": args[3] if len(args) > 3 else "up",
                                                   "c8y_IsService": {}})
                elif code == "114":
                    root["c8y_SupportedOperations"] = args
                elif code == "200" and len(args) >= 3:
                    value = float(args[2])
                    fragment = {args[1]: {"value": value}}
                    if len(args) > 3 and args[3]:
                        fragment[args[1]]["unit"] = args[3]
                    self.measurements.append({"id": self._new_id(), "source": {"id": root["id"]},
                                              "type": args[0], "time": now_iso(), args[0]: fragment})
                elif code in ("301", "302", "303", "304") and args:
                    severity = {"301": "CRITICAL", "302": "MAJOR", "303": "MINOR", "304": "WARNING"}[code]
                    self._raise_alarm(root["id"], args[0], args[1] if len(args) > 1 else args[0],
                                      severity, now_iso(), {})
                elif code == "306" and args:
                    self._clear_alarms(root["id"], args[0])
                elif code == "400" and len(args) >= 2:
                    self.events.append({"id": self._new_id(), "source": {"id": root["id"]},
                                        "type": args[0], "text": args[1], "time": now_iso()})
            self.lock.notify_all()
        return 200, {}

    # ----- alarms -----
    def _raise_alarm(self, source, type_, text, severity, time_, extra):
        # An alarm that is not cleared yet (active or acknowledged) only counts a repetition.
        for alarm in self.alarms:
            if alarm["source"]["id"] == source and alarm["type"] == type_ and alarm["status"] != "CLEARED":
                alarm["count"] += 1
                alarm.update({"text": text, "severity": severity, "time": time_})
                alarm.update(extra)
                return alarm
        alarm = {"id": self._new_id(), "source": {"id": source}, "type": type_, "text": text,
                 "severity": severity, "status": "ACTIVE", "time": time_, "count": 1,
                 "creationTime": now_iso(), "firstOccurrenceTime": time_}
        alarm.update(extra)
        self.alarms.append(alarm)
        return alarm

    def _clear_alarms(self, source, type_):
        cleared = 0
        for alarm in self.alarms:
            if alarm["source"]["id"] == source and alarm["status"] != "CLEARED" and (
                    type_ is None or alarm["type"] == type_):
                alarm["status"] = "CLEARED"
                alarm["clearedAt"] = now_iso()
                cleared += 1
        return cleared

    # ----- tenant users -----
    def add_user(self, name, password):
        salt = os.urandom(16)
        self.users[name] = {"salt": salt, "hash": hashlib.sha256(salt + password.encode()).digest()}

    def _user(self, auth):
        """The tenant user named by a basic authorization header ("[tenant/]user:password")."""
        try:
            name, _, password = base64.b64decode(auth[6:], validate=True).decode().partition(":")
        except (ValueError, UnicodeDecodeError):
            name, password = "", ""
        tenant, slash, bare = name.partition("/")
        if slash and tenant == TENANT_ID:
            name = bare
        entry = self.users.get(name)
        if entry is None or not hmac.compare_digest(
                entry["hash"], hashlib.sha256(entry["salt"] + password.encode()).digest()):
            raise HttpError(401, "security/Unauthorized", "Invalid credentials! : Bad credentials")
        return name

    # ----- REST as a tenant answers it -----
    def handle_device(self, method, path, query, headers, raw):
        """One request on the tenant's port: a device session (bearer token, through the local
        proxy or the stand-ins) or a tenant user (basic authentication)."""
        target = path + ("?" + query if query else "")
        with self.lock:
            self.requests.append({"method": method, "path": target, "time": now_iso(),
                                  "tenant": headers.get("X-Tenant-Url", ""),
                                  "headers": {k: v for k, v in headers.items()
                                              if k.lower() not in ("authorization", "x-tenant-url")}})
            del self.requests[:-2000]
            if self.faults.get("cloud_down"):
                raise HttpError(503, "sim/unavailable", "Cumulocity is not reachable.")
            self._check_override(method, target)
        body = parse_body(raw, headers.get("Content-Type"))
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        if path == "/_edge/enroll" and method == "POST":
            return self.enroll(body or {})
        if path == "/_edge/session" and method == "POST":
            return self.open_session(body or {})
        if path == "/_edge/ping":
            return 200, {"status": "up"}
        auth = headers.get("Authorization", "")
        if auth.startswith("Basic ") and not path.startswith("/_edge/"):
            with self.lock:
                caller = {"user": self._user(auth), "session": None, "tenant": ""}
                return self._rest(method, path, params, body, caller, request_base(headers))
        with self.lock:
            session = self._session(headers)
            self._tenant_seen(session["tenant"])
        if path == "/_edge/smartrest" and method == "POST":
            return self.smartrest_lines(session, (body or {}).get("lines", []))
        if path == "/_edge/sync" and method == "POST":
            with self.lock:
                for mo_id in self._devices_of_session(session):
                    for ext in self._external_ids_of(mo_id):
                        self.hidden.discard(ext)
                log("sync from %s" % session["device_id"])
            return 200, {}
        if path == "/_edge/operations" and method == "GET":
            return self._next_operations(session, float(params.get("wait", ["0"])[0]))
        if path == "/_edge/entity" and method == "POST":
            return self._register_entity(session, body or {})
        with self.lock:
            caller = {"user": device_user(session), "session": session, "tenant": session["tenant"]}
            return self._rest(method, path, params, body, caller, request_base(headers))

    def _register_entity(self, session, body):
        """Registration from the mapper (child device or service), idempotent."""
        with self.lock:
            parent = self._device_mo(body.get("parent") or "") or self.mos.get(session["mo_id"])
            if parent is None:
                raise HttpError(404, "inventory/Not Found", "parent not found")
            addition = body.get("kind") == "service"
            fragments = {"serviceType": body.get("type", "service"), "status": body.get("status", "up"),
                         "c8y_IsService": {}} if addition else {}
            mo, created = self._ensure_device(body["external_id"], body.get("name") or body["external_id"],
                                              body.get("type") or ("service" if addition else "thin-edge.io-child"),
                                              parent=parent["id"], addition=addition,
                                              fragments=fragments, tenant=session["tenant"],
                                              hide=(not addition and bool(self.faults.get("identity_after_sync"))),
                                              owner=device_user(session))
            return 200, {"id": mo["id"], "created": created}

    def _next_operations(self, session, wait):
        deadline = time.monotonic() + min(max(wait, 0.0), 5.0)
        with self.lock:
            while True:
                devices = set(self._devices_of_session(session))
                ready = [op for op in self.operations if op["status"] == "PENDING"
                         and op["deviceId"] in devices and op["id"] not in session["delivered"]]
                if ready or time.monotonic() >= deadline:
                    break
                self.lock.wait(max(0.0, deadline - time.monotonic()))
            result = []
            for op in ready:
                session["delivered"].append(op["id"])
                view = dict(op)
                externals = self._external_ids_of(op["deviceId"])
                view["externalSource"] = {"externalId": externals[0] if externals else "",
                                          "type": "c8y_Serial"}
                result.append(view)
            return 200, {"operations": result}

    def _rest(self, method, path, params, body, caller, base):
        parts = [urllib.parse.unquote(p) for p in path.strip("/").split("/")]
        query = Query(params)
        if parts == ["tenant", "currentTenant"] and method == "GET":
            return 200, {"name": TENANT_ID, "domainName": caller["tenant"] or base.split("//", 1)[1],
                         "allowCreateTenants": False, "customProperties": {},
                         "self": base + "/tenant/currentTenant"}, media("currentTenant")
        if parts == ["user", "currentUser"] and method == "GET":
            return 200, {"id": caller["user"], "userName": caller["user"], "enabled": True,
                         "self": base + "/user/currentUser"}, media("currentUser")
        if parts[0] == "identity":
            return self._identity(method, parts, body, caller, base)
        if parts[:2] == ["inventory", "managedObjects"]:
            return self._inventory(method, parts, query, body, caller, base)
        if parts[:2] == ["measurement", "measurements"]:
            return self._data(method, parts, query, body, base, MEASUREMENTS)
        if parts[:2] == ["event", "events"]:
            return self._data(method, parts, query, body, base, EVENTS)
        if parts[:2] == ["alarm", "alarms"]:
            return self._data(method, parts, query, body, base, ALARMS)
        if parts[:2] == ["devicecontrol", "operations"]:
            return self._data(method, parts, query, body, base, OPERATIONS)
        raise HttpError(404, "sim/Not Found", "Unknown endpoint %s %s" % (method, path))

    # identity
    def _external_view(self, type_, ext, mo_id, base):
        return {"externalId": ext, "type": type_,
                "self": "%s/identity/externalIds/%s/%s" % (base, urllib.parse.quote(type_, safe=""),
                                                           urllib.parse.quote(ext, safe="")),
                "managedObject": {"id": mo_id, "self": "%s/inventory/managedObjects/%s" % (base, mo_id)}}

    def _identity(self, method, parts, body, caller, base):
        if parts[1] == "externalIds" and len(parts) == 4 and method in ("GET", "DELETE"):
            type_, ext = parts[2], parts[3]
            mo_id = self.identity.get((type_, ext))
            if not mo_id or mo_id not in self.mos or ext in self.hidden:
                raise HttpError(404, "identity/Not Found",
                                "External id not found; external id = ID [type=%s, value=%s]" % (type_, ext))
            if method == "DELETE":
                del self.identity[(type_, ext)]
                return 204, None
            return 200, self._external_view(type_, ext, mo_id, base), media("externalId")
        if parts[1] == "globalIds" and len(parts) == 4 and parts[3] == "externalIds":
            mo = self._mo(parts[2])
            if method == "POST":
                body = require_object(body, "identity")
                ext, type_ = body.get("externalId"), body.get("type")
                if not isinstance(ext, str) or not ext or not isinstance(type_, str) or not type_:
                    raise HttpError(422, "identity/Unprocessable Entity",
                                    "externalId and type are mandatory")
                bound = self.identity.get((type_, ext))
                if bound in self.mos:
                    raise HttpError(409, "identity/Conflict",
                                    "Identity already exists: external id = ID [type=%s, value=%s]"
                                    % (type_, ext))
                self.identity[(type_, ext)] = mo["id"]
                view = self._external_view(type_, ext, mo["id"], base)
                return 201, view, media("externalId"), view["self"]
            if method == "GET":
                views = [self._external_view(t, e, i, base) for (t, e), i in self.identity.items()
                         if i == mo["id"]]
                return 200, {"externalIds": views, "self": "%s/identity/globalIds/%s/externalIds"
                             % (base, mo["id"])}, media("externalIdCollection")
        raise HttpError(404, "sim/Not Found", "Unknown endpoint %s /%s" % (method, "/".join(parts)))

    # inventory
    def _mo(self, mo_id):
        mo = self.mos.get(mo_id)
        if mo is None:
            raise HttpError(404, "inventory/Not Found",
                            "Finding device data from database failed : No managedObject for id '%s'!" % mo_id)
        return mo

    def _inventory(self, method, parts, query, body, caller, base):
        if len(parts) == 2 and method == "POST":
            body = require_object(body, "inventory")
            fragments = {k: v for k, v in body.items() if k not in ("name", "type")}
            mo = self._create_mo(body.get("name", ""), body.get("type", ""), fragments=fragments,
                                 tenant=caller["tenant"], owner=caller["user"])
            view = self._mo_view(mo, base)
            return 201, view, media("managedObject"), view["self"]
        if len(parts) == 2 and method == "GET":
            return 200, self._page(self._select_mos(query), query, "managedObjects", base,
                                   "/inventory/managedObjects",
                                   lambda mo: self._mo_view(mo, base)), media("managedObjectCollection")
        if parts[2:] == ["count"] and method == "GET":
            return 200, len(self._select_mos(query)), "application/json"
        mo = self._mo(parts[2])
        if len(parts) == 3:
            if method == "GET":
                return 200, self._mo_view(mo, base), media("managedObject")
            if method in ("PUT", "DELETE") and caller["session"] and mo.get("owner") != caller["user"]:
                # A device may change only what it owns.
                raise HttpError(403, "security/Forbidden", "Access is denied")
            if method == "PUT":
                body = require_object(body, "inventory")
                for key, value in body.items():
                    if key in READ_ONLY_MO:
                        continue
                    if value is None:
                        mo.pop(key, None)
                    else:
                        mo[key] = value
                mo["lastUpdated"] = now_iso()
                return 200, self._mo_view(mo, base), media("managedObject")
            if method == "DELETE":
                self._delete_mo(mo["id"])
                return 204, None
        if len(parts) == 4 and parts[3] in ("childDevices", "childAdditions") and method == "GET":
            ids = [c for c in mo["_children" if parts[3] == "childDevices" else "_additions"] if c in self.mos]
            own = "%s/inventory/managedObjects/%s/%s" % (base, mo["id"], parts[3])
            return 200, self._page(ids, query, "references", base, own[len(base):],
                                   lambda c: {"self": "%s/%s" % (own, c),
                                              "managedObject": self._mo_view(self.mos[c], base)}), \
                media("managedObjectReferenceCollection")
        raise HttpError(404, "sim/Not Found", "Unknown endpoint %s /%s" % (method, "/".join(parts)))

    def _select_mos(self, query):
        ids = query.values("ids")
        return [m for m in self.mos.values()
                if (not query.get("type") or m.get("type") == query.get("type"))
                and (not query.get("fragmentType") or query.get("fragmentType") in m)
                and (not query.get("owner") or m.get("owner") == query.get("owner"))
                and (not ids or m["id"] in ids)]

    # measurements, events, alarms, operations
    def _data(self, method, parts, query, body, base, kind):
        collection = getattr(self, kind.attribute)
        path = "/%s/%s" % (parts[0], parts[1])
        view = lambda item: dict(item, self="%s%s/%s" % (base, path, item["id"]))
        if len(parts) == 2 and method == "POST":
            item = self._create_item(kind, require_object(body, kind.area))
            self.lock.notify_all()
            shown = view(item)
            return 201, shown, media(kind.media), shown["self"]
        if len(parts) == 2 and method == "GET":
            return 200, self._page(self._query_items(kind, collection, query), query, kind.attribute,
                                   base, path, view), media(kind.media + "Collection")
        if len(parts) == 2 and method == "PUT" and kind is ALARMS:
            changes = require_object(body, kind.area)
            for alarm in self._query_items(kind, collection, query):
                self._update_item(kind, alarm, changes)
            return 200, {}, "application/json"
        if parts[2:] == ["count"] and method == "GET" and kind.countable:
            return 200, len(self._query_items(kind, collection, query)), "application/json"
        if len(parts) == 3:
            item = next((i for i in collection if i["id"] == parts[2]), None)
            if item is None:
                raise HttpError(404, kind.area + "/Not Found",
                                "Finding %s from database failed : No %s for id '%s'!"
                                % (kind.media, kind.media, parts[2]))
            if method == "GET":
                return 200, view(item), media(kind.media)
            if method == "PUT" and kind.updatable:
                self._update_item(kind, item, require_object(body, kind.area))
                self.lock.notify_all()
                return 200, view(item), media(kind.media)
            if method == "DELETE" and kind.deletable:
                collection.remove(item)
                return 204, None
        raise HttpError(404, "sim/Not Found", "Unknown endpoint %s /%s" % (method, "/".join(parts)))

    def _create_item(self, kind, body):
        """Validates a new measurement, event, alarm or operation as the tenant does."""
        unprocessable = lambda text: HttpError(422, kind.area + "/Unprocessable Entity", text)
        if kind is OPERATIONS:
            device = str(body.get("deviceId") or "")
            if not device:
                raise unprocessable("deviceId is mandatory")
            if device not in self.mos:
                raise unprocessable("Cannot find managed object with id %s" % device)
            op = {k: v for k, v in body.items() if k not in ("id", "self", "status", "creationTime",
                                                            "history")}
            op.update({"id": self._new_id(), "deviceId": device, "status": "PENDING",
                       "creationTime": now_iso(), "history": []})
            self.operations.append(op)
            return op
        source = body.get("source")
        source_id = str(source.get("id") or "") if isinstance(source, dict) else ""
        if not source_id:
            raise unprocessable("source is mandatory")
        if source_id not in self.mos:
            raise unprocessable("Cannot find managed object with id %s" % source_id)
        for field in kind.mandatory:
            if body.get(field) in (None, ""):
                raise unprocessable("%s is mandatory" % field)
        if parse_time(body.get("time")) is None:
            raise unprocessable("time '%s' is not a date" % body.get("time"))
        if kind is ALARMS:
            severity = str(body["severity"]).upper()
            if severity not in SEVERITIES:
                raise unprocessable("Invalid severity %s" % body["severity"])
            status = str(body.get("status") or "ACTIVE").upper()
            if status not in ALARM_STATUSES:
                raise unprocessable("Invalid status %s" % body["status"])
            extra = {k: v for k, v in body.items()
                     if k not in ("id", "self", "source", "type", "text", "severity", "time", "status",
                                  "count", "creationTime", "firstOccurrenceTime")}
            alarm = self._raise_alarm(source_id, body["type"], body["text"], severity, body["time"], extra)
            if status != "ACTIVE":
                self._update_item(ALARMS, alarm, {"status": status})
            return alarm
        if kind is MEASUREMENTS:
            for name, fragment in body.items():
                if not isinstance(fragment, dict) or name in ("source",):
                    continue
                for series, value in fragment.items():
                    if isinstance(value, dict) and "value" in value and (
                            isinstance(value["value"], bool)
                            or not isinstance(value["value"], (int, float))):
                        raise unprocessable("Measurement value of %s.%s is not a number"
                                            % (name, series))
        item = {k: v for k, v in body.items() if k not in ("id", "self", "creationTime")}
        item.update({"id": self._new_id(), "source": {"id": source_id}, "creationTime": now_iso()})
        getattr(self, kind.attribute).append(item)
        return item

    def _update_item(self, kind, item, changes):
        if kind is OPERATIONS and "status" in changes and changes["status"] not in OPERATION_STATUSES:
            raise HttpError(422, "devicecontrol/Unprocessable Entity",
                            "Invalid status %s" % changes["status"])
        if kind is ALARMS:
            if "status" in changes and str(changes["status"]).upper() not in ALARM_STATUSES:
                raise HttpError(422, "alarm/Unprocessable Entity", "Invalid status %s" % changes["status"])
            if "severity" in changes and str(changes["severity"]).upper() not in SEVERITIES:
                raise HttpError(422, "alarm/Unprocessable Entity",
                                "Invalid severity %s" % changes["severity"])
        for key, value in changes.items():
            if key in kind.fixed:
                continue
            if kind is ALARMS and key in ("status", "severity"):
                value = str(value).upper()
            item[key] = value
        if kind is ALARMS and str(changes.get("status", "")).upper() == "CLEARED":
            item.setdefault("clearedAt", now_iso())
        if kind is OPERATIONS:
            item.setdefault("history", []).append({"status": item["status"], "time": now_iso()})

    def _query_items(self, kind, collection, query):
        sources = None
        if query.get("source"):
            sources = {query.get("source")}
            if query.flag("withSourceDevices"):
                sources = set(self._device_tree(query.get("source")))
        types = query.values("type")
        statuses = [s.upper() for s in query.values("status")]
        severities = [s.upper() for s in query.values("severity")]
        fragment = query.get("fragmentType")
        value_fragment, series = query.get("valueFragmentType"), query.get("valueFragmentSeries")
        date_from, date_to = query.time("dateFrom"), query.time("dateTo")
        device = query.get("deviceId")
        result = []
        for item in collection:
            if sources is not None and (item.get("source") or {}).get("id") not in sources:
                continue
            if (device and item.get("deviceId") != device) or (types and item.get("type") not in types):
                continue
            if (statuses and item.get("status") not in statuses) or (
                    severities and item.get("severity") not in severities):
                continue
            if fragment and fragment not in item:
                continue
            if value_fragment and not isinstance(item.get(value_fragment), dict):
                continue
            if series and series not in (item.get(value_fragment) or {}):
                continue
            stamp = parse_time(item.get(kind.time_key))
            if (date_from and (stamp is None or stamp < date_from)) or (
                    date_to and (stamp is None or stamp > date_to)):
                continue
            result.append(item)
        newest_first = kind.newest_first != query.flag("revert") if kind.revertible else kind.newest_first
        result.sort(key=lambda item: (parse_time(item.get(kind.time_key)) or EPOCH, int(item["id"])),
                    reverse=newest_first)
        return result

    def _page(self, items, query, prop, base, path, view):
        size = min(query.number("pageSize", DEFAULT_PAGE_SIZE), MAX_PAGE_SIZE)
        current = query.number("currentPage", 1)
        statistics = {"currentPage": current, "pageSize": size}
        if query.flag("withTotalPages"):
            statistics["totalPages"] = (len(items) + size - 1) // size
        if query.flag("withTotalElements"):
            statistics["totalElements"] = len(items)

        def link(page):
            pairs = [(k, v) for k, values in query.params.items()
                     if k not in ("pageSize", "currentPage") for v in values]
            pairs += [("pageSize", size), ("currentPage", page)]
            return "%s%s?%s" % (base, path, urllib.parse.urlencode(pairs))
        result = {"self": link(current), prop: [view(i) for i in items[(current - 1) * size:current * size]],
                  "statistics": statistics, "next": link(current + 1)}
        if current > 1:
            result["prev"] = link(current - 1)
        return result

    def _delete_mo(self, mo_id):
        mo = self.mos.pop(mo_id, None)
        if mo is None:
            return
        for key in [k for k, v in self.identity.items() if v == mo_id]:
            del self.identity[key]
        for other in self.mos.values():
            for refs in (other["_children"], other["_additions"]):
                if mo_id in refs:
                    refs.remove(mo_id)
        for child in mo["_children"] + mo["_additions"]:
            self._delete_mo(child)

    # ----- control interface -----
    def state(self):
        with self.lock:
            external = {}
            for (type_, ext), mo_id in self.identity.items():
                external.setdefault(mo_id, []).append(ext)
            devices = []
            for mo in self.mos.values():
                view = self._mo_view(mo)
                view["externalIds"] = external.get(mo["id"], [])
                view["parent"] = mo.get("_parent")
                view["kind"] = "service" if "c8y_IsService" in mo else "device"
                view["hiddenIdentity"] = any(e in self.hidden for e in view["externalIds"])
                devices.append(view)
            return json.loads(json.dumps({
                "managedObjects": devices,
                "identity": [{"type": t, "externalId": e, "id": i} for (t, e), i in self.identity.items()],
                "measurements": self.measurements, "alarms": self.alarms, "events": self.events,
                "operations": self.operations, "smartrest": self.smartrest,
                "requests": self.requests[-300:], "tenants": self.tenants,
                "enrollments": [{"device_id": d, **{k: v for k, v in e.items() if k != "otp"}}
                                for d, e in self.enrollments.items()],
                "trusted": [{"fingerprint": f, "name": t["name"]} for f, t in self.trusted.items()],
                "sessions": [{k: v for k, v in s.items() if k != "delivered"}
                             for s in self.sessions.values()],
                "users": sorted(self.users),
                "faults": self.faults,
            }))

    def control(self, method, path, body):
        body = body if isinstance(body, dict) else {}
        if method == "GET" and path == "/state":
            return 200, self.state()
        with self.lock:
            if path == "/users" and method == "POST":
                name, password = str(body.get("user") or ""), str(body.get("password") or "")
                if not name or not password:
                    raise HttpError(400, "sim/Bad Request", "user and password are required")
                self.add_user(name, password)
                return 201, {"user": name, "tenant": TENANT_ID}
            if path == "/faults":
                if method == "POST":
                    for key, value in body.items():
                        if key not in DEFAULT_FAULTS:
                            raise HttpError(400, "sim/Bad Request", "unknown fault %s" % key)
                        self.faults[key] = value
                    log("faults %s" % json.dumps(body))
                return 200, self.faults
            if path == "/faults/reset" and method == "POST":
                self.faults = json.loads(json.dumps(DEFAULT_FAULTS))
                return 200, self.faults
            if path == "/enrollments" and method == "POST":
                expires_in = body.get("expires_in")
                self.enrollments[str(body["device_id"])] = {
                    "otp": str(body["otp"]), "used": False,
                    "expires_at": time.time() + float(expires_in) if expires_in is not None else None}
                return 201, {"device_id": body["device_id"]}
            if path == "/enrollments/expire" and method == "POST":
                entry = self.enrollments.get(str(body.get("device_id")))
                if entry:
                    entry["expires_at"] = time.time() - 1
                return 200, {}
            if path == "/trusted-certificates" and method == "POST":
                fingerprint = self.fingerprint(body.get("pem", ""))
                if not fingerprint:
                    raise HttpError(400, "sim/Bad Request", "no certificate in pem")
                self.trusted[fingerprint] = {"name": body.get("name", ""), "pem": body["pem"]}
                return 201, {"fingerprint": fingerprint}
            if path == "/tenant-ca" and method == "GET":
                _, ca = self._ensure_ca()
                with open(ca, encoding="utf-8") as handle:
                    return 200, {"pem": handle.read()}
            if path == "/devices" and method == "POST":
                parent = self._device_mo(body.get("parent", "")) if body.get("parent") else None
                mo, _ = self._ensure_device(body["external_id"], body.get("name") or body["external_id"],
                                            body.get("type", "thin-edge.io"),
                                            parent=parent["id"] if parent else None,
                                            fragments=body.get("fragments"),
                                            owner=body.get("owner") or (parent or {}).get("owner")
                                            or "device_" + body["external_id"])
                return 201, self._mo_view(mo)
            if path == "/devices/delete" and method == "POST":
                mo = self._device_mo(body.get("external_id", ""))
                if mo is None:
                    raise HttpError(404, "sim/Not Found", "no such device")
                self._delete_mo(mo["id"])
                return 200, {}
            if path == "/operations" and method == "POST":
                mo = self._device_mo(str(body.get("device") or body.get("deviceId") or ""))
                if mo is None:
                    raise HttpError(404, "sim/Not Found", "no such device %s" % body.get("device"))
                op = {k: v for k, v in body.items() if k not in ("device", "deviceId")}
                op.update({"id": self._new_id(), "deviceId": mo["id"], "status": "PENDING",
                           "creationTime": now_iso(), "history": []})
                op.setdefault("description", "Operation from the simulator")
                self.operations.append(op)
                self.lock.notify_all()
                return 201, op
            if path.startswith("/operations/") and method == "GET":
                op = next((o for o in self.operations if o["id"] == path.split("/")[2]), None)
                if op is None:
                    raise HttpError(404, "sim/Not Found", "no such operation")
                return 200, op
        raise HttpError(404, "sim/Not Found", "unknown control endpoint %s %s" % (method, path))

    def dump(self):
        try:
            with open(STATE_DUMP + ".tmp", "w", encoding="utf-8") as handle:
                json.dump(self.state(), handle, indent=1)
            os.replace(STATE_DUMP + ".tmp", STATE_DUMP)
        except OSError:
            pass


def make_handler(cloud, control):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # noqa: N802 - http.server API
            pass

        def _raw(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def _reply(self, status, payload, content_type=None, location=None):
            data = b"" if payload is None else json.dumps(payload).encode()
            self.send_response(status)
            if payload is not None:
                self.send_header("Content-Type", content_type or "application/json")
            if location:
                self.send_header("Location", location)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def _serve(self):
            path, _, query = self.path.partition("?")
            raw = self._raw()
            try:
                if control:
                    try:
                        body = json.loads(raw) if raw else None
                    except ValueError:
                        raise HttpError(400, "sim/Bad Request", "invalid JSON") from None
                    reply = cloud.control(self.command, path, body)
                else:
                    reply = cloud.handle_device(self.command, path, query, self.headers, raw)
            except HttpError as exc:
                reply = (exc.status, exc.body, None if control else media("error"))
            except Exception as exc:  # keep serving; the log tells what broke
                log("internal error on %s %s: %r" % (self.command, self.path, exc))
                reply = (500, {"error": "sim/Internal Error", "message": str(exc)})
            self._reply(*reply)

        do_GET = do_POST = do_PUT = do_DELETE = _serve  # noqa: N815

    return Handler


class UnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        request, _ = super().get_request()
        return request, ("control", 0)


def serve(socket_path=common.CONTROL_SOCKET):
    # Started by the sandbox init before its file system is ready: wait for it.
    deadline = time.monotonic() + 30
    while not os.path.exists(common.EDGE_RUN + "/setup-done") and time.monotonic() < deadline:
        time.sleep(0.01)
    cloud = Cloud()
    cloud.faults.update(common.load_options().get("faults") or {})
    device_server = ThreadingHTTPServer((common.CLOUD_HOST, common.CLOUD_PORT),
                                        make_handler(cloud, False))
    device_server.daemon_threads = True
    if os.path.exists(socket_path):
        os.unlink(socket_path)
    control_server = UnixHTTPServer(socket_path, make_handler(cloud, True))
    os.chmod(socket_path, 0o666)

    def stop(signum, frame):
        cloud.dump()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    threading.Thread(target=device_server.serve_forever, daemon=True).start()
    log("cloud simulator up on %s:%d, control %s" % (common.CLOUD_HOST, common.CLOUD_PORT, socket_path))
    control_server.serve_forever()


if __name__ == "__main__":
    serve(*sys.argv[1:2])
