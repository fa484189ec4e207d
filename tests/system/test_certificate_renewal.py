"""Test whether the plug-in renews the device certificate where thin-edge.io's renewal timer
does not run: a tenant-issued certificate with 10 days left is renewed through the local
proxy once and the profile reconnected, values flow across the renewal and the exported
copy shows the new certificate; a refused renewal is reported and not tried again at the
next cycle; where the timer is active, or the certificate is self-signed, only the days
left are reported.

The plug-in queues its renewal check after a passing write or read cycle; the runner runs it
on its application thread at once, beside the next ops, and its drain op waits for it."""

import re

import pytest

from host_driver import (CERT, EXPORT, PROFILE, WRITER_ID, WRITER_OTP, Flow, device, exists,
                         onboarded, standin_calls, telemetry, write_host, writer)

pytestmark = pytest.mark.runner

TIMER = "tedge-cert-renewer-c8y@%s.timer" % PROFILE
RENEWED = ("Renewed Cumulocity device certificate of profile '%s' and reconnected the "
           "profile." % PROFILE)


def end_date(sb, path):
    return sb.run("openssl x509 -in '%s' -noout -enddate" % path, check=True).stdout.strip()


def days_left_notice(messages, tail):
    pattern = re.compile(r"^Cumulocity device certificate of profile '%s' expires in (9|10) days"
                         % PROFILE + re.escape(tail) + "$")
    return [m for m in messages if pattern.match(m)]


# A reconnect that takes longer than a local command's limit of 10 s, as thin-edge.io's own
# connect can (it restarts the broker and waits up to 20 s for it before it checks the
# connection): its limit covers a disconnect and a connect.
@pytest.mark.parametrize("reconnect_wait", [0, 12], ids=["prompt_reconnect", "slow_reconnect"])
def test_certificate_with_ten_days_left_is_renewed_once_and_values_flow(sandbox, start_host,
                                                                         reconnect_wait):
    sandbox.set_faults(enrollment_validity_days=10)
    sandbox.add_enrollment(WRITER_ID, WRITER_OTP)
    write_host(sandbox, [writer()])
    host = start_host(sandbox)
    host.init()
    host.drain()  # onboarded; no cycle yet, so no renewal check
    sandbox.set_connect_delay(reconnect_wait)
    before = sandbox.read_file(CERT)
    assert sandbox.read_file(EXPORT) == before
    ending_soon = end_date(sandbox, CERT)

    # The first passing cycle queues the check; values keep coming while it renews and
    # reconnects the profile.
    flow = Flow(sandbox, host)
    for _ in range(6):
        flow.send()
    host.drain()
    for _ in range(3):
        flow.send_ok()

    assert len(sandbox.state()["renewals"]) == 1
    assert [c["argv"] for c in standin_calls(sandbox, "tedge", "cert", "renew")] == [
        ["cert", "renew", "c8y", "--ca", "c8y", "--profile", PROFILE]]
    assert [c["argv"] for c in standin_calls(sandbox, "tedge", "reconnect")] == [
        ["reconnect", "c8y", "--profile", PROFILE]]
    assert RENEWED in host.messages("info"), host.messages("warning")
    after = sandbox.read_file(CERT)
    assert after != before and end_date(sandbox, CERT) != ending_soon
    assert sandbox.read_file(EXPORT) == after
    assert not exists(sandbox, CERT + ".new")
    # Every value the plug-in accepted reached the cloud once, across the renewal.
    flow.check_exactly_once()
    assert len(flow.accepted) >= 4, (flow.accepted, flow.refused)
    assert [m for m in host.messages("warning") if "certificate" in m] == []

    # Later cycles find the new certificate valid and renew nothing.
    host.read()
    host.drain()
    assert len(sandbox.state()["renewals"]) == 1


def test_refused_renewal_is_reported_and_not_retried_at_the_next_cycle(sandbox, build):
    sandbox.set_faults(enrollment_validity_days=10)
    sandbox.fail_endpoint(r"^/\.well-known/est/simplereenroll$", 403, method="POST")
    host, flow = onboarded(sandbox, build)
    before = sandbox.read_file(CERT)

    for _ in range(3):
        host.drain()
        flow.send_ok()
    host.drain()

    [warning] = [m for m in host.messages("warning") if m.startswith("Failed to renew ")]
    assert re.match(r"Failed to renew Cumulocity device certificate of profile '%s' "
                    r"\((9|10) days left\)\. Next attempt in 24 hours\. Error: failed to renew "
                    r"the device certificate via Cumulocity HTTP proxy "
                    r"http://127\.0\.0\.1:18001/c8y\nCaused by:\nThe request failed with "
                    r"403 Forbidden:" % PROFILE, warning), warning
    assert len(standin_calls(sandbox, "tedge", "cert", "renew")) == 1
    assert standin_calls(sandbox, "tedge", "reconnect") == []
    assert sandbox.state()["renewals"] == []
    assert sandbox.read_file(CERT) == before
    flow.check_exactly_once()


@pytest.mark.parametrize("case", ["timer-active", "self-signed"])
def test_certificate_not_renewed_here_reports_the_days_left(make_sandbox, build, start_host, case):
    if case == "timer-active":
        sb = make_sandbox(systemd=True)
        sb.run("systemctl enable --now %s" % TIMER, check=True)
        sb.set_faults(enrollment_validity_days=10)
        host, flow = onboarded(sb, build)
        level, tail = "info", "; thin-edge.io's timer %s renews it." % TIMER
    else:
        sb = make_sandbox()
        # thin-edge.io makes its self-signed certificates this long.
        sb.run("tedge config set certificate.validity.requested_duration 10d", check=True)
        write_host(sb, [device(mode="0", otp="")])
        host = start_host(sb)
        host.init()
        host.drain()
        sb.trust_certificate(EXPORT)
        assert host.write(telemetry(2.5))["result"] is True
        level, tail = "warning", (
            ". It was not issued by the tenant's certificate authority (manual onboarding or "
            "self-signed), so it is not renewed automatically: enroll a new certificate for the "
            "device before this one expires.")
    before = sb.read_file(CERT)

    host.drain()
    host.read()  # the next cycle within the hour queues no second check
    host.drain()

    assert len(days_left_notice(host.messages(level), tail)) == 1, host.messages(level)
    assert standin_calls(sb, "tedge", "cert", "renew") == []
    assert standin_calls(sb, "tedge", "reconnect") == []
    assert sb.read_file(CERT) == before


@pytest.mark.parametrize("version, wanted, renewals", [
    pytest.param("1.6.0", "tedge-cert-renewer@%s.timer" % PROFILE, 1, id="1.6-timer-cannot-renew"),
    pytest.param("2.0.1", TIMER, 0, id="2.0-timer-renews"),
])
def test_on_systemd_the_plugin_renews_only_where_the_mapper_unit_wants_no_working_timer(
        make_sandbox, build, version, wanted, renewals):
    """The mapper's unit starts the renewal timer it wants: from 1.7.0 the profile's own,
    which renews it; before that one that cannot renew a profile, so the plug-in does."""
    sb = make_sandbox(systemd=True, tedge_version=version)
    sb.set_faults(enrollment_validity_days=10)
    host, flow = onboarded(sb, build)
    for _ in range(3):
        host.drain()
        flow.send_ok()
    host.drain()

    assert sb.run("systemctl is-active %s" % wanted).stdout.strip() == "active"
    assert len(sb.state()["renewals"]) == renewals
    assert len(standin_calls(sb, "tedge", "cert", "renew")) == renewals
    if not renewals:
        assert len(days_left_notice(host.messages("info"),
                                    "; thin-edge.io's timer %s renews it." % TIMER)) == 1
    flow.check_exactly_once()
