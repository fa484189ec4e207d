"""Cloud operations run by the mapper stand-in from the definition files."""

import json
import time

import pytest

from standin_helpers import onboard, pub, PREFIX

RECORDER = """#!/usr/bin/env python3
import json, os, pwd, sys, time
if sys.argv[2:3] == ["slow"]:
    time.sleep(3)
with open("/tmp/handler-users.jsonl", "a") as handle:
    handle.write(json.dumps([sys.argv[2], pwd.getpwuid(os.getuid()).pw_name, os.getgid(), os.getgroups(),
                             pwd.getpwuid(os.geteuid()).pw_name]) + "\\n")
path = "/tmp/handler-calls.jsonl"
with open(path, "a") as handle:
    handle.write(json.dumps(sys.argv[1:]) + "\\n")
if len(sys.argv) != 4 or sys.argv[2] == "fail":
    sys.stderr.write("Target is required\\n")
    sys.exit(1)
print("Accepted target " + sys.argv[2])
"""
DEFINITION = """[exec]
topic = "c8y/devicecontrol/notifications"
on_fragment = "c8y_SetNebValue"
command = "python3 /etc/tedge/operations/recorder.py '${.payload.externalSource.externalId}' '${.payload.c8y_SetNebValue.target}' '${.payload.c8y_SetNebValue.value}'"
skip_status_update = false
"""


def calls(sb, name="handler-calls"):
    text = sb.read_file("/tmp/%s.jsonl" % name) or ""
    return [json.loads(line) for line in text.splitlines()]


def ended(sb, op):
    return sb.wait_for(lambda s: sb.operation(op["id"])["status"] in ("SUCCESSFUL", "FAILED")
                       and sb.operation(op["id"]), what="operation end")


@pytest.fixture
def operated(sandbox):
    sandbox.write_file("/etc/tedge/operations/recorder.py", RECORDER, mode=0o755)
    sandbox.write_file("/etc/tedge/operations/c8y/c8y_SetNebValue", DEFINITION)
    onboard(sandbox, "neb-ops")
    return sandbox


@pytest.mark.parametrize("value", [
    "21.5",
    "  two words  ",
    "it's \"quoted\" $(touch /tmp/pwned) `id` ; rm -rf /tmp/x",
    "",
])
def test_operation_runs_the_handler_with_one_argument_per_placeholder(operated, value):
    op = operated.set_value_operation("neb-ops", "uid:7_SETPOINT", value)
    done = operated.wait_for(lambda s: operated.operation(op["id"])["status"] in ("SUCCESSFUL", "FAILED")
                             and operated.operation(op["id"]), what="operation end")
    assert done["status"] == "SUCCESSFUL", done
    assert [h["status"] for h in done["history"]] == ["EXECUTING", "SUCCESSFUL"]
    assert calls(operated) == [["neb-ops", "uid:7_SETPOINT", value]]
    assert operated.run("test -e /tmp/pwned").returncode != 0


def test_failing_handler_fails_the_operation_with_its_standard_error_alone(operated):
    op = operated.set_value_operation("neb-ops", "fail", "1")
    done = operated.wait_for(lambda s: operated.operation(op["id"])["status"] == "FAILED"
                             and operated.operation(op["id"]), what="failed operation")
    assert done["failureReason"] == "Target is required"


def test_operation_for_a_child_device_needs_the_childs_own_definition(operated):
    child = "neb-ops:device:Boiler_1"
    pub(operated, PREFIX + "/s/us", "101,%s,Boiler 1,NEB Plugin,false" % child)
    operated.wait_for(lambda s: operated.device(child, s), what="child")
    # The main device's definition does not serve a child: nothing answers, it stays PENDING.
    ignored = operated.set_value_operation(child, "uid:9_X", "off")
    time.sleep(1.5)
    assert operated.operation(ignored["id"])["status"] == "PENDING"
    assert calls(operated) == []

    operated.write_file("/etc/tedge/operations/c8y/%s/c8y_SetNebValue" % child, DEFINITION)
    op = operated.set_value_operation(child, "uid:9_X", "on")
    assert ended(operated, op)["status"] == "SUCCESSFUL"
    assert calls(operated) == [[child, "uid:9_X", "on"]]


def test_supported_operations_are_announced_and_unknown_ones_stay_pending(operated):
    operated.wait_for(lambda s: operated.device("neb-ops", s).get("c8y_SupportedOperations")
                      == ["c8y_SetNebValue"], what="supported operations")
    op = operated.create_operation("neb-ops", c8y_Restart={})
    time.sleep(1.5)
    assert operated.operation(op["id"])["status"] == "PENDING"


def test_handlers_run_as_the_mappers_own_user(operated):
    # Started by root here (no systemd unit naming User=tedge), the mapper keeps root for its
    # handlers: thin-edge.io does not switch users for a custom operation.
    mapper_user = operated.run("ps -o user= -p $(pgrep -f 'tedge-mapper c8y' | head -n 1)").stdout.strip()
    assert mapper_user == "root"
    assert ended(operated, operated.set_value_operation("neb-ops", "who", "1"))["status"] == "SUCCESSFUL"
    [(target, user, _gid, _groups, effective)] = calls(operated, "handler-users")
    assert (target, user, effective) == ("who", mapper_user, mapper_user)


def test_handlers_of_one_batch_run_at_the_same_time(operated):
    slow = operated.set_value_operation("neb-ops", "slow", "1")
    fast = operated.set_value_operation("neb-ops", "fast", "2")
    assert ended(operated, fast)["status"] == "SUCCESSFUL"
    # The later operation finished while the earlier one was still running.
    assert operated.operation(slow["id"])["status"] == "EXECUTING"
    assert ended(operated, slow)["status"] == "SUCCESSFUL"
    assert [call[0] for call in calls(operated, "handler-users")] == ["fast", "slow"]


@pytest.mark.parametrize("fragment, value", [
    pytest.param({"target": "uid:7_SETPOINT"}, "", id="missing-is-empty"),
    pytest.param({"target": "uid:7_SETPOINT", "value": None}, "null", id="null-is-the-text-null"),
    pytest.param({"target": "uid:7_SETPOINT", "value": 5}, "5", id="number-as-text"),
])
def test_a_member_as_thin_edge_fills_it_in(operated, fragment, value):
    op = operated.create_operation("neb-ops", "Set", c8y_SetNebValue=fragment)
    assert ended(operated, op)["status"] == "SUCCESSFUL"
    assert calls(operated) == [["neb-ops", "uid:7_SETPOINT", value]]
