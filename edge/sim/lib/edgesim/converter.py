"""The mapper's converter: thin-edge.io messages on te/... and SmartREST lines to the tenant.

Alarms: the mapper keeps each alarm it sent, retained, on `<prefix>-internal/alarms/<topic>` and
reads these back at its start, so a retained alarm it gets again unchanged after a restart is
not sent again (a live one is); a clear empties the copy.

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


class Converter:
    """Mixed into the mapper: needs self.prefix, self.session, self.device_id, the entity
    store's external_id/resolve and the bridge's forward, which takes what goes to the
    tenant."""

    def alarm_mirror_topic(self, topic):
        """Where the mapper keeps, retained, the last alarm it sent for an alarm topic
        (alarm_converter.rs: the internal alarm topic under the topic prefix)."""
        return self.prefix + "-internal/alarms/" + topic

    def handle(self, topic, payload, retained=False):
        if self.handle_log_upload(topic, payload):
            return
        mirror = self.prefix + "-internal/alarms/"
        if topic.startswith(mirror):
            # Read back at the start (retained); the mapper's own copies pass by.
            if retained and payload:
                self.alarm_mirror[topic[len(mirror):]] = payload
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
            self._post(convert_measurement, "measurement", text, rest, source, topic)
        elif kind == "a":
            # An alarm the mapper sent already (a retained one it gets again after a restart)
            # is not sent again.
            if retained and payload and self.alarm_mirror.get(topic) == payload:
                return
            self.mirror_alarm(topic, payload)
            if not text.strip():
                self.forward("PUT", "/alarm/alarms?" + urllib.parse.urlencode(
                    {"source": source, "type": rest, "status": "ACTIVE,ACKNOWLEDGED"}),
                    {"status": "CLEARED"}, topic)
                return
            self._post(convert_alarm, "alarm", text, rest, source, topic)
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
            # A service's type is its serviceType: its managed object's type stays c8y_Service.
            fragment = "serviceType" if rest == "type" and entity.split("/")[2] == "service" \
                else rest
            self.forward("PUT", "/inventory/managedObjects/" + source, {fragment: value}, topic)
        elif kind == "status" and rest == "health":
            self.convert_health(entity, text, topic)

    def convert_health(self, entity, text, topic):
        """A service's health as its Cumulocity service status, the way thin-edge.io's
        service_monitor.rs converts it: the service's registration again (SmartREST 102 with
        its external id, type, name and the status), on the parent device's SmartREST topic.
        Only "status" is taken ("unknown" when missing or empty; a text with a comma or a
        double quote in CSV quotes), every other member is dropped; a device's own health is
        not converted. The built-in bridge's service (`tedge-mapper-bridge-<prefix>`) is a
        service like any other: its health is converted too."""
        parts = entity.split("/")
        if parts[2] != "service":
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

    def mirror_alarm(self, topic, payload):
        if payload:
            self.alarm_mirror[topic] = payload
        else:
            self.alarm_mirror.pop(topic, None)
        if getattr(self, "client", None) is not None:
            self.client.publish(self.alarm_mirror_topic(topic), payload, qos=1, retain=True)

    def _post(self, convert, what, text, topic_type, source, topic):
        """Converts a measurement or an alarm and sends it; one that fails conversion is
        logged and dropped."""
        try:
            body = convert(text, topic_type)
        except ValueError as exc:
            log("ERROR %s on %s not sent: %s" % (what, topic, exc))
            return
        body["source"] = {"id": source}
        path = "/measurement/measurements" if what == "measurement" else "/alarm/alarms"
        self.forward("POST", path, body, topic)

    @staticmethod
    def _check(result, topic):
        status, body = result[0], result[1]
        if status >= 500:
            raise common.CloudError("cloud answered %d" % status, status)
        if status >= 400:
            log("WARN cloud rejected message on %s (%d): %s" % (topic, status, body))


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


# The severities thin-edge.io's mapper knows, exactly as written (c8y_api/src/json_c8y.rs,
# AlarmSeverity::try_from): any other text raises the alarm as MINOR.
ALARM_SEVERITIES = ("critical", "major", "minor", "warning")


def convert_alarm(text, topic_type):
    """A thin-edge.io alarm as Cumulocity's alarm (without its source), as
    crates/core/c8y_api/src/json_c8y.rs and tedge_api/src/alarm.rs have it: "severity" is one
    of ALARM_SEVERITIES in lower case, anything else (another word, another letter case, none)
    gives MINOR; "text" defaults to the alarm type; a "text" or "severity" that is not a string
    fails the alarm (ValueError, nothing is sent); a payload "type" names the alarm over the
    topic's; every other member is a fragment."""
    data = json.loads(text) if text.strip() else {}
    if not isinstance(data, dict):
        raise ValueError("alarm payload must be a JSON object")
    for key in ("text", "severity"):
        if data.get(key) is not None and not isinstance(data[key], str):
            raise ValueError("the member \"%s\" is not text (%s)" % (key, json.dumps(data[key])))
    alarm_type = data["type"] if isinstance(data.get("type"), str) and data["type"] else topic_type
    alarm = {k: v for k, v in data.items()
             if k not in ("text", "severity", "time", "type", "externalSource")}
    severity = data.get("severity")
    alarm.update({"type": alarm_type,
                  "text": data["text"] if data.get("text") is not None else alarm_type,
                  "severity": severity.upper() if severity in ALARM_SEVERITIES else "MINOR"})
    alarm["time"] = iso_time(data["time"] if data.get("time") is not None else time.time())
    return alarm


# thin-edge.io before 2.0.0 reads an integer member through i32 (below zero) or u32
# (parser.rs, visit_i64/visit_u64) and fails the whole message when it does not fit; 2.0.0
# takes 64-bit integers ("fail to parse measurements larger than u32" mended). A number with
# a fraction or an exponent is a float on every version.
INT32_RANGE = (-2 ** 31, 2 ** 32 - 1)


def checked_number(key, value):
    if (isinstance(value, int) and not INT32_RANGE[0] <= value <= INT32_RANGE[1]
            and common.plays_before("2.0.0")):
        raise ValueError("Number out-of-range: the \"%s\" value is too large to be represented"
                         " as a float64." % key)
    return value


def convert_measurement(text, topic_type):
    """A thin-edge.io measurement as Cumulocity's measurement (without its source).

    As thin-edge.io's parser (crates/core/tedge_api/src/measurement/parser.rs) has it: every
    member is a number or a group of numbers; "time" is ISO-8601 text or Unix seconds and
    "type" text naming the measurement (over the topic's type); any other text member is
    skipped. A boolean or null member, anything but a number inside a group, or (before 2.0.0)
    an integer outside INT32_RANGE fails the whole message: ValueError, and nothing is sent."""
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
            measurement[key] = {key: {"value": checked_number(key, value)}}
        elif isinstance(value, str):
            continue
        elif isinstance(value, dict):
            for name, member in value.items():
                if not is_number(member):
                    raise ValueError("the member \"%s\" of group \"%s\" is not a number"
                                     % (name, key))
            measurement[key] = {name: {"value": checked_number(name, member)}
                                for name, member in value.items()}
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
