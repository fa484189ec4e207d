"""A small Cumulocity stand-in: identity, inventory, measurements, alarms, events,
operations, SmartREST, certificate enrollment with one-time passwords and the device
sessions the thin-edge.io stand-ins open. Device traffic arrives over TCP on
127.0.0.1:CLOUD_PORT; tests inspect and steer it over a Unix socket."""

import datetime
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


def now_iso():
    stamp = datetime.datetime.now(datetime.timezone.utc)
    return stamp.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (stamp.microsecond // 1000)


def log(message):
    common.log_line(CLOUD_LOG, message)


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
        self.faults = json.loads(json.dumps(DEFAULT_FAULTS))

    # ----- helpers (call with the lock held) -----
    def _new_id(self):
        self.next_id += 1
        return str(self.next_id)

    def _tenant_seen(self, tenant):
        if tenant and tenant not in self.tenants:
            self.tenants.append(tenant)

    def _mo_view(self, mo, select=None):
        view = {k: v for k, v in mo.items() if not k.startswith("_")}
        view["self"] = "http://%s/inventory/managedObjects/%s" % (mo.get("_tenant") or "c8y.sim", mo["id"])
        view["childDevices"] = {"references": [
            {"managedObject": {"id": c, "name": self.mos[c].get("name", "")}}
            for c in mo["_children"] if c in self.mos]}
        view["childAdditions"] = {"references": [
            {"managedObject": {"id": c, "name": self.mos[c].get("name", "")}}
            for c in mo["_additions"] if c in self.mos]}
        if mo.get("_parent"):
            view["deviceParents"] = {"references": [{"managedObject": {"id": mo["_parent"]}}]}
        if select:
            wanted = set(select) | {"id", "self"}
            view = {k: v for k, v in view.items() if k in wanted}
        return view

    def _create_mo(self, name, type_, parent=None, addition=False, fragments=None, tenant=None):
        mo_id = self._new_id()
        stamp = now_iso()
        mo = {"id": mo_id, "name": name, "type": type_, "owner": "device_" + name,
              "creationTime": stamp, "lastUpdated": stamp,
              "_children": [], "_additions": [], "_parent": parent, "_tenant": tenant}
        mo.update(fragments or {})
        self.mos[mo_id] = mo
        if parent and parent in self.mos:
            (self.mos[parent]["_additions"] if addition else self.mos[parent]["_children"]).append(mo_id)
        return mo

    def _external_ids_of(self, mo_id):
        return [ext for (type_, ext), target in self.identity.items() if target == mo_id]

    def _ensure_device(self, external_id, name, type_, parent=None, addition=False,
                       fragments=None, tenant=None, hide=False):
        key = ("c8y_Serial", external_id)
        if key in self.identity and self.identity[key] in self.mos:
            return self.mos[self.identity[key]], False
        base = {"c8y_IsDevice": {}} if not addition else {}
        base.update(fragments or {})
        mo = self._create_mo(name, type_, parent, addition, base, tenant)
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
        root = session["mo_id"]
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
                        tenant=session["tenant"], hide=bool(self.faults.get("identity_after_sync")))
                    if not created:
                        log("101 for existing child %s ignored" % args[0])
                elif code == "102" and args:
                    self._ensure_device(args[0], args[2] if len(args) > 2 else args[0],
                                        args[1] if len(args) > 1 else "service", parent=root["id"],
                                        addition=True, tenant=session["tenant"],
                                        fragments={"serviceType": args[1] if len(args) > 1 else "",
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
        for alarm in self.alarms:
            if alarm["source"]["id"] == source and alarm["type"] == type_ and alarm["status"] == "ACTIVE":
                alarm["count"] += 1
                alarm.update({"text": text, "severity": severity, "time": time_})
                alarm.update(extra)
                return alarm
        alarm = {"id": self._new_id(), "source": {"id": source}, "type": type_, "text": text,
                 "severity": severity, "status": "ACTIVE", "time": time_, "count": 1,
                 "creationTime": now_iso()}
        alarm.update(extra)
        self.alarms.append(alarm)
        return alarm

    def _clear_alarms(self, source, type_):
        cleared = 0
        for alarm in self.alarms:
            if alarm["source"]["id"] == source and alarm["status"] == "ACTIVE" and (
                    type_ is None or alarm["type"] == type_):
                alarm["status"] = "CLEARED"
                alarm["clearedAt"] = now_iso()
                cleared += 1
        return cleared

    # ----- device-facing REST -----
    def handle_device(self, method, path, query, headers, body):
        target = path + ("?" + query if query else "")
        with self.lock:
            self.requests.append({"method": method, "path": target, "time": now_iso(),
                                  "tenant": headers.get("X-Tenant-Url", "")})
            del self.requests[:-2000]
            if self.faults.get("cloud_down"):
                raise HttpError(503, "sim/unavailable", "Cumulocity is not reachable.")
            self._check_override(method, target)
        params = urllib.parse.parse_qs(query)
        if path == "/_edge/enroll" and method == "POST":
            return self.enroll(body or {})
        if path == "/_edge/session" and method == "POST":
            return self.open_session(body or {})
        if path == "/_edge/ping":
            return 200, {"status": "up"}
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
            return self._rest(method, path, params, body, session)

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
                                              hide=(not addition and bool(self.faults.get("identity_after_sync"))))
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

    def _rest(self, method, path, params, body, session):
        parts = [urllib.parse.unquote(p) for p in path.strip("/").split("/")]
        first = lambda name: (params.get(name) or [None])[0]
        # identity
        if parts[:2] == ["identity", "externalIds"] and len(parts) == 4 and method == "GET":
            type_, ext = parts[2], parts[3]
            mo_id = self.identity.get((type_, ext))
            if not mo_id or mo_id not in self.mos or ext in self.hidden:
                raise HttpError(404, "identity/Not Found",
                                "External id not found; external id = ID [type=%s, value=%s]" % (type_, ext))
            return 200, {"externalId": ext, "type": type_,
                         "managedObject": {"id": mo_id, "self": "/inventory/managedObjects/" + mo_id}}
        if parts[:2] == ["identity", "globalIds"] and len(parts) == 4 and parts[3] == "externalIds":
            mo_id = parts[2]
            if mo_id not in self.mos:
                raise HttpError(404, "inventory/Not Found", "Managed object not found")
            if method == "POST":
                self.identity[((body or {}).get("type", "c8y_Serial"), (body or {}).get("externalId", ""))] = mo_id
                return 201, body
            return 200, {"externalIds": [{"externalId": e, "type": "c8y_Serial"}
                                         for e in self._external_ids_of(mo_id)]}
        # inventory
        if parts[:2] == ["inventory", "managedObjects"]:
            if len(parts) == 2:
                if method == "POST":
                    fragments = {k: v for k, v in (body or {}).items() if k not in ("id", "name", "type")}
                    mo = self._create_mo((body or {}).get("name", ""), (body or {}).get("type", ""),
                                         fragments=fragments, tenant=session["tenant"])
                    return 201, self._mo_view(mo)
                items = [self._mo_view(m) for m in self.mos.values()
                         if (not first("type") or m.get("type") == first("type"))
                         and (not first("fragmentType") or first("fragmentType") in m)]
                return 200, {"managedObjects": items}
            mo = self.mos.get(parts[2])
            if mo is None:
                raise HttpError(404, "inventory/Not Found", "Finding device data from database failed : No managedObject for id '%s'!" % parts[2])
            if len(parts) == 3:
                if method == "GET":
                    select = [s for s in (first("select") or "").split(",") if s]
                    return 200, self._mo_view(mo, select or None)
                if method == "PUT":
                    if not isinstance(body, dict):
                        raise HttpError(422, "inventory/Unprocessable Entity", "JSON object expected")
                    for key, value in body.items():
                        if key in ("id", "self", "childDevices", "childAdditions", "creationTime"):
                            continue
                        if value is None:
                            mo.pop(key, None)
                        else:
                            mo[key] = value
                    mo["lastUpdated"] = now_iso()
                    return 200, self._mo_view(mo)
                if method == "DELETE":
                    self._delete_mo(mo["id"])
                    return 204, None
            if len(parts) == 4 and parts[3] in ("childDevices", "childAdditions") and method == "GET":
                refs = self._mo_view(mo)[parts[3]]["references"]
                return 200, {"references": refs}
        if parts == ["measurement", "measurements"]:
            if method == "POST":
                return 201, self._store(self.measurements, body, session, "measurement")
            return 200, {"measurements": self._filter(self.measurements, first)}
        if parts == ["event", "events"]:
            if method == "POST":
                return 201, self._store(self.events, body, session, "event")
            return 200, {"events": self._filter(self.events, first)}
        if parts[:2] == ["alarm", "alarms"]:
            if len(parts) == 2 and method == "POST":
                body = body or {}
                source = (body.get("source") or {}).get("id") or session["mo_id"]
                severity = str(body.get("severity") or "MINOR").upper()
                if severity not in SEVERITIES:
                    raise HttpError(422, "alarm/Unprocessable Entity", "Invalid severity %s" % severity)
                extra = {k: v for k, v in body.items()
                         if k not in ("source", "type", "text", "severity", "time", "status")}
                alarm = self._raise_alarm(source, body.get("type", ""), body.get("text") or body.get("type", ""),
                                          severity, body.get("time") or now_iso(), extra)
                return 201, alarm
            if len(parts) == 2 and method == "PUT":
                cleared = 0
                if (body or {}).get("status") == "CLEARED":
                    cleared = self._clear_alarms(first("source"), first("type"))
                return 200, {"cleared": cleared}
            if len(parts) == 2:
                return 200, {"alarms": self._filter(self.alarms, first)}
        if parts[:2] == ["devicecontrol", "operations"]:
            if len(parts) == 3 and method == "PUT":
                op = next((o for o in self.operations if o["id"] == parts[2]), None)
                if op is None:
                    raise HttpError(404, "devicecontrol/Not Found", "Operation not found")
                for key, value in (body or {}).items():
                    if key not in ("id", "deviceId", "creationTime"):
                        op[key] = value
                op.setdefault("history", []).append({"status": op["status"], "time": now_iso()})
                self.lock.notify_all()
                return 200, op
            if len(parts) == 2 and method == "GET":
                items = [o for o in self.operations
                         if (not first("deviceId") or o["deviceId"] == first("deviceId"))
                         and (not first("status") or o["status"] == first("status"))]
                return 200, {"operations": items}
        raise HttpError(404, "sim/Not Found", "Unknown endpoint %s %s" % (method, path))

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

    def _store(self, collection, body, session, kind):
        if not isinstance(body, dict) or not body.get("type"):
            raise HttpError(422, kind + "/Unprocessable Entity", "type is required")
        item = dict(body)
        item["id"] = self._new_id()
        item.setdefault("source", {"id": session["mo_id"]})
        item.setdefault("time", now_iso())
        item["creationTime"] = now_iso()
        if kind == "event":
            item.setdefault("text", item["type"])
        collection.append(item)
        self.lock.notify_all()
        return item

    @staticmethod
    def _filter(collection, first):
        result = []
        for item in collection:
            if first("source") and item.get("source", {}).get("id") != first("source"):
                continue
            if first("type") and item.get("type") != first("type"):
                continue
            if first("status") and item.get("status") != first("status"):
                continue
            result.append(item)
        return result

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
                "faults": self.faults,
            }))

    def control(self, method, path, body):
        body = body if isinstance(body, dict) else {}
        if method == "GET" and path == "/state":
            return 200, self.state()
        with self.lock:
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
                                            fragments=body.get("fragments"))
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

        def _body(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            if not raw:
                return None
            try:
                return json.loads(raw)
            except ValueError:
                if control:
                    raise HttpError(400, "sim/Bad Request", "invalid JSON")
                raise HttpError(422, "general/Unprocessable Entity", "Invalid JSON body")

        def _reply(self, status, payload):
            data = b"" if payload is None else json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def _serve(self):
            path, _, query = self.path.partition("?")
            try:
                body = self._body()
                if control:
                    status, payload = cloud.control(self.command, path, body)
                else:
                    status, payload = cloud.handle_device(self.command, path, query,
                                                          self.headers, body)
            except HttpError as exc:
                status, payload = exc.status, exc.body
            except Exception as exc:  # keep serving; the log tells what broke
                log("internal error on %s %s: %r" % (self.command, self.path, exc))
                status, payload = 500, {"error": "sim/Internal Error", "message": str(exc)}
            self._reply(status, payload)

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
