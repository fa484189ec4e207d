"""SmartREST 2.0 static templates, as Cumulocity's documentation lists them under
"SmartREST 2.0 static templates" (100 device, 101 child device, 102 service creation or
update, 114 supported
operations, 118 supported logs, 200 measurement, 301-304 alarms by severity, 306 clear alarm, 400 event).
Measurements, alarms and events are made by their resources' own create, so a line is
held to the same rules as a REST request. Each line of a message is taken on its own: a
line that fails is logged with its error (Cumulocity answers it on the device's error
topic) and the next line is still taken."""

import csv

from .rest import HttpError, log, now_iso
from .user import device_user

ALARM_SEVERITIES = {"301": "CRITICAL", "302": "MAJOR", "303": "MINOR", "304": "WARNING"}


class LineError(Exception):
    pass


def arg(args, index, default=""):
    return args[index] if len(args) > index and args[index] else default


class SmartRest:
    def __init__(self, tenant):
        self.tenant = tenant
        self.lines = []

    def handle(self, session, lines, device=None):
        """Takes a message's lines; answers the errors of those that failed, numbered from 1.
        device: the external id of a child device the lines are for (the topic
        <prefix>/s/us/<external id>), in the session's device tree."""
        tenant = self.tenant
        errors = []
        with tenant.lock:
            root = tenant.inventory.mos.get(session["mo_id"])
            if device:
                child = tenant.inventory.device(device)
                tree = tenant.inventory.device_tree(session["mo_id"])
                root = child if child is not None and child["id"] in tree else None
            for number, line in enumerate(lines, start=1):
                entry = {"device": session["device_id"], "line": line, "time": now_iso()}
                self.lines.append(entry)
                try:
                    fields = next(csv.reader([line]))
                except (StopIteration, csv.Error):
                    continue
                if not fields or root is None:
                    continue
                try:
                    self.template(session, root, fields[0], fields[1:])
                except (HttpError, LineError) as exc:
                    entry["error"] = str(exc)
                    errors.append({"line": number, "template": fields[0], "message": str(exc)})
                    log("SmartREST line %d of %s refused: %s" % (number, session["device_id"], exc))
            tenant.lock.notify_all()
        return 200, {"errors": errors}

    def template(self, session, root, code, args):
        tenant = self.tenant
        source = {"id": root["id"]}
        if code == "100" and args:
            root["name"] = args[0] or root["name"]
            if arg(args, 1):
                root["type"] = args[1]
        elif code == "101" and args:
            _, created = tenant.inventory.ensure_device(
                args[0], arg(args, 1, args[0]), arg(args, 2, "c8y_Device"), parent=root["id"],
                tenant=session["tenant"], hide=bool(tenant.faults.get("identity_after_sync")),
                owner=device_user(session))
            if not created:
                log("101 for existing child %s ignored" % args[0])
        elif code == "102":
            # 102,external id,service type,name,status: all mandatory. Creates the service as a
            # child addition of the device, or updates the one with this external id (the
            # way thin-edge.io's mapper reports a service's health).
            if len(args) < 4 or not all(args[:4]):
                raise LineError("external id, service type, name and status are mandatory")
            tenant.inventory.ensure_service(args[0], args[2], args[1], args[3], root["id"],
                                            tenant=session["tenant"], owner=device_user(session))
        elif code == "114":
            root["c8y_SupportedOperations"] = args
        elif code == "118":
            root["c8y_SupportedLogs"] = args
        elif code == "200":
            # 200,fragment,series,value[,unit[,time]]
            if len(args) < 3:
                raise LineError("fragment, series and value are mandatory")
            try:
                value = float(args[2])
            except ValueError:
                raise LineError("value '%s' is not a number" % args[2]) from None
            series = {"value": value}
            if arg(args, 3):
                series["unit"] = args[3]
            tenant.measurements.create({"source": source, "type": args[0], "time": arg(args, 4, now_iso()),
                                        args[0]: {args[1]: series}})
        elif code in ALARM_SEVERITIES and args:
            # 30x,type[,text[,time]]
            tenant.alarms.create({"source": source, "type": args[0], "text": arg(args, 1, args[0]),
                                  "severity": ALARM_SEVERITIES[code], "time": arg(args, 2, now_iso())})
        elif code == "306" and args:
            tenant.alarms.clear(root["id"], args[0])
        elif code == "400":
            # 400,type,text[,time]
            tenant.events.create({"source": source, "type": arg(args, 0), "text": arg(args, 1),
                                  "time": arg(args, 2, now_iso())})
        else:
            raise LineError("no template %s with %d fields" % (code, len(args)))
