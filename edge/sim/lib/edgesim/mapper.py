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
        self.client = None
        self.stopping = False
        self.supported = None
        self.active_commands = set()
        self.topic_filters = configured_topic_filters(settings.get("topics") or "")

    def takes(self, topic):
        """Whether the mapper subscribes to the topic: its SmartREST topic, the commands and
        signals of every entity, and the te/ topics of c8y.topics
        (c8y_mapper_ext/src/config.rs: the internal filter, AnyCommand and
        AnyCommandMetadata, then the configured topics)."""
        if not topic.startswith("te/"):
            return True
        parts = topic.split("/")
        if len(parts) >= 7 and parts[5] in ("cmd", "signal"):
            return True
        return any(topic_matches(f, topic) for f in self.topic_filters)

    def deliver(self, topic, payload, retained=False):
        """Handles one message, retrying while the cloud cannot answer what converting it
        needs (an entity's managed object); what it sends goes through the bridge."""
        self.until_taken(topic, lambda: self.handle(topic, payload, retained),
                         (ValueError, KeyError, TypeError))

    def until_taken(self, topic, attempt, droppable):
        """Runs attempt() until the cloud no longer stands in its way (CloudError); what
        comes after it waits, in order. An error of the droppable kinds drops the message.
        A stopping mapper leaves the message unacknowledged, for its next start."""
        attempts = 0
        while True:
            if self.stopping:
                while True:
                    time.sleep(1)
            try:
                attempt()
                return
            except common.CloudError as exc:
                if attempts == 0:
                    log("WARN %s: %s; retrying" % (topic, exc))
                attempts += 1
                time.sleep(0.5)
            except droppable as exc:
                log("WARN dropped message on %s: %r" % (topic, exc))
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
            cli.subscribe([(self.prefix + "-internal/alarms/#", 1), ("te/#", 1)])
            self.announce_up(cli)
            log("connected to the local broker")

        def on_message(_cli, _userdata, message):
            # Handled here, on the network loop: paho acknowledges the message when this
            # returns, after what it became is queued for the broker on the same connection.
            if self.takes(message.topic):
                self.deliver(message.topic, bytes(message.payload), bool(message.retain))

        # Set first: on_message forwards through it from the first message on.
        self.client = client
        common.connect_local(client, self.settings, lambda: self.stopping, on_connect, on_message)

    def stop(self, *_):
        self.stopping = True
        if self.client is not None:
            self.announce_down()
            time.sleep(0.1)
            self.client.disconnect()
        log("stopped")
        os._exit(0)


def valid_topic_filter(text):
    levels = text.split("/")
    if not text or "#" in levels[:-1]:
        return False
    return all(level in ("+", "#") or not ("+" in level or "#" in level) for level in levels)


def configured_topic_filters(text):
    """c8y.topics as the mapper reads it: comma-separated MQTT topic filters; an invalid one
    is left out with the mapper's warning."""
    filters = []
    for topic in (part.strip() for part in text.split(",")):
        if not topic:
            continue
        if valid_topic_filter(topic):
            filters.append(topic)
        else:
            log("WARN The configured topic '%s' is invalid and ignored." % topic)
    return filters


def topic_matches(topic_filter, topic):
    """MQTT filter matching: "+" one level, a last "#" any number of levels (none included)."""
    wanted, levels = topic_filter.split("/"), topic.split("/")
    for i, part in enumerate(wanted):
        if part == "#":
            return True
        if i >= len(levels) or (part != "+" and part != levels[i]):
            return False
    return len(wanted) == len(levels)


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
    mapper.start_forwarding()
    mapper.start_mqtt()
    threading.Thread(target=mapper.operations_loop, daemon=True).start()
    while True:
        if not mapper.session.token:
            mapper.session.open()
        time.sleep(1)


def run():
    common.trace("tedge-mapper", sys.argv[1:], 0, "start")
    sys.exit(main(sys.argv[1:]))
