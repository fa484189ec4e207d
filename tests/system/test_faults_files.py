"""File systems failing while values flow: /etc/tedge turned read-only and /tmp full (a
small tmpfs filled up). Values keep flowing where the plug-in needs no file, the files it
cannot write stay whole (never truncated or half-written), the errors say which file,
cloud writes that cannot be spooled fail in the cloud instead of half-arriving, and
everything is written again once the file system has room or is writable again."""

import json

import pytest

from fault_helpers import assert_files_whole, fill_tmp, free_tmp
from host_driver import (DEFINITION, DELIVERED_RECORD, HANDLER, IDENTITY_FILE, INTAKE_RECORD, MODE_FILE, SPOOL,
                         WRITABLE_STATE, assert_host_error, delivered, host_device, resource,
                         set_value, spool_files, writer)
from onboarded import onboarded_seeds, onboarded_writer  # noqa: F401 - onboarded_seeds is a fixture

pytestmark = pytest.mark.runner

PERSIST_MODE = ("Failed to persist connector onboarding mode at /etc/tedge/device-certs/"
                ".cumulocity-vozarozavo_connector-onboarding-mode")


def test_etc_tedge_read_only(make_sandbox, build, onboarded_seeds):
    sandbox, host, flow = onboarded_writer(make_sandbox, build, onboarded_seeds)
    mode, identity = sandbox.read_file(MODE_FILE), sandbox.read_file(IDENTITY_FILE)
    # The handler has gone missing just as the directory turns read-only: every pass
    # tries to put it back.
    sandbox.run("rm %s && mount -o remount,ro /etc/tedge" % HANDLER, check=True)

    # The catalogue cannot be kept, values still flow within the fresh verdict.
    flow.send_ok()
    handler_error = ("Failed to synchronize writable operation support: Failed to write "
                     "Cumulocity write-operation handler script: " + HANDLER)
    assert host.messages("warning")[-1] == handler_error

    # A restart must write the onboarding state files, which it cannot: the device
    # stays unconfirmed and its values are refused, with the file named.
    host.restart()
    assert "Failed to prepare thin-edge certificate configuration. " + PERSIST_MODE in \
        host.messages("error")
    assert "Cumulocity connection bootstrap failed: " + PERSIST_MODE in host.messages("warning")
    assert_host_error(sandbox, PERSIST_MODE)
    flow.send_refused(PERSIST_MODE)
    reply = host.read()
    assert (reply["result"], reply["lastError"]) == (False, PERSIST_MODE)
    # What was there is untouched and whole.
    assert (sandbox.read_file(MODE_FILE), sandbox.read_file(IDENTITY_FILE)) == (mode, identity)
    assert sandbox.read_file(DEFINITION) == resource("c8y_SetNebValue")

    # Writable again: the next write configures, the handler comes back, values flow.
    sandbox.run("mount -o remount,rw /etc/tedge", check=True)
    flow.send_ok()
    assert_host_error(sandbox, "")
    assert sandbox.read_file(HANDLER) == resource("neb_set_value.py")
    set_value(sandbox, "uid:7_SETPOINT", "after-remount")
    assert delivered([host.read(), host.read()]) == [("7_SETPOINT", "after-remount")]
    flow.check_exactly_once()
    assert flow.refused == [3]
    assert_files_whole(sandbox)
    host.close()


def renamed_setpoint(sb, name):
    """The device's items with the setpoint renamed (a new catalogue to publish)."""
    items = host_device(sb)["items"]
    for entry in items:
        if entry["uid"] == "7_SETPOINT":
            entry["name"] = name
    return items


def test_tmp_full_keeps_the_writable_items_state_file_whole(make_sandbox, build, onboarded_seeds):
    sandbox, host, flow = onboarded_writer(make_sandbox, build, onboarded_seeds)
    before = sandbox.read_file(WRITABLE_STATE)
    fill_tmp(sandbox)
    # A renamed item is a new catalogue: the fragment is published, its state file
    # cannot be written. Values flow on.
    host.configure({"id": 7, "items": renamed_setpoint(sandbox, "Boiler setpoint")})
    flow.send_ok()
    assert host.messages("warning")[-1] == ("Failed to synchronize writable operation support: "
                                            "Failed to write writable item metadata file.")
    assert sandbox.read_file(WRITABLE_STATE) == before

    # Room again: the next pass publishes the catalogue and writes the file.
    free_tmp(sandbox)
    flow.send_ok()
    changed = writer()
    changed["items"] = renamed_setpoint(sandbox, "Boiler setpoint")
    assert json.loads(sandbox.read_file(WRITABLE_STATE))["devices"]["neb-flt-7"]["targets"] == {
        "uid:7_SETPOINT": {"name": "Boiler setpoint", "item_id": 710, "device_id": 7, "uid": "7_SETPOINT"}}
    flow.check_exactly_once()
    assert_files_whole(sandbox, devices=[changed])
    host.close()


def test_tmp_full_fails_cloud_writes_without_half_spool_files(make_sandbox, build, onboarded_seeds):
    sandbox, host, flow = onboarded_writer(make_sandbox, build, onboarded_seeds)
    set_value(sandbox, "uid:7_SETPOINT", "spooled-before")
    spool_parent = SPOOL.rsplit("/", 1)[0]  # the spool's file system
    fill_tmp(sandbox, path=spool_parent)

    # The handler cannot spool: thin-edge.io reports the operation as failed, nothing
    # (not even its temporary file) is left in the spool directory.
    failed = set_value(sandbox, "uid:7_SETPOINT", "while-full", status="FAILED")
    assert "No space left on device" in failed["failureReason"], failed
    assert spool_files(sandbox) == [n for n in spool_files(sandbox) if n.startswith("cmd-")]
    assert len(spool_files(sandbox)) == 1
    # Values flow, the command spooled before is handed over once.
    flow.send_ok()
    replies = [host.read(), host.read()]
    assert delivered(replies) == [("7_SETPOINT", "spooled-before")]
    assert replies[1]["result"] is True and replies[1]["lastError"] == ""

    free_tmp(sandbox, spool_parent)
    set_value(sandbox, "uid:7_SETPOINT", "after")
    flow.send_ok()
    replies = [host.read(), host.read()]
    assert delivered(replies) == [("7_SETPOINT", "after")]
    assert spool_files(sandbox) == []
    assert sandbox.run("ls -A %s" % SPOOL).stdout.split() == [DELIVERED_RECORD, INTAKE_RECORD]
    flow.check_exactly_once()
    assert_files_whole(sandbox)
    host.close()
