"""tedge-mapper c8y: the Cumulocity mapper of the thin-edge.io stand-in.

Bridges one cloud profile: thin-edge.io messages (te/...) and the profile's SmartREST
topic on the local broker go to the simulated cloud; the local Cumulocity proxy serves
HTTP on the profile's c8y.proxy.bind.port; cloud operations run as the definition files
under /etc/tedge/operations/c8y say. This module holds the process and its MQTT session to
the local broker (thin-edge.io: crates/core/tedge_mapper/src/c8y/mapper.rs and
crates/extensions/c8y_mapper_ext/src/actor.rs); each concern lives in the module of the same
name as in thin-edge.io: entity_store, converter, signals, custom_operations, proxy,
bridge_health, with the cloud connection in cloud_session."""

import fcntl
import os
import queue
import signal
import sys
import threading
import time

from . import common, config
from .bridge_health import ServiceHealth
from .cloud_session import Session, log
from .converter import Converter
from .custom_operations import CustomOperations
from .log_upload import LogUpload
from .entity_store import EntityStore
from .proxy import LocalProxy
from .signals import Signals


class Mapper(EntityStore, Converter, Signals, CustomOperations, LogUpload, LocalProxy, ServiceHealth):
    def __init__(self, profile, settings):
        self.profile = profile
        self.settings = settings
        self.device_id = settings["device.id"]
        self.prefix = settings.get("bridge.topic_prefix") or "c8y"
        self.service_name = common.mapper_service(profile)
        self.session = Session(settings, profile)
        self.entities = {}
        self.init_entity_store()
        self.alarm_mirror = {}
        self.queue = queue.Queue()
        self.client = None
        self.stopping = False
        self.supported = None

    def worker(self):
        while not self.stopping:
            topic, payload, retained = self.queue.get()
            self.deliver(topic, payload, retained)

    def deliver(self, topic, payload, retained=False):
        """Handles one message, retrying while the cloud cannot take it."""
        attempts = 0
        while not self.stopping:
            try:
                self.handle(topic, payload, retained)
                return
            except common.CloudError as exc:
                # Kept in order until the cloud takes it, as the bridge would.
                if attempts == 0:
                    log("WARN %s: %s; retrying" % (topic, exc))
                attempts += 1
                time.sleep(0.5)
            except (ValueError, KeyError, TypeError) as exc:
                log("WARN dropped message on %s: %s" % (topic, exc))
                return

    # ----- MQTT -----
    def start_mqtt(self):
        import paho.mqtt.client as mqtt
        # A persistent session under the topic prefix's name (thin-edge.io:
        # crates/core/tedge_mapper/src/core/mapper.rs, `tedge-mapper-<prefix>`): the broker
        # keeps QoS 1 messages for it while it is down and drops QoS 0 ones. The
        # subscriptions are renewed at each start, which also brings the retained
        # registrations back into the entity store.
        client = mqtt.Client(client_id=mapper_client_id(self.prefix), clean_session=False)
        self.set_health_will(client)

        def on_connect(cli, _userdata, _flags, rc):
            if rc != 0:
                log("WARN broker refused the connection: %s" % rc)
                return
            # The internal alarm copies first, so they are known before the retained alarms.
            cli.subscribe([(self.prefix + "-internal/alarms/#", 1), ("te/#", 1),
                           (self.prefix + "/s/us", 1)])
            self.announce_up(cli)
            log("connected to the local broker")

        def on_message(_cli, _userdata, message):
            self.queue.put((message.topic, bytes(message.payload), bool(message.retain)))

        common.connect_local(client, self.settings, lambda: self.stopping, on_connect, on_message)
        self.client = client

    def stop(self, *_):
        self.stopping = True
        if self.client is not None:
            self.announce_down()
            time.sleep(0.1)
            self.client.disconnect()
        log("stopped")
        os._exit(0)


def mapper_client_id(prefix):
    return "tedge-mapper-" + prefix


def main(argv):
    args = list(argv)
    if not args or args[0] != "c8y":
        common.eprint("Error: tedge-mapper: the only supported cloud is 'c8y'")
        return 1
    profile = ""
    if "--profile" in args:
        index = args.index("--profile")
        profile = args[index + 1] if index + 1 < len(args) else ""
    else:
        for arg in args:
            if arg.startswith("--profile="):
                profile = arg.split("=", 1)[1]
        profile = profile or os.environ.get("TEDGE_CLOUD_PROFILE", "")
    if profile and not common.valid_profile(profile):
        common.eprint("Error: invalid profile name '%s'" % profile)
        return 1
    service = common.mapper_service(profile)
    os.makedirs(common.LOCK_DIR, exist_ok=True)
    lock = open(os.path.join(common.LOCK_DIR, service + ".lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        common.eprint("Error: Another instance of %s is running." % service)
        return 1
    settings = config.profile_settings(profile)
    for key in ("url", "device.id"):
        if not settings.get(key):
            common.eprint("Error: %s: the configuration key c8y.%s is not set%s"
                          % (service, key, " for profile " + profile if profile else ""))
            return 1
    log("starting %s (profile %s, device %s, tenant %s)"
        % (service, profile or "<none>", settings["device.id"], settings["url"]))
    mapper = Mapper(profile, settings)
    signal.signal(signal.SIGTERM, mapper.stop)
    signal.signal(signal.SIGINT, mapper.stop)
    mapper.start_proxy()
    mapper.start_bridge()
    threading.Thread(target=mapper.worker, daemon=True).start()
    mapper.start_mqtt()
    threading.Thread(target=mapper.operations_loop, daemon=True).start()
    while True:
        if not mapper.session.token:
            mapper.session.open()
        time.sleep(1)


def run():
    common.trace("tedge-mapper", sys.argv[1:], 0, "start")
    sys.exit(main(sys.argv[1:]))
