"""The device channel: what thin-edge.io's mapper carries over its MQTT connection to
Cumulocity (session with a device certificate, SmartREST lines, the operations a device
receives, child and service registration, the sync signal), offered to the stand-ins
as HTTP under /_edge/ on the tenant's port."""

import os
import time

from .rest import HttpError, log, not_found, now_iso
from .user import device_user


class Channel:
    def __init__(self, tenant):
        self.tenant = tenant
        self.sessions = {}
        # Mapper sessions ended by a newer one with the same client id.
        self.displaced = []

    def open_session(self, body):
        tenant = self.tenant
        device_id = str(body.get("device_id") or "")
        pem = str(body.get("certificate") or "")
        domain = body.get("tenant") or ""
        with tenant.lock:
            tenant.seen(domain)
            tenant.certificates.verify(pem, device_id)
            mo, created = tenant.inventory.ensure_device(device_id, device_id, "thin-edge.io", tenant=domain,
                                                         hide=bool(tenant.faults.get("identity_after_sync")))
            mo["_tenant"] = domain
            mo["c8y_Connection"] = {"status": "CONNECTED"}
            client = body.get("client", "")
            if client == "mapper":
                self.displace(domain, device_id, body.get("profile") or "")
            token = os.urandom(16).hex()
            self.sessions[token] = {"device_id": device_id, "tenant": domain, "mo_id": mo["id"],
                                    "profile": body.get("profile") or "", "client": body.get("client", ""),
                                    "since": now_iso(), "delivered": []}
            return 200, {"token": token, "managedObjectId": mo["id"], "created": created}

    def displace(self, domain, device_id, profile):
        """Cumulocity's MQTT endpoint keeps one connection per client id, the device id: a
        new one ends the older (MQTT 3.1.1, 3.1.4 "If the ClientId represents a Client
        already connected to the Server then the Server MUST disconnect the existing
        Client"). Its mapper finds out at its next request and connects again, which in turn
        ends the newer one."""
        for token, session in list(self.sessions.items()):
            if (session["client"] == "mapper" and session["device_id"] == device_id
                    and session["tenant"] == domain):
                del self.sessions[token]
                self.displaced.append({"device_id": device_id, "tenant": domain,
                                       "profile": session["profile"], "by_profile": profile,
                                       "time": now_iso()})
                log("session of %s (profile %r) displaced by a new one (profile %r)"
                    % (device_id, session["profile"], profile))

    def session(self, headers):
        auth = headers.get("Authorization", "")
        token = auth[7:] if auth.startswith("Bearer ") else ""
        session = self.sessions.get(token)
        if not session:
            raise HttpError(401, "security/Unauthorized", "Invalid credentials! : Bad credentials")
        return session

    def handle(self, method, path, params, session, body):
        """A request of an open session on /_edge/..."""
        if path == "/_edge/smartrest" and method == "POST":
            return self.tenant.smartrest.handle(session, (body or {}).get("lines", []),
                                                (body or {}).get("device"))
        if path == "/_edge/sync" and method == "POST":
            with self.tenant.lock:
                identity = self.tenant.identity
                for mo_id in self.tenant.inventory.device_tree(session["mo_id"]):
                    for ext in identity.external_ids_of(mo_id):
                        identity.hidden.discard(ext)
                log("sync from %s" % session["device_id"])
            return 200, {}
        if path == "/_edge/operations" and method == "GET":
            return self.next_operations(session, float(params.get("wait", ["0"])[0]))
        if path == "/_edge/entity" and method == "POST":
            return self.register_entity(session, body or {})
        raise not_found(method, path.strip("/").split("/"))

    def register_entity(self, session, body):
        """Registration from the mapper (child device or service), idempotent."""
        tenant = self.tenant
        with tenant.lock:
            parent = tenant.inventory.device(body.get("parent") or "") or tenant.inventory.mos.get(session["mo_id"])
            if parent is None:
                raise HttpError(404, "inventory/Not Found", "parent not found")
            fragments = body.get("fragments") if isinstance(body.get("fragments"), dict) else {}
            if body.get("kind") == "service":
                # As SmartREST 102 with the status "up" (converter.rs), then the other
                # members of the registration as fragments.
                mo, created = tenant.inventory.ensure_service(
                    body["external_id"], body.get("name") or body["external_id"],
                    body.get("type") or "service", "up", parent["id"], tenant=session["tenant"],
                    owner=device_user(session))
            else:
                mo, created = tenant.inventory.ensure_device(
                    body["external_id"], body.get("name") or body["external_id"],
                    body.get("type") or "thin-edge.io-child", parent=parent["id"],
                    tenant=session["tenant"], hide=bool(tenant.faults.get("identity_after_sync")),
                    owner=device_user(session))
            tenant.inventory.update_fragments(mo, fragments)
            return 200, {"id": mo["id"], "created": created}

    def next_operations(self, session, wait):
        """The session's operations not handed out yet, waiting up to wait seconds for one."""
        tenant = self.tenant
        deadline = time.monotonic() + min(max(wait, 0.0), 5.0)
        with tenant.lock:
            while True:
                devices = set(tenant.inventory.device_tree(session["mo_id"]))
                ready = tenant.operations.pending(devices, session["delivered"])
                if ready or time.monotonic() >= deadline:
                    break
                tenant.lock.wait(max(0.0, deadline - time.monotonic()))
            result = []
            for op in ready:
                session["delivered"].append(op["id"])
                view = dict(op)
                externals = tenant.identity.external_ids_of(op["deviceId"])
                view["externalSource"] = {"externalId": externals[0] if externals else "", "type": "c8y_Serial"}
                result.append(view)
            return 200, {"operations": result}
