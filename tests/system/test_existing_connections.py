"""Test whether the plug-in keeps a gateway to one Cumulocity connection: it joins a
thin-edge.io profile that already connects the gateway to the device it asks for, leaves one
of another device alone, and with two device instances the one that does not own the
connection changes nothing of it; and whether the simulated tenant ends a device's session
when a second one with the same client id opens, as Cumulocity does."""

import json
import os
import shlex
import time

import pytest

from host_driver import (ADDRESS, BOOT, BRIDGE, EXTERNAL_ID, MAPPER, PROFILE, SEQ, TENANT,
                         WRITABLE_STATE, NebHost, assert_host_error, certificate_downloads,
                         device, enroll, exists,
                         host_document, ownership_refusal, pids, run_host, set_value, telemetry,
                         write_host)
from sandbox_fixtures import BUILD_DIR
from standin_helpers import install_service_manager, onboard, wait_mapper_connected

pytestmark = pytest.mark.runner

OTHER_TENANT = "other.sim.c8y"


GATEWAY = "gw-0010"


def connect_default_profile(sb, device_id=GATEWAY, url=TENANT, topics=None):
    """thin-edge.io's default c8y profile, connected as device_id, which (as on most
    gateways of a Cumulocity fleet before the plug-in comes) is only in its certificate."""
    sb.run("tedge config set c8y.url %s" % shlex.quote(url), check=True)
    if topics is not None:
        sb.run("tedge config set c8y.topics %s" % shlex.quote(topics), check=True)
    sb.add_enrollment(device_id, "otp-default")
    result = sb.run("sudo tedge cert download c8y --device-id %s --one-time-password otp-default "
                    "--url %s" % (shlex.quote(device_id), shlex.quote(url)))
    assert result.returncode == 0, result.stdout + result.stderr
    assert sb.run("tedge config get c8y.device.id").stdout.strip() == device_id
    install_service_manager(sb)
    result = sb.run("tedge connect c8y")
    assert result.returncode == 0, result.stdout + result.stderr
    wait_mapper_connected(sb, device_id)


def write_value(device_id, value):
    return {"op": "write", "device": device_id, "items": [telemetry(value, device_id=device_id)]}


def messages(run, level):
    return [e["message"] for e in map(json.loads, filter(str.strip, run.log.splitlines()))
            if e["level"] == level]


def profile_settings(sb):
    return {line.split("=", 1)[0]: line.split("=", 1)[1]
            for line in sb.run("tedge config list c8y.profiles.%s." % PROFILE).stdout.splitlines()
            if "=" in line}


def devices_in_tenant(sb):
    """The external ids of the tenant's devices (not their services or children)."""
    return sorted(x for mo in sb.state()["managedObjects"] for x in mo["externalIds"]
                  if ":" not in x)


def joining(reason):
    return ("Joining thin-edge.io's default c8y profile, which connects this gateway to "
            "Cumulocity tenant '%s' as device '%s': %s. Values go out under that device; the "
            "profile's settings, certificate and connection stay as they are."
            % (TENANT, GATEWAY, reason))


def assert_nothing_of_its_own(sb, commands):
    """No setting, certificate, password, connect or disconnect of a connection of its own
    (asking whether the joined profile's certificate needs renewal is all)."""
    assert profile_settings(sb) == {}
    assert not [c for c in commands if c.startswith(("tedge config set", "tedge cert",
                                                     "tedge disconnect", "tedge reconnect"))
                and not c.startswith("tedge cert needs-renewal c8y 2>&1")
                or (c.startswith("tedge connect") and "--test" not in c)], commands
    assert not exists(sb, BRIDGE)
    assert pids(sb, MAPPER) == []


@pytest.mark.parametrize("device_id, address, reason", [
    pytest.param(GATEWAY, ADDRESS, "this device instance asks for the same tenant and device ID",
                 id="same-device-id"),
    pytest.param("", ADDRESS, "this device instance asks for that tenant and names no device ID",
                 id="no-device-id"),
    pytest.param("", "", "this device instance names no tenant, and it is the only c8y profile "
                 "that connects the gateway", id="no-tenant"),
])
def test_a_gateway_connected_through_its_default_profile_is_joined(make_sandbox, build,
                                                                   device_id, address, reason):
    sb = make_sandbox()
    connect_default_profile(sb)
    dev = device(external_id=device_id, address=address, setpoint=True, otp="otp-never-used")
    write_host(sb, host_document([dev]))

    run = run_host(sb, build, BOOT + [write_value(7, 21.5)])
    assert run.returncode == 0, run.stderr
    assert run.reply("write")["result"] is True, run.log[-3000:]
    assert run.device(7)["lastError"] == ""
    assert messages(run, "info").count(joining(reason)) == 1
    assert_nothing_of_its_own(sb, run.commands)

    # The value arrives once, under the gateway's own device; no second device is made.
    state = sb.wait_for(lambda s: sb.measurements(GATEWAY, SEQ, s) and s, what="the value")
    time.sleep(1)
    assert [m[SEQ][SEQ]["value"] for m in sb.measurements(GATEWAY, SEQ)] == [21.5]
    assert [m for m in sb.state()["measurements"] if m["type"] == SEQ] == \
        sb.measurements(GATEWAY, SEQ)
    assert devices_in_tenant(sb) == [GATEWAY]
    # The default profile's session was never displaced.
    assert [x["profile"] for x in sb.state()["sessions"]
            if x["client"] == "mapper" and x["device_id"] == GATEWAY] == [""]
    assert state["displacedSessions"] == []

    # The catalogue is the gateway's, and a cloud write reaches the host.
    fragment = sb.wait_for(lambda s: (sb.device(GATEWAY, s) or {}).get("nebWritableItems"),
                           what="nebWritableItems fragment")
    assert [i["id"] for i in fragment["items"]] == ["uid:7_SETPOINT"]
    set_value(sb, "uid:7_SETPOINT", "42", external_id=GATEWAY)
    run = run_host(sb, build, BOOT + [{"op": "read", "device": 7}], name="read")
    assert run.returncode == 0, run.stderr
    assert [(d["uid"], d["values"]["value"]) for d in run.reply("read")["dataItems"]] == [
        ("7_SETPOINT", "42")]
    assert_nothing_of_its_own(sb, run.commands)


def test_the_owner_disconnecting_the_joined_profile_is_the_devices_error(make_sandbox, build):
    sb = make_sandbox()
    connect_default_profile(sb)
    write_host(sb, host_document([device(external_id=GATEWAY)]))
    host = NebHost(sb, build)
    host.init()
    host.drain()
    assert host.write(telemetry(1))["result"] is True, host.errors()

    # While joined, the diagnostics command judges the joined profile's connection, and
    # finds it working.
    report = sb.run([os.path.join(BUILD_DIR, "bin", "neb-cumulocity-doctor"), "--json",
                     "--plugin", build["plugin"]], timeout=120)
    checks = {c["check"]: c for c in json.loads(report.stdout)["checks"]}
    assert [(n, c["reason"]) for n, c in checks.items() if not c["ok"]] == [], report.stdout
    assert report.returncode == 0
    assert checks["profile"]["reason"].startswith(
        "thin-edge.io's default c8y profile (joined): tenant=%s device_id=%s " % (TENANT, GATEWAY))
    assert checks["mapper"]["reason"].startswith("tedge-mapper c8y runs for thin-edge.io's default c8y profile")
    assert checks["proxy"]["reason"].startswith("http://127.0.0.1:8001/c8y answers")
    assert checks["device"]["reason"] == "external id '%s' (c8y_Serial) found in Cumulocity" % GATEWAY

    assert sb.run("tedge disconnect c8y").returncode == 0
    sb.wait_for(lambda s: not pids(sb, "[t]edge-mapper c8y$"),
                what="the default profile's mapper stopped")
    expected = ("thin-edge.io's default c8y profile, whose connection to Cumulocity tenant '%s' "
                "as device '%s' this device instance joined, is no longer connected (it was "
                "disconnected or removed). The plug-in does not take the connection over: "
                "connect that profile again (tedge connect c8y), or remove its tenant (tedge "
                "config unset c8y.url) and restart the host to let the plug-in connect a profile "
                "of its own." % (TENANT, GATEWAY))
    for value in (2, 3):
        assert host.write(telemetry(value))["result"] is False
        assert_host_error(sb, expected)
    assert expected in host.messages("error")
    host.close()
    assert_nothing_of_its_own(sb, host.commands())
    # No mapper of the default profile was started again.
    assert pids(sb, "[t]edge-mapper c8y$") == []

    # A host started later finds the profile configured for the same device but not
    # connected: thin-edge.io would refuse a second profile for that device, so no
    # certificate is downloaded and the registered one-time password stays unused.
    sb.add_enrollment(GATEWAY, "otp-%s" % GATEWAY)
    run = run_host(sb, build, BOOT + [write_value(7, 4)], name="later")
    assert run.returncode == 0, run.stderr
    expected = ("thin-edge.io's default c8y profile is configured for Cumulocity tenant '%s' and "
                "device '%s', the device this instance asks for, but is not connected. "
                "thin-edge.io refuses a second profile for the same device, so profile '%s' is "
                "not configured and no one-time password is used. Connect that profile (tedge "
                "connect c8y) so that this instance joins it, or remove its tenant (tedge config "
                "unset c8y.url) so that the plug-in connects a profile of its own."
                % (TENANT, GATEWAY, PROFILE))
    assert run.reply("write")["result"] is False
    assert run.device(7)["lastError"] == expected
    assert_nothing_of_its_own(sb, run.commands)
    assert [c["argv"][c["argv"].index("--device-id") + 1] for c in certificate_downloads(sb)] == [
        GATEWAY]


def test_another_device_id_gets_its_own_connection_kept_apart_with_c8y_topics(make_sandbox, build):
    """As before joining: the instance's own profile and device, with the warning; the
    guide's c8y.topics for the other profile keeps the plug-in's values out of it."""
    sb = make_sandbox()
    connect_default_profile(sb, topics="te/+/+/+/+,te/+/+/+/+/twin/+,te/+/+/+/+/status/health")
    dev = device()
    enroll(sb, dev)
    write_host(sb, host_document([dev]))

    run = run_host(sb, build, BOOT + [write_value(7, 5)])
    assert run.returncode == 0, run.stderr
    assert run.reply("write")["result"] is True, run.log[-3000:]
    assert not [m for m in messages(run, "info") if m.startswith("Joining ")]
    assert ("Another thin-edge.io c8y profile connects this gateway to Cumulocity: default c8y "
            "profile, tenant '%s', device '%s'. Its mapper forwards all te/ data by default, so "
            "this plug-in's values reach that tenant too; limit that profile's c8y.topics to "
            "keep them out." % (TENANT, GATEWAY)) in messages(run, "warning")
    assert [c["argv"][c["argv"].index("--device-id") + 1] for c in certificate_downloads(sb)] == [
        GATEWAY, EXTERNAL_ID]
    sb.wait_for(lambda s: sb.measurements(EXTERNAL_ID, SEQ, s), what="the value")
    time.sleep(1)
    assert [m[SEQ][SEQ]["value"] for m in sb.measurements(EXTERNAL_ID, SEQ)] == [5]
    assert sb.measurements(GATEWAY, SEQ) == []


def test_a_second_instance_leaves_the_owners_writable_items_alone(make_sandbox, build):
    """The second instance has the owner's device ID and no address: it neither empties the
    owner's catalogue nor warns about its own on every cycle."""
    sb = make_sandbox()
    owner = device(7, setpoint=True)
    second = device(8, address="", otp="")
    enroll(sb, owner)
    write_host(sb, host_document([owner, second]))

    run = run_host(sb, build, BOOT + [write_value(7, 1), write_value(8, 2), write_value(8, 3),
                                      {"op": "read", "device": 8}, write_value(7, 4)])
    assert run.returncode == 0, run.stderr
    assert run.reply("write", 0)["result"] is True, run.log[-3000:]
    fragment = sb.wait_for(lambda s: (sb.device(EXTERNAL_ID, s) or {}).get("nebWritableItems"),
                           what="nebWritableItems fragment")
    time.sleep(1)
    fragment = sb.device(EXTERNAL_ID)["nebWritableItems"]
    assert [i["id"] for i in fragment["items"]] == ["uid:7_SETPOINT"]
    assert not [m for m in messages(run, "warning")
                if m.startswith("Failed to synchronize writable operation support")]
    assert list(json.loads(sb.read_file(WRITABLE_STATE))["devices"]) == [EXTERNAL_ID]


def test_an_instance_asking_for_another_tenant_leaves_the_owners_connection_alone(
        make_sandbox, build):
    sb = make_sandbox()
    owner = device(7)
    second = device(8, external_id="neb-sys-8", address="https://%s/" % OTHER_TENANT)
    for dev in (owner, second):
        enroll(sb, dev)
    write_host(sb, host_document([owner, second]))

    run = run_host(sb, build, BOOT + [write_value(7, 1), write_value(8, 2), write_value(7, 3)])
    assert run.returncode == 0, run.stderr

    expected = ownership_refusal(owner, OTHER_TENANT, "neb-sys-8")
    assert [r["result"] for r in run.replies if r["op"] == "write"] == [True, False, True]
    assert run.device(8)["lastError"] == expected
    assert run.device(7)["lastError"] == ""
    settings = profile_settings(sb)
    assert (settings["c8y.profiles.%s.url" % PROFILE],
            settings["c8y.profiles.%s.device.id" % PROFILE]) == (TENANT, EXTERNAL_ID)
    assert not [m for m in messages(run, "info") if m.startswith("Resetting connector identity")]
    assert [c["argv"][c["argv"].index("--device-id") + 1] for c in certificate_downloads(sb)] == [
        EXTERNAL_ID]
    state = sb.wait_for(lambda s: len(sb.measurements(EXTERNAL_ID, SEQ, s)) >= 2 and s,
                        what="the owner's two values")
    assert [m[SEQ][SEQ]["value"] for m in sb.measurements(EXTERNAL_ID, SEQ, state)] == [1, 3]

    # Without the owner, the next instance owns the connection, as after an identity change.
    write_host(sb, host_document([second]))
    run = run_host(sb, build, BOOT + [write_value(8, 4)], name="takeover")
    assert run.returncode == 0, run.stderr
    assert run.reply("write")["result"] is True, run.log[-3000:]
    assert ("Resetting connector identity for profile '%s'. Reason: Connector identity changed "
            "(tenant '%s' -> '%s', device ID '%s' -> 'neb-sys-8')."
            % (PROFILE, TENANT, OTHER_TENANT, EXTERNAL_ID)) in messages(run, "info")
    settings = profile_settings(sb)
    assert (settings["c8y.profiles.%s.url" % PROFILE],
            settings["c8y.profiles.%s.device.id" % PROFILE]) == (OTHER_TENANT, "neb-sys-8")


def test_a_second_session_with_one_client_id_displaces_the_first(make_sandbox):
    """Two profiles for one device: thin-edge.io refuses to connect the second; started by
    hand all the same, each mapper's session ends the other's, over and over."""
    sb = make_sandbox()
    onboard(sb, "neb-twin", profile="first")
    sb.run("tedge config set c8y.url %s --profile second" % TENANT, check=True)
    sb.run("tedge config set c8y.device.id neb-twin --profile second", check=True)
    result = sb.run("tedge connect c8y --profile second")
    assert result.returncode == 1
    assert result.stderr.startswith(
        "error: You have matching URLs and device IDs for different profiles.\n\n"
        "c8y.profiles.first.url, c8y.profiles.second.url are set to the same value, but so "
        "are c8y.profiles.first.device.id, c8y.profiles.second.device.id.\n\n"
        "Each cloud profile requires either a unique URL or unique device ID"), result.stderr

    # The second mapper, started by hand with the same certificate, opens its own session.
    for key in ("c8y.device.cert_path", "c8y.device.key_path"):
        path = sb.run("tedge config get %s --profile first" % key).stdout.strip()
        sb.run("tedge config set %s %s --profile second" % (key, shlex.quote(path)), check=True)
    for key, value in (("c8y.bridge.topic_prefix", "c8y_second"), ("c8y.proxy.bind.port", "18002")):
        sb.run("tedge config set %s %s --profile second" % (key, value), check=True)
    sb.run("tedgectl start tedge-mapper-c8y@second", check=True)
    displaced = sb.wait_for(lambda s: len(s["displacedSessions"]) >= 2 and s["displacedSessions"],
                            timeout=30, what="the sessions displacing each other")
    assert {(d["profile"], d["by_profile"]) for d in displaced[:2]} == {("first", "second"),
                                                                        ("second", "first")}
