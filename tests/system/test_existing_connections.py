"""Test whether the plug-in keeps a gateway to one Cumulocity connection: beside a
thin-edge.io profile that already connects the gateway as the same device, and with two
device instances that ask for different tenants; and whether the simulated tenant ends
a device's session when a second one with the same client id opens, as Cumulocity does."""

import json
import shlex

import pytest

from host_driver import (BOOT, BRIDGE, EXTERNAL_ID, MAPPER, PROFILE, SEQ, TENANT,
                         certificate_downloads, device, enroll, exists, host_document,
                         ownership_refusal, pids,
                         run_host, telemetry, write_host)
from standin_helpers import install_service_manager, onboard, wait_mapper_connected

pytestmark = pytest.mark.runner

OTHER_TENANT = "other.sim.c8y"


def connect_default_profile(sb, device_id, url=TENANT):
    """thin-edge.io's default c8y profile, connected as device_id (as most gateways of a
    Cumulocity fleet are before the plug-in comes)."""
    for key, value in (("c8y.url", url), ("c8y.device.id", device_id)):
        sb.run("tedge config set %s %s" % (key, shlex.quote(value)), check=True)
    sb.add_enrollment(device_id, "otp-default")
    result = sb.run("sudo tedge cert download c8y --device-id %s --one-time-password otp-default "
                    "--url %s" % (shlex.quote(device_id), shlex.quote(url)))
    assert result.returncode == 0, result.stdout + result.stderr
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


def test_a_gateway_connected_through_the_default_profile_gets_no_second_connection(
        make_sandbox, build):
    sb = make_sandbox()
    connect_default_profile(sb, EXTERNAL_ID)
    dev = device()
    enroll(sb, dev)
    write_host(sb, host_document([dev]))

    run = run_host(sb, build, BOOT + [write_value(7, 21.5)])
    assert run.returncode == 0, run.stderr

    expected = ("This gateway is already connected to Cumulocity as device '%s' of tenant '%s' "
                "through thin-edge.io's default c8y profile. A second connection with the same "
                "device ID would displace it, so profile '%s' is not connected. Disconnect the "
                "other profile (tedge disconnect c8y) or give this device instance another "
                "device ID." % (EXTERNAL_ID, TENANT, PROFILE))
    assert run.reply("write")["result"] is False
    assert run.device(7)["lastError"] == expected
    assert expected in messages(run, "error")
    # Nothing of a second connection: no profile settings, no certificate download (the
    # one-time password stays unused), no bridge, no mapper.
    assert profile_settings(sb) == {}
    assert "tedge cert download" not in run.commands
    assert not exists(sb, BRIDGE)
    assert pids(sb, MAPPER) == []
    # The default profile's session was never displaced.
    state = sb.state()
    assert [s["profile"] for s in state["sessions"]
            if s["client"] == "mapper" and s["device_id"] == EXTERNAL_ID] == [""]
    assert state["displacedSessions"] == []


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
