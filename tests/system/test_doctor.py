"""Test whether the diagnostics command finds every check passing on a healthy, onboarded
gateway, and whether each fault an operator meets fails the matching check, with the
remedy of the one remedy table, a non-zero exit status and the same verdicts in --json,
without the command changing anything on the gateway."""

import collections
import json
import os
import re
import subprocess
import time

import pytest

from host_driver import (CERT, INTAKE_RECORD, KEY, MAPPER, PROFILE, SPOOL, TENANT, WRITER_ID, WRITER_OTP,
                         NebHost, kill_all, pids, private_tmp_prefix, set_value, telemetry, wait_until,
                         write_host, writer)
from onboarded import Saved, new_sandbox, onboarded_seeds, restored  # noqa: F401 - onboarded_seeds is a fixture
from sandbox_fixtures import BUILD_DIR, REPO, built

pytestmark = pytest.mark.runner

DOCTOR = os.path.join(BUILD_DIR, "bin", "neb-cumulocity-doctor")
RECORD = "%s/%s" % (SPOOL, INTAKE_RECORD)
STATUS_FILE = "/etc/tedge/device-certs/.cumulocity-%s-status.json" % PROFILE
# Cause first: whether the host ever ran and what the plug-in itself reports come before
# what the plug-in would have set up.
CHECKS = ["thin-edge.io", "spool", "host", "broker", "errors", "profile", "certificate", "mapper", "agent",
          "connection", "proxy", "device"]
# Where the package puts the plug-in, and where the tests' hosts load it from.
INSTALLED = "/opt/NEB/plugins/libcumulocity.so"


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


# thin-edge.io's default c8y profile (a joined one) has a mapper without --profile and
# without a profile in its environment.
@pytest.mark.parametrize("argv, environ, owner, matches", [
    (["tedge-mapper", "c8y"], [b"PATH=/usr/bin"], 0, True),
    (["/usr/bin/tedge-mapper", "c8y"], [b"TEDGE_CLOUD_PROFILE="], 0, True),
    (["tedge-mapper", "c8y", "--profile", PROFILE], [], 0, False),
    (["tedge-mapper", "c8y", "--profile=other"], [], 0, False),
    (["tedge-mapper", "c8y"], [b"TEDGE_CLOUD_PROFILE=other"], 0, False),
    (["tedge-mapper", "c8y"], None, 0, False),
    (["tedge-mapper", "c8y"], [], 4242, False),
    (["sh", "-c", "echo tedge-mapper c8y"], [], 0, False),
])
def test_the_default_profiles_mapper_is_the_one_without_a_profile(argv, environ, owner, matches):
    assert doctor_module()["mapper_matches"](argv, environ, "", owner) is matches


# The profile checked is the one the plug-in's status file names; a file of a plug-in
# that never joins (no such member) or not to be read means the plug-in's own.
@pytest.mark.parametrize("content, expected", [
    ({"devices": [], "profile": "", "joined": True}, ("", True)),
    ({"devices": [], "profile": "edge", "joined": True}, ("edge", True)),
    ({"devices": [], "profile": PROFILE, "joined": False}, (PROFILE, False)),
    ({"devices": []}, (PROFILE, False)),
    ({"devices": [], "profile": 7, "joined": True}, (PROFILE, False)),
    ({"devices": [], "profile": "", "joined": "yes"}, (PROFILE, False)),
    (None, (PROFILE, False)),
])
def test_the_profile_checked_is_the_one_the_status_file_names(tmp_path, content, expected):
    path = tmp_path / "status.json"
    if content is not None:
        path.write_text(json.dumps(content))
    assert doctor_module()["connection_in_use"](str(path)) == expected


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


def test_a_reason_stays_on_its_line_and_an_unforeseen_error_fails_only_its_check():
    module = doctor_module()
    check = module["Check"]("errors", False, "error: first\r\nwarning: Will retry in 30 seconds\n\x1b[31m",
                            "device-error")
    assert check.reason == "error: first | warning: Will retry in 30 seconds | ?[31m"
    assert "\n" not in check.line()
    broken = module["guarded"]("host", lambda: {}["missing"])
    assert (broken.ok, broken.skipped, broken.reason) == (False, False, "the check itself failed: KeyError: 'missing'")
    assert broken.remedy == module["REMEDY"]["check-failed"]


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
    assert "Traceback" not in lines.stderr + report.stderr, lines.stderr + report.stderr
    printed = lines.stdout.splitlines()
    # One line per check and the count, whatever text a reason carries.
    assert len(printed) == len(CHECKS) + 1, lines.stdout
    assert [l.split()[1] for l in printed[:-1]] == CHECKS, lines.stdout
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


def installed(sb, build):
    """The plug-in where the package installs it, and the build that loads it from there."""
    sb.run("mkdir -p %s && cp %s %s" % (os.path.dirname(INSTALLED), build["plugin"], INSTALLED), check=True)
    return dict(build, plugin=INSTALLED)


def one_write_waiting(sb, host):
    set_value(sb, "uid:7_SETPOINT", "42")


# An onboarded gateway with one cloud write waiting in the spool, saved once and restored
# for each test.
GATEWAY = Saved("doctor", plugin=INSTALLED, then=one_write_waiting)


def onboarded_gateway(start_sandbox, build, seeds):
    """The onboarded gateway, restored into a new sandbox: its daemons run, and a new host
    has loaded the installed plug-in and stays idle: it calls the plug-in only when the
    test says so, so nothing repairs a fault behind the test's back."""
    sb, host = restored(start_sandbox, build, GATEWAY, seeds)
    sb.build = GATEWAY.build(build)
    sb.neb_host = host
    sb.hosts = [host]
    return sb


@pytest.fixture
def gateway(make_sandbox, build, onboarded_seeds):
    sb = onboarded_gateway(make_sandbox, build, onboarded_seeds)
    yield sb
    for host in sb.hosts:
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
    assert re.fullmatch(r"NEB host pid \d+ \(neb-host, user root\) has %s loaded; the plug-in read %s at "
                        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z; no value published by then" % (INSTALLED, SPOOL),
                        checks["host"]["reason"]), checks["host"]["reason"]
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


def start_host(sb, name, prefix=()):
    host = NebHost(sb, sb.build, name, prefix=prefix)
    sb.hosts.append(host)
    host.init()
    host.drain()
    return host


def fresh_gateway(sb, devices, other_profile=None):
    """A gateway whose host runs for the first time with these devices (the package
    installed, nothing onboarded yet); other_profile is a c8y profile configured before."""
    if other_profile:
        sb.run("tedge config set c8y.url %s --profile %s && tedge config set c8y.device.id %s --profile %s"
               % (TENANT, other_profile, WRITER_ID, other_profile), check=True)
    write_host(sb, devices)
    host = start_host(sb, "neb-host")
    # The first write cycle reports what onboarding found.
    host.write(telemetry(1))


def refused_password(sb):
    sb.add_enrollment(WRITER_ID, "the-registered-one")
    fresh_gateway(sb, [writer(otp="refused-otp-1")])


def conflicting_profile(sb):
    sb.add_enrollment(WRITER_ID, WRITER_OTP)
    fresh_gateway(sb, [writer()], other_profile="other")


def expired_from_the_tenant(sb):
    sb.set_faults(issue_expired_certificates=True)
    sb.add_enrollment(WRITER_ID, WRITER_OTP)
    fresh_gateway(sb, [writer()])


def host_never_ran(sb):
    pass  # the package is installed; no host has started yet


def restarted_with_private_tmp(sb):
    # The host restarts under a unit that gives it a /tmp of its own: the previous host's
    # record stays fresh in the gateway's /tmp.
    sb.neb_host.close(check=False)
    start_host(sb, "private-host", prefix=private_tmp_prefix(sb.build))


def upgraded_under_the_host(sb):
    # dpkg puts the new library in place by a rename; the host keeps the replaced one.
    sb.run("cp %s %s.dpkg-new && mv -f %s.dpkg-new %s" % (sb.build["dir"] + "/plugins/libcumulocity.so",
                                                         INSTALLED, INSTALLED, INSTALLED), check=True)


MAPS_FILES = ("import mmap, sys, time\n"
              "files = [open(p, 'rb') for p in sys.argv[1:]]\n"
              "maps = [mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ) for f in files]\n"
              "print('mapped', flush=True)\n"
              "time.sleep(3600)\n")


def faked_hosts_named(checks):
    # Only root's lookalike is named, as what does not count.
    reason = checks["host"]["reason"]
    assert re.search(r"\(pid \d+ \(python3, user root\) has another /tmp/lookalike/libcumulocity.so loaded, "
                     r"which does not count", reason), reason
    assert "/tmp/fake" not in reason


def faked_hosts(sb):
    # No host runs; another user's process maps the installed plug-in and a file of that
    # name, and root maps a file of that name that is not the installed plug-in.
    stop_host(sb)
    sb.run("mkdir -p /tmp/fake /tmp/lookalike && cp %s /tmp/fake/ && cp %s /tmp/lookalike/ && "
           "chown -R 65534:65534 /tmp/fake" % (INSTALLED, INSTALLED), check=True)
    for argv in (["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                  MAPS_FILES, INSTALLED, "/tmp/fake/libcumulocity.so"],
                 ["/usr/bin/python3", "-c", MAPS_FILES, "/tmp/lookalike/libcumulocity.so"]):
        faker = sb.popen(argv, stdout=subprocess.PIPE, text=True)
        assert faker.stdout.readline() == "mapped\n"


MAPPER_SKIPS = {"connection": "mapper", "proxy": "mapper", "device": "mapper"}
SPOOL_SKIPS = {"host": "spool"}
# What a host that never onboarded cannot have set up yet.
NOT_ONBOARDED_SKIPS = {"certificate": "profile", "connection": "mapper", "proxy": "mapper", "device": "profile"}

# fault: what breaks the gateway; onboarded: whether a healthy, onboarded gateway comes
# first; failing, remedy, reason: the check that must fail, its remedy key and words of its
# reason; skipped: the checks skipped and what each needs; first: the first failing check,
# whose remedy the operator follows (the failing check unless given); also: what else must
# hold of the verdicts.
Fault = collections.namedtuple("Fault", "fault failing remedy reason skipped first onboarded also",
                               defaults=({}, None, True, None))
FAULTS = {
    # Everything that asks thin-edge.io's own tools is not judged with one too old to serve.
    "thin-edge-too-old": Fault(old_thinedge, "thin-edge.io", "tedge-too-old",
                               "tedge 1.5.1 at /usr/local/bin/tedge is older than 1.6.0",
                               {"profile": "thin-edge.io", "certificate": "profile", "connection": "thin-edge.io",
                                "device": "profile"}),
    "broker-down": Fault(kill_broker, "broker", "broker-down", "no mosquitto process", {"connection": "broker"}),
    "mapper-down": Fault(kill_mapper, "mapper", "mapper-down",
                         "no tedge-mapper c8y process for profile '%s'" % PROFILE, MAPPER_SKIPS),
    "agent-down": Fault(kill_agent, "agent", "agent-down", "no tedge-agent process"),
    # The mapper serves the proxy: without it the proxy is not judged on its own.
    "proxy-down": Fault(stop_proxy, "mapper", "mapper-down", "no tedge-mapper c8y process", MAPPER_SKIPS),
    "proxy-hanging": Fault(hang_proxy, "proxy", "proxy-no-response", "gives no response (timed out)",
                           {"device": "proxy"}),
    "cloud-down": Fault(cloud_down, "connection", "connection-failed", "tedge connect c8y --test failed"),
    "certificate-expired": Fault(expire_certificate, "certificate", "certificate-expired", "expired at"),
    "device-missing": Fault(delete_device, "device", "device-missing",
                            "external id '%s' (c8y_Serial) was not found" % WRITER_ID),
    "spool-world-writable": Fault(spool_world_writable, "spool", "spool-untrusted", "has mode 0777, not 1770",
                                  SPOOL_SKIPS),
    "spool-foreign-group": Fault(spool_foreign_group, "spool", "spool-untrusted",
                                 "has group id 0, not the group of tedge", SPOOL_SKIPS),
    "spool-symlink": Fault(spool_symlink, "spool", "spool-untrusted", "is a symbolic link", SPOOL_SKIPS),
    "spool-foreign-owner": Fault(spool_foreign_owner, "spool", "spool-untrusted", "is owned by uid 65534",
                                 SPOOL_SKIPS),
    "host-stopped": Fault(stop_host, "host", "host-not-reading",
                          "no process has %s loaded; the plug-in last read %s at " % (INSTALLED, SPOOL)),
    "host-hanging": Fault(age_intake_record, "host", "host-not-reading", "more than 300 seconds ago"),
    "host-private-tmp": Fault(hide_intake_record, "host", "host-private-tmp",
                              "has %s loaded, but it left no record in %s: its /tmp is not this one"
                              % (INSTALLED, SPOOL)),
    # The previous host's record is still fresh: the new host's own /tmp gives it away.
    "host-restarted-with-private-tmp": Fault(restarted_with_private_tmp, "host", "host-private-tmp",
                                             "has a /tmp of its own, not this one"),
    # Right after an upgrade the host still runs the plug-in the package replaced.
    "plugin-replaced-under-the-host": Fault(upgraded_under_the_host, "host", "host-outdated",
                                            "still runs a replaced %s (deleted)" % INSTALLED),
    # Another user's process that maps the plug-in, or a lookalike of root's, is no host.
    "host-faked": Fault(faked_hosts, "host", "host-not-reading",
                        "no process has %s loaded (pid " % INSTALLED, also=faked_hosts_named),
    "status-missing": Fault(remove_status_file, "errors", "status-missing", "%s does not exist" % STATUS_FILE),
    # The broker's own check names the cause of the device's error.
    "device-error": Fault(device_error, "errors", "device-error",
                          "device 7 'Connector 7' (%s): The local MQTT broker (Mosquitto, 127.0.0.1:1883) refused "
                          "the connection: it is not running or not listening there. Error: Connection refused "
                          "(since " % WRITER_ID,
                          {"connection": "broker"}, first="broker"),
    # Onboarding that fails: the plug-in's own error names the cause, before everything it
    # could not set up (the profile, the mapper, the agent). thin-edge.io's output carries
    # line breaks.
    "password-refused": Fault(refused_password, "errors", "device-error",
                              "refused the one-time password of device '%s'" % WRITER_ID, NOT_ONBOARDED_SKIPS,
                              onboarded=False),
    "profile-conflicting": Fault(conflicting_profile, "errors", "device-error",
                                 "thin-edge.io's c8y profile 'other' is configured for Cumulocity tenant ",
                                 NOT_ONBOARDED_SKIPS, onboarded=False),
    "certificate-expired-on-arrival": Fault(expired_from_the_tenant, "errors", "device-error",
                                            "Connector device certificate is expired.", NOT_ONBOARDED_SKIPS,
                                            onboarded=False),
    "host-never-ran": Fault(host_never_ran, "host", "host-not-reading",
                            "no process has %s loaded, and no record shows that the plug-in ever read %s"
                            % (INSTALLED, SPOOL), dict(NOT_ONBOARDED_SKIPS, connection="broker"),
                            onboarded=False),
}


@pytest.mark.parametrize("name", list(FAULTS))
def test_fault_fails_the_matching_check_with_its_remedy_first(make_sandbox, build, onboarded_seeds, name):
    fault = FAULTS[name]
    if fault.onboarded:
        sandbox = onboarded_gateway(make_sandbox, build, onboarded_seeds)
    else:
        # What onboarding itself leaves: a gateway of its own, with nothing onboarded yet.
        sandbox = make_sandbox()
        sandbox.hosts = []
        sandbox.build = installed(sandbox, build)
    try:
        fault.fault(sandbox)
        checks, status = verdicts(sandbox)
        assert status == 1
        failing = checks[fault.failing]
        assert failing["ok"] is False and fault.reason in failing["reason"], failing
        assert failing["remedy"] == remedies()[fault.remedy]
        # The first failure is the cause: its remedy is the one that works.
        first = [n for n, c in checks.items() if not c["ok"] and not c["skipped"]][0]
        assert first == (fault.first or fault.failing), checks
        # What the failure makes impossible to judge says so instead of a remedy of its own.
        skips = {n: c["reason"] for n, c in checks.items() if c["skipped"]}
        assert skips == {n: "skipped: needs " + needed for n, needed in fault.skipped.items()}, checks
        if fault.also:
            fault.also(checks)
        # The command itself repaired nothing.
        again = json.loads(doctor(sandbox, "--json").stdout)["checks"]
        assert [c["ok"] for c in again if c["check"] == fault.failing] == [False]
    finally:
        for host in sandbox.hosts:
            host.close(check=False)


# ----------------------------------------------------------------------------------------
# What another account plants where the command reads a file as root: each time a failed
# check with a remedy, never a traceback, a hang or the planted file's content.
# ----------------------------------------------------------------------------------------
@pytest.fixture(scope="module")
def judged_gateway(onboarded_seeds):
    """One onboarded gateway for every planted file (the command only reads; each case
    puts the original back)."""
    started = []

    def start(**options):
        started.append(new_sandbox(**options))
        return started[-1]
    try:
        sb = onboarded_gateway(start, built(), onboarded_seeds)
        checks, status = verdicts(sb)
        assert status == 0, checks
        yield sb
    finally:
        for sb in started:
            for host in getattr(sb, "hosts", []):
                host.close(check=False)
            sb.cleanup()


# Which check judges each file the command reads, and the remedy of a file it refuses.
JUDGED = {
    "intake-record": (RECORD, "host", "record-untrusted"),
    "status-file": (STATUS_FILE, "errors", "status-untrusted"),
    "certificate": (CERT, "certificate", "certificate-untrusted"),
    "key": (KEY, "certificate", "certificate-untrusted"),
}
# What is planted at the path (the original lies beside it as PATH.kept); KEPT stands for it.
PLANTED = {
    "link-to-the-key": "ln -s %s PATH" % KEY,
    "directory": "mkdir PATH",
    "fifo": "mkfifo -m 0644 PATH",
    "huge": "cp -p KEPT PATH && truncate -s 4G PATH",
    "foreign-owner": "cp -p KEPT PATH && chown 65534 PATH",
    "second-link": "cp -p KEPT PATH && ln PATH PATH.second",
}
PLANTINGS = [(f, p) for f in JUDGED for p in PLANTED
             # The key is judged, not read: its size tells nothing; a link points at itself.
             if not (f == "key" and p in ("huge", "link-to-the-key"))]
PLANTINGS += [("key", "link-to-the-certificate"), ("status-file", "directory-a-link")]


def plant(sb, path, planted):
    if planted == "link-to-the-certificate":
        command = "ln -s %s PATH" % CERT
    elif planted == "directory-a-link":
        # thin-edge.io's user owns /etc/tedge, as its package leaves it: the directory the
        # file lies in becomes a link.
        directory = os.path.dirname(path)
        parent = os.path.dirname(directory)
        owner = sb.run("stat -c %%u:%%g %s" % parent, check=True).stdout.strip()
        sb.run("chown tedge:tedge {p} && mv {d} {d}.kept && ln -s {d}.kept {d}".format(p=parent, d=directory),
               check=True)
        return lambda: sb.run("rm {d} && mv {d}.kept {d} && chown {o} {p}".format(d=directory, o=owner, p=parent),
                              check=True)
    else:
        command = PLANTED[planted]
    sb.run("mv %s %s.kept && %s" % (path, path, command.replace("KEPT", path + ".kept").replace("PATH", path)),
           check=True)
    return lambda: sb.run("rm -rf %s %s.second && mv %s.kept %s" % (path, path, path, path), check=True)


@pytest.mark.parametrize("judged, planted", PLANTINGS, ids=["%s-%s" % p for p in PLANTINGS])
def test_a_file_planted_where_the_command_reads_fails_its_check(judged_gateway, judged, planted):
    sb = judged_gateway
    path, check, remedy = JUDGED[judged]
    restore = plant(sb, path, planted)
    try:
        # The lines and --json come from one diagnosis (verdicts() above compares them).
        lines = doctor(sb, timeout=120)
    finally:
        restore()
    assert "Traceback" not in lines.stderr, lines.stderr
    assert lines.returncode == 1, lines.stdout + lines.stderr
    printed = lines.stdout.splitlines()
    assert len(printed) == len(CHECKS) + 1 and "PRIVATE KEY" not in lines.stdout, lines.stdout
    [line] = [l for l in printed if l.split()[1:2] == [check]]
    assert line.startswith("FAIL ") and line.endswith(" -- remedy: " + remedies()[remedy]), line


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


def test_doctor_reports_the_version_the_package_was_built_as(tmp_path):
    """A package built with another version than the project's (NEB_PACKAGE_VERSION, as for
    an upgrade) carries a command that reports that version."""
    env = dict(os.environ, NEB_PACKAGE_VERSION="1.0.1")
    deb = subprocess.run(["bash", os.path.join(REPO, "scripts", "package.sh"), BUILD_DIR, str(tmp_path)],
                         capture_output=True, text=True, env=env, check=True).stdout.strip()
    assert subprocess.run(["dpkg-deb", "-f", deb, "Version"], capture_output=True, text=True,
                          check=True).stdout.strip() == "1.0.1"
    subprocess.run(["dpkg-deb", "-x", deb, str(tmp_path / "root")], check=True)
    shipped = subprocess.run(["/usr/bin/python3", str(tmp_path / "root/usr/bin/neb-cumulocity-doctor"), "--version"],
                             capture_output=True, text=True, check=True)
    assert shipped.stdout == "neb-cumulocity-doctor 1.0.1\n"
