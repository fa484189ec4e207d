"""The connector as a service of its gateway in Cumulocity: the simulated tenant lists the
service with its status after a failed cycle, after recovery and after the plug-in stops,
and the real broker carries one health message per change, not one per cycle."""

import json
import urllib.parse

import pytest

from fault_helpers import MqttCapture
from host_driver import WRITER_ID, onboarded, telemetry, wait_until

pytestmark = pytest.mark.runner

SERVICE = "neb-cumulocity-vozarozavo_connector"
SERVICE_TOPIC = "te/device/main/service/" + SERVICE
HEALTH_TOPIC = SERVICE_TOPIC + "/status/health"
SERVICE_ID = WRITER_ID + ":device:main:service:" + SERVICE
CHILD_LOOKUP = r"^/identity/externalIds/c8y_Serial/" + WRITER_ID + "%3Adevice%3A"
CHILD_ERROR = ("Child device 'Boiler 1' is not visible in the Cumulocity identity proxy. "
               "HTTP status: 500")


def listed_services(sb):
    """The connector's services of the gateway as a tenant user lists them: (name,
    serviceType, status, version) of its child additions of type c8y_Service by that name."""
    status, main = sb.rest("GET", "/identity/externalIds/c8y_Serial/" + WRITER_ID)
    assert status == 200, main
    query = urllib.parse.quote("type eq 'c8y_Service' and name eq '%s'" % SERVICE)
    status, page = sb.rest("GET", "/inventory/managedObjects/%s/childAdditions?query=%s"
                           % (main["managedObject"]["id"], query))
    assert status == 200, page
    return [(mo["name"], mo["serviceType"], mo["status"], mo.get("version"))
            for mo in (r["managedObject"] for r in page["references"])]


def wait_listed(sb, status):
    expected = [(SERVICE, "service", status, "1.0.0")]
    sb.wait_for(lambda _: listed_services(sb) == expected, what="service %s listed" % status)


def live_health(capture):
    """The health messages published while the capture ran (not the retained one it was
    handed on subscribing), as (status, reason)."""
    return [(json.loads(p)["status"], json.loads(p).get("reason"))
            for p, retained in capture.on(HEALTH_TOPIC) if not retained]


def test_the_tenant_lists_the_connector_service_down_after_a_failure_and_up_after_recovery(
        sandbox, build):
    host, flow = onboarded(sandbox, build)
    wait_listed(sandbox, "up")
    service = sandbox.device(SERVICE_ID)
    assert service["parent"] == sandbox.device(WRITER_ID)["id"], sandbox.summary()

    capture = MqttCapture(sandbox)
    # The retained registration and health come right after the subscription.
    retained = wait_until(lambda: (lambda found: len(found) == 2 and found)(
        {t: p for t, p, r in capture.messages() if r and t in (SERVICE_TOPIC, HEALTH_TOPIC)}),
        "the retained service messages")
    registration = json.loads(retained[SERVICE_TOPIC])
    assert registration == {"@type": "service", "name": SERVICE, "type": "service",
                            "version": "1.0.0"}
    assert json.loads(retained[HEALTH_TOPIC])["status"] == "up"

    # Good cycles of an "up" service publish no health.
    flow.send_ok()
    flow.send_ok()

    # Two failed cycles with the same error: one "down", carrying the error.
    sandbox.fail_endpoint(CHILD_LOOKUP, 500)
    for _ in range(2):
        reply = host.write(telemetry(5, name="Temp", source="Boiler 1"))
        assert (reply["result"], reply["lastError"]) == (False, CHILD_ERROR)
    wait_listed(sandbox, "down")

    # Recovery: one "up".
    sandbox.reset_faults()
    reply = host.write(telemetry(6, name="Temp", source="Boiler 1"))
    assert (reply["result"], reply["lastError"]) == (True, "")
    flow.send_ok()
    wait_listed(sandbox, "up")
    changes = [("down", CHILD_ERROR), ("up", None)]
    wait_until(lambda: live_health(capture) == changes, "one health message per change")

    # Stopping the plug-in reports the service down.
    host.close()
    wait_listed(sandbox, "down")
    changes.append(("down", None))
    wait_until(lambda: live_health(capture) == changes, "the health message at stop")
    assert [p for p, retained in capture.on(SERVICE_TOPIC) if not retained] == []
