"""tedge-agent stand-in: announces itself on the local broker, registers entities that send
data before their registration (auto-registration), and stays up.

Auto-registration as thin-edge.io has it (crates/core/tedge_agent/src/entity_manager/server.rs
with crates/core/tedge_api/src/entity_store.rs): with `agent.entity_store.auto_register` on
(the default), the first data message of an unknown default-scheme entity makes the agent
publish its registration, retained, with the external id derived from the agent's own main
device id (`<main device id>:device:<child>`, `...:service:<name>`). The agent knows nothing of
cloud profiles: its main device id is `device.id`, else the default profile's device id, else
the common name of the default profile's certificate; without one it registers nothing."""

import fcntl
import json
import os
import signal
import sys
import time

from . import common, config
from .entity_store import MAIN, default_external_id

DATA_CHANNELS = ("m", "e", "a", "twin", "status")


class AutoRegistration:
    """Which entities are registered, and the registrations the agent owes for the others."""

    def __init__(self, main_id, enabled):
        self.main_id = main_id
        self.enabled = enabled
        self.known = {MAIN}
        self.warned = set()

    def observe(self, topic, payload):
        """Takes one message; returns the (topic, payload) registrations to publish, retained."""
        parts = topic.split("/")
        if len(parts) < 5 or parts[0] != "te":
            return []
        entity = "/".join(parts[1:5])
        if len(parts) == 5:
            if payload.strip():
                self.known.add(entity)
            else:
                self.known.discard(entity)
            return []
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

    def registration(self, entity):
        self.known.add(entity)
        device = entity.split("/")[1]
        if entity.split("/")[2] == "service":
            body = {"@type": "service", "@parent": "device/%s//" % device}
        else:
            body = {"@type": "child-device", "@parent": MAIN}
        body["@id"] = default_external_id(self.main_id, entity)
        return "te/" + entity, json.dumps(body)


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

    def on_connect(cli, _userdata, _flags, rc):
        if rc == 0:
            cli.publish(topic, json.dumps({"@type": "service", "type": "service",
                                           "name": "tedge-agent"}), qos=1, retain=True)
            cli.publish(topic + "/status/health", json.dumps(
                {"status": "up", "pid": os.getpid(), "time": time.time()}), qos=1, retain=True)
            cli.subscribe("te/#", 1)
            print("%s tedge-agent connected to the local broker" % time.strftime("%H:%M:%S"), flush=True)

    def on_message(cli, _userdata, message):
        for reg_topic, body in registrar.observe(message.topic,
                                                 message.payload.decode(errors="replace")):
            cli.publish(reg_topic, body, qos=1, retain=True)
            log("registered %s" % reg_topic[3:])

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
