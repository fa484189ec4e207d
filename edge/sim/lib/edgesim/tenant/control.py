"""The test control interface on the sandbox's Unix socket: the tenant's state, faults,
enrollments, trusted certificates, tenant users and devices and operations made as a
test needs them. Not part of Cumulocity."""

import json
import time

from .certificates import fingerprint
from .rest import TENANT_ID, HttpError, log
from .tenant import DEFAULT_FAULTS


def control(tenant, method, path, body):
    body = body if isinstance(body, dict) else {}
    if method == "GET" and path == "/state":
        return 200, tenant.state()
    if method == "GET" and path == "/saved-state":
        return 200, tenant.save()
    with tenant.lock:
        handler = ROUTES.get((method, path))
        if handler is not None:
            return handler(tenant, body)
        if path == "/faults":
            return 200, tenant.faults
        if path.startswith("/operations/") and method == "GET":
            op = next((o for o in tenant.operations.items if o["id"] == path.split("/")[2]), None)
            if op is None:
                raise HttpError(404, "sim/Not Found", "no such operation")
            return 200, op
    raise HttpError(404, "sim/Not Found", "unknown control endpoint %s %s" % (method, path))


def add_user(tenant, body):
    name, password = str(body.get("user") or ""), str(body.get("password") or "")
    if not name or not password:
        raise HttpError(400, "sim/Bad Request", "user and password are required")
    tenant.users.add(name, password)
    return 201, {"user": name, "tenant": TENANT_ID}


def set_faults(tenant, body):
    for key, value in body.items():
        if key not in DEFAULT_FAULTS:
            raise HttpError(400, "sim/Bad Request", "unknown fault %s" % key)
        tenant.faults[key] = value
    log("faults %s" % json.dumps(body))
    return 200, tenant.faults


def reset_faults(tenant, body):
    tenant.faults = json.loads(json.dumps(DEFAULT_FAULTS))
    return 200, tenant.faults


def add_enrollment(tenant, body):
    expires_in = body.get("expires_in")
    tenant.certificates.enrollments[str(body["device_id"])] = {
        "otp": str(body["otp"]), "used": False,
        "expires_at": time.time() + float(expires_in) if expires_in is not None else None}
    return 201, {"device_id": body["device_id"]}


def expire_enrollment(tenant, body):
    entry = tenant.certificates.enrollments.get(str(body.get("device_id")))
    if entry:
        entry["expires_at"] = time.time() - 1
    return 200, {}


def trust_certificate(tenant, body):
    found = fingerprint(body.get("pem", ""))
    if not found:
        raise HttpError(400, "sim/Bad Request", "no certificate in pem")
    tenant.certificates.trusted[found] = {"name": body.get("name", ""), "pem": body["pem"]}
    return 201, {"fingerprint": found}


def tenant_ca(tenant, body):
    _, ca = tenant.certificates.ensure_ca()
    with open(ca, encoding="utf-8") as handle:
        return 200, {"pem": handle.read()}


def add_device(tenant, body):
    inventory = tenant.inventory
    parent = inventory.device(body.get("parent", "")) if body.get("parent") else None
    mo, _ = inventory.ensure_device(body["external_id"], body.get("name") or body["external_id"],
                                    body.get("type", "thin-edge.io"), parent=parent["id"] if parent else None,
                                    fragments=body.get("fragments"),
                                    owner=body.get("owner") or (parent or {}).get("owner")
                                    or "device_" + body["external_id"])
    return 201, inventory.view(mo)


def delete_device(tenant, body):
    mo = tenant.inventory.device(body.get("external_id", ""))
    if mo is None:
        raise HttpError(404, "sim/Not Found", "no such device")
    tenant.inventory.delete(mo["id"])
    return 200, {}


def add_operation(tenant, body):
    mo = tenant.inventory.device(str(body.get("device") or body.get("deviceId") or ""))
    if mo is None:
        raise HttpError(404, "sim/Not Found", "no such device %s" % body.get("device"))
    op = tenant.operations.store({k: v for k, v in body.items() if k not in ("device", "deviceId")}, mo["id"])
    op.setdefault("description", "Operation from the simulator")
    tenant.lock.notify_all()
    return 201, op


ROUTES = {
    ("POST", "/users"): add_user,
    ("POST", "/faults"): set_faults,
    ("POST", "/faults/reset"): reset_faults,
    ("POST", "/enrollments"): add_enrollment,
    ("POST", "/enrollments/expire"): expire_enrollment,
    ("POST", "/trusted-certificates"): trust_certificate,
    ("GET", "/tenant-ca"): tenant_ca,
    ("POST", "/devices"): add_device,
    ("POST", "/devices/delete"): delete_device,
    ("POST", "/operations"): add_operation,
}
