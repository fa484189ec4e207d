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
# The messages thin-edge.io's bridge keeps in flight to the cloud (tedge_mqtt_bridge/src/lib.rs,
# `in_flight`): the stand-in sends one request at a time, so a slow tenant's delay is shared
# by that many (the simulated tenant divides it for requests that carry BRIDGE_HEADER).
BRIDGE_IN_FLIGHT = 100
BRIDGE_HEADER = "X-Edge-Bridge"
BRIDGE_HEADERS = {"Accept": "application/json", "Content-Type": "application/json",
                  BRIDGE_HEADER: "1"}
# The forwarding connection's network loop waits with a message until the tenant took it;
# a keepalive longer than any outage keeps the broker from ending the session meanwhile.
FORWARD_KEEPALIVE = 3600


def forward_topic(prefix):
    """Where the mapper leaves what it sends to the cloud, for the bridge to take it."""
    return prefix + "/_edge/forward"


class ServiceHealth:
    """Mixed into the mapper: needs self.prefix, self.session, self.settings, self.stopping,
    self.client, self.until_taken and the converter's _check."""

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

    # ----- what the mapper sends to the cloud -----
    def forward(self, method, path, body, topic):
        """Leaves one request for the tenant on the local broker (QoS 1), where the bridge
        takes it, as the mapper publishes its converted messages to the bridge's topics."""
        self.client.publish(forward_topic(self.prefix), json.dumps(
            {"method": method, "path": path, "body": body, "topic": topic}), qos=1)

    def start_forwarding(self):
        """The bridge's local half for what the mapper sends. As thin-edge.io's bridge
        (tedge_mqtt_bridge/src/lib.rs: the local session is persistent, clean_session false,
        with manual acks, and a message is acknowledged to the local broker only once the
        cloud acknowledged it), a message leaves the broker only when the tenant has it:
        paho acknowledges a QoS 1 message when on_message returns, and on_message returns
        when the tenant took the request. While the tenant is away the broker keeps the rest
        for this session, as many as Mosquitto's max_inflight_messages and
        max_queued_messages allow (20 and 1000 by default), and drops newer ones; a mapper
        that ends meanwhile finds them again at its next start."""
        import paho.mqtt.client as mqtt
        client = mqtt.Client(client_id=common.bridge_service_name(self.prefix) + "-out",
                             clean_session=False)

        smartrest = self.prefix + "/s/us"

        def on_connect(cli, _userdata, _flags, rc):
            if rc == 0:
                cli.subscribe([(forward_topic(self.prefix), 1), (smartrest, 1)])

        def on_message(_cli, _userdata, message):
            if message.topic == smartrest:
                # The SmartREST topic goes to the cloud as it is (the bridge's rule for
                # <prefix>/s/us), without the mapper.
                lines = [line for line in message.payload.decode(errors="replace").splitlines()
                         if line.strip()]
                if lines:
                    self.send_to_cloud("POST", "/_edge/smartrest", {"lines": lines}, smartrest)
                return
            self.forward_to_cloud(message.payload)

        common.connect_local(client, self.settings, lambda: self.stopping, on_connect, on_message,
                             keepalive=FORWARD_KEEPALIVE)
        self.forward_client = client

    def forward_to_cloud(self, payload):
        """Sends one forwarded request, retrying while the tenant cannot take it."""
        try:
            request = json.loads(payload)
            method, path, body, topic = (request["method"], request["path"], request.get("body"),
                                         request.get("topic", ""))
        except (ValueError, KeyError, TypeError) as exc:
            log("WARN dropped a forwarded message: %s" % exc)
            return
        self.send_to_cloud(method, path, body, topic)

    def send_to_cloud(self, method, path, body, topic):
        # Kept in order until the cloud takes it, as the bridge does; any other failure
        # drops the message, so that the network loop goes on.
        self.until_taken(topic, lambda: self._check(
            self.session.request(method, path, body, headers=BRIDGE_HEADERS), topic), Exception)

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
                                             timeout=2.0, headers={"Accept": "application/json",
                                                                   BRIDGE_HEADER: "1"})
        except common.CloudError:
            return False
        return status == 200

    def bridge_problem(self, text):
        """Logged once per distinct problem, not at every look."""
        if getattr(self, "_bridge_problem", None) != text:
            self._bridge_problem = text
            log("ERROR built-in bridge: " + text)
