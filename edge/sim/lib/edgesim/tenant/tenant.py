"""The simulated tenant: its resources, the request log and the routing of a request on
the tenant's port to the device channel or to the resource that owns its path."""

import base64
import json
import os
import re
import threading
import time
import urllib.parse

from .. import common
from .alarm import Alarms
from .certificates import CA_DIR, Certificates
from .channel import Channel
from .devicecontrol import Operations
from .event import Events
from .identity import Identity
from .inventory import Inventory
from .measurement import Measurements
from .rest import HttpError, Query, log, now_iso, parse_body, request_base
from .smartrest import SmartRest
from .user import Users, device_user

STATE_DUMP = common.SANDBOX_DIR + "/cloud-state.json"
BINARIES = re.compile(r"/event/events/[^/]+/binaries")
DEFAULT_FAULTS = {
    "cloud_down": False,
    "tenant_keypair_missing": False,
    "issue_expired_certificates": False,
    "identity_after_sync": False,
    "enroll_delay_ms": 0,
    "enrollment_validity_days": 365,
    "http_status": [],
    # Every answer on the tenant's port waits this long first (a tenant answering slowly).
    "response_delay_ms": 0,
}


class Tenant:
    def __init__(self):
        self.lock = threading.Condition()
        self.next_id = 10000
        self.requests = []
        self.tenants = []
        self.faults = json.loads(json.dumps(DEFAULT_FAULTS))
        self.inventory = Inventory(self)
        self.identity = Identity(self)
        self.measurements = Measurements(self)
        self.events = Events(self)
        self.alarms = Alarms(self)
        self.operations = Operations(self)
        self.users = Users(self)
        self.certificates = Certificates(self)
        self.channel = Channel(self)
        self.smartrest = SmartRest(self)
        self.collections = {c.parts: c for c in (self.measurements, self.events, self.alarms, self.operations)}

    # ----- shared by the resources (call with the lock held) -----
    def new_id(self):
        self.next_id += 1
        return str(self.next_id)

    def seen(self, domain):
        """Notes a tenant domain a device named."""
        if domain and domain not in self.tenants:
            self.tenants.append(domain)

    def check_override(self, method, target):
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

    # ----- a request on the tenant's port -----
    def handle(self, method, path, query, headers, raw):
        """One request on the tenant's port: a device session (bearer token, through the local
        proxy or the stand-ins) or a tenant user (basic authentication)."""
        target = path + ("?" + query if query else "")
        entry = {"method": method, "path": target, "time": now_iso(), "tenant": headers.get("X-Tenant-Url", ""),
                 "headers": {k: v for k, v in headers.items() if k.lower() not in ("authorization", "x-tenant-url")}}
        with self.lock:
            delay = int(self.faults.get("response_delay_ms") or 0)
        if headers.get("X-Edge-Bridge"):
            # The bridge's channel stands for an MQTT connection with 100 messages in
            # flight: a slow answer holds up a hundredth of it per message.
            delay /= 100.0
        if delay > 0:
            time.sleep(delay / 1000.0)
        with self.lock:
            self.requests.append(entry)
            del self.requests[:-2000]
            if self.faults.get("cloud_down"):
                raise HttpError(503, "sim/unavailable", "Cumulocity is not reachable.")
            self.check_override(method, target)
        if path == "/.well-known/est/simplereenroll":
            if method != "POST":
                raise HttpError(405, "sim/Method Not Allowed", "Only POST re-enrolls a certificate.")
            with self.lock:
                session = self.channel.session(headers)
                self.seen(session["tenant"])
                entry["user"] = device_user(session)
            return self.certificates.reenroll(session, raw, headers.get("Content-Type"))
        if BINARIES.fullmatch(path):
            # A file, as it was sent.
            body = (raw, headers.get("Content-Type"))
        else:
            body = parse_body(raw, headers.get("Content-Type"))
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        if path.startswith("/_edge/"):
            return self.handle_channel(method, path, params, headers, body)
        # A REST request: the log names every query parameter that had no effect, so a test
        # sees what the tenant does not simulate instead of trusting an unfiltered answer.
        parameters = Query(params)
        try:
            return self.handle_rest(method, path, parameters, headers, body, entry)
        finally:
            entry["ignored"] = parameters.ignored()
            if entry["ignored"]:
                log("%s %s: query parameters not simulated: %s" % (method, path, ", ".join(entry["ignored"])))

    def handle_channel(self, method, path, params, headers, body):
        if path == "/_edge/enroll" and method == "POST":
            return self.certificates.enroll(body or {})
        if path == "/_edge/session" and method == "POST":
            return self.channel.open_session(body or {})
        if path == "/_edge/ping":
            return 200, {"status": "up"}
        with self.lock:
            session = self.channel.session(headers)
            self.seen(session["tenant"])
        return self.channel.handle(method, path, params, session, body)

    def handle_rest(self, method, path, query, headers, body, entry):
        """A REST request of a tenant user (basic authentication) or a device session; the
        log entry names the user it acts as."""
        auth = headers.get("Authorization", "")
        with self.lock:
            if auth.startswith("Basic "):
                caller = {"user": self.users.authenticate(auth), "session": None, "tenant": ""}
            else:
                session = self.channel.session(headers)
                self.seen(session["tenant"])
                caller = {"user": device_user(session), "session": session, "tenant": session["tenant"]}
            entry["user"] = caller["user"]
            return self.rest(method, path, query, body, caller, request_base(headers))

    def rest(self, method, path, query, body, caller, base):
        """A REST request, answered by the resource that owns the path."""
        parts = [urllib.parse.unquote(p) for p in path.strip("/").split("/")]
        answer = self.users.rest(method, parts, caller, base)
        if answer is not None:
            return answer
        if parts[0] == "identity":
            return self.identity.rest(method, parts, body, base)
        if parts[:2] == ["inventory", "managedObjects"]:
            return self.inventory.rest(method, parts, query, body, caller, base)
        if parts[:2] == ["event", "events"] and parts[3:] == ["binaries"]:
            return self.events.binary(method, parts[2], body, base)
        collection = self.collections.get(tuple(parts[:2]))
        if collection is not None:
            return collection.rest(method, parts, query, body, base)
        raise HttpError(404, "sim/Not Found", "Unknown endpoint %s %s" % (method, path))

    # ----- what tests see -----
    def state(self):
        with self.lock:
            external = {}
            for (type_, ext), mo_id in self.identity.bindings.items():
                external.setdefault(mo_id, []).append(ext)
            devices = []
            for mo in self.inventory.mos.values():
                view = self.inventory.view(mo)
                view["externalIds"] = external.get(mo["id"], [])
                view["parent"] = mo.get("_parent")
                view["kind"] = "service" if mo.get("type") == "c8y_Service" else "device"
                view["hiddenIdentity"] = any(e in self.identity.hidden for e in view["externalIds"])
                devices.append(view)
            certificates = self.certificates
            return json.loads(json.dumps({
                "managedObjects": devices,
                "identity": [{"type": t, "externalId": e, "id": i}
                             for (t, e), i in self.identity.bindings.items()],
                "measurements": self.measurements.items, "alarms": self.alarms.items,
                "events": self.events.items,
                "eventBinaries": {k: v.decode("utf-8", "replace") for k, v in self.events.binaries.items()},
                "operations": self.operations.items,
                "smartrest": self.smartrest.lines,
                "requests": self.requests[-300:], "tenants": self.tenants,
                "enrollments": [{"device_id": d, **{k: v for k, v in e.items() if k != "otp"}}
                                for d, e in certificates.enrollments.items()],
                "trusted": [{"fingerprint": f, "name": t["name"]} for f, t in certificates.trusted.items()],
                "renewals": certificates.renewals,
                "sessions": [{k: v for k, v in s.items() if k != "delivered"}
                             for s in self.channel.sessions.values()],
                "displacedSessions": self.channel.displaced,
                "users": sorted(self.users.users),
                "faults": self.faults,
            }))

    # ----- saved and restored (edge/sandbox --seed) -----
    def save(self):
        """Everything the tenant stores, its certificate authority included, as JSON: what a
        tenant keeps while its devices reboot. Faults are the test's steering, and the device
        sessions end with the devices' connections: neither is kept."""
        key, cert = self.certificates.ensure_ca()
        with open(key, encoding="utf-8") as handle:
            ca_key = handle.read()
        with open(cert, encoding="utf-8") as handle:
            ca_cert = handle.read()

        def text(data):
            return base64.b64encode(data).decode()
        with self.lock:
            return json.loads(json.dumps({
                "next_id": self.next_id, "requests": self.requests, "tenants": self.tenants,
                "managedObjects": self.inventory.mos,
                "identity": [[t, e, i] for (t, e), i in self.identity.bindings.items()],
                "hiddenIdentity": sorted(self.identity.hidden),
                "collections": {c.attribute: c.items for c in self.collections.values()},
                "eventBinaries": {k: text(v) for k, v in self.events.binaries.items()},
                "smartrest": self.smartrest.lines,
                "users": {n: {"salt": text(u["salt"]), "hash": text(u["hash"])} for n, u in self.users.users.items()},
                "enrollments": self.certificates.enrollments, "trusted": self.certificates.trusted,
                "renewals": self.certificates.renewals, "displacedSessions": self.channel.displaced,
                "ca": {"key": ca_key, "cert": ca_cert},
            }))

    def load(self, saved):
        """Takes over a state that save() gave."""
        os.makedirs(CA_DIR, exist_ok=True)
        for name, member, mode in (("ca.key", "key", 0o600), ("ca.pem", "cert", 0o644)):
            descriptor = os.open(os.path.join(CA_DIR, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
            with open(descriptor, "w", encoding="utf-8") as handle:
                handle.write(saved["ca"][member])
        with self.lock:
            self.next_id = saved["next_id"]
            self.requests = saved["requests"]
            self.tenants = saved["tenants"]
            self.inventory.mos = saved["managedObjects"]
            self.identity.bindings = {(t, e): i for t, e, i in saved["identity"]}
            self.identity.hidden = set(saved["hiddenIdentity"])
            for collection in self.collections.values():
                collection.items = saved["collections"][collection.attribute]
            self.events.binaries = {k: base64.b64decode(v) for k, v in saved["eventBinaries"].items()}
            self.smartrest.lines = saved["smartrest"]
            self.users.users = {n: {"salt": base64.b64decode(u["salt"]), "hash": base64.b64decode(u["hash"])}
                                for n, u in saved["users"].items()}
            self.certificates.enrollments = saved["enrollments"]
            self.certificates.trusted = saved["trusted"]
            self.certificates.renewals = saved["renewals"]
            self.channel.displaced = saved["displacedSessions"]

    def dump(self):
        try:
            with open(STATE_DUMP + ".tmp", "w", encoding="utf-8") as handle:
                json.dump(self.state(), handle, indent=1)
            os.replace(STATE_DUMP + ".tmp", STATE_DUMP)
        except OSError:
            pass

