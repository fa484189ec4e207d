"""Test whether Cumulocity's official JavaScript client (@c8y/client, the version pinned in
package-lock.json), used as a tenant user, works against a device that neb-host onboarded
through the plug-in: look-up by external id, fragments, paged child devices, filtered
measurements, events and alarms, an alarm acknowledged and cleared, and a c8y_SetNebValue
operation created through REST that the handler carries to the host item; then what
Cumulocity documents beyond the connector's own use: a repeated alarm only counted, its
type fixed, the resolved, created and agent filters, the inventory query language, roots,
parents and children, child references added and removed, no DELETE of a whole
collection, measurement series and the supported measurements and series."""

import json
import os
import shutil

import pytest

from host_driver import BOOT, device, host_document, run_host, write_host

pytestmark = pytest.mark.runner

HERE = os.path.dirname(os.path.realpath(__file__))
CLIENT_SCRIPT = os.path.join(HERE, "official_client.js")
CLIENT_PACKAGE = os.path.join(HERE, "node_modules", "@c8y", "client", "package.json")
# The node program the client runs on inside the sandbox (another version: a path the sandbox sees).
NODE = os.environ.get("NEB_NODE", "node")
EXTERNAL_ID = "neb-sys-7"
POSITION = {"alt": 353, "lat": 47.0707, "lng": 15.4395}
# Seven source devices: more than the default page of five child devices.
SOURCES = [("Boiler %d" % n, "Modbus" if n % 2 else "BACnet") for n in range(1, 8)]
ALARM = {"child": EXTERNAL_ID + ":device:Boiler_1", "type": "Overheat", "severity": "MAJOR",
         "text": "Boiler 1 overheated"}
SETPOINT = {"target": "uid:7_SETPOINT", "value": "55.5"}


def item(uid, value, source, source_item, plugin):
    return {"item": uid, "value": value, "sourceDevice": {"name": source, "address": "10.0.0.1"},
            "sourceItem": {"name": source_item}, "sourcePlugin": {"pluginName": plugin}}


def connector():
    dev = device()
    dev["settings"].update({"use_child_devices": "1", "location_lat": "47.0707",
                            "location_lng": "15.4395", "location_alt": "353"})
    dev["items"].append({"id": 710, "uid": "7_SETPOINT", "name": "Boiler setpoint", "description": "",
                         "unit": "C", "enabled": True, "accessMode": 0, "settings": {}, "mappings": []})
    return dev


def cycle():
    """One write of the host: a temperature of every source device and an alarm of Boiler 1."""
    items = [item("7_TELEMETRY", "2%d.5" % n, name, "Temp", plugin)
             for n, (name, plugin) in enumerate(SOURCES, start=1)]
    items.append(item("7_ALARM", json.dumps({"severity": "major", "text": ALARM["text"]}),
                      "Boiler 1", ALARM["type"], "Modbus"))
    return {"op": "write", "device": 7, "items": items}


def children_complete(sb, state):
    """Every source device is a child with its metadata written by the plug-in."""
    found = [sb.device("%s:device:%s" % (EXTERNAL_ID, name.replace(" ", "_")), state) for name, _ in SOURCES]
    return all(mo and mo.get("c8y_RequiredAvailability") for mo in found) and \
        sb.alarms(ALARM["child"], ALARM["type"], "ACTIVE", state)


def test_official_client_against_an_onboarded_device(make_sandbox, build):
    if not os.path.exists(CLIENT_PACKAGE) or not shutil.which(NODE):
        pytest.fail("the official client is not installed: run scripts/install-acceptance.sh")
    sb = make_sandbox()
    dev = connector()
    sb.add_enrollment(EXTERNAL_ID, dev["settings"]["one_time_password"])
    write_host(sb, host_document([dev]))
    # A child is registered in one write and completed (name, type, availability) in a later one.
    run = run_host(sb, build, BOOT + [cycle(), {"op": "sleep", "ms": 5000}, cycle(),
                                      {"op": "sleep", "ms": 1000}, cycle()])
    assert run.returncode == 0, run.stderr
    assert run.reply("write")["result"] is True, run.log[-3000:]
    sb.wait_for(lambda s: children_complete(sb, s), timeout=20, what="children, data and alarm in the cloud")

    user = sb.tenant_user()
    settings = {"baseUrl": sb.TENANT_URL, "tenant": user["tenant"], "user": user["user"],
                "password": user["password"], "device": EXTERNAL_ID, "position": POSITION,
                "setpoint": SETPOINT, "childAlarm": ALARM,
                "children": [{"externalId": "%s:device:%s" % (EXTERNAL_ID, name.replace(" ", "_")),
                              "name": name, "type": plugin, "item": "Temp", "value": float("2%d.5" % n)}
                             for n, (name, plugin) in enumerate(SOURCES, start=1)]}
    client = sb.run([NODE, CLIENT_SCRIPT], input=json.dumps(settings), timeout=120, cwd=HERE)
    assert client.returncode == 0, client.stderr + client.stdout
    summary = json.loads(client.stdout)

    # What the client did is what the tenant holds.
    state = sb.state()
    alarm = [a for a in state["alarms"] if a["id"] == summary["alarmId"]][0]
    assert alarm["status"] == "CLEARED"
    operation = [o for o in state["operations"] if o["id"] == summary["operationId"]][0]
    assert [h["status"] for h in operation["history"]] == ["EXECUTING", "SUCCESSFUL"]
    # The tenant simulated every query parameter the client sent: no answer the client checked
    # is an unfiltered one that merely looks right.
    by_client = [r for r in state["requests"] if r.get("user") == user["user"]]
    assert len(by_client) >= summary["requests"] - 5, len(by_client)
    ignored = [(r["method"], r["path"], r["ignored"]) for r in by_client if r["ignored"]]
    assert ignored == [], ignored
    users = [r for r in state["requests"] if r["path"].startswith("/devicecontrol/operations")
             and r["method"] == "POST"]
    assert users and {k.lower(): v for k, v in users[0]["headers"].items()}["content-type"] == "application/json"

    # The handler spooled the write; the host receives it with the device's next read.
    read = run_host(sb, build, [{"op": "read", "device": 7}])
    assert read.returncode == 0, read.stderr
    assert [(d["itemId"], d["values"]) for d in read.reply("read")["dataItems"]] == [
        (710, {"value": SETPOINT["value"], "c8y_target": SETPOINT["target"]})]
