"""The cloud side failing while values flow: Cumulocity down and back, its identity
service answering 500, a one-time password rejected and the tenant keypair missing when
the connector is reprovisioned, the device certificate expiring while connected (a proxy
that never answers is test_hung_dependencies.py's). For each: the write and read replies,
the host's device error text and the log, that no refused value arrives later and no
accepted one twice, that a spooled cloud write reaches the host once, and that publishing
comes back once the fault is gone.

The plug-in caches a connection verdict for 120 s and holds a failed enrollment back for
120 s; where recovery must not wait for that, the test stops and starts the plug-in
(`NebHost.restart`: a stop op, an init op and a drain), as a user would."""

import re
import time

import pytest

from fault_helpers import assert_files_whole, visibility_error
from host_driver import (CERT, EXPORT, KEY, SEQ, WRITER_ID, WRITER_OTP, NebHost, assert_host_error,
                         delivered, host_device, set_value, spool_files, telemetry,
                         writer)
from onboarded import onboarded_seeds, onboarded_writer  # noqa: F401 - onboarded_seeds is a fixture

pytestmark = pytest.mark.runner

CHILD = WRITER_ID + ":device:Boiler_1"


def test_cloud_down_and_back(make_sandbox, build, onboarded_seeds):
    sandbox, host, flow = onboarded_writer(make_sandbox, build, onboarded_seeds)
    # A cloud write accepted before the outage lies in the spool.
    set_value(sandbox, "uid:7_SETPOINT", "before-outage")
    assert len(spool_files(sandbox)) == 1

    sandbox.set_faults(cloud_down=True)
    expected = visibility_error("503")
    flow.send_refused(expected)
    assert host.messages("warning")[-1] == expected
    # The spooled write is still handed over, once; a read that delivered writes does
    # not check the connection.
    reply = host.read()
    assert (reply["result"], delivered([reply])) == (True, [("7_SETPOINT", "before-outage")])
    reply = host.read()
    assert (reply["result"], reply["lastError"], reply["dataItems"]) == (False, expected, [])

    # A restart while the cloud is still down: the bootstrap fails the same way.
    host.restart()
    assert "Cumulocity connection bootstrap failed: " + expected in host.messages("warning")
    assert_host_error(sandbox, expected)
    flow.send_refused(expected)

    # Back: the failed verdict is still cached, so writes keep failing until the next
    # test is due or the plug-in is restarted.
    sandbox.set_faults(cloud_down=False)
    flow.send_refused(expected)
    host.restart()
    assert_host_error(sandbox, "")
    flow.send_ok()
    flow.send_ok()
    set_value(sandbox, "uid:7_SETPOINT", "after-outage")
    replies = [host.read(), host.read()]
    assert delivered(replies) == [("7_SETPOINT", "after-outage")]
    flow.check_exactly_once()
    assert flow.refused == [2, 3, 4]
    assert spool_files(sandbox) == []
    assert_files_whole(sandbox)
    host.close()


def test_identity_service_answering_500(make_sandbox, build, onboarded_seeds):
    sandbox, host, flow = onboarded_writer(make_sandbox, build, onboarded_seeds)

    # Only the child's identity fails: the main device's values before the child's are
    # published, the child's value and everything after it in the cycle are not.
    sandbox.fail_endpoint(r"^/identity/externalIds/c8y_Serial/neb-flt-7%3Adevice%3A", 500)
    child_error = ("Child device 'Boiler 1' is not visible in the Cumulocity identity proxy. "
                   "HTTP status: 500")
    reply = host.write(telemetry(100), telemetry(5, name="Temp", source="Boiler 1"),
                       telemetry(101))
    assert (reply["result"], reply["lastError"]) == (False, child_error)
    assert host.messages("warning")[-1] == (
        "Skipping publish because child device registration failed. " + child_error)
    assert_host_error(sandbox, child_error)
    # The child's registration is not cached: it succeeds at the next write.
    sandbox.reset_faults()
    reply = host.write(telemetry(102), telemetry(6, name="Temp", source="Boiler 1"))
    assert (reply["result"], reply["lastError"]) == (True, "")
    flow.accepted += [100, 102]
    flow.refused += [101]

    # Every identity lookup fails: the main device is not confirmed.
    sandbox.fail_endpoint(r"^/identity/externalIds/", 500)
    expected = visibility_error("500")
    flow.send_refused(expected)
    assert host.messages("warning")[-1] == expected
    sandbox.reset_faults()
    flow.send_refused(expected)  # the failed verdict is cached
    host.restart()
    assert_host_error(sandbox, "")
    flow.send_ok()

    flow.check_exactly_once()
    state = sandbox.state()
    assert [m["Temp"]["Temp"]["value"] for m in sandbox.measurements(CHILD, "Temp", state)] == [6]
    child = sandbox.device(CHILD, state)
    assert (child["name"], child["c8y_RequiredAvailability"]) == (
        "Boiler 1", {"responseInterval": 60})
    assert_files_whole(sandbox)
    host.close()


NEW_ID = "neb-flt-8"
NEW_OTP = "otp-flt-8"
DOWNLOAD = "Downloading thin-edge device certificate for profile 'vozarozavo_connector'. "
# thin-edge.io retries every answer but a certificate ("not registered yet") until its limit,
# so both downloads end at the plug-in's time-out.
TIMED_OUT = "Command timed out after 10000 ms. "
NOT_REGISTERED = "error: The device neb-flt-8 is not registered yet on demo.sim.c8y: "
RETRY = "\nwarning: Will retry in 30 seconds"
REFUSED_STATUS = "401 Unauthorized: Invalid credentials! The one-time password is wrong or has expired"
REJECTED = DOWNLOAD + (
    "Cumulocity at demo.sim.c8y refused the one-time password of device 'neb-flt-8' (%s). "
    "Register the device in Cumulocity with this device ID and one-time password, or enter the "
    "one-time password it was registered with. " % REFUSED_STATUS) + TIMED_OUT + (
    NOT_REGISTERED + REFUSED_STATUS + "." + RETRY)
KEYPAIR = DOWNLOAD + TIMED_OUT + (
    "Cumulocity tenant CA/keypair is missing. Generate the tenant CA in Cumulocity and retry "
    "onboarding.\n" + NOT_REGISTERED + "500 Internal Server Error: Failed to retrieve tenant "
    "keypair. Certificate Authority feature is not enabled for the tenant." + RETRY)


@pytest.mark.parametrize("fault", ["password_rejected", "tenant_keypair_missing"])
def test_reprovisioning_enrollment_fails(make_sandbox, build, onboarded_seeds, fault):
    """Values flow as neb-flt-7; the user changes the device ID and types a new one-time
    password. The enrollment fails: the password is not the one registered in the
    tenant, or the tenant has no CA keypair. Nothing is published until it succeeds."""
    sandbox, host, flow = onboarded_writer(make_sandbox, build, onboarded_seeds)
    if fault == "password_rejected":
        sandbox.add_enrollment(NEW_ID, NEW_OTP + "-registered")
        expected = REJECTED
    else:
        sandbox.add_enrollment(NEW_ID, NEW_OTP)
        sandbox.set_faults(tenant_keypair_missing=True)
        expected = KEYPAIR
    settings = dict(host_device(sandbox)["settings"], device_id=NEW_ID,
                    one_time_password=NEW_OTP)
    host.configure({"id": 7, "settings": settings})
    host.restart()
    assert "Cumulocity connection bootstrap failed: " + expected in host.messages("warning")
    assert "Failed to prepare thin-edge certificate configuration. " + expected in \
        host.messages("error")
    assert_host_error(sandbox, expected)

    # Writes fail with the same text (whether a new attempt is held back is the subject
    # of test_failed_enrollment_after_an_identity_change_is_held_back).
    for _ in range(2):
        flow.send_refused(lambda text: text == expected or re.fullmatch(
            re.escape(expected) + r" Next retry in \d+ seconds\.", text))
    # The old identity is gone, nothing of it is left to publish with.
    for path in (CERT, KEY):
        assert sandbox.run(["test", "-e", path]).returncode != 0

    # Fixed in the tenant; the hold-back ends with a restart, which enrolls.
    if fault == "password_rejected":
        sandbox.add_enrollment(NEW_ID, NEW_OTP)
    else:
        sandbox.reset_faults()
    host.restart()
    assert_host_error(sandbox, "")
    flow.send_ok()

    flow.check_exactly_once()
    assert flow.refused == [2, 3]
    state = sandbox.state()
    assert [m[SEQ][SEQ]["value"] for m in sandbox.measurements(NEW_ID, SEQ, state)] == [4]
    assert [m[SEQ][SEQ]["value"] for m in sandbox.measurements(WRITER_ID, SEQ, state)] == [1]
    # The password typed by the user never shows up in what the plug-in reports.
    everything = "\n".join(host.messages()) + "".join(r.get("lastError", "") for r in host.replies)
    assert NEW_OTP not in everything and WRITER_OTP not in everything
    assert_files_whole(sandbox, devices=[writer(external_id=NEW_ID, otp=NEW_OTP)])
    host.close()


# The certificate on disk passes its end date: same key and subject, end date yesterday,
# made from a new request or from the certificate itself.
EXPIRE_FROM_A_REQUEST = (
    "cd /tmp && openssl req -new -key {k} -subj '/CN=%s/O=Thin Edge' -out exp.csr 2>/dev/null && "
    "openssl x509 -req -in exp.csr -signkey {k} -days -1 -out exp.pem 2>/dev/null && mv exp.pem {c}"
    % WRITER_ID)
EXPIRE_IN_PLACE = ("openssl x509 -in {c} -signkey {k} -days -1 -out /tmp/expired.pem && "
                   "cat /tmp/expired.pem > {c}")


@pytest.mark.parametrize("expire", [EXPIRE_FROM_A_REQUEST, EXPIRE_IN_PLACE],
                         ids=["from-a-request", "in-place"])
def test_certificate_expiring_while_connected(make_sandbox, build, onboarded_seeds, expire):
    sandbox, host, flow = onboarded_writer(make_sandbox, build, onboarded_seeds)
    # The certificate renewal check that the first write queued ends before the swap.
    host.drain()
    sandbox.run(expire.format(c=CERT, k=KEY), check=True)
    end = sandbox.run("openssl x509 -in %s -noout -enddate" % CERT).stdout.strip()
    assert end.startswith("notAfter="), end
    expected = "Connector device certificate is expired. Expired at %s." % end[len("notAfter="):]

    # Checked on every call, whatever the cached verdict says: also within the 120 s in
    # which the last good verdict would be reused.
    for _ in range(2):
        reply = flow.send_refused(expected)
        assert reply == {"op": "write", "device": 7, "result": False, "lastError": expected}
    assert host.messages("warning")[-1] == expected
    assert host.messages("warning").count(expected) == 2
    time.sleep(1.0)
    assert flow.arrived() == [1]
    reply = host.read()
    assert (reply["result"], reply["lastError"]) == (False, expected)
    host.restart()
    assert "Failed to configure Cumulocity profile. " + expected in host.messages("error")
    assert "Cumulocity connection bootstrap failed: " + expected in host.messages("warning")
    assert_host_error(sandbox, expected)
    flow.send_refused(expected)
    # The host's file keeps the text once the host has ended.
    assert host.close(check=False, timeout=60) == 0, host.errors()
    assert host_device(sandbox)["lastError"] == expected

    # Renewal: the user removes the expired certificate and registers the password
    # again in the tenant; the next host process enrolls anew.
    sandbox.run("rm %s" % CERT, check=True)
    sandbox.add_enrollment(WRITER_ID, WRITER_OTP)
    host = flow.host = NebHost(sandbox, build, "neb-host-2")
    host.init()
    host.drain()
    assert_host_error(sandbox, "")
    flow.send_ok()
    assert sandbox.run("openssl x509 -in %s -noout -checkend 0" % CERT).returncode == 0
    assert sandbox.read_file(EXPORT) == sandbox.read_file(CERT)
    flow.check_exactly_once()
    assert flow.refused == [2, 3, 4]
    assert_files_whole(sandbox)
    host.close()


def enrollment_requests(sb):
    return [r for r in sb.state()["requests"] if r["path"] == "/_edge/enroll"]


def test_failed_enrollment_after_an_identity_change_is_held_back(make_sandbox, build, onboarded_seeds):
    sandbox, host, flow = onboarded_writer(make_sandbox, build, onboarded_seeds)
    onboarding = len(enrollment_requests(sandbox))
    sandbox.add_enrollment(NEW_ID, NEW_OTP + "-registered")
    settings = dict(host_device(sandbox)["settings"], device_id=NEW_ID,
                    one_time_password=NEW_OTP)
    host.configure({"id": 7, "settings": settings})
    host.restart()
    assert_host_error(sandbox, REJECTED)
    attempts = len(enrollment_requests(sandbox))
    assert attempts == onboarding + 1

    # Within 120 s of the failed download, calls fail at once with the remaining time.
    for _ in range(2):
        reply = flow.send_refused(lambda text: text.startswith(REJECTED + " Next retry in "))
        seconds = int(re.fullmatch(r" Next retry in (\d+) seconds\.",
                                   reply["lastError"][len(REJECTED):]).group(1))
        assert 100 <= seconds <= 120
    assert len(enrollment_requests(sandbox)) == attempts
    host.close()
