"""Connector identity and certificates, driven through neb-host: the held-back retry after
a failed download, a refused password and one the tenant answers too late, reprovisioning
after a changed device ID, and the identity wipe once the last instance is gone. The
onboarding modes themselves are test_onboarding.py's table."""

import json
import os
import re
import subprocess
import time

import pytest

from host_driver import (BOOT, BRIDGE, CERT, EXPORT, IDENTITY_FILE, KEY, MODE_FILE,
                         PROFILE, certificate_downloads, device, enroll, exists, host_document, telemetry,
                         onboarded, pids, run_host, write, write_host)

pytestmark = pytest.mark.runner


def downloads(sb):
    """The stand-in's certificate downloads."""
    return certificate_downloads(sb)


def test_failed_download_holds_the_next_attempt_back(make_sandbox, build):
    sb = make_sandbox()
    write_host(sb, host_document([device(otp="wrong-otp-1")]))  # no enrollment in the cloud
    run = run_host(sb, build, BOOT + [write(), write()])
    first, second = run.reply("write", 0), run.reply("write", 1)
    prefix = "Downloading thin-edge device certificate for profile 'vozarozavo_connector'. "
    left = []
    for reply in (first, second):
        assert reply["result"] is False
        assert reply["lastError"].startswith(prefix), reply
        match = re.search(r" Next retry in (\d+) seconds\.$", reply["lastError"])
        assert match, reply["lastError"]
        left.append(int(match.group(1)))
    # The window counts down from the failed download (which thin-edge.io's retries of the
    # refused password make last until the time-out, so the writes come some seconds later).
    assert 0 < left[1] <= left[0] <= 120, left
    # Only the bootstrap downloaded; both writes were held back.
    assert len(downloads(sb)) == 1
    assert not exists(sb, CERT) and not exists(sb, MODE_FILE)
    assert "wrong-otp-1" not in run.log
    assert "wrong-otp-1" not in json.dumps(run.replies)


REFUSED = ("Downloading thin-edge device certificate for profile 'vozarozavo_connector'. "
           "Cumulocity at demo.sim.c8y refused the one-time password of device 'neb-sys-7' "
           "(401 Unauthorized: Invalid credentials! The one-time password is wrong or has "
           "expired). Register the device in Cumulocity with this device ID and one-time "
           "password, or enter the one-time password it was registered with. Command timed out "
           "after 10000 ms. error: The device neb-sys-7 is not registered yet on demo.sim.c8y: "
           "401 Unauthorized: Invalid credentials! The one-time password is wrong or has "
           "expired.\nwarning: Will retry in 30 seconds")
DOWNLOAD_PROCESS = "[t]edge cert download"


def test_refused_password_is_named_and_no_download_runs_on(make_sandbox, build):
    # thin-edge.io retries a refused password until its own limit, past the plug-in's
    # time-out: the time-out ends it, and the error says what the tenant answered.
    sb = make_sandbox()
    sb.add_enrollment("neb-sys-7", "the-registered-one")
    write_host(sb, host_document([device(otp="refused-otp-3")]))
    run = run_host(sb, build, BOOT + [write()])
    error = run.reply("write")["lastError"]
    assert re.fullmatch(re.escape(REFUSED) + r" Next retry in \d+ seconds\.", error), error
    assert pids(sb, DOWNLOAD_PROCESS) == []
    # The download asked for its own limit, which this tedge offers.
    [download] = downloads(sb)
    assert download["argv"][-2:] == ["--max-timeout", "8s"]
    assert "refused-otp-3" not in run.log + run.commands + json.dumps(sb.tool_trace())


POLL_CMDLINES = r"""
import glob, os, time
secret = open("/tmp/otp-secret").read().strip()
seen = hits = 0
while not os.path.exists("/tmp/otp-poll-stop") and seen < 100000:
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            line = open(path, "rb").read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "cert download" in line and "POLL" not in line:
            seen += 1
        if secret in line:
            hits += 1
            print("password on the command line of %s: %s" % (path, line), flush=True)
    time.sleep(0.02)
print("downloads seen %d, password seen %d" % (seen, hits), flush=True)
"""


def test_password_is_on_no_command_line_and_no_download_outlives_the_time_out(make_sandbox,
                                                                               build):
    # The tenant answers only after the time-out: the download is ended with its process
    # group (sudo relays to tedge in its own session) and writes no certificate later.
    sb = make_sandbox()
    dev = device(otp="poll-otp-4471")
    enroll(sb, dev)
    sb.set_faults(enroll_delay_ms=15000)
    write_host(sb, host_document([dev]))
    sb.write_file("/tmp/otp-secret", "poll-otp-4471\n", mode=0o600)
    poller = sb.popen(["python3", "-c", "# POLL\n" + POLL_CMDLINES], stdout=subprocess.PIPE,
                      text=True)
    try:
        run = run_host(sb, build, BOOT + [write()])
        remaining = pids(sb, DOWNLOAD_PROCESS)
    finally:
        sb.write_file("/tmp/otp-poll-stop", "")
        report, _ = poller.communicate(timeout=30)
    assert run.reply("write")["lastError"].startswith(
        "Downloading thin-edge device certificate for profile 'vozarozavo_connector'. Command "
        "timed out after 10000 ms."), run.reply("write")
    assert remaining == []
    lines = report.splitlines()
    assert lines[-1].startswith("downloads seen ") and lines[-1].endswith(", password seen 0"), report
    assert not lines[-1].startswith("downloads seen 0,"), report  # the poll saw the download
    # Past the tenant's late answer, still no certificate.
    time.sleep(6)
    assert not exists(sb, CERT)
    assert "poll-otp-4471" not in run.log + run.commands + json.dumps(sb.tool_trace())


def test_changed_device_id_reprovisions_the_connector(make_sandbox, build):
    sb = make_sandbox()
    onboarded(sb, build, [device()], script=[write()])
    old_certificate = sb.read_file(CERT)
    sb.add_enrollment("neb-sys-8", "otp-neb-sys-8")
    run = run_host(sb, build, [
        {"op": "configure", "device": {"id": 7, "settings": dict(
            device()["settings"], device_id="neb-sys-8", one_time_password="otp-neb-sys-8")}},
        {"op": "stop"}] + BOOT + [write()])
    assert run.reply("write")["result"] is True, run.log[-4000:]
    assert ("Resetting connector identity for profile 'vozarozavo_connector'. Reason: Connector "
            "identity changed (device ID 'neb-sys-7' -> 'neb-sys-8').") in run.log
    assert sb.read_file(IDENTITY_FILE) == '{"device_id":"neb-sys-8","tenant":"demo.sim.c8y"}'
    assert sb.read_file(CERT) != old_certificate
    assert sb.read_file(EXPORT) == sb.read_file(CERT)
    assert downloads(sb)[-1]["argv"][4] == "neb-sys-8"
    assert sb.device("neb-sys-8") is not None


def test_removing_the_last_instance_wipes_the_identity(make_sandbox, build):
    sb = make_sandbox()
    onboarded(sb, build, [device()], script=[write()])
    assert pids(sb, "tedge-mapper.*--profile " + PROFILE)
    # Further mappers: this profile's given in the environment, another profile's, and
    # one with options before the cloud name.
    sb.write_file("/tmp/fake/tedge-mapper", "#!/bin/sh\nwhile :; do sleep 1; done\n", mode=0o755)
    for line in ("env TEDGE_CLOUD_PROFILE=%s /tmp/fake/tedge-mapper c8y" % PROFILE,
                 "/tmp/fake/tedge-mapper --config-dir /etc/tedge c8y --profile=%s" % PROFILE,
                 "/tmp/fake/tedge-mapper c8y --profile %s2" % PROFILE,
                 "env TEDGE_CLOUD_PROFILE=other /tmp/fake/tedge-mapper c8y"):
        sb.run("setsid nohup %s >/dev/null 2>&1 &" % line, check=True)
    sb.wait_for(lambda s: len(pids(sb, "/tmp/fake/tedge-mapper")) == 4, what="fake mappers")

    state = json.loads(open(os.path.join(sb.workdir, "host.json"), encoding="utf-8").read())
    state["devices"] = []
    write_host(sb, state)
    run = run_host(sb, build, [{"op": "init"}])
    assert run.returncode == 0, run.stderr
    assert ("Resetting connector identity for profile 'vozarozavo_connector'. Reason: No "
            "Cumulocity connector instances remain") in run.log
    assert "Failed to reset stale Cumulocity identity" not in run.log
    for path in (CERT, KEY, MODE_FILE, IDENTITY_FILE, BRIDGE, EXPORT):
        assert not exists(sb, path), path
    assert run.host["files"] == []

    sb.wait_for(lambda s: not pids(sb, "tedge-mapper.*--profile " + PROFILE + "( |$)")
                and not pids(sb, "TEDGE_CLOUD_PROFILE=" + PROFILE), what="mappers ended")
    survivors = [sb.run("tr '\\0' ' ' < /proc/%d/cmdline" % pid).stdout.strip()
                 for pid in pids(sb, "/tmp/fake/tedge-mapper")]
    assert sorted(survivors) == sorted([
        "/bin/sh /tmp/fake/tedge-mapper c8y --profile %s2" % PROFILE,
        "/bin/sh /tmp/fake/tedge-mapper c8y"])


def test_no_instances_and_nothing_there_runs_nothing(make_sandbox, build):
    sb = make_sandbox()
    write_host(sb, host_document([]))
    run = run_host(sb, build, [{"op": "init"}])
    assert run.returncode == 0, run.stderr
    assert "Resetting connector identity" not in run.log
    assert "tedge disconnect" not in run.commands


def test_children_follow_a_changed_device_id_after_a_host_restart(make_sandbox, build):
    """The registrations an earlier host process left retained under the old device id are
    cleared when the identity is reset: the mapper keeps the first external id it learns for
    an entity, so otherwise the children's data would stay with the old device."""
    sb = make_sandbox()
    child = {"op": "write", "device": 7, "items": [telemetry(1, "Temp", "Boiler 1", "modbus")]}
    onboarded(sb, build, [device(children="1")], script=[write()])
    run = run_host(sb, build, BOOT + [child, {"op": "sleep", "ms": 1000}])
    assert run.reply("write")["result"] is True, run.log[-3000:]
    sb.wait_for(lambda s: sb.measurements("neb-sys-7:device:Boiler_1", state=s), what="child data")

    sb.add_enrollment("neb-sys-8", "otp-neb-sys-8")
    child["items"][0]["value"] = 2
    run = run_host(sb, build, [
        {"op": "configure", "device": {"id": 7, "settings": dict(
            device(children="1")["settings"], device_id="neb-sys-8",
            one_time_password="otp-neb-sys-8")}},
        {"op": "stop"}] + BOOT + [child, {"op": "sleep", "ms": 1500}], name="neb-host-2")
    assert run.reply("write")["result"] is True, run.log[-3000:]
    state = sb.wait_for(lambda s: sb.measurements("neb-sys-8:device:Boiler_1", state=s) and s,
                        what="child data under the new device id")
    assert [m["Temp"]["Temp"]["value"] for m in sb.measurements("neb-sys-8:device:Boiler_1",
                                                                 state=state)] == [2]
    assert len(sb.measurements("neb-sys-7:device:Boiler_1", state=state)) == 1
    registration = sb.run("tedge mqtt sub 'te/device/Boiler_1//' --count 1 --no-topic").stdout
    assert json.loads(registration)["@id"] == "neb-sys-8:device:Boiler_1"
