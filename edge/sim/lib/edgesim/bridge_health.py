"""Service registration and health of the mapper on the local broker.

thin-edge.io: crates/core/tedge_api/src/health.rs (the `te/device/main/service/<name>` topics,
`{"status":"up","pid":…,"time":…}` retained, "down" as the last will) and, for the built-in
bridge's own health, crates/extensions/tedge_mqtt_bridge/src/health.rs."""

import json
import os
import time


class ServiceHealth:
    """Mixed into the mapper: needs self.service_name and self.client."""

    def health_topic(self):
        return "te/device/main/service/%s/status/health" % self.service_name

    def set_health_will(self, client):
        client.will_set(self.health_topic(), json.dumps({"status": "down"}), qos=1, retain=True)

    def announce_up(self, client):
        client.publish("te/device/main/service/" + self.service_name,
                       json.dumps({"@type": "service", "type": "service",
                                   "name": self.service_name}), qos=1, retain=True)
        client.publish(self.health_topic(), json.dumps({"status": "up", "pid": os.getpid(),
                                                        "time": time.time()}), qos=1, retain=True)

    def announce_down(self):
        self.client.publish(self.health_topic(), json.dumps({"status": "down"}), qos=1, retain=True)
