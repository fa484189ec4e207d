"""The mapper's converter: thin-edge.io messages on te/... and SmartREST lines to the tenant.

thin-edge.io: crates/extensions/c8y_mapper_ext/src/converter.rs (topic dispatch, twin,
health), crates/core/c8y_api/src/json_c8y.rs with crates/core/tedge_api/src/measurement/
(measurements), crates/extensions/c8y_mapper_ext/src/alarm_converter.rs (alarms) and
crates/core/tedge_api/src/event.rs (events)."""

import json
import time
import urllib.parse

from . import common
from .cloud_session import log


class Converter:
    """Mixed into the mapper: needs self.prefix, self.session, self.device_id and the entity
    store's external_id/resolve."""

    def handle(self, topic, payload):
        if topic == self.prefix + "/s/us":
            lines = [line for line in payload.decode(errors="replace").splitlines() if line.strip()]
            if lines:
                self._check(self.session.request("POST", "/_edge/smartrest", {"lines": lines}), topic)
            return
        parts = topic.split("/")
        if len(parts) < 5 or parts[0] != "te":
            return
        entity = "/".join(parts[1:5])
        channel = parts[5:]
        text = payload.decode(errors="replace")
        if not channel:
            if text.strip():
                registration = json.loads(text)
                if self.external_id(entity) != self.device_id:
                    self.resolve(entity, registration if isinstance(registration, dict) else {})
            return
        kind, rest = channel[0], "/".join(channel[1:])
        if kind == "signal" and self.handle_signal(entity, rest, topic):
            return
        if kind not in ("m", "a", "e", "twin", "status"):
            return
        source = self.resolve(entity)
        if source is None:
            return
        if kind == "m":
            data = json.loads(text)
            if not isinstance(data, dict):
                raise ValueError("measurement payload must be a JSON object")
            measurement = {"type": rest or "ThinEdgeMeasurement", "source": {"id": source}}
            stamp = data.pop("time", None)
            measurement["time"] = iso_time(stamp if stamp is not None else time.time())
            for key, value in data.items():
                if isinstance(value, bool):
                    continue
                if isinstance(value, (int, float)):
                    measurement[key] = {key: {"value": value}}
                elif isinstance(value, dict):
                    series = {k: {"value": v} for k, v in value.items()
                              if isinstance(v, (int, float)) and not isinstance(v, bool)}
                    if series:
                        measurement[key] = series
            self._check(self.session.request("POST", "/measurement/measurements", measurement), topic)
        elif kind == "a":
            if not text.strip():
                self._check(self.session.request(
                    "PUT", "/alarm/alarms?" + urllib.parse.urlencode(
                        {"source": source, "type": rest, "status": "ACTIVE,ACKNOWLEDGED"}),
                    {"status": "CLEARED"}), topic)
                return
            data = json.loads(text)
            if not isinstance(data, dict):
                raise ValueError("alarm payload must be a JSON object")
            alarm = {k: v for k, v in data.items() if k not in ("text", "severity", "time")}
            alarm.update({"type": rest, "source": {"id": source},
                          "text": data.get("text") or rest,
                          "severity": str(data.get("severity") or "minor").upper()})
            alarm["time"] = iso_time(data["time"] if data.get("time") is not None else time.time())
            self._check(self.session.request("POST", "/alarm/alarms", alarm), topic)
        elif kind == "e":
            data = json.loads(text) if text.strip() else {}
            if not isinstance(data, dict):
                raise ValueError("event payload must be a JSON object")
            event = {k: v for k, v in data.items() if k not in ("text", "time")}
            event.update({"type": rest, "source": {"id": source}, "text": data.get("text") or rest})
            event["time"] = iso_time(data["time"] if data.get("time") is not None else time.time())
            self._check(self.session.request("POST", "/event/events", event), topic)
        elif kind == "twin":
            value = json.loads(text) if text.strip() else None
            self._check(self.session.request("PUT", "/inventory/managedObjects/" + source,
                                             {rest: value}), topic)
        elif kind == "status" and rest == "health" and "/service/" in "/" + entity + "/":
            data = json.loads(text) if text.strip() else {}
            status = data.get("status", "unknown") if isinstance(data, dict) else "unknown"
            self._check(self.session.request("PUT", "/inventory/managedObjects/" + source,
                                             {"status": status}), topic)

    @staticmethod
    def _check(result, topic):
        status, body = result[0], result[1]
        if status >= 500:
            raise common.CloudError("cloud answered %d" % status, status)
        if status >= 400:
            log("WARN cloud rejected message on %s (%d): %s" % (topic, status, body))


def iso_time(value):
    if isinstance(value, (int, float)):
        stamp = time.gmtime(value)
        return time.strftime("%Y-%m-%dT%H:%M:%S", stamp) + ".%03dZ" % int((value % 1) * 1000)
    return str(value)
