"""Keeping an onboarded device connected, through neb-host: a cloud outage and its end,
writes that the host makes while the deferred onboarding jobs still run, and a device
deleted in Cumulocity (a broker or mapper that died between two cycles is
test_faults_daemons.py's table).

The connection verdict is cached for 120 s per device; instead of waiting that long the
tests make the plug-in forget it (stop + init in the same runner, or a new runner)."""

import collections

import pytest

from host_driver import (PROFILE, certificate_downloads, device, measurements, onboarded,
                         persisted_error, standin_calls, telemetry, wait_for_measurements, write_host)
from test_onboarding import BOILER, CONNECTOR, DEVICE_ID, FIRST, OTP, temperatures

pytestmark = pytest.mark.runner

VISIBILITY = "Failed to verify Cumulocity inventory visibility for external ID '%s'. HTTP status: %%s" \
    % DEVICE_ID


# ----------------------------------------------------------------------------------------
# The cloud down, and back
# ----------------------------------------------------------------------------------------
def test_cloud_outage_is_reported_and_not_retested_within_the_cached_period(new_sandbox,
                                                                            start_host):
    sb = new_sandbox()
    first = onboarded(sb, None, [device(**CONNECTOR)], start=start_host, first=FIRST)[0]
    assert first.close(check=False, timeout=60) == 0, first.errors()
    wait_for_measurements(sb, 1)

    sb.set_faults(cloud_down=True)
    outage = start_host(sb)
    outage.init()
    outage.drain()
    expected = VISIBILITY % "503"
    assert persisted_error(sb, lambda text: text == expected) == expected
    for value in (2, 3, 4):
        assert outage.write(telemetry(value, **BOILER)) == {"op": "write", "device": 7, "result": False,
                                                  "lastError": expected}
    tests = [c for c in outage.commands() if "tedge connect c8y --test" in c]
    assert tests == ["tedge connect c8y --test --profile 'vozarozavo_connector' 2>&1"]
    [test_call] = [c for c in standin_calls(sb, "tedge", "connect", "c8y", "--test")][-1:]
    # The test goes through the bridge, which cannot reach the tenant.
    assert "Connection to Cumulocity is not healthy" in test_call["note"]

    # The cloud is back, but this runner keeps its verdict for 120 s.
    sb.reset_faults()
    assert outage.write(telemetry(5, **BOILER)) == {"op": "write", "device": 7, "result": False,
                                          "lastError": expected}
    assert [c for c in outage.commands() if "tedge connect c8y --test" in c] == tests
    assert outage.close(check=False, timeout=60) == 0, outage.errors()

    # A new runner starts from an empty state and publishes again.
    after = start_host(sb)
    after.init()
    after.drain()
    assert persisted_error(sb, lambda text: text == "") == ""
    assert after.write(telemetry(6, **BOILER)) == {"op": "write", "device": 7, "result": True,
                                         "lastError": ""}
    wait_for_measurements(sb, 2)
    assert temperatures(sb) == [1, 6]
    assert after.close(check=False, timeout=60) == 0, after.errors()


# ----------------------------------------------------------------------------------------
# Writes right after init, while the deferred jobs run
# ----------------------------------------------------------------------------------------
def _writes_right_after_init(sb, host, count):
    """init, then `count` writes without waiting for the jobs, then drain and one more
    write. Returns {value: reply}."""
    host.init()
    replies = {}
    for index in range(count):
        value = 100 + index
        replies[value] = host.write(telemetry(value, **BOILER))
    host.drain()
    replies[999] = host.write(telemetry(999, **BOILER))
    return replies


def _assert_published_once_each(sb, host, replies):
    assert host.close(check=False, timeout=60) == 0, host.errors()
    accepted = [value for value, reply in replies.items() if reply["result"]]
    assert replies[999] == {"op": "write", "device": 7, "result": True, "lastError": ""}
    wait_for_measurements(sb, len(accepted))
    assert collections.Counter(temperatures(sb)) == collections.Counter(accepted)
    # Exactly the accepted values reached the broker, each once.
    published = [c for c in host.commands() if c.startswith("mosquitto_pub") and "/m/Temp" in c]
    assert sorted(published) == sorted(
        "mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -k 5 -t 'te/device/Boiler_1///m/Temp' -m "
        "'{\"Temp\":%d}' 2>&1" % value for value in accepted)
    # The single-use password made one certificate.
    assert [c["status"] for c in certificate_downloads(sb)].count(0) == 1


def test_writes_right_after_init_end_consistent(new_sandbox, start_host):
    sb = new_sandbox(thinedge="script")
    sb.add_enrollment(DEVICE_ID, OTP)
    write_host(sb, [device(**CONNECTOR)])
    host = start_host(sb)
    replies = _writes_right_after_init(sb, host, 25)
    _assert_published_once_each(sb, host, replies)


def test_writes_overlap_the_deferred_onboarding_and_end_consistent(new_sandbox, start_host):
    sb = new_sandbox(thinedge="script")
    sb.add_enrollment(DEVICE_ID, OTP)
    write_host(sb, [device(**CONNECTOR)])
    host = start_host(sb, merged_log=True)
    replies = _writes_right_after_init(sb, host, 25)
    # The writes are issued while the bootstrap job onboards on the event loop;
    # whichever finishes first, both end in one consistent state. (Which of
    # them completes onboarding is a race by design, so no order is asserted.)
    order = [e.get("op") or e.get("message") for e in host.stream]
    assert "write" in order
    assert "Executing async Cumulocity connection bootstrap for device id 7" in order
    _assert_published_once_each(sb, host, replies)


# ----------------------------------------------------------------------------------------
# Onboarding that cannot even start: the reason reaches the host
# ----------------------------------------------------------------------------------------
INSTALL_FAILED = ("thin-edge installation failed or tedge is still unavailable. Install script "
                  "output tail: Installing thin-edge.io packages...\n"
                  "E: Unable to locate package tedge")
NO_SCRIPT = "thin-edge install script not found at /opt/NEB/scripts/thinedge_install.sh"
NO_TENANT = "Tenant URL is empty. Please configure the device address."


# logged: how often the reason is logged over the bootstrap and two writes; the one
# installation attempt logs once, the tenant is looked at by every call.
@pytest.mark.parametrize("thinedge, address, expected, logged", [
    pytest.param("failing", "https://demo.sim.c8y", INSTALL_FAILED, 1, id="installation-fails"),
    pytest.param("absent", "https://demo.sim.c8y", NO_SCRIPT, 1, id="no-install-script"),
    pytest.param("installed", "  ", NO_TENANT, 3, id="empty-tenant"),
])
def test_failure_before_onboarding_tells_the_host_why(new_sandbox, start_host, thinedge,
                                                     address, expected, logged):
    """Test whether a device that cannot be onboarded at all (thin-edge.io missing and its
    installation failing, no install script, no tenant) has the reason as its error text,
    in the bootstrap's verdict and in every refused write, with the installer tried once."""
    sb = new_sandbox(thinedge=thinedge)
    write_host(sb, [device(**CONNECTOR, address=address)])
    host = start_host(sb)
    host.init()
    host.drain()
    assert persisted_error(sb, lambda text: text == expected) == expected
    assert "Cumulocity connection bootstrap failed: " + expected in host.messages("warning")

    for value in (1, 2):
        reply = host.write(telemetry(value, **BOILER))
        assert (reply["result"], reply["lastError"]) == (False, expected), reply
    assert persisted_error(sb, lambda text: text == expected) == expected
    assert host.messages("error").count(expected) == logged
    install = "/opt/NEB/scripts/thinedge_install.sh --skip-fleet-manager-config 2>&1"
    assert host.commands().count(install) == (1 if thinedge == "failing" else 0)
    assert measurements(sb) == []
    assert host.close(check=False, timeout=60) == 0


# ----------------------------------------------------------------------------------------
# A device deleted in Cumulocity
# ----------------------------------------------------------------------------------------
def test_device_missing_in_cumulocity_is_created_by_the_reconnect(new_sandbox, start_host):
    sb = new_sandbox()
    host = onboarded(sb, None, [device(**dict(CONNECTOR, children="0"))], start=start_host, first=FIRST)[0]
    sb.delete_device(DEVICE_ID)
    assert sb.device(DEVICE_ID) is None

    # The inventory check finds no device: one reconnect of the profile creates it.
    reply = host.write(telemetry(2, "Temp"))
    assert reply == {"op": "write", "device": 7, "result": True, "lastError": ""}, \
        host.messages("warning")
    assert ("External ID '%s' was not found in Cumulocity. Reconnecting thin-edge profile '%s' "
            "to create the device." % (DEVICE_ID, PROFILE)) in host.messages("warning")
    assert sb.device(DEVICE_ID) is not None
    sb.wait_for(lambda s: 2 in temperatures(sb, source=DEVICE_ID), what="the value on the new device")
    assert host.close(check=False, timeout=60) == 0, host.errors()
