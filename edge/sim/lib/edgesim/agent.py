"""tedge-agent stand-in: announces itself on the local broker and stays up."""

import fcntl
import json
import os
import signal
import sys
import time

from . import common, config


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
    topic = "te/device/main/service/tedge-agent"
    client = mqtt.Client(client_id="tedge-agent")
    client.will_set(topic + "/status/health", json.dumps({"status": "down"}), qos=1, retain=True)

    def on_connect(cli, _userdata, _flags, rc):
        if rc == 0:
            cli.publish(topic, json.dumps({"@type": "service", "type": "service",
                                           "name": "tedge-agent"}), qos=1, retain=True)
            cli.publish(topic + "/status/health", json.dumps(
                {"status": "up", "pid": os.getpid(), "time": time.time()}), qos=1, retain=True)
            print("%s tedge-agent connected to the local broker" % time.strftime("%H:%M:%S"), flush=True)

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
