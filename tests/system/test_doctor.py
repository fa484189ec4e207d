"""Test whether the diagnostics command finds every check passing on a healthy, onboarded
gateway, and whether each fault an operator meets fails the matching check, with the
remedy of the one remedy table, a non-zero exit status and the same verdicts in --json,
without the command changing anything on the gateway."""

import json
import os
import re
import subprocess
import time

import pytest

from host_driver import (INTAKE_RECORD, MAPPER, PROFILE, SPOOL, WRITER_ID, kill_all, onboarded, pids,
                         set_value, telemetry, wait_until)
from sandbox_fixtures import BUILD_DIR, REPO

pytestmark = pytest.mark.runner

DOCTOR = os.path.join(BUILD_DIR, "bin", "neb-cumulocity-doctor")
RECORD = "%s/%s" % (SPOOL, INTAKE_RECORD)
STATUS_FILE = "/etc/tedge/device-certs/.cumulocity-%s-status.json" % PROFILE
CHECKS = ["thin-edge.io", "broker", "mapper", "agent", "profile", "certificate", "connection",
          "proxy", "device", "spool", "host", "errors"]


def doctor_module():
    """The command's own definitions, read from the command as built."""
    namespace = {"__name__": "neb_cumulocity_doctor"}
    with open(DOCTOR, encoding="utf-8") as handle:
        source = handle.read()
    exec(compile(source, "neb-cumulocity-doctor", "exec"), namespace)  # noqa: S102 - our own file
    return namespace


def remedies():
    """The remedy table, read from the command itself (the single source)."""
    return doctor_module()["REMEDY"]


# The mapper rule's cases shared with the plug-in are in test_shared_rules.py. Only the
# command reads another user's process without its environment.
def test_mapper_whose_environment_cannot_be_read_is_no_mapper_of_the_profile():
    assert doctor_module()["mapper_matches"](["tedge-mapper", "c8y"], None, PROFILE, 0) is False


@pytest.mark.parametrize("older, newer", [
    ("1.5.1", "1.6.0"), ("1.6.0", "1.6.1"), ("1.9.0", "1.10.0"), ("1.6", "1.6.0"),
    ("1.5.2~231+ga93d3fb", "1.6.0"), ("1.5.1", "1.5.2~231+ga93d3fb"), ("1.6.0~12+g0123abc", "1.6.0"),
    ("1.6.0", "1.6.1~3+g0123abc"), ("1.6.1~3+g0123abc", "1.6.1~12+g4567def"), ("1.6.0-rc.1", "1.6.0"),
    ("1.6.0-rc.1", "1.6.0-rc.2"), ("1.6.0-rc.2~5+g0123abc", "1.6.0-rc.2"), ("1.5.9", "1.6.0-rc.1"),
])
def test_versions_order_as_the_plugin_orders_them(older, newer):
    order = doctor_module()["version_order"]
    assert order(older, newer) < 0 and order(newer, older) > 0
    assert order(older, older) == 0 and order("1.6.0+build7", "1.06.0") == 0


def doctor(sb, *args, timeout=90):
    if not os.path.exists(DOCTOR):
        pytest.fail("not built: %s" % DOCTOR)
    return sb.run([DOCTOR] + list(args), timeout=timeout)


def verdicts(sb, again=None):
    """Runs the command twice, as lines and as JSON (again, when given, restores the fault in
    between); both must agree. Returns the JSON checks by name and the exit status."""
    lines = doctor(sb)
    if again is not None:
        again(sb)
    report = doctor(sb, "--json")
    assert lines.returncode == report.returncode, (lines.stdout, report.stdout)
    document = json.loads(report.stdout)
    checks = {c["check"]: c for c in document["checks"]}
    assert list(checks) == CHECKS
    printed = [l for l in lines.stdout.splitlines() if re.match(r"^(PASS|FAIL|SKIP) ", l)]
    assert [l.split()[1] for l in printed] == CHECKS, lines.stdout
    for line, name in zip(printed, CHECKS):
        check = checks[name]
        word = "SKIP " if check["skipped"] else "PASS " if check["ok"] else "FAIL "
        assert line.startswith(word), lines.stdout
        assert check["reason"] in line
        if check["skipped"]:
            # An earlier check's failure is the cause: its remedy is the one to follow.
            assert not check["ok"] and check["remedy"] is None
            assert re.fullmatch(r"skipped: needs \S+", check["reason"]), check
            assert " -- remedy: " not in line
        elif not check["ok"]:
            assert line.endswith(" -- remedy: " + check["remedy"])
    assert document["ok"] == all(c["ok"] for c in checks.values())
    assert (report.returncode == 0) == document["ok"], report.stdout
    return checks, report.returncode


def gateway_files(sb):
    """What the command must leave alone: the thin-edge.io and NEB trees and /tmp (the
    daemons' own logs grow on their own, so only their presence counts)."""
    listing = sb.run("find /etc/tedge /opt/NEB /tmp -xdev -printf '%y %p %m %s %T@\\n' 2>/dev/null").stdout
    entries = []
    for line in listing.splitlines():
        kind, path, rest = line.split(" ", 2)
        # A directory's times change with its entries, a daemon log's with its daemon.
        entries.append("%s %s" % (path, rest.split()[0]) if kind == "d" or path.endswith(".log") else line[2:])
    return sorted(entries)


@pytest.fixture
def gateway(sandbox, build):
    """An onboarded gateway with one cloud write waiting in the spool. The host keeps
    running with the plug-in loaded, idle: it calls the plug-in only when the test says
    so, so nothing repairs a fault behind the test's back."""
    host, _ = onboarded(sandbox, build)
    set_value(sandbox, "uid:7_SETPOINT", "42")
    sandbox.neb_host = host
    yield sandbox
    host.close(check=False)


def test_healthy_gateway_passes_every_check_and_changes_nothing(gateway):
    before = gateway_files(gateway)
    checks, status = verdicts(gateway)
    assert status == 0
    assert [n for n, c in checks.items() if not c["ok"]] == []
    assert checks["thin-edge.io"]["reason"] == "tedge 2.0.1 found at /usr/local/bin/tedge"
    assert "tenant=https://demo.sim.c8y" in checks["profile"]["reason"] or \
        "demo.sim.c8y" in checks["profile"]["reason"]
    assert "device_id=%s" % WRITER_ID in checks["profile"]["reason"]
    assert "valid until" in checks["certificate"]["reason"]
    assert checks["spool"]["reason"].endswith("; 1 pending")
    assert "(mode 1770, uid 0, gid %s)" % gateway.run("getent group tedge").stdout.split(":")[2] \
        in checks["spool"]["reason"]
    assert "'%s'" % WRITER_ID in checks["device"]["reason"]
    assert re.fullmatch(r"NEB host pid \d+ has libcumulocity.so loaded; the plug-in read %s at "
                        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z; no value published by then" % SPOOL, checks["host"]["reason"])
    assert checks["errors"]["reason"] == ("1 device instance(s) without an error text: device 7 "
                                          "'Connector 7' (%s)" % WRITER_ID)
    assert all(c["remedy"] is None and not c["skipped"] for c in checks.values())
    assert gateway_files(gateway) == before


def old_thinedge(sb):
    sb.set_tedge_version("1.5.1")


def kill_broker(sb):
    kill_all(sb, "mosquitto", exact=True)


def kill_mapper(sb):
    kill_all(sb, MAPPER)


def kill_agent(sb):
    kill_all(sb, "[t]edge-agent")


def stop_proxy(sb):
    # The mapper serves the proxy: without it nothing listens on the proxy port.
    kill_all(sb, MAPPER)


def hang_proxy(sb):
    sb.hang_proxy(True)


def cloud_down(sb):
    sb.set_faults(cloud_down=True)


def delete_device(sb):
    sb.delete_device(WRITER_ID)


def expire_certificate(sb):
    # Re-sign the device's own certificate so that its end date lies in the past.
    cert = sb.run("tedge config get c8y.device.cert_path --profile %s" % PROFILE).stdout.strip()
    key = sb.run("tedge config get c8y.device.key_path --profile %s" % PROFILE).stdout.strip()
    done = sb.run("openssl x509 -in %s -signkey %s -days -1 -out %s.new && mv %s.new %s"
                  % (cert, key, cert, cert, cert))
    assert done.returncode == 0, done.stdout + done.stderr


def spool_world_writable(sb):
    sb.run("chmod 0777 %s" % SPOOL, check=True)


def spool_foreign_group(sb):
    sb.run("chgrp 0 %s" % SPOOL, check=True)


def spool_symlink(sb):
    sb.run("mkdir -m 1777 /tmp/elsewhere && rm -rf %s && ln -s /tmp/elsewhere %s" % (SPOOL, SPOOL),
           check=True)


def spool_foreign_owner(sb):
    sb.run("chown 65534 %s" % SPOOL, check=True)


def stop_host(sb):
    kill_all(sb, "[r]unner/neb-host --plugin")


def age_intake_record(sb):
    # The host hangs: six minutes pass without a pass over the spool directory.
    record = json.loads(sb.read_file(RECORD))
    record["read_at"] = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(time.time() - 360))
    sb.write_file(RECORD, json.dumps(record))


def hide_intake_record(sb):
    # What a host with a /tmp of its own leaves in the gateway's /tmp: no record.
    sb.run("rm %s" % RECORD, check=True)


def remove_status_file(sb):
    sb.run("rm %s" % STATUS_FILE, check=True)


def device_error(sb):
    # The broker goes away; the host's next write fails, and the device shows why.
    kill_broker(sb)
    reply = sb.neb_host.write(telemetry(1))
    assert reply["result"] is False and "Connection refused" in reply["lastError"], reply


MAPPER_SKIPS = {"connection": "mapper", "proxy": "mapper", "device": "mapper"}
SPOOL_SKIPS = {"host": "spool"}

# name: (fault, failing check, remedy key, words in the reason[, skipped checks: the check
# each one needs])
FAULTS = {
    # Everything that asks thin-edge.io's own tools is not judged with one too old to serve.
    "thin-edge-too-old": (old_thinedge, "thin-edge.io", "tedge-too-old",
                          "tedge 1.5.1 at /usr/local/bin/tedge is older than 1.6.0",
                          {"profile": "thin-edge.io", "certificate": "profile", "connection": "thin-edge.io",
                           "device": "profile"}),
    "broker-down": (kill_broker, "broker", "broker-down", "no mosquitto process", {"connection": "broker"}),
    "mapper-down": (kill_mapper, "mapper", "mapper-down", "no tedge-mapper c8y process for profile '%s'" % PROFILE,
                    MAPPER_SKIPS),
    "agent-down": (kill_agent, "agent", "agent-down", "no tedge-agent process"),
    # The mapper serves the proxy: without it the proxy is not judged on its own.
    "proxy-down": (stop_proxy, "mapper", "mapper-down", "no tedge-mapper c8y process", MAPPER_SKIPS),
    "proxy-hanging": (hang_proxy, "proxy", "proxy-no-response", "gives no response (timed out)",
                      {"device": "proxy"}),
    "cloud-down": (cloud_down, "connection", "connection-failed", "tedge connect c8y --test failed"),
    "certificate-expired": (expire_certificate, "certificate", "certificate-expired", "expired at"),
    "device-missing": (delete_device, "device", "device-missing",
                       "external id '%s' (c8y_Serial) was not found" % WRITER_ID),
    "spool-world-writable": (spool_world_writable, "spool", "spool-untrusted", "has mode 0777, not 1770", SPOOL_SKIPS),
    "spool-foreign-group": (spool_foreign_group, "spool", "spool-untrusted",
                            "has group id 0, not the group of tedge", SPOOL_SKIPS),
    "spool-symlink": (spool_symlink, "spool", "spool-untrusted", "is a symbolic link", SPOOL_SKIPS),
    "spool-foreign-owner": (spool_foreign_owner, "spool", "spool-untrusted", "is owned by uid 65534", SPOOL_SKIPS),
    "host-stopped": (stop_host, "host", "host-not-reading", "no process has libcumulocity.so loaded; the plug-in "
                     "last read %s at " % SPOOL),
    "host-hanging": (age_intake_record, "host", "host-not-reading", "more than 300 seconds ago"),
    "host-private-tmp": (hide_intake_record, "host", "host-private-tmp", "has libcumulocity.so loaded, but it left "
                         "no record in %s: its /tmp is not this one" % SPOOL),
    "status-missing": (remove_status_file, "errors", "status-missing", "%s does not exist" % STATUS_FILE),
    "device-error": (device_error, "errors", "device-error",
                     "device 7 'Connector 7' (%s): The local MQTT broker (Mosquitto, 127.0.0.1:1883) refused "
                     "the connection: it is not running or not listening there. Error: Connection refused "
                     "(since " % WRITER_ID,
                     {"connection": "broker"}),
}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_fault_fails_the_matching_check_with_its_remedy(gateway, fault):
    inject, failing, remedy, reason, *skipped = FAULTS[fault]
    inject(gateway)
    # thin-edge.io's connection test asks for a token through the mapper's bridge and
    # creates nothing: a deleted device stays missing through both runs.
    again = None
    checks, status = verdicts(gateway, again)
    assert status == 1
    assert checks[failing]["ok"] is False, checks[failing]
    assert reason in checks[failing]["reason"]
    assert checks[failing]["remedy"] == remedies()[remedy]
    # What the failure makes impossible to judge says so instead of a remedy of its own.
    skips = {n: c["reason"] for n, c in checks.items() if c["skipped"]}
    assert skips == {n: "skipped: needs " + needed for n, needed in (skipped[0] if skipped else {}).items()}, \
        checks
    # The command itself repaired nothing.
    if again is None:
        again_checks = json.loads(doctor(gateway, "--json").stdout)["checks"]
        assert [c["ok"] for c in again_checks if c["check"] == failing] == [False]


def test_spool_left_open_by_a_host_outside_thin_edges_group_passes(gateway):
    """A host that runs as a user neither root nor in tedge's group cannot give the spool
    directory that group and keeps it at 1777, or the handler could not spool: run as that
    user, the command accepts the directory as the plug-in keeps it."""
    # The sandbox's accounts are fixed: nobody stands in for the host's user.
    gateway.run("chown 65534:65534 %s && chmod 1777 %s" % (SPOOL, SPOOL), check=True)
    report = gateway.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", DOCTOR,
                          "--json"], timeout=90)
    spool = {c["check"]: c for c in json.loads(report.stdout)["checks"]}["spool"]
    assert spool["ok"] is True, spool
    assert "(mode 1777, uid " in spool["reason"]


def test_mapper_found_by_its_environment(gateway):
    # A mapper started by a service manager may carry the profile only in its environment.
    kill_all(gateway, MAPPER)
    gateway.run("TEDGE_CLOUD_PROFILE=%s nohup tedge-mapper c8y >/tmp/env-mapper.log 2>&1 &" % PROFILE)
    try:
        wait_until(lambda: pids(gateway, "[t]edge-mapper c8y$"), "mapper by environment")
        checks, _ = verdicts(gateway)
        assert checks["mapper"]["ok"] is True, checks["mapper"]
    finally:
        kill_all(gateway, "[t]edge-mapper c8y$")


def test_mapper_of_another_profile_does_not_count(gateway):
    kill_all(gateway, MAPPER)
    gateway.run("nohup tedge-mapper c8y --profile %sx >/tmp/other-mapper.log 2>&1 &" % PROFILE)
    try:
        wait_until(lambda: pids(gateway, "[t]edge-mapper c8y --profile %sx" % PROFILE), "other mapper")
        checks, _ = verdicts(gateway)
        assert checks["mapper"]["ok"] is False
    finally:
        kill_all(gateway, "[t]edge-mapper c8y --profile %sx" % PROFILE)


def test_guide_table_is_the_commands_own(sandbox):
    with open(os.path.join(REPO, "docs", "operator-guide.md"), encoding="utf-8") as handle:
        guide = handle.read()
    table = doctor(sandbox, "--guide-table").stdout.strip()
    assert table.count("\n") == len(remedies()) + 1
    assert table in guide


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt"), encoding="utf-8") as handle:
        return re.search(r"^project\(neb-cumulocity VERSION (\S+)", handle.read(), re.M).group(1)


def test_changelog_package_and_doctor_follow_the_projects_version(tmp_path):
    """Test whether the changelog's newest entry, the package built from the build
    directory and the diagnostics command's --version all carry the version of
    CMakeLists.txt."""
    version = project_version()
    with open(os.path.join(REPO, "packaging", "changelog"), encoding="utf-8") as handle:
        newest = re.match(r"neb-plugin-cumulocity \(([^)]+)\)", handle.readline())
    assert newest and newest.group(1) == version

    # The command's source names no version of its own: the build fills in the project's.
    with open(os.path.join(REPO, "tools", "neb-cumulocity-doctor"), encoding="utf-8") as handle:
        source = handle.read()
    assert not re.findall(r"^VERSION\b.*$", source, re.M)
    assert re.search(r"^# @NEB_SHARED_CONSTANTS@ VERSION ", source, re.M)
    doctor = subprocess.run([DOCTOR, "--version"], capture_output=True, text=True, check=True)
    assert doctor.stdout == "neb-cumulocity-doctor %s\n" % version

    env = {k: v for k, v in os.environ.items() if k != "NEB_PACKAGE_VERSION"}
    deb = subprocess.run(["bash", os.path.join(REPO, "scripts", "package.sh"), BUILD_DIR, str(tmp_path)],
                         capture_output=True, text=True, env=env, check=True).stdout.strip()
    control = subprocess.run(["dpkg-deb", "-f", deb, "Version"], capture_output=True, text=True, check=True)
    assert control.stdout.strip() == version
    # The package's command is the built one, with the version filled in.
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    unpacked = subprocess.run(["tar", "-xO", "./usr/bin/neb-cumulocity-doctor"], input=listing,
                              capture_output=True, check=True).stdout.decode()
    assert 'VERSION = "%s"' % version in unpacked
