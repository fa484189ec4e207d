"""What the plug-in owes Cumulocity once a fault is over, without a restart of the host: the
configured position, sent once the connection first works in the process (onboarding that
failed at start-up and recovered later), and the connector service's retained registration
and health, announced again after a broker that lost them; and the host's error while the
broker is stopped, which names the broker and its address."""

import json

import pytest

from fault_helpers import MqttCapture
from host_driver import (device, enroll, onboarded, persisted_error, pids, processes, read_host,
                         telemetry, wait_until, write_host)
from test_connector_service import (HEALTH_TOPIC, SERVICE_TOPIC, listed_services,
                                    wait_listed)

pytestmark = pytest.mark.runner

LOCATION = {"location_lat": "47.0707", "location_lng": "15.4395", "location_alt": "353"}
POSITION = {"alt": 353, "lat": 47.0707, "lng": 15.4395}
BROKER_REFUSED = ("The local MQTT broker (Mosquitto, 127.0.0.1:1883) refused the connection: "
                  "it is not running or not listening there. Error: Connection refused")


def cloud_position(sb, external_id):
    mo = sb.device(external_id)
    return mo.get("c8y_Position") if mo else None


def location_events(sb, external_id):
    state = sb.state()
    mo = sb.device(external_id, state)
    return [e for e in state["events"]
            if mo and e["type"] == "c8y_LocationUpdate" and e["source"]["id"] == mo["id"]]


def test_position_reaches_cumulocity_once_onboarding_recovers_without_a_restart(new_sandbox,
                                                                                start_host):
    # Onboarding fails at start-up (a thin-edge.io too old), so does the position's resend
    # queued with it; thin-edge.io is upgraded in place and the next cycle connects.
    sb = new_sandbox(tedge_version="1.5.2")
    connector = device()
    connector["settings"].update(LOCATION)
    external_id = connector["settings"]["device_id"]
    enroll(sb, connector)
    write_host(sb, [connector])
    host = start_host(sb)
    host.init()
    host.drain()
    assert persisted_error(sb, lambda text: text != "").startswith("Installed thin-edge.io")

    sb.set_tedge_version("1.6.0")
    reply = host.write(telemetry(1))
    assert (reply["result"], reply["lastError"]) == (True, ""), host.messages("error")
    host.drain()
    sb.wait_for(lambda _: cloud_position(sb, external_id) == POSITION, timeout=20,
                what="the configured position in Cumulocity")
    assert [e["c8y_Position"] for e in location_events(sb, external_id)] == [POSITION]

    # Sent once: later cycles send nothing more.
    assert host.write(telemetry(2))["result"] is True
    host.drain()
    assert len(location_events(sb, external_id)) == 1
    assert ("Location resend waits for a working Cumulocity connection for device id 7"
            in host.messages("info"))
    assert host.close(check=False, timeout=60) == 0, host.errors()
    assert read_host(sb)["settings"]["cumulocity_location_sync_payload_7"] == (
        '{"alt":353,"lat":47.0707,"lng":15.4395}')


def retained(sb, topic):
    """The retained message the broker holds on the topic, None when there is none."""
    out = sb.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "-t", topic,
                  "--retained-only", "-C", "1", "-W", "2"]).stdout.strip()
    return out or None


def start_broker(sb):
    sb.run("mosquitto -d -c /etc/mosquitto/mosquitto.conf", check=True)
    wait_until(lambda: processes(sb, "mosquitto", exact=True), "the broker to run")
    wait_until(lambda: sb.run("mosquitto_pub -h 127.0.0.1 -t probe -m x").returncode == 0,
               "the broker to listen")


def test_connector_service_is_announced_again_after_the_broker_lost_it(sandbox, build):
    host, flow = onboarded(sandbox, build)
    wait_listed(sandbox, "up")
    assert json.loads(retained(sandbox, SERVICE_TOPIC))["name"] == SERVICE_TOPIC.rsplit("/", 1)[1]

    # A broker stopped in order keeps its retained messages, as a gateway's does.
    sandbox.run("pkill -x mosquitto")
    wait_until(lambda: not processes(sandbox, "mosquitto", exact=True), "the broker to end")
    start_broker(sandbox)
    assert retained(sandbox, SERVICE_TOPIC) is not None
    flow.send_ok()

    # A broker that crashed and lost its store forgets them. While it is down, the host's
    # error names it.
    [broker] = pids(sandbox, "mosquitto", exact=True)
    sandbox.run("kill -KILL %d" % broker)
    wait_until(lambda: not processes(sandbox, "mosquitto", exact=True), "the broker to end")
    sandbox.run("rm -f /var/lib/mosquitto/mosquitto.db", check=True)
    refused = flow.send_refused(lambda error: error != "")
    start_broker(sandbox)
    assert retained(sandbox, SERVICE_TOPIC) is None

    # The next good cycle announces the service again, registration and health.
    capture = MqttCapture(sandbox)
    flow.send_ok()
    wait_until(lambda: retained(sandbox, SERVICE_TOPIC) is not None, "the registration again")
    assert json.loads(retained(sandbox, HEALTH_TOPIC))["status"] == "up"
    wait_until(lambda: [p for p, r in capture.on(SERVICE_TOPIC) if not r], "announced live")

    assert refused["lastError"] == BROKER_REFUSED

    # So stopping the host is seen in Cumulocity.
    host.close()
    wait_listed(sandbox, "down")
    assert [s[2] for s in listed_services(sandbox)] == ["down"]
