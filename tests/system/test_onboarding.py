"""Onboarding end to end, driven through neb-host the way the NEB host drives the plug-in:
one table of the onboarding modes (a fresh machine that installs thin-edge.io and enrolls
with a one-time password, manual onboarding with a certificate the user trusts in the
tenant, a certificate the tenant issues already expired), the container connect recovery
and a tenant change that re-enrolls (a certificate expiring while connected is
test_faults_cloud.py's).

The runner is driven one op at a time over its standard input (the start_host fixture), so
a test can change the sandbox or the simulated cloud between two host calls. The connector
and its values here are shared with test_onboarding_recovery.py."""

import json
import re
import shlex

import pytest

from host_driver import (BRIDGE, CERT, EXPORT, EXPORT_NAME, IDENTITY_FILE, KEY, MODE_FILE, PROFILE,
                         SHIM, SYSTEM_TOML, TENANT, certificate_downloads, device, exists, host_device,
                         is_certificate_download, measurements, onboarded, persisted_error, processes,
                         read_host, standin_calls, telemetry, wait_for_measurements, write_host)

pytestmark = pytest.mark.runner

DEVICE_ID = "neb-ob-7"
OTP = "otp-ob-7-a"
# The connector these tests onboard: a one-time password in the host's numeric mode, child
# devices on; onboarded(..., first=FIRST) starts a host with it that published Temp 1.
CONNECTOR = {"external_id": DEVICE_ID, "mode": "1", "otp": OTP, "children": "1",
             "name": "Cumulocity 7"}
# The values of these tests: Boiler 1's temperature.
BOILER = {"name": "Temp", "source": "Boiler 1"}
FIRST = telemetry(1, **BOILER)
CONNECT = "tedge connect c8y --profile 'vozarozavo_connector' 2>&1"
SYSTEM_TOML_TEXT = (
    '[init]\n'
    'name = "vozarozavo-docker"\n'
    'is_available = ["/usr/local/bin/tedge-service-manager", "is_available"]\n'
    + "".join('%s = ["/usr/local/bin/tedge-service-manager", "%s", "{}"]\n' % (a, a)
              for a in ("restart", "stop", "start", "enable", "disable", "is_active")))
NOT_TRUSTED = ("error: Cumulocity at demo.sim.c8y rejected the connection (HTTP 401): The device "
               "certificate is not trusted by the tenant. Upload it as a trusted certificate or "
               "enroll the device.")


# ----------------------------------------------------------------------------------------
# The sandbox and the simulated cloud
# ----------------------------------------------------------------------------------------
def profile_listing(sb):
    out = sb.run("tedge config list c8y.profiles.%s." % PROFILE, check=True).stdout
    prefix = "c8y.profiles.%s." % PROFILE
    return dict(line[len(prefix):].split("=", 1) for line in out.splitlines()
                if line.startswith(prefix))


def temperatures(sb, source=DEVICE_ID + ":device:Boiler_1"):
    return [series["Temp"]["Temp"]["value"] for ext, kind, series in measurements(sb)
            if ext == source and kind == "Temp"]


def expired_message(sb):
    """The device error text for the certificate now at CERT, from openssl's own date."""
    end = sb.run("openssl x509 -in %s -noout -enddate" % CERT, check=True).stdout.strip()
    assert end.startswith("notAfter="), end
    return "Connector device certificate is expired. Expired at %s." % end[len("notAfter="):]


# ----------------------------------------------------------------------------------------
# Onboarding in each mode: a fresh machine that installs thin-edge.io, enrolls with the
# password, connects and publishes; a local certificate, visible once the tenant trusts it;
# a certificate the tenant issues already expired, which blocks onboarding
# ----------------------------------------------------------------------------------------
def _publishes_after_the_one_time_password(sb, host):
    # The bootstrap's verdict reached the host, replacing the old text.
    assert persisted_error(sb, lambda text: text == "") == "", host.messages("warning")

    # thin-edge.io installed by the platform script, once.
    assert [c["argv"] for c in standin_calls(sb, "thinedge_install.sh")] == [
        ["--skip-fleet-manager-config"]]
    assert sb.run("command -v tedge").stdout.strip() == "/usr/local/bin/tedge"

    # The profile holds the wanted values, written and read back.
    listing = profile_listing(sb)
    wanted = {"url": TENANT, "device.id": DEVICE_ID, "bridge.topic_prefix": "c8y_" + PROFILE,
              "proxy.bind.port": "18001", "device.cert_path": CERT, "device.key_path": KEY}
    assert {key: listing.get(key) for key in wanted} == wanted
    # thin-edge.io lists its defaults too.
    assert set(listing) - set(wanted) == {"bridge.built_in", "proxy.bind.address",
                                          "root_cert_path", "topics"}
    assert any(m.startswith("ensureProfile timing [verify profile config list]: ")
               for m in host.messages("debug"))

    # The certificate: downloaded once with the password, signed by the tenant CA.
    [download] = certificate_downloads(sb)
    assert download["argv"] == ["cert", "download", "c8y", "--device-id", DEVICE_ID,
                                "--url", TENANT, "--profile", PROFILE, "--max-timeout", "8s"]
    assert download["status"] == 0
    [enrollment] = [e for e in sb.state()["enrollments"] if e["device_id"] == DEVICE_ID]
    assert enrollment["used"] is True
    sb.write_file("/tmp/tenant-ca.pem", sb.cloud("GET", "/tenant-ca")["pem"])
    verify = sb.run("openssl verify -CAfile /tmp/tenant-ca.pem %s" % CERT)
    assert verify.stdout.strip() == "%s: OK" % CERT, verify.stderr
    assert sb.read_file(MODE_FILE) == "otp"
    assert sb.read_file(IDENTITY_FILE) == '{"device_id":"%s","tenant":"%s"}' % (DEVICE_ID, TENANT)
    assert sb.read_file(EXPORT) == sb.read_file(CERT)
    assert "BEGIN CERTIFICATE" in sb.read_file(CERT)
    assert exists(sb, KEY)
    # The certificate is offered for download through the host.
    assert sb.run("stat -c %a " + EXPORT).stdout.strip() == "644"

    # Connected in container mode: the shim manages the services, one connect.
    assert sb.read_file("/proc/1/comm").strip() != "systemd"
    assert sb.read_file(SYSTEM_TOML) == SYSTEM_TOML_TEXT
    assert sb.run(["test", "-x", SHIM]).returncode == 0
    assert host.commands().count(CONNECT) == 1
    assert any(m.startswith("tedge connect output: Connecting to Cumulocity with config:")
               for m in host.messages("info"))
    assert sb.run(["test", "-f", BRIDGE]).returncode == 0
    assert processes(sb, "tedge-mapper c8y --profile " + PROFILE)
    assert processes(sb, "mosquitto", exact=True)
    assert processes(sb, "tedge-agent", exact=True)
    state = sb.state()
    assert any(s["device_id"] == DEVICE_ID and s["client"] == "mapper" and s["tenant"] == TENANT
               for s in state["sessions"])
    main = sb.device(DEVICE_ID, state)
    assert main is not None and main["type"] == "thin-edge.io"

    # Values become measurements of the child devices, value for value.
    reply = host.write(telemetry(21.5, **BOILER), telemetry("7", "Count", "Boiler 1"),
                       telemetry('{"L1": 230.1, "L2": 229.8}', "Voltage", "Meter A"),
                       telemetry(22.25, **BOILER))
    assert reply == {"op": "write", "device": 7, "result": True, "lastError": ""}
    assert wait_for_measurements(sb, 4) == [
        (DEVICE_ID + ":device:Boiler_1", "Temp", {"Temp": {"Temp": {"value": 21.5}}}),
        (DEVICE_ID + ":device:Boiler_1", "Count", {"Count": {"Count": {"value": 7}}}),
        (DEVICE_ID + ":device:Meter_A", "Voltage", {"L1": {"L1": {"value": 230.1}},
                                                    "L2": {"L2": {"value": 229.8}}}),
        (DEVICE_ID + ":device:Boiler_1", "Temp", {"Temp": {"Temp": {"value": 22.25}}})]
    state = sb.state()
    assert {sb.device(DEVICE_ID + ":device:" + child, state)["parent"]
            for child in ("Boiler_1", "Meter_A")} == {main["id"]}

    assert host.close(check=False, timeout=60) == 0, host.errors()
    # The password stays out of everything the plug-in reports and keeps.
    assert OTP not in json.dumps(host.log())
    assert OTP not in "\n".join(host.commands())
    assert host_device(sb)["lastError"] == ""
    files = read_host(sb)["files"]
    assert files == [{
        "id": files[0]["id"], "name": "Cumulocity certificate",
        "description": "Public Cumulocity device certificate for onboarding or trusted "
                       "certificate upload.",
        "fileName": EXPORT_NAME}]


def _connects_once_the_certificate_is_trusted(sb, host):
    # Created locally, self-signed, no enrollment at the tenant.
    assert certificate_downloads(sb) == []
    [create] = standin_calls(sb, "tedge", "cert", "create")
    assert create["argv"] == ["cert", "create", "c8y", "--device-id", DEVICE_ID,
                              "--profile", PROFILE]
    names = sb.run("openssl x509 -in %s -noout -subject -issuer -nameopt multiline" % CERT,
                   check=True).stdout
    assert re.findall(r"commonName\s*=\s*(\S+)", names) == [DEVICE_ID, DEVICE_ID]
    assert sb.read_file(MODE_FILE) == "manual"
    assert sb.read_file(EXPORT) == sb.read_file(CERT)

    # Not trusted yet: the tenant refuses the connection and the host shows why.
    persisted = persisted_error(sb, lambda text: text != "")
    assert persisted.startswith("tedge connect failed. Connecting to Cumulocity with config:")
    assert persisted.endswith(NOT_TRUSTED), persisted
    reply = host.write(telemetry(1.5, **BOILER))
    assert reply["result"] is False
    assert reply["lastError"].startswith("tedge connect failed. ")
    assert reply["lastError"].endswith(NOT_TRUSTED), reply
    assert sb.device(DEVICE_ID) is None
    assert sb.state()["measurements"] == []

    # The user uploads the offered certificate as a trusted certificate.
    sb.trust_certificate(EXPORT)
    reply = host.write(telemetry(2.5, **BOILER))
    assert reply == {"op": "write", "device": 7, "result": True, "lastError": ""}
    assert any(m.startswith("ensureProfile timing [tedge connect c8y (recovery)]: ")
               for m in host.messages("debug"))
    assert sb.device(DEVICE_ID) is not None
    # Only the value accepted after the trust was published.
    assert [(ext, kind) for ext, kind, _ in wait_for_measurements(sb, 1)] == [
        (DEVICE_ID + ":device:Boiler_1", "Temp")]
    assert temperatures(sb) == [2.5]
    assert host.close(check=False, timeout=60) == 0, host.errors()
    assert host_device(sb)["lastError"] == ""


def _expired_certificate_blocks_onboarding(sb, host):
    expected = expired_message(sb)
    assert re.fullmatch(r"Connector device certificate is expired\. Expired at "
                        r"[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4} GMT\.", expected), expected
    assert persisted_error(sb, lambda text: text == expected) == expected
    assert "Cumulocity connection bootstrap failed: " + expected in host.messages("warning")

    for value in (3.5, 4.5):
        reply = host.write(telemetry(value, **BOILER))
        assert reply == {"op": "write", "device": 7, "result": False, "lastError": expected}
    # Never connected, nothing published.
    assert CONNECT not in host.commands()
    assert not any(c.startswith("mosquitto_pub") and "/m/" in c for c in host.commands())
    assert sb.device(DEVICE_ID) is None
    assert sb.state()["measurements"] == []
    assert host.close(check=False, timeout=60) == 0, host.errors()


@pytest.mark.parametrize("sandbox_options, connector, enrolled, last_error, then", [
    pytest.param({"thinedge": "script"}, {}, True, "Old error from an earlier run",
                 _publishes_after_the_one_time_password, id="one-time-password"),
    # The mode as the host's word here, as its number in the other rows.
    pytest.param({}, {"mode": "manual", "otp": ""}, False, "",
                 _connects_once_the_certificate_is_trusted, id="manual"),
    pytest.param({"faults": {"issue_expired_certificates": True}}, {}, True, "",
                 _expired_certificate_blocks_onboarding, id="expired-certificate"),
])
def test_onboarding_in_each_mode(new_sandbox, start_host, sandbox_options, connector, enrolled,
                                 last_error, then):
    sb = new_sandbox(**sandbox_options)
    if sandbox_options.get("thinedge") == "script":
        assert sb.run("command -v tedge").stdout.strip() == ""
    if enrolled:
        sb.add_enrollment(DEVICE_ID, OTP)
    write_host(sb, [device(**dict(CONNECTOR, **connector), last_error=last_error)])
    host = start_host(sb)
    host.init()
    host.drain()
    then(sb, host)


# ----------------------------------------------------------------------------------------
# The container recovery of "tedge connect"
# ----------------------------------------------------------------------------------------
# While "tedge connect" runs, the service manager refuses every restart (as a container
# without a working service manager does); before and after it, the shim works as written.
REFUSING_TEDGE = """#!/bin/bash
if [ "${1:-}" = connect ] && [[ " $* " != *" --test "* ]] && [ -f /etc/tedge/system.toml ]; then
    cp /etc/tedge/system.toml /tmp/system.toml.kept
    sed -i 's|^restart = .*|restart = ["/bin/sh", "-c", "exit 1", "restart", "{}"]|' \\
        /etc/tedge/system.toml
    %(real)s "$@"
    status=$?
    cat /tmp/system.toml.kept > /etc/tedge/system.toml
    exit $status
fi
exec %(real)s "$@"
"""


def test_container_connect_recovers_when_the_broker_restart_fails(new_sandbox, start_host):
    sb = new_sandbox()
    real = sb.run("readlink -f /usr/local/bin/tedge", check=True).stdout.strip()
    # The link goes first: writing through it would change the stand-in itself.
    sb.run("rm /usr/local/bin/tedge", check=True)
    assert sb.run("test -e /usr/local/bin/tedge || test -L /usr/local/bin/tedge").returncode != 0
    sb.write_file("/usr/local/bin/tedge", REFUSING_TEDGE % {"real": shlex.quote(real)}, 0o755)

    host = onboarded(sb, None, [device(**CONNECTOR)], start=start_host, first=FIRST)[0]
    [connect] = [c for c in standin_calls(sb, "tedge", "connect", "c8y") if "--test" not in c["argv"]]
    assert connect["status"] != 0
    assert 'Service command <"/bin/sh -c exit 1 restart mosquitto"> failed' in connect["note"]
    warnings = host.messages("warning")
    assert ("tedge connect failed on mosquitto service restart in container mode; applying "
            "manual daemon fallback.") in warnings
    assert "Container fallback validated by 'tedge connect --test'." in warnings
    assert ("tedge connect output: tedge connect service restart failed in container mode; "
            "using existing bridge with manual daemons.") in host.messages("info")
    assert any(m.startswith("ensureProfile timing [tedge connect c8y --test (fallback)]: ")
               for m in host.messages("debug"))
    assert processes(sb, "tedge-mapper c8y --profile " + PROFILE)
    assert sb.device(DEVICE_ID) is not None
    wait_for_measurements(sb, 1)
    assert temperatures(sb) == [1]
    assert host.close(check=False, timeout=60) == 0, host.errors()


# ----------------------------------------------------------------------------------------
# A new tenant and password: identity reset, then a new enrollment
# ----------------------------------------------------------------------------------------
def test_tenant_change_with_a_new_password_reenrolls(new_sandbox, start_host):
    sb = new_sandbox()
    host = onboarded(sb, None, [device(**CONNECTOR)], start=start_host, first=FIRST)[0]
    old_certificate, old_key = sb.read_file(CERT), sb.read_file(KEY)
    calls_before = len(sb.tool_trace())

    sb.add_enrollment(DEVICE_ID, "otp-ob-7-b")
    moved = device(**dict(CONNECTOR, otp="otp-ob-7-b"), address="https://second.sim.c8y/")
    reply = host.op({"op": "configure", "device": {"id": 7, "address": moved["address"],
                                                   "settings": moved["settings"]}})
    assert reply["result"] is True
    host.restart()
    reply = host.write(telemetry(2, **BOILER))
    assert reply == {"op": "write", "device": 7, "result": True, "lastError": ""}

    assert ("Resetting connector identity for profile 'vozarozavo_connector'. Reason: Connector "
            "identity changed (tenant 'demo.sim.c8y' -> 'second.sim.c8y').") in host.messages("info")
    # The old identity went first (disconnect, files removed), then the new enrollment.
    calls = sb.tool_trace()[calls_before:]
    steps = [(c["tool"], c["argv"][:2]) for c in calls]
    disconnect = steps.index(("tedge", ["disconnect", "c8y"]))
    [download] = [i for i, c in enumerate(calls) if is_certificate_download(c)]
    assert disconnect < download
    assert calls[download]["argv"] == ["cert", "download", "c8y", "--device-id", DEVICE_ID,
                                       "--url", "second.sim.c8y", "--profile", PROFILE,
                                       "--max-timeout", "8s"]
    assert calls[download]["status"] == 0
    assert sb.read_file(CERT) != old_certificate and sb.read_file(KEY) != old_key
    assert sb.read_file(EXPORT) == sb.read_file(CERT)
    assert sb.read_file(IDENTITY_FILE) == '{"device_id":"%s","tenant":"second.sim.c8y"}' % DEVICE_ID
    assert profile_listing(sb)["url"] == "second.sim.c8y"
    # The connection to the new tenant carries the value.
    state = sb.state()
    assert [e["used"] for e in state["enrollments"] if e["device_id"] == DEVICE_ID] == [True]
    mapper_sessions = [s for s in state["sessions"] if s["client"] == "mapper"]
    assert mapper_sessions[-1]["tenant"] == "second.sim.c8y"
    assert "second.sim.c8y" in state["tenants"]
    wait_for_measurements(sb, 2)
    assert temperatures(sb) == [1, 2]
    assert host.close(check=False, timeout=60) == 0, host.errors()
