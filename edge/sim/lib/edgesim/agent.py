"""tedge-agent stand-in: announces itself on the local broker, registers entities that send
data before their registration (auto-registration), and stays up.

Auto-registration as thin-edge.io has it (crates/core/tedge_agent/src/entity_manager/server.rs
with crates/core/tedge_api/src/mqtt_topics.rs, default_topic_schema::parse): with
`agent.entity_store.auto_register` on (the default), the first data message on any channel of
an unknown default-scheme entity makes the agent publish its registration, retained, without an
external id: `{"@parent":"device/main//","@type":"child-device","name":"<segment>"}` (a
service: its device's first, then `{"@parent":"device/<device>//","@type":"service",
"name":"<service>"}`). Each mapper derives the external id from its own device id
(`<device id>:device:<segment>`). The agent republishes the other members of every
registration it sees as retained `te/<topic id>/twin/<key>`. An empty registration makes it
forget the entity and its descendants and clear their retained messages; nothing is deleted in
Cumulocity. The agent knows nothing of cloud profiles: its main device id is `device.id`, else
the default profile's device id, else the common name of the default profile's certificate;
without one it registers nothing.

Log upload and the file transfer service: log_manager."""

import fcntl
import json
import os
import signal
import sys
import threading
import time

from . import common, config
from .log_manager import LogManager, serve_file_transfer
from .entity_store import MAIN, default_external_id

DATA_CHANNELS = ("m", "e", "a", "twin", "status")


class AutoRegistration:
    """Which entities are registered, and the registrations the agent owes for the others."""

    def __init__(self, main_id, enabled):
        self.main_id = main_id
        self.enabled = enabled
        self.known = {MAIN}
        self.parents = {}
        self.retained = {}
        self.warned = set()

    def observe(self, topic, payload, retained=False):
        """Takes one message; returns the (topic, payload) messages to publish, retained:
        registrations owed, twin members of a registration, clears of a removed entity."""
        parts = topic.split("/")
        if len(parts) < 5 or parts[0] != "te":
            return []
        entity = "/".join(parts[1:5])
        if len(parts) > 5 and retained and payload.strip():
            self.retained.setdefault(entity, set()).add(topic)
        if len(parts) == 5:
            if not payload.strip():
                return self.remove(entity)
            try:
                body = json.loads(payload)
            except ValueError:
                return []
            if not isinstance(body, dict):
                return []
            self.known.add(entity)
            parent = body.get("@parent")
            self.parents[entity] = parent if isinstance(parent, str) else (
                "device/%s//" % parts[2] if parts[3] == "service" else MAIN)
            return [("%s/twin/%s" % (topic, key), json.dumps(value, separators=(",", ":")))
                    for key, value in body.items() if not key.startswith("@")]
        if (parts[5] not in DATA_CHANNELS or not payload.strip() or entity in self.known
                or not self.enabled or default_external_id("main", entity) is None):
            return []
        if not self.main_id:
            if entity not in self.warned:
                self.warned.add(entity)
                log("ERROR cannot register %s: the main device id is not set" % entity)
            return []
        owed = []
        device = "device/%s//" % parts[2]
        if entity != device and device not in self.known:
            owed.append(self.registration(device))
        owed.append(self.registration(entity))
        return owed

    def remove(self, entity):
        """An empty registration: the entity and its descendants are forgotten, and their
        retained messages (the descendants' registrations too) cleared."""
        doomed = [entity]
        for candidate in doomed:
            doomed += [e for e, parent in self.parents.items() if parent == candidate
                       and e not in doomed]
        clears = []
        for gone in doomed:
            if gone != entity and gone in self.known:
                clears.append(("te/" + gone, ""))
            clears += [(t, "") for t in sorted(self.retained.pop(gone, ()))]
            self.known.discard(gone)
            self.parents.pop(gone, None)
        return clears

    def registration(self, entity):
        """The default registration of a topic id (mqtt_topics.rs, default_topic_schema::parse):
        no external id, so each mapper derives its own from its device id."""
        self.known.add(entity)
        _, device, kind, name = entity.split("/")
        if kind == "service":
            body = {"@parent": "device/%s//" % device, "@type": "service", "name": name}
        else:
            body = {"@parent": MAIN, "@type": "child-device", "name": device}
        return "te/" + entity, json.dumps(body, separators=(",", ":"))


def log(message):
    print("%s tedge-agent %s" % (time.strftime("%H:%M:%S"), message), flush=True)


def main_device_id(flat):
    """The agent's main device id, as described above; None when there is none."""
    chosen = flat.get("device.id") or flat.get("c8y.device.id")
    if chosen:
        return chosen
    cert = flat.get("c8y.device.cert_path") or config.C8Y_KEYS["device.cert_path"]
    return config.certificate_common_name(cert)


def auto_register_setting(flat):
    return flat.get("agent.entity_store.auto_register", "true").strip().lower() != "false"


def main():
    os.makedirs(common.LOCK_DIR, exist_ok=True)
    lock = open(os.path.join(common.LOCK_DIR, "tedge-agent.lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        common.eprint("Error: Another instance of tedge-agent is running.")
        return 1
    import paho.mqtt.client as mqtt
    settings = config.profile_settings("")
    flat = config.load()
    registrar = AutoRegistration(main_device_id(flat), auto_register_setting(flat))
    topic = "te/device/main/service/tedge-agent"
    client = mqtt.Client(client_id="tedge-agent")
    client.will_set(topic + "/status/health", json.dumps({"status": "down"}), qos=1, retain=True)
    logs = LogManager(client)

    def on_connect(cli, _userdata, _flags, rc):
        if rc == 0:
            cli.publish(topic, json.dumps({"@type": "service", "type": "service",
                                           "name": "tedge-agent"}), qos=1, retain=True)
            cli.publish(topic + "/status/health", json.dumps(
                {"status": "up", "pid": os.getpid(), "time": time.time()}), qos=1, retain=True)
            cli.subscribe("te/#", 1)
            logs.announced = None
            print("%s tedge-agent connected to the local broker" % time.strftime("%H:%M:%S"), flush=True)

    def on_message(cli, _userdata, message):
        logs.observe(message.topic, bytes(message.payload))
        for out_topic, body in registrar.observe(message.topic,
                                                 message.payload.decode(errors="replace"),
                                                 bool(message.retain)):
            cli.publish(out_topic, body, qos=1, retain=True)
            log("published %s" % out_topic)

    def stop(*_):
        try:
            client.publish(topic + "/status/health", json.dumps({"status": "down"}), qos=1, retain=True)
            time.sleep(0.1)
            client.disconnect()
        finally:
            os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    client.on_connect = on_connect
    client.on_message = on_message
    client.reconnect_delay_set(0.2, 2)
    serve_file_transfer()
    threading.Thread(target=logs.watch, daemon=True).start()
    while True:
        try:
            client.connect(settings["mqtt.client.host"], settings["mqtt.client.port"], 30)
            break
        except OSError:
            time.sleep(0.2)
    client.loop_forever(retry_first_connection=True)
    return 0


def run():
    common.trace("tedge-agent", sys.argv[1:], 0, "start")
    sys.exit(main())
