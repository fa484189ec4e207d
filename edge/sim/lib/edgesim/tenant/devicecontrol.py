"""Operations, as Cumulocity's REST documentation defines them under "Device control"
(/devicecontrol/operations, oldest first; a new operation is PENDING and moves on to
EXECUTING, then SUCCESSFUL or FAILED with a failureReason; agentId selects the operations
of an agent's devices: the agent itself and its child devices)."""

from .collection import Collection
from .rest import now_iso

STATUSES = {"PENDING", "EXECUTING", "SUCCESSFUL", "FAILED"}


class Operations(Collection):
    parts = ("devicecontrol", "operations")
    attribute, area, media = "operations", "devicecontrol", "operation"
    time_key = "creationTime"
    updatable = deletable = True
    fixed = ("id", "self", "deviceId", "creationTime", "history")

    def create(self, body):
        device = str(body.get("deviceId") or "")
        if not device:
            raise self.unprocessable("deviceId is mandatory")
        if device not in self.tenant.inventory.mos:
            raise self.unprocessable("Cannot find managed object with id %s" % device)
        return self.store(body, device)

    def store(self, body, device):
        op = {k: v for k, v in body.items() if k not in ("id", "self", "status", "creationTime", "history")}
        op.update({"id": self.tenant.new_id(), "deviceId": device, "status": "PENDING",
                   "creationTime": now_iso(), "history": []})
        self.items.append(op)
        return op

    def check_changes(self, item, changes):
        if "status" in changes and changes["status"] not in STATUSES:
            raise self.unprocessable("Invalid status %s" % changes["status"])

    def updated(self, item, changes):
        item.setdefault("history", []).append({"status": item["status"], "time": now_iso()})

    def filters(self, query):
        checks = super().filters(query)
        device = query.get("deviceId")
        statuses = [s.upper() for s in query.values("status")]
        if device:
            checks.append(lambda item: item.get("deviceId") == device)
        agent = query.get("agentId")
        if agent:
            devices = set(self.tenant.inventory.device_tree(agent))
            checks.append(lambda item: item.get("deviceId") in devices)
        if statuses:
            checks.append(lambda item: item.get("status") in statuses)
        return checks

    def pending(self, devices, delivered):
        """The PENDING operations of these devices not handed out yet."""
        return [op for op in self.items if op["status"] == "PENDING" and op["deviceId"] in devices
                and op["id"] not in delivered]
