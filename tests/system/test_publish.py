"""Values handed to the plug-in reach Cumulocity: measurements and alarms of the main
device and of child devices, child registration, publish failures, hostile texts, and the
mapper kept running (its bridge reports its own health). Each test drives the built plug-in through neb-host
inside a fresh edge sandbox, as the NEB host would."""

import json
import os
import subprocess

import pytest

from host_driver import (MAPPER, NebHost, device, host_document, json_lines, kill_all, onboarded, pids,
                         run_script, runner_command, trace_entries, trace_name, write_host,
                         write_script)

DEVICE_ID = "neb-pub-7"
OTP = "otp-pub-7"
CHILD = DEVICE_ID + ":device:Boiler_1"
HEALTH_TOPIC = "te/device/main/service/tedge-mapper-bridge-c8y_vozarozavo_connector/status/health"


def publisher(use_child_devices="1"):
    return device(7, DEVICE_ID, mode="1", otp=OTP, children=use_child_devices, name="Cumulocity tenant")


def host_config(use_child_devices="1"):
    return host_document([publisher(use_child_devices)])


# The end of a script: the plug-in stopped and unloaded, as the host ends it.
END = [{"op": "stop"}, {"op": "unload"}]


def value(uid, name, val, device=None, plugin="modbus"):
    entry = {"item": uid, "value": val, "sourceItem": {"name": name}}
    if device is not None:
        entry["sourceDevice"] = {"name": device}
        entry["sourcePlugin"] = {"pluginName": plugin}
    return entry


def write(*items):
    return {"op": "write", "device": 7, "items": list(items)}


def run_host(sb, build, script, config=None, run_name="neb-host"):
    """Runs neb-host with the script inside the sandbox; returns its replies, one per op."""
    write_host(sb, config or host_config())
    return run_script(sb, build, script, run_name).replies


def writes(replies):
    return [r for r in replies if r["op"] == "write"]


def values_of(measurement, name):
    return measurement[name][name]["value"]


def test_values_reach_cumulocity_on_main_and_child_devices(sandbox, build):
    replies = onboarded(
        sandbox, build, [publisher()], script=[
        write(value("7_TELEMETRY", "Temp", 21.5, "Boiler 1"),
              value("7_ALARM", "Overheat", '{"text":"Too hot","severity":"major"}', "Boiler 1"),
              value("7_TELEMETRY", "Pressure", "2.25", "Boiler 1"),
              value("7_TELEMETRY", "Level", 3)),
        {"op": "sleep", "ms": 1500},
        write(value("7_ALARM_CLEAR", "Overheat", "", "Boiler 1")),
        {"op": "sleep", "ms": 1500}] + END).replies
    assert [(r["result"], r["lastError"]) for r in writes(replies)] == [(True, ""), (True, "")]

    state = sandbox.wait_for(lambda s: len(s["measurements"]) >= 3 and s, what="measurements")
    main = sandbox.device(DEVICE_ID, state)
    child = sandbox.device(CHILD, state)
    assert child is not None, sandbox.summary(state)
    assert (child["name"], child["type"], child["parent"]) == ("Boiler 1", "modbus", main["id"])
    assert child["c8y_RequiredAvailability"] == {"responseInterval": 60}

    on_child = sandbox.measurements(CHILD, state=state)
    assert sorted((m["type"], values_of(m, m["type"])) for m in on_child) == \
        [("Pressure", 2.25), ("Temp", 21.5)]
    assert [values_of(m, "Level") for m in sandbox.measurements(DEVICE_ID, "Level", state)] == [3]

    alarms = sandbox.alarms(CHILD, "Overheat", state=state)
    assert [(a["severity"], a["text"], a["status"]) for a in alarms] == \
        [("MAJOR", "Too hot", "CLEARED")]
    # One registration for three values of the same child in one cycle, in the cloud and
    # in thin-edge.io's entity store (retained).
    registrations = [s["line"] for s in state["smartrest"] if s["line"].startswith("101,")]
    assert registrations == ["101,%s,Boiler 1,modbus,false" % CHILD]
    registration = sandbox.run("tedge mqtt sub 'te/device/Boiler_1//' --count 1 --no-topic").stdout
    assert json.loads(registration) == {"@type": "child-device", "@id": CHILD, "name": "Boiler 1",
                                        "type": "modbus"}


def test_child_devices_off_sends_everything_to_the_main_device(sandbox, build):
    sandbox.add_enrollment(DEVICE_ID, OTP)
    replies = run_host(sandbox, build, [
        {"op": "init"}, {"op": "drain"},
        write(value("7_TELEMETRY", "Temp", 19, "Boiler 1"), value("7_TELEMETRY", "Temp", 20, "Pump 2")),
        {"op": "sleep", "ms": 1500}, {"op": "stop"}, {"op": "unload"}],
        config=host_config(use_child_devices="0"))
    assert [r["result"] for r in writes(replies)] == [True]
    state = sandbox.wait_for(lambda s: len(s["measurements"]) >= 2 and s, what="measurements")
    assert sorted(values_of(m, "Temp") for m in sandbox.measurements(DEVICE_ID, "Temp", state)) == [19, 20]
    assert sandbox.device(DEVICE_ID + ":device:Boiler_1", state) is None
    assert not [s for s in state["smartrest"] if s["line"].startswith("101,")]


def test_child_deleted_in_cumulocity_is_registered_again(sandbox, build):
    sandbox.add_enrollment(DEVICE_ID, OTP)
    first = write(value("7_TELEMETRY", "Temp", 1, "Boiler 1"))
    run_host(sandbox, build, [{"op": "init"}, {"op": "drain"}, first,
                              {"op": "sleep", "ms": 1000}, {"op": "stop"}, {"op": "unload"}])
    sandbox.wait_for(lambda s: sandbox.device(CHILD, s), what="child")
    sandbox.delete_device(CHILD)

    # A new host process starts with an empty registration cache: the next value
    # finds the child missing and registers it again.
    replies = run_host(sandbox, build, [{"op": "init"}, {"op": "drain"},
                                        write(value("7_TELEMETRY", "Temp", 2, "Boiler 1")),
                                        {"op": "sleep", "ms": 1500}, {"op": "stop"}, {"op": "unload"}],
                       run_name="neb-host-2")
    assert [r["result"] for r in writes(replies)] == [True]
    state = sandbox.wait_for(lambda s: sandbox.measurements(CHILD, state=s) and s, what="child data")
    assert [values_of(m, "Temp") for m in sandbox.measurements(CHILD, state=state)] == [2]
    registrations = [s["line"] for s in state["smartrest"] if s["line"].startswith("101,")]
    assert len(registrations) == 2
    assert sandbox.device(CHILD, state)["c8y_RequiredAvailability"] == {"responseInterval": 60}


def test_publish_failure_stops_the_cycle_and_sets_the_error(sandbox, build):
    sandbox.add_enrollment(DEVICE_ID, OTP)
    write_host(sandbox, host_config())
    script = [{"op": "init"}, {"op": "drain"},
              write(value("7_TELEMETRY", "Before", 1)),
              {"op": "sleep", "ms": 4000},
              write(value("7_TELEMETRY", "Alpha", 1), value("7_TELEMETRY", "Bravo", 2)),
              {"op": "stop"}, {"op": "unload"}]
    process = sandbox.popen(runner_command(build, script=write_script(sandbox, script)),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    replies = []
    try:
        for line in process.stdout:
            replies.append(json.loads(line))
            if replies[-1]["op"] == "write" and len(writes(replies)) == 1:
                # The broker goes away while the connection verdict is still fresh:
                # the cycle goes on to publish and the publisher reports the error.
                for pid in sandbox.run("pgrep -x mosquitto").stdout.split():
                    sandbox.run("kill %s" % pid)
                sandbox.wait_for(lambda s: not sandbox.run("pgrep -x mosquitto").stdout.strip(),
                                 what="broker stopped")
    finally:
        process.wait(120)
    first, second = writes(replies)
    assert (first["result"], first["lastError"]) == (True, "")
    assert second["result"] is False
    # The stopped broker is named, with the publisher's own words after it.
    assert second["lastError"] == ("The local MQTT broker (Mosquitto, 127.0.0.1:1883) refused the "
                                   "connection: it is not running or not listening there. Error: "
                                   "Connection refused"), second
    log = open(os.path.join(sandbox.workdir, "neb-host.log"), encoding="utf-8").read()
    assert ("Failed to publish to Cumulocity. Topic: te/device/main///m/Alpha Error: "
            + json.dumps(second["lastError"])[1:-1]) in log
    trace = open(os.path.join(sandbox.workdir, "trace-commands.log"), encoding="utf-8").read()
    assert "te/device/main///m/Bravo" not in trace
    state = sandbox.state()
    assert sandbox.measurements(DEVICE_ID, "Before", state)
    assert not sandbox.measurements(DEVICE_ID, "Alpha", state)


def test_hostile_names_and_values_arrive_unchanged(sandbox, build):
    alarm_type = "Door 'open' $(touch /tmp/pwned-a) `touch /tmp/pwned-b`"
    text = "it's \"ajar\" $(touch /tmp/pwned-c); `id`"
    replies = onboarded(
        sandbox, build, [publisher()], script=[
        write(value("7_ALARM", alarm_type, json.dumps({"text": text, "severity": "minor"}),
                    "Boiler 1"),
              value("7_TELEMETRY", "Temp", "  42  ", "O'Brien $(reboot)")),
        {"op": "sleep", "ms": 1500}] + END).replies
    assert [(r["result"], r["lastError"]) for r in writes(replies)] == [(True, "")]
    state = sandbox.wait_for(lambda s: s["alarms"] and s["measurements"] and s, what="data")
    alarms = sandbox.alarms(CHILD, state=state)
    # "/" would split the topic level, so the alarm type carries "_" there.
    assert [(a["type"], a["text"], a["severity"]) for a in alarms] == \
        [(alarm_type.replace("/", "_"), text, "MINOR")]
    odd_child = sandbox.device(DEVICE_ID + ":device:O_Brien___reboot_", state)
    assert odd_child is not None, sandbox.summary(state)
    assert odd_child["name"] == "O'Brien $(reboot)"
    assert [values_of(m, "Temp") for m in sandbox.measurements(odd_child["externalIds"][0], state=state)] == [42]
    assert sandbox.run("ls /tmp/pwned-* 2>/dev/null").stdout == ""


def bridge_health(sb):
    """The retained health of the mapper's built-in bridge, or None."""
    out = sb.run("mosquitto_sub -h 127.0.0.1 -p 1883 -t '%s' -C 1 -W 3" % HEALTH_TOPIC).stdout
    return json.loads(out) if out.strip() else None


@pytest.mark.parametrize("systemd", [False, True], ids=["container", "systemd"])
def test_stopped_mapper_is_started_again_and_its_bridge_reports_itself(make_sandbox, build, systemd):
    sb = make_sandbox(systemd=systemd)
    sb.add_enrollment(DEVICE_ID, OTP)
    run_host(sb, build, [{"op": "init"}, {"op": "drain"}, {"op": "stop"}, {"op": "unload"}])

    def mapper_pids():
        out = sb.run("pgrep -f '[t]edge-mapper.*c8y.*--profile[ =]vozarozavo_connector'").stdout
        return [int(pid) for pid in out.split()]

    first = mapper_pids()
    assert len(first) == 1
    sb.wait_for(lambda s: bridge_health(sb) == {"status": "up"}, what="the bridge's own health")

    for pid in first:
        sb.run("kill -KILL %d" % pid)
    sb.wait_for(lambda s: not mapper_pids(), what="mapper gone")
    # The bridge's last will.
    sb.wait_for(lambda s: bridge_health(sb) == {"status": "down"}, what="the bridge's last will")

    # A new start-up of the plug-in finds the mapper missing and starts it again; the new
    # mapper's bridge reports itself up.
    run_host(sb, build, [{"op": "init"}, {"op": "drain"}, {"op": "stop"}, {"op": "unload"}],
             run_name="neb-host-2")
    second = mapper_pids()
    assert len(second) == 1 and second != first
    sb.wait_for(lambda s: bridge_health(sb) == {"status": "up"}, what="the new bridge up")
    log = open(os.path.join(sb.workdir, "neb-host-2.log"), encoding="utf-8").read()
    assert "Mapper process started after command: " in log


def booted(sb, build):
    """A neb-host, one op at a time, with the device onboarded through its start-up."""
    sb.add_enrollment(DEVICE_ID, OTP)
    write_host(sb, host_config())
    host = NebHost(sb, build, "neb-host")
    host.init()
    host.drain()
    return host


def test_child_values_arrive_with_the_agent_stopped(sandbox, build):
    """Test whether a child's values reach Cumulocity with no agent to register the child."""
    host = booted(sandbox, build)
    sandbox.run("tedge config set agent.entity_store.auto_register false", check=True)
    kill_all(sandbox, "tedge-agent", exact=True)
    reply = host.write(value("7_TELEMETRY", "Temp", 21.5, "Boiler 1"),
                       value("7_TELEMETRY", "Flow", 3, "Boiler 1"))
    assert (reply["result"], reply["lastError"]) == (True, "")
    state = sandbox.wait_for(lambda s: len(sandbox.measurements(CHILD, state=s)) >= 2 and s,
                             what="child values")
    assert sorted((m["type"], values_of(m, m["type"])) for m in sandbox.measurements(CHILD, state=state)) \
        == [("Flow", 3), ("Temp", 21.5)]
    assert (sandbox.device(CHILD, state)["name"], sandbox.device(CHILD, state)["type"]) == \
        ("Boiler 1", "modbus")
    host.close()


def test_ten_values_published_around_a_mapper_restart_all_arrive(sandbox, build):
    """Test whether values published while the mapper is stopped arrive once it is back."""
    host = booted(sandbox, build)
    for seq in range(1, 4):
        assert host.write(value("7_TELEMETRY", "Seq", seq))["result"] is True
    trace = [e["command"] for e in
             trace_entries(os.path.join(sandbox.workdir, "trace-commands.log"))]
    published = [c for c in trace if c.startswith("mosquitto_pub ") and "///m/Seq" in c]
    assert len(published) == 3 and all(" -q 1 " in c for c in published)
    kill_all(sandbox, MAPPER)
    sandbox.wait_for(lambda s: not pids(sandbox, MAPPER), what="mapper stopped")
    # The mapper stops between the plug-in's health check and its publish (as when
    # the plug-in itself restarts it): the plug-in's own command lines go out meanwhile.
    for seq in range(4, 8):
        sandbox.run(published[0].replace('{"Seq":1}', '{"Seq":%d}' % seq), check=True)
    # The next start-up finds the mapper missing and starts it again.
    host.restart()
    for seq in range(8, 11):
        assert host.write(value("7_TELEMETRY", "Seq", seq))["result"] is True
    state = sandbox.wait_for(lambda s: len(sandbox.measurements(DEVICE_ID, "Seq", s)) >= 10 and s,
                             what="ten values")
    assert sorted(values_of(m, "Seq") for m in sandbox.measurements(DEVICE_ID, "Seq", state)) == \
        list(range(1, 11))
    host.close()


def test_boolean_telemetry_arrives_as_one(sandbox, build):
    """Test whether a boolean telemetry value arrives as 1 and 0, and a text one is held back."""
    replies = onboarded(sandbox, build, [publisher()], script=[
                        write(value("7_TELEMETRY", "Running", "true"), value("7_TELEMETRY", "Open", "FALSE"),
                              value("7_TELEMETRY", "Mode", "auto"),
                              value("7_TELEMETRY", "Pump", '{"on":true,"rpm":1200,"fault":null}')),
                        {"op": "sleep", "ms": 1500}] + END).replies
    assert [(r["result"], r["lastError"]) for r in writes(replies)] == [(True, "")]
    state = sandbox.wait_for(lambda s: len(s["measurements"]) >= 3 and s, what="measurements")
    sent = {m["type"]: m for m in sandbox.measurements(DEVICE_ID, state=state)}
    assert values_of(sent["Running"], "Running") == 1 and values_of(sent["Open"], "Open") == 0
    assert (sent["Pump"]["on"], sent["Pump"]["rpm"]) == ({"on": {"value": 1}}, {"rpm": {"value": 1200}})
    assert "Mode" not in sent and "fault" not in sent["Pump"]
    log = open(os.path.join(sandbox.workdir, "neb-host.log"), encoding="utf-8").read()
    assert "Telemetry value of item 'Mode' is not a number and is not published." in log


def test_bridge_the_mapper_reports_down_stays_down(sandbox, build):
    """The plug-in publishes no health of the built-in bridge: a "down" the bridge reports
    while the tenant is out of reach is not turned into "up" by the plug-in's checks."""
    sandbox.add_enrollment(DEVICE_ID, OTP)
    run_host(sandbox, build, [{"op": "init"}, {"op": "drain"}, {"op": "stop"}, {"op": "unload"}])
    sandbox.wait_for(lambda s: bridge_health(sandbox) == {"status": "up"}, what="bridge up")

    sandbox.set_faults(cloud_down=True)
    sandbox.wait_for(lambda s: bridge_health(sandbox) == {"status": "down"}, what="bridge down")
    # Start-up and a cycle of the plug-in, which look after the running mapper.
    run_host(sandbox, build, [{"op": "init"}, {"op": "drain"},
                              write(value("7_TELEMETRY", "Level", 3)), {"op": "stop"},
                              {"op": "unload"}], run_name="neb-host-2")
    assert bridge_health(sandbox) == {"status": "down"}
    commands = json_lines(os.path.join(sandbox.workdir, trace_name("neb-host-2")))
    assert any("pgrep" in c.get("command", "") for c in commands)
    assert [c["command"] for c in commands if "tedge-mapper-bridge" in c.get("command", "")] == []


@pytest.mark.parametrize("version", ["1.6.0", "2.0.1"])
def test_wide_integers_and_severities_in_capitals_arrive_as_sent(make_sandbox, build, version):
    """Integers beyond 32 bits reach Cumulocity on every supported thin-edge.io line (before
    2.0.0 its mapper refuses them as integers), one beyond 2^53 as the nearest double; an
    alarm severity in capitals keeps its meaning instead of becoming MINOR."""
    sb = make_sandbox(tedge_version=version)
    replies = onboarded(sb, build, [publisher()], script=[
                        write(value("7_TELEMETRY", "Energy", "5000000000"),
                              value("7_TELEMETRY", "Debt", "-3000000000"),
                              value("7_TELEMETRY", "Counter", '{"ticks":9007199254740993,"small":7}'),
                              value("7_ALARM", "Overheat", '{"severity":"MAJOR","text":"Too hot"}')),
                        {"op": "sleep", "ms": 1500}] + END).replies
    assert [(r["result"], r["lastError"]) for r in writes(replies)] == [(True, "")]
    state = sb.wait_for(lambda s: len(s["measurements"]) >= 3 and s["alarms"] and s,
                        what="measurements and the alarm")
    sent = {m["type"]: m for m in sb.measurements(DEVICE_ID, state=state)}
    assert values_of(sent["Energy"], "Energy") == 5000000000
    assert values_of(sent["Debt"], "Debt") == -3000000000
    assert sent["Counter"]["ticks"] == {"ticks": {"value": 9007199254740992}}
    assert sent["Counter"]["small"] == {"small": {"value": 7}}
    assert [(a["severity"], a["text"]) for a in sb.alarms(DEVICE_ID, "Overheat", state=state)] == \
        [("MAJOR", "Too hot")]
