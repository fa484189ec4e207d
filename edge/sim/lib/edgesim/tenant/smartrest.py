"""SmartREST 2.0 static templates, as Cumulocity's documentation lists them under
"SmartREST 2.0 static templates" (100 device, 101 child device, 102 service, 114 supported
operations, 200 measurement, 301-304 alarms by severity, 306 clear alarm, 400 event).
Each line of a message is taken on its own."""

import csv

from .rest import log, now_iso
from .user import device_user

ALARM_SEVERITIES = {"301": "CRITICAL", "302": "MAJOR", "303": "MINOR", "304": "WARNING"}


class SmartRest:
    def __init__(self, tenant):
        self.tenant = tenant
        self.lines = []

    def handle(self, session, lines):
        tenant = self.tenant
        with tenant.lock:
            root = tenant.inventory.mos.get(session["mo_id"])
            for line in lines:
                self.lines.append({"device": session["device_id"], "line": line, "time": now_iso()})
                try:
                    fields = next(csv.reader([line]))
                except (StopIteration, csv.Error):
                    continue
                if not fields or root is None:
                    continue
                self.template(session, root, fields[0], fields[1:])
            tenant.lock.notify_all()
        return 200, {}

    def template(self, session, root, code, args):
        tenant = self.tenant
        faults = tenant.faults
        if code == "100" and args:
            root["name"] = args[0] or root["name"]
            if len(args) > 1 and args[1]:
                root["type"] = args[1]
        elif code == "101" and args:
            _, created = tenant.inventory.ensure_device(
                args[0], args[1] if len(args) > 1 and args[1] else args[0],
                args[2] if len(args) > 2 and args[2] else "c8y_Device", parent=root["id"],
                tenant=session["tenant"], hide=bool(faults.get("identity_after_sync")), owner=device_user(session))
            if not created:
                log("101 for existing child %s ignored" % args[0])
        elif code == "102" and args:
            tenant.inventory.ensure_device(
                args[0], args[2] if len(args) > 2 else args[0], args[1] if len(args) > 1 else "service",
                parent=root["id"], addition=True, tenant=session["tenant"], owner=device_user(session),
                fragments={"serviceType": args[1] if len(args) > 1 else "",
                           "status": args[3] if len(args) > 3 else "up", "c8y_IsService": {}})
        elif code == "114":
            root["c8y_SupportedOperations"] = args
        elif code == "200" and len(args) >= 3:
            value = float(args[2])
            fragment = {args[1]: {"value": value}}
            if len(args) > 3 and args[3]:
                fragment[args[1]]["unit"] = args[3]
            tenant.measurements.items.append({"id": tenant.new_id(), "source": {"id": root["id"]},
                                              "type": args[0], "time": now_iso(), args[0]: fragment})
        elif code in ALARM_SEVERITIES and args:
            tenant.alarms.raise_alarm(root["id"], args[0], args[1] if len(args) > 1 else args[0],
                                      ALARM_SEVERITIES[code], now_iso(), {})
        elif code == "306" and args:
            tenant.alarms.clear(root["id"], args[0])
        elif code == "400" and len(args) >= 2:
            tenant.events.items.append({"id": tenant.new_id(), "source": {"id": root["id"]},
                                        "type": args[0], "text": args[1], "time": now_iso()})
