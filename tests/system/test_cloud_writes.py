"""Cloud-to-device writes driven through neb-host: the writable-item catalogue in the
simulated Cumulocity, a c8y_SetNebValue operation run by thin-edge.io through the installed
definition and handler, and its value handed to the host by the next read of its device."""

import json
import re

import pytest

from identity_helpers import BOOT, device, host_document, read_host, run_host, write, write_host

pytestmark = pytest.mark.runner

EXTERNAL_ID = "neb-sys-7"
SPOOL = "/tmp/cumulocity_write_commands"
DEFINITION = ("[exec]\n"
              "topic = \"c8y/devicecontrol/notifications\"\n"
              "on_fragment = \"c8y_SetNebValue\"\n"
              "command = \"python3 /etc/tedge/operations/neb_set_value.py "
              "'${.payload.externalSource.externalId}' '${.payload.c8y_SetNebValue.target}' "
              "'${.payload.c8y_SetNebValue.value}'\"\n"
              "skip_status_update = false\n")



def messages(run):
    """The plug-in's log messages of one run."""
    return [json.loads(line)["message"] for line in run.log.splitlines() if line.strip()]

def item(item_id, uid, name, access_mode=0, enabled=True, unit=""):
    return {"id": item_id, "uid": uid, "name": name, "description": "", "unit": unit,
            "enabled": enabled, "accessMode": access_mode, "settings": {}, "mappings": []}


def writable_device(device_id=7, external_id=EXTERNAL_ID):
    dev = device(device_id=device_id, external_id=external_id)
    dev["items"] += [
        item(device_id * 100 + 10, "%d_SETPOINT" % device_id, "Boiler setpoint", unit=" C "),
        item(device_id * 100 + 11, "%d_MODE" % device_id, "Mode", access_mode=1),
        item(device_id * 100 + 12, "%d_STATUS" % device_id, "Status", access_mode=2),
        item(device_id * 100 + 13, "%d_SPARE" % device_id, "Spare", enabled=False),
    ]
    return dev


def onboard(sb, build, devices):
    sb.add_enrollment(EXTERNAL_ID, devices[0]["settings"]["one_time_password"])
    write_host(sb, host_document(devices))
    run = run_host(sb, build, BOOT + [write(7)])
    assert run.returncode == 0, run.stderr
    assert run.reply("write")["result"] is True, run.log[-3000:]
    return run


def spool_files(sb):
    out = sb.run("ls -1 %s 2>/dev/null" % SPOOL).stdout
    return [name for name in out.split() if name]


def run_operation(sb, external_id, target, value):
    op = sb.set_value_operation(external_id, target, value)
    done = sb.wait_for(lambda s: sb.operation(op["id"])["status"] in ("SUCCESSFUL", "FAILED")
                       and sb.operation(op["id"]), timeout=20, what="operation end")
    assert done["status"] == "SUCCESSFUL", done
    return done


def test_cloud_holds_the_writable_item_catalogue(make_sandbox, build):
    sb = make_sandbox()
    onboard(sb, build, [writable_device()])

    fragment = sb.wait_for(lambda s: sb.device(EXTERNAL_ID, s).get("nebWritableItems"),
                           what="nebWritableItems fragment")
    assert fragment["items"] == [
        {"id": "uid:7_SETPOINT", "mode": "readwrite", "name": "Boiler setpoint", "unit": "C"},
        {"id": "uid:7_MODE", "mode": "write", "name": "Mode"},
    ]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", fragment["updatedAt"])

    state = json.loads(sb.read_file("/tmp/cumulocity_writable_items.json"))
    targets = state["devices"][EXTERNAL_ID]["targets"]
    assert targets == {"uid:7_SETPOINT": {"device_id": 7, "item_id": 710, "name": "Boiler setpoint"},
                       "uid:7_MODE": {"device_id": 7, "item_id": 711, "name": "Mode"}}
    # The operation is declared to thin-edge.io, which announces it.
    assert sb.read_file("/etc/tedge/operations/c8y/c8y_SetNebValue") == DEFINITION
    assert sb.run("stat -c %a /etc/tedge/operations/neb_set_value.py").stdout.strip() == "755"
    sb.wait_for(lambda s: "c8y_SetNebValue" in (sb.device(EXTERNAL_ID, s).get("c8y_SupportedOperations") or []),
                what="supported operation")


def test_operation_reaches_the_host_at_the_next_read(make_sandbox, build):
    sb = make_sandbox()
    onboard(sb, build, [writable_device()])

    value = "  21.5 'quoted' \"double\" $(touch /tmp/pwned) ; `id` "
    run_operation(sb, EXTERNAL_ID, "uid:7_SETPOINT", value)
    run_operation(sb, EXTERNAL_ID, "Mode", "eco")  # by its unique name
    assert len(spool_files(sb)) == 2
    assert sb.run("test -e /tmp/pwned").returncode != 0

    run = run_host(sb, build, [{"op": "read", "device": 7}, {"op": "read", "device": 7}])
    assert run.returncode == 0, run.stderr
    first, second = run.reply("read", 0), run.reply("read", 1)
    assert first["result"] is True
    assert [(d["itemId"], d["uid"], d["values"]) for d in first["dataItems"]] == [
        (710, "7_SETPOINT", {"value": value, "c8y_target": "uid:7_SETPOINT"}),
        (711, "7_MODE", {"value": "eco", "c8y_target": "Mode"}),
    ]
    # Delivered once; the read without writes is the connection check.
    assert second["dataItems"] == [] and second["result"] is True
    assert spool_files(sb) == []
    assert "Accepted Cumulocity write command for target uid:7_SETPOINT value: " + value in messages(run)


def test_operation_for_a_read_only_target_is_discarded(make_sandbox, build):
    sb = make_sandbox()
    onboard(sb, build, [writable_device()])
    run_operation(sb, EXTERNAL_ID, "uid:7_STATUS", "1")  # the handler cannot know; the plug-in does

    run = run_host(sb, build, [{"op": "read", "device": 7}])
    assert run.reply("read")["dataItems"] == []
    assert "Discarding Cumulocity write command for unknown target: uid:7_STATUS" in messages(run)
    assert spool_files(sb) == []


def test_command_for_another_device_waits_for_that_devices_read(make_sandbox, build):
    sb = make_sandbox()
    onboard(sb, build, [writable_device()])
    # A second connector instance whose device is known to the cloud below the first.
    sb.cloud("POST", "/devices", {"external_id": "neb-sys-8", "name": "Connector 8",
                                  "parent": EXTERNAL_ID})
    document = read_host(sb)
    document["devices"].append(writable_device(device_id=8, external_id="neb-sys-8"))
    write_host(sb, document)

    run_operation(sb, "neb-sys-8", "uid:8_SETPOINT", "55")
    run = run_host(sb, build, [{"op": "read", "device": 7}, {"op": "read", "device": 8}])
    assert run.returncode == 0, run.stderr
    own, other = run.reply("read", 0), run.reply("read", 1)
    # Device 7's read takes the file in and leaves the command queued for device 8.
    assert own["dataItems"] == []
    assert [(d["itemId"], d["values"]) for d in other["dataItems"]] == [
        (810, {"value": "55", "c8y_target": "uid:8_SETPOINT"})]
    assert other["result"] is True
