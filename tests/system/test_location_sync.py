"""Location sync driven through neb-host: the configured position reaches the simulated
Cumulocity as a location event, a twin fragment and an inventory update; it is sent again
only when it changed, and a position Cumulocity already holds at the first sync is kept."""

import json
import time

import pytest

from host_driver import BOOT, device, host_document, run_host, write, write_host
from standin_helpers import curl_status

pytestmark = pytest.mark.runner

EXTERNAL_ID = "neb-sys-7"
SETTING = "cumulocity_location_sync_payload_7"
LOCATION = {"location_lat": "47.0707", "location_lng": "15.4395", "location_alt": "353"}
POSITION = {"alt": 353, "lat": 47.0707, "lng": 15.4395}
PAYLOAD = '{"alt":353,"lat":47.0707,"lng":15.4395}'
EVENT_TOPIC = "te/device/main///e/c8y_LocationUpdate"
TWIN_TOPIC = "te/device/main///twin/c8y_Position"



def messages(run):
    """The plug-in's log messages of one run."""
    return [json.loads(line)["message"] for line in run.log.splitlines() if line.strip()]

def located_device(location=None):
    dev = device()
    dev["settings"].update(LOCATION if location is None else location)
    return dev


def configure_location(location):
    return {"op": "configure", "device": {"id": 7, "settings": dict(device()["settings"], **location)}}


def location_events(sb, state=None):
    state = state or sb.state()
    mo = sb.device(EXTERNAL_ID, state)
    return [e for e in state["events"]
            if mo and e["type"] == "c8y_LocationUpdate" and e["source"]["id"] == mo["id"]]


def position(sb):
    mo = sb.device(EXTERNAL_ID)
    return mo.get("c8y_Position") if mo else None


def traced(run):
    return [json.loads(line)["command"] for line in run.commands.splitlines() if line.strip()]


def sent_location(run):
    """The plug-in's own location traffic: both publishes and the inventory update."""
    return [c for c in traced(run)
            if ("mosquitto_pub" in c or "tedge mqtt pub" in c) and ("c8y_LocationUpdate" in c or TWIN_TOPIC in c)
            or ("-X PUT" in c and "c8y_Position" in c)]


def first_start(sb, build, location=None):
    dev = located_device(location)
    sb.add_enrollment(EXTERNAL_ID, dev["settings"]["one_time_password"])
    write_host(sb, host_document([dev]))
    run = run_host(sb, build, BOOT)
    assert run.returncode == 0, run.stderr
    return run


def test_first_start_sends_event_twin_and_inventory_update(make_sandbox, build):
    sb = make_sandbox()
    run = first_start(sb, build)

    [event] = sb.wait_for(lambda s: location_events(sb, s), timeout=15, what="location event")
    assert event["text"] == "Location update"
    assert event["c8y_Position"] == POSITION
    assert (event["lat"], event["lng"], event["alt"]) == (47.0707, 15.4395, 353)
    sb.wait_for(lambda s: sb.device(EXTERNAL_ID, s).get("c8y_Position") == POSITION,
                what="position on the managed object")

    commands = sent_location(run)
    assert len(commands) == 3, commands
    assert EVENT_TOPIC in commands[0]
    assert TWIN_TOPIC in commands[1] and PAYLOAD in commands[1]
    assert "-X PUT" in commands[2] and '{"c8y_Position":%s}' % PAYLOAD in commands[2]
    assert run.host["settings"][SETTING] == PAYLOAD
    assert ("Resent c8y_Position fragment on init. Topic: te/device/main///twin/c8y_Position "
            "Payload: " + PAYLOAD) in messages(run)


def test_restart_with_the_same_settings_sends_nothing(make_sandbox, build):
    sb = make_sandbox()
    first_start(sb, build)
    sb.wait_for(lambda s: location_events(sb, s), timeout=15, what="location event")

    again = run_host(sb, build, BOOT)
    assert again.returncode == 0, again.stderr
    assert sent_location(again) == []
    assert not [c for c in traced(again) if "select=c8y_Position" in c]  # the cloud is not asked
    assert ("Skipping location resend: NEB location is unchanged since last sync for device id 7"
            in messages(again))
    time.sleep(1.0)
    assert len(location_events(sb)) == 1


def test_changed_position_is_sent(make_sandbox, build):
    sb = make_sandbox()
    first_start(sb, build)
    sb.wait_for(lambda s: location_events(sb, s), timeout=15, what="location event")

    moved = {"location_lat": "-33.8688", "location_lng": "151.2093", "location_alt": ""}
    run = run_host(sb, build, [configure_location(moved)] + BOOT)
    assert run.returncode == 0, run.stderr
    events = sb.wait_for(lambda s: len(location_events(sb, s)) == 2 and location_events(sb, s),
                         timeout=15, what="second location event")
    assert events[1]["c8y_Position"] == {"lat": -33.8688, "lng": 151.2093}
    sb.wait_for(lambda s: sb.device(EXTERNAL_ID, s).get("c8y_Position") == {"lat": -33.8688, "lng": 151.2093},
                what="moved position")
    assert run.host["settings"][SETTING] == '{"lat":-33.8688,"lng":151.2093}'
    # A changed position is sent without comparing with the cloud first.
    assert not [c for c in traced(run) if "select=c8y_Position" in c]


def onboard_without_location(sb, build):
    run = first_start(sb, build, location={"location_lat": "", "location_lng": "", "location_alt": ""})
    assert ("Location update skipped: configure valid location_lat and location_lng on the device "
            "instance.") in messages(run)
    assert sent_location(run) == []
    return sb.device(EXTERNAL_ID)["id"]


def test_different_cloud_position_at_first_sync_is_kept(make_sandbox, build):
    sb = make_sandbox()
    mo_id = onboard_without_location(sb, build)
    cloud_position = {"lat": 1.5, "lng": 2.5}
    assert curl_status(sb, "PUT", "/c8y/inventory/managedObjects/" + mo_id,
                       {"c8y_Position": cloud_position}) == "200"

    run = run_host(sb, build, [configure_location(LOCATION)] + BOOT)
    assert run.returncode == 0, run.stderr
    assert ("Skipping location resend: preserving Cumulocity location until NEB location changes "
            "again for device id 7") in messages(run)
    assert sent_location(run) == []
    assert run.host["settings"][SETTING] == PAYLOAD
    time.sleep(1.0)
    assert position(sb) == cloud_position
    assert location_events(sb) == []

    # Only a change of the configured position overrides it.
    run = run_host(sb, build, [configure_location(dict(LOCATION, location_alt="360"))] + BOOT)
    assert run.returncode == 0, run.stderr
    sb.wait_for(lambda s: sb.device(EXTERNAL_ID, s).get("c8y_Position") == dict(POSITION, alt=360),
                timeout=15, what="overridden position")
    assert len(location_events(sb)) == 1


def test_equal_cloud_position_at_first_sync_is_recorded_without_sending(make_sandbox, build):
    sb = make_sandbox()
    mo_id = onboard_without_location(sb, build)
    assert curl_status(sb, "PUT", "/c8y/inventory/managedObjects/" + mo_id,
                       {"c8y_Position": POSITION}) == "200"

    run = run_host(sb, build, [configure_location(LOCATION)] + BOOT)
    assert run.returncode == 0, run.stderr
    assert ("Skipping location resend: Cumulocity already matches NEB location for device id 7"
            in messages(run))
    assert sent_location(run) == []
    assert run.host["settings"][SETTING] == PAYLOAD
    time.sleep(1.0)
    assert location_events(sb) == []


def test_plugin_inventory_update_without_its_content_type_is_refused(sandbox, build):
    """Test whether the plug-in's own inventory update, run again without its Content-Type
    header, gets 415 from the tenant, while the update as the plug-in sends it gets 200."""
    dev = device()
    dev["settings"].update({"location_lat": "47.0707", "location_lng": "15.4395", "location_alt": "353"})
    sandbox.add_enrollment("neb-sys-7", dev["settings"]["one_time_password"])
    write_host(sandbox, host_document([dev]))
    run = run_host(sandbox, build, BOOT + [write(7)])
    assert run.returncode == 0, run.stderr
    updates = [json.loads(line)["command"] for line in run.commands.splitlines() if line.strip()]
    updates = [c for c in updates if "-X PUT" in c and "/c8y/inventory/managedObjects/" in c]
    assert updates, "the plug-in sent no inventory update"
    header = " -H 'Content-Type: application/json'"
    assert header in updates[0]
    assert sandbox.run(updates[0]).stdout.strip() == "200"
    assert sandbox.run(updates[0].replace(header, "")).stdout.strip() == "415"
