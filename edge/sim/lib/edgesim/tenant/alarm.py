"""Alarms, as Cumulocity's REST documentation defines them under "Alarms" (alarm API:
/alarm/alarms, newest first; type, text, severity and time are mandatory; an alarm of
the same source and type that is not cleared yet is not created again but counted,
"de-duplication": its count goes up and its time is the new one, any other change is
ignored; the type of an alarm cannot be changed; PUT on the collection changes every
alarm the filters select; resolved=true selects the cleared ones)."""

from .collection import Collection
from .rest import now_iso, require_object

SEVERITIES = {"CRITICAL", "MAJOR", "MINOR", "WARNING"}
STATUSES = {"ACTIVE", "ACKNOWLEDGED", "CLEARED"}


class Alarms(Collection):
    parts = ("alarm", "alarms")
    attribute, area, media = "alarms", "alarm", "alarm"
    mandatory = ("type", "text", "severity", "time")
    newest_first = True
    revertible = False
    updatable = countable = True
    fixed = ("id", "self", "source", "type", "time", "creationTime", "count", "firstOccurrenceTime")

    def store(self, body, source_id):
        severity = str(body["severity"]).upper()
        if severity not in SEVERITIES:
            raise self.unprocessable("Invalid severity %s" % body["severity"])
        status = str(body.get("status") or "ACTIVE").upper()
        if status not in STATUSES:
            raise self.unprocessable("Invalid status %s" % body["status"])
        extra = {k: v for k, v in body.items()
                 if k not in ("id", "self", "source", "type", "text", "severity", "time", "status",
                              "count", "creationTime", "firstOccurrenceTime")}
        alarm = self.raise_alarm(source_id, body["type"], body["text"], severity, body["time"], extra)
        if status != "ACTIVE":
            self.update(alarm, {"status": status})
        return alarm

    def raise_alarm(self, source, type_, text, severity, time_, extra):
        # An alarm that is not cleared yet (active or acknowledged) only counts a repetition.
        for alarm in self.items:
            if alarm["source"]["id"] == source and alarm["type"] == type_ and alarm["status"] != "CLEARED":
                alarm["count"] += 1
                alarm["time"] = time_
                return alarm
        alarm = {"id": self.tenant.new_id(), "source": {"id": source}, "type": type_, "text": text,
                 "severity": severity, "status": "ACTIVE", "time": time_, "count": 1,
                 "creationTime": now_iso(), "firstOccurrenceTime": time_}
        alarm.update(extra)
        self.items.append(alarm)
        return alarm

    def clear(self, source, type_):
        """Clears the source's alarms of the type (all types when None) not cleared yet."""
        cleared = 0
        for alarm in self.items:
            if alarm["source"]["id"] == source and alarm["status"] != "CLEARED" and (
                    type_ is None or alarm["type"] == type_):
                alarm["status"] = "CLEARED"
                alarm["clearedAt"] = now_iso()
                cleared += 1
        return cleared

    def check_changes(self, item, changes):
        if "type" in changes and changes["type"] != item["type"]:
            raise self.unprocessable("The type of an alarm cannot be changed")
        if "status" in changes and str(changes["status"]).upper() not in STATUSES:
            raise self.unprocessable("Invalid status %s" % changes["status"])
        if "severity" in changes and str(changes["severity"]).upper() not in SEVERITIES:
            raise self.unprocessable("Invalid severity %s" % changes["severity"])

    def normalise(self, key, value):
        return str(value).upper() if key in ("status", "severity") else value

    def updated(self, item, changes):
        if str(changes.get("status", "")).upper() == "CLEARED":
            item.setdefault("clearedAt", now_iso())

    def filters(self, query):
        checks = super().filters(query)
        statuses = [s.upper() for s in query.values("status")]
        severities = [s.upper() for s in query.values("severity")]
        if statuses:
            checks.append(lambda item: item.get("status") in statuses)
        if severities:
            checks.append(lambda item: item.get("severity") in severities)
        resolved = query.get("resolved")
        if resolved is not None:
            cleared = resolved.lower() == "true"
            checks.append(lambda item: (item.get("status") == "CLEARED") == cleared)
        return checks + self.time_filters(query, "createdFrom", "createdTo", "creationTime")

    def rest_collection(self, method, parts, query, body, base, view):
        if method == "PUT":
            changes = require_object(body, self.area)
            for alarm in self.select(query):
                self.update(alarm, changes)
            return 200, {}, "application/json"
        return super().rest_collection(method, parts, query, body, base, view)
