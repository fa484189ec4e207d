"""Test whether an operator gets the diagnostics report and the plug-in's daemon logs from the
tenant with thin-edge.io's log upload once the package is installed, and whether the diagnostics
command leaves its report as a file an upload can hand over: the same text it prints, replacing
what lay at the path (a link included, never followed), and only in a directory no other account
can write."""

import os
import re
import shutil

import pytest

from host_driver import WRITER_ID, onboarded
from sandbox_fixtures import BUILD_DIR
from test_package import build_package

pytestmark = pytest.mark.runner

DOCTOR = os.path.join(BUILD_DIR, "bin", "neb-cumulocity-doctor")
REPORTS = "/var/log/neb-reports"
REPORT = REPORTS + "/doctor.txt"
CHECKS = ["thin-edge.io", "spool", "host", "broker", "errors", "profile", "certificate", "mapper", "agent",
          "connection", "proxy", "device"]


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    return build_package(tmp_path_factory.mktemp("deb"))


def request_log(sb, log_type, timeout=120):
    """A log file request from the tenant, run to its end: the operation and the text of the
    event binary it names (None when it failed)."""
    op = sb.create_operation(WRITER_ID, "Get the %s log" % log_type, c8y_LogfileRequest={
        "logFile": log_type, "dateFrom": "2000-01-01T00:00:00+00:00", "dateTo": "2100-01-01T00:00:00+00:00",
        "searchText": "", "maximumLines": 1000})
    done = sb.wait_for(lambda s: sb.operation(op["id"])["status"] in ("SUCCESSFUL", "FAILED")
                       and sb.operation(op["id"]), timeout, what="log request %s" % op["id"])
    if done["status"] != "SUCCESSFUL":
        return done, None
    event_id = re.fullmatch(r"https://.*/event/events/(\d+)/binaries", done["c8y_LogfileRequest"]["file"]).group(1)
    state = sb.state()
    event = [e for e in state["events"] if e["id"] == event_id][0]
    assert (event["type"], event["text"], event["c8y_IsBinary"]["type"]) == (log_type, log_type, "text/plain")
    return done, state["eventBinaries"][event_id]


def test_the_tenant_gets_the_doctors_report_and_the_daemon_logs(sandbox, build, package):
    shutil.copy(package, os.path.join(sandbox.workdir, "pkg.deb"))
    done = sandbox.run(["dpkg", "-i", "--force-depends", "/run/sandbox/pkg.deb"], timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    host, _ = onboarded(sandbox, dict(build, plugin="/opt/NEB/plugins/libcumulocity.so"))
    try:
        gateway = sandbox.wait_for(lambda s: [m for m in s["managedObjects"] if WRITER_ID in m["externalIds"]
                                              and "c8y_SupportedLogs" in m], 30, what="supported logs")[0]
        assert gateway["c8y_SupportedLogs"] == ["neb-cumulocity", "neb-cumulocity-doctor", "software-management"]
        assert "c8y_LogfileRequest" in gateway["c8y_SupportedOperations"]

        op, report = request_log(sandbox, "neb-cumulocity-doctor")
        assert op["status"] == "SUCCESSFUL", op
        lines = report.splitlines()
        assert [l.split()[1] for l in lines[:-1]] == CHECKS, report
        assert all(l.split()[0] in ("PASS", "FAIL", "SKIP") for l in lines[:-1]), report
        assert re.fullmatch(r"\d+ of 12 checks passed\.", lines[-1]), report
        # Written for the request, as root: the running host is seen.
        assert re.search(r"^PASS host +NEB host pid \d+ ", report, re.M), report

        op, logs = request_log(sandbox, "neb-cumulocity")
        assert op["status"] == "SUCCESSFUL", op
        # The logs of the daemons the plug-in started itself (here the broker; the mapper and
        # the agent were started by thin-edge.io's service manager and log elsewhere).
        daemon_logs = sandbox.run("cat /var/log/neb-cumulocity/*.log", check=True).stdout
        assert "Mosquitto should not be run as root" in daemon_logs
        assert sorted(logs.splitlines()) == sorted(daemon_logs.splitlines())

        op, nothing = request_log(sandbox, "no-such-log")
        assert (op["status"], op["failureReason"], nothing) == (
            "FAILED", 'Failed to initiate log file upload: No logs found for log type "no-such-log"', None)
    finally:
        host.close(check=False)


def doctor(sb, *args):
    if not os.path.exists(DOCTOR):
        pytest.fail("not built: %s" % DOCTOR)
    return sb.run([DOCTOR] + list(args), timeout=90)


def test_the_report_file_holds_the_printed_report_and_replaces_a_planted_link(sandbox):
    sandbox.run("mkdir -m 0755 -p %s && echo keep > /etc/precious && ln -s /etc/precious %s"
                % (REPORTS, REPORT), check=True)
    for args in ((), ("--json",)):
        run = doctor(sandbox, "--report-file", REPORT, *args)
        # A bare gateway fails checks: the status is the checks' one.
        assert run.returncode == 1, run.stdout + run.stderr
        assert sandbox.run("cat %s" % REPORT).stdout == run.stdout
        assert run.stdout.startswith("{" if args else "PASS thin-edge.io"), run.stdout
        assert sandbox.run("stat -c '%%F %%a %%u' %s" % REPORT).stdout.split("\n")[0] == "regular file 644 0"
    assert sandbox.run("cat /etc/precious").stdout == "keep\n"
    assert sandbox.run("ls -a %s" % REPORTS).stdout.split() == [".", "..", "doctor.txt"]


@pytest.mark.parametrize("directory, reason", [
    ("mkdir -m 1777 -p {d}", "its directory is not one of root or of the caller that only its owner can "
                             "write (mode 1777, uid 0)"),
    ("mkdir -m 0755 -p {d} && chown 4242 {d}", "its directory is not one of root or of the caller that "
                                                "only its owner can write (mode 755, uid 4242)"),
    ("mkdir -m 0755 -p {d}/doctor.txt", "Is a directory"),
    ("mkdir -p /var/log/elsewhere && ln -s /var/log/elsewhere {d}",
     "its directory cannot be opened without following a link: Not a directory"),
])
def test_a_directory_others_control_gets_no_report(sandbox, directory, reason):
    sandbox.run(directory.format(d=REPORTS), check=True)
    run = doctor(sandbox, "--report-file", REPORT)
    assert run.returncode == 3, run.stdout + run.stderr
    assert run.stderr == "Report file not written: %s: %s\n" % (REPORT, reason)
    # The report is still printed; nothing lands where the path leads.
    assert run.stdout.startswith("PASS thin-edge.io"), run.stdout
    assert sandbox.run("find %s/ /var/log/elsewhere -type f 2>/dev/null" % REPORTS).stdout == ""
