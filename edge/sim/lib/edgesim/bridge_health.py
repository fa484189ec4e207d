"""Service registration and health of the mapper, and the built-in bridge's own health, on
the local broker.

thin-edge.io: crates/core/tedge_api/src/health.rs (the `te/device/main/service/<name>` topics,
`{"status":"up","pid":…,"time":…}` retained, "down" as the last will); the c8y mapper announces
itself as `tedge-mapper-<topic prefix>` (crates/core/tedge_mapper/src/c8y/mapper.rs), whatever
its systemd unit is called. The built-in bridge (crates/extensions/tedge_mqtt_bridge/src/lib.rs
and health.rs) keeps a local MQTT connection of its own: it reports
`tedge-mapper-bridge-<topic prefix>` retained `{"status":"up"}` while it is connected to the
cloud, with `{"status":"down"}` as that connection's last will, and forwards
`<prefix>/s/uat` token requests to the cloud, whose answer comes back on `<prefix>/s/dat`."""

import json
import os
import threading
import time

from . import common
from .cloud_session import log

# How often the bridge looks at its cloud connection.
BRIDGE_CHECK_SECONDS = 1.0


class ServiceHealth:
    """Mixed into the mapper: needs self.prefix, self.session, self.settings, self.stopping
    and self.client."""

    def mapper_service_name(self):
        return common.mapper_service_name(self.prefix)

    def health_topic(self):
        return common.service_health_topic(self.mapper_service_name())

    def set_health_will(self, client):
        client.will_set(self.health_topic(), json.dumps({"status": "down"}), qos=1, retain=True)

    def announce_up(self, client):
        name = self.mapper_service_name()
        client.publish("te/device/main/service/" + name,
                       json.dumps({"@type": "service", "type": "service", "name": name}),
                       qos=1, retain=True)
        client.publish(self.health_topic(), json.dumps({"status": "up", "pid": os.getpid(),
                                                        "time": time.time()}), qos=1, retain=True)

    def announce_down(self):
        self.client.publish(self.health_topic(), json.dumps({"status": "down"}), qos=1, retain=True)

    # ----- the built-in bridge -----
    def start_bridge(self):
        """The bridge's own local connection. It is never closed cleanly: when the mapper
        ends, however it ends, the broker publishes the bridge's last will."""
        import paho.mqtt.client as mqtt
        name = common.bridge_service_name(self.prefix)
        health = common.service_health_topic(name)
        state = {"up": None}
        client = mqtt.Client(client_id=name, clean_session=True)
        client.will_set(health, json.dumps({"status": "down"}), qos=1, retain=True)

        def report(up):
            if up != state["up"]:
                state["up"] = up
                client.publish(health, json.dumps({"status": "up" if up else "down"}),
                               qos=1, retain=True)

        def on_connect(cli, _userdata, _flags, rc):
            if rc == 0:
                state["up"] = None
                cli.subscribe(self.prefix + "/s/uat", 1)

        def on_message(cli, _userdata, message):
            if message.topic == self.prefix + "/s/uat" and self.cloud_reachable():
                cli.publish(self.prefix + "/s/dat", "71," + (self.session.token or ""), qos=1)

        def watch():
            while not self.stopping:
                report(self.cloud_reachable())
                time.sleep(BRIDGE_CHECK_SECONDS)

        common.connect_local(client, self.settings, lambda: self.stopping, on_connect, on_message)
        self.bridge_client = client
        threading.Thread(target=watch, daemon=True).start()
        log("built-in bridge %s started" % name)

    def cloud_reachable(self):
        """The bridge's cloud connection: its TLS client needs the device's certificate and
        key (read as the mapper's user), the session opens and the tenant answers."""
        for key in ("device.cert_path", "device.key_path"):
            try:
                with open(self.settings[key], "rb"):
                    pass
            except OSError as exc:
                self.bridge_problem("cannot read %s: %s" % (key, exc))
                return False
        if not self.session.open():
            return False
        try:
            status, _ = common.cloud_request("GET", "/_edge/ping", tenant=self.settings["url"],
                                             timeout=2.0)
        except common.CloudError:
            return False
        return status == 200

    def bridge_problem(self, text):
        """Logged once per distinct problem, not at every look."""
        if getattr(self, "_bridge_problem", None) != text:
            self._bridge_problem = text
            log("ERROR built-in bridge: " + text)
