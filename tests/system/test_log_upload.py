"""Test whether the diagnostics command leaves its report as a file an upload can hand over:
the same text it prints, replacing what lay at the path (a link included, never followed),
and only in a directory no other account can write."""

import os

import pytest

from sandbox_fixtures import BUILD_DIR

pytestmark = pytest.mark.runner

DOCTOR = os.path.join(BUILD_DIR, "bin", "neb-cumulocity-doctor")
REPORTS = "/var/log/neb-reports"
REPORT = REPORTS + "/doctor.txt"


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
