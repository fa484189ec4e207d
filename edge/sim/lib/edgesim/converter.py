"""The mapper's converter: thin-edge.io messages on te/... and SmartREST lines to the tenant.

thin-edge.io: crates/extensions/c8y_mapper_ext/src/converter.rs (topic dispatch, twin,
health), crates/core/c8y_api/src/json_c8y.rs with crates/core/tedge_api/src/measurement/
(measurements), crates/extensions/c8y_mapper_ext/src/alarm_converter.rs (alarms) and
crates/core/tedge_api/src/event.rs (events)."""

import datetime
import json
import time
import urllib.parse

from . import common
from .cloud_session import log
from .entity_store import MAIN, default_external_id


# The mapper's journal of the alarms it converted (alarm_converter.rs, INTERNAL_ALARMS_TOPIC):
# a retained copy per alarm topic, read back at the next start.
INTERNAL_ALARMS = "c8y-internal/alarms/"
# How long after connecting the mapper compares the retained alarms it gets with its journal
# (thin-edge.io syncs at the alarm flow's first interval after the start).
ALARM_SYNC_SECONDS = 3.0


class Converter:
    """Mixed into the mapper: needs self.prefix, self.session, self.device_id, the entity
    store's external_id/resolve and the bridge's forward, which takes what goes to the
    tenant."""

    def handle(self, topic, payload):
        if topic.startswith(INTERNAL_ALARMS):
            self.alarm_journal[topic[len(INTERNAL_ALARMS):]] = payload
            return
        parts = topic.split("/")
        if len(parts) < 5 or parts[0] != "te":
            return
        entity = "/".join(parts[1:5])
        channel = parts[5:]
        text = payload.decode(errors="replace")
        if not channel:
            if not text.strip():
                self.deregister(entity)
                return
            registration = json.loads(text)
            for held_topic, held_payload in self.register(
                    entity, registration if isinstance(registration, dict) else {}):
                self.deliver(held_topic, held_payload)
            return
        kind, rest = channel[0], "/".join(channel[1:])
        if kind == "signal" and self.handle_signal(entity, rest, topic):
            return
        if kind not in ("m", "a", "e", "twin", "status"):
            return
        if not self.is_registered(entity):
            if default_external_id(self.device_id, entity) is not None:
                self.hold(entity, topic, payload)
            return
        source = self.resolve(entity)
        if source is None:
            return
        if kind == "m":
            try:
                measurement = convert_measurement(text, rest)
            except ValueError as exc:
                log("ERROR measurement on %s not sent: %s" % (topic, exc))
                return
            measurement["source"] = {"id": source}
            self.forward("POST", "/measurement/measurements", measurement, topic)
        elif kind == "a":
            if self.already_converted(topic, payload):
                return
            self.journal_alarm(topic, payload)
            if not text.strip():
                self.forward("PUT", "/alarm/alarms?" + urllib.parse.urlencode(
                    {"source": source, "type": rest, "status": "ACTIVE,ACKNOWLEDGED"}),
                    {"status": "CLEARED"}, topic)
                return
            data = json.loads(text)
            if not isinstance(data, dict):
                raise ValueError("alarm payload must be a JSON object")
            alarm = {k: v for k, v in data.items() if k not in ("text", "severity", "time")}
            alarm.update({"type": rest, "source": {"id": source},
                          "text": data.get("text") or rest,
                          "severity": str(data.get("severity") or "minor").upper()})
            alarm["time"] = iso_time(data["time"] if data.get("time") is not None else time.time())
            self.forward("POST", "/alarm/alarms", alarm, topic)
        elif kind == "e":
            data = json.loads(text) if text.strip() else {}
            if not isinstance(data, dict):
                raise ValueError("event payload must be a JSON object")
            event = {k: v for k, v in data.items() if k not in ("text", "time")}
            event.update({"type": rest, "source": {"id": source}, "text": data.get("text") or rest})
            event["time"] = iso_time(data["time"] if data.get("time") is not None else time.time())
            self.forward("POST", "/event/events", event, topic)
        elif kind == "twin":
            value = json.loads(text) if text.strip() else None
            self.forward("PUT", "/inventory/managedObjects/" + source, {rest: value}, topic)
        elif kind == "status" and rest == "health":
            self.convert_health(entity, text, topic)

    def already_converted(self, topic, payload):
        """An alarm the broker hands over again at a start, unchanged since the mapper last
        converted it, is not sent again (alarm_converter.rs, sync)."""
        return (time.monotonic() < getattr(self, "alarm_sync_until", 0)
                and self.alarm_journal.get(topic) == payload)

    def journal_alarm(self, topic, payload):
        self.alarm_journal[topic] = payload
        if self.client is not None:
            self.client.publish(INTERNAL_ALARMS + topic, payload, qos=1, retain=True)

    def convert_health(self, entity, text, topic):
        """A service's health as its Cumulocity service status, the way thin-edge.io's
        service_monitor.rs converts it: the service's registration again (SmartREST 102 with
        its external id, type, name and the status), on the parent device's SmartREST topic.
        Only "status" is taken ("unknown" when missing or empty; a text with a comma or a
        double quote in CSV quotes), every other member is dropped; a device's own health and
        a topic id naming a bridge are not converted."""
        parts = entity.split("/")
        if parts[2] != "service" or "bridge" in entity:
            return
        try:
            data = json.loads(text) if text.strip() else {}
        except ValueError:
            data = {}
        status = data.get("status") if isinstance(data, dict) else None
        if not isinstance(status, str) or not status:
            status = "unknown"
        ext, registration = self.registered.get(entity, (None, {}))
        owner = "device/%s//" % parts[1]
        parent = None if owner == MAIN else self.external_id(owner)
        line = ",".join(smartrest_field(field) for field in (
            "102", ext, registration.get("type") or "service",
            registration.get("name") or parts[3], status))
        body = {"lines": [line]}
        if parent:
            body["device"] = parent
        self.forward("POST", "/_edge/smartrest", body, topic)

    @staticmethod
    def _check(result, topic):
        status, body = result[0], result[1]
        if status >= 500:
            raise common.CloudError("cloud answered %d" % status, status)
        if status >= 400:
            log("WARN cloud rejected message on %s (%d): %s" % (topic, status, body))


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def convert_measurement(text, topic_type):
    """A thin-edge.io measurement as Cumulocity's measurement (without its source).

    As thin-edge.io's parser (crates/core/tedge_api/src/measurement/parser.rs) has it: every
    member is a number or a group of numbers; "time" is ISO-8601 text or Unix seconds and
    "type" text naming the measurement (over the topic's type); any other text member is
    skipped. A boolean or null member, or anything but a number inside a group, fails the whole
    message: ValueError, and nothing is sent."""
    try:
        data = json.loads(text)
    except ValueError as exc:
        raise ValueError("invalid JSON: %s" % exc) from None
    if not isinstance(data, dict):
        raise ValueError("a measurement is a JSON object")
    measurement = {"type": topic_type or "ThinEdgeMeasurement",
                   "time": iso_time(time.time())}
    for key, value in data.items():
        if key == "time":
            measurement["time"] = checked_time(value)
        elif key == "type":
            if not isinstance(value, str):
                raise ValueError("the member \"type\" is not text")
            measurement["type"] = value
        elif is_number(value):
            measurement[key] = {key: {"value": value}}
        elif isinstance(value, str):
            continue
        elif isinstance(value, dict):
            for name, member in value.items():
                if not is_number(member):
                    raise ValueError("the member \"%s\" of group \"%s\" is not a number"
                                     % (name, key))
            measurement[key] = {name: {"value": member} for name, member in value.items()}
        else:
            raise ValueError("the member \"%s\" is not a number or a group (%s)"
                             % (key, json.dumps(value)))
    return measurement


def checked_time(value):
    if is_number(value):
        return iso_time(value)
    if isinstance(value, str):
        try:
            datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
        except ValueError:
            raise ValueError("the time \"%s\" is not ISO-8601" % value) from None
        return value
    raise ValueError("the member \"time\" is not a time (%s)" % json.dumps(value))


def iso_time(value):
    if isinstance(value, (int, float)):
        stamp = time.gmtime(value)
        return time.strftime("%Y-%m-%dT%H:%M:%S", stamp) + ".%03dZ" % int((value % 1) * 1000)
    return str(value)


def smartrest_field(text):
    """One field of a SmartREST line, in CSV quotes when it holds a comma or a double quote
    (thin-edge.io's c8y_api smartrest csv writer)."""
    text = str(text)
    if "," in text or '"' in text:
        return '"%s"' % text.replace('"', '""')
    return text
