"""Test whether the diagnostics command and the cloud write handler, as the build generated
them, judge mapper processes, trusted accounts and the spool directory by the same table of
cases as the plug-in's unit tests (tests/data/shared_cases.json)."""

import json
import os
import pwd

import pytest

from sandbox_fixtures import BUILD_DIR, REPO

DOCTOR = os.path.join(BUILD_DIR, "bin", "neb-cumulocity-doctor")
HANDLER = os.path.join(BUILD_DIR, "generated", "neb_set_value.py")
with open(os.path.join(REPO, "tests", "data", "shared_cases.json"), encoding="utf-8") as _handle:
    TABLE = json.load(_handle)

# The accounts the C++ tests stand in with: another user, the host's user, and an account
# every Debian machine has in place of thin-edge.io's.
OTHER = 65534
HOST = 4242
THIN_EDGE_STAND_IN = "daemon"


def cases(section):
    return [pytest.param(case, id=case["label"]) for case in TABLE[section]["cases"]]


def program(path):
    """A generated program's definitions (it is not run)."""
    if not os.path.exists(path):
        pytest.fail("not built: %s" % path)
    namespace = {"__name__": "shared_rules"}
    with open(path, encoding="utf-8") as handle:
        exec(compile(handle.read(), path, "exec"), namespace)  # noqa: S102 - our own file
    return namespace


def text(value, profile):
    return value.replace("{profile}", profile)


def thin_edge_user(case):
    return THIN_EDGE_STAND_IN if case["thin_edge_account"] else "no-such-user-here"


@pytest.mark.parametrize("case", cases("mapper_processes"))
def test_doctor_recognises_the_profiles_mapper(case):
    doctor = program(DOCTOR)
    profile = doctor["PROFILE"]
    argv = [text(a, profile) for a in case["argv"]]
    environ = [b"PATH=/usr/bin"]
    if "environment_profile" in case:
        environ.append(("TEDGE_CLOUD_PROFILE=" + text(case["environment_profile"], profile)).encode())
    owner = OTHER if case.get("owner") == "other" else 0
    assert doctor["mapper_matches"](argv, environ, profile, owner) is case["matches"]


@pytest.mark.parametrize("case", cases("trusted_accounts"))
def test_handler_and_doctor_trust_the_same_accounts(case):
    handler, doctor = program(HANDLER), program(DOCTOR)
    user = thin_edge_user(case)
    handler["HOST_UID"] = HOST
    handler["THIN_EDGE_USER"] = doctor["THIN_EDGE_USER"] = user
    uids = {"root": 0, "thin_edge": pwd.getpwnam(THIN_EDGE_STAND_IN).pw_uid, "other": OTHER}
    # The handler learns the host's user from the plug-in; the doctor runs as it.
    assert handler["trusted_writer"](uids.get(case["owner"], HOST)) is case["trusted"]
    assert (uids.get(case["owner"], os.geteuid()) in doctor["trusted_uids"]()) is case["trusted"]


@pytest.mark.parametrize("case", cases("spool_directory"))
def test_doctor_expects_the_spool_directory_the_plugin_keeps(case):
    doctor = program(DOCTOR)
    group = pwd.getpwnam(THIN_EDGE_STAND_IN).pw_gid if case["thin_edge_account"] else None
    owner = 0 if case["host"] == "root" else HOST
    mode, grouped = doctor["spool_access"](owner, group, case["host"] == "member")
    assert (mode, grouped) == (doctor[case["mode"].upper()], case["grouped"])
