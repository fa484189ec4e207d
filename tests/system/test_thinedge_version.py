"""Test whether the connector leaves the profile alone on a thin-edge.io older than it needs,
telling the operator which version is installed, which one it needs and what to do, and
configures the profile once thin-edge.io has been upgraded, at the next host call without a
restart; and whether the diagnostics command names the installed version."""

import json
import os

import pytest

from host_driver import (BRIDGE, PROFILE, certificate_downloads, device, enroll, exists,
                         persisted_error, standin_calls, telemetry, wait_for_measurements,
                         write_host)
from sandbox_fixtures import BUILD_DIR

pytestmark = pytest.mark.runner

DOCTOR = os.path.join(BUILD_DIR, "bin", "neb-cumulocity-doctor")
VERSION_COMMAND = "tedge --version 2>&1"


def too_old(installed):
    return ("Installed thin-edge.io version %s is older than 1.6.0, the first version with every "
            "command and setting the connector uses. Upgrade thin-edge.io to 1.6.0 or newer; the "
            "connector configures its profile at the next connection check." % installed)


def thinedge_check(sb):
    """The diagnostics command's verdict on thin-edge.io."""
    report = json.loads(sb.run([DOCTOR, "--json"], timeout=90).stdout)
    return [c for c in report["checks"] if c["check"] == "thin-edge.io"][0]


def test_old_thinedge_is_refused_until_it_is_upgraded(new_sandbox, start_host):
    sb = new_sandbox(tedge_version="1.5.2~231+ga93d3fb")
    assert sb.run("tedge --version").stdout == "tedge 1.5.2~231+ga93d3fb\n"
    connector = device()
    enroll(sb, connector)
    write_host(sb, [connector])
    host = start_host(sb)
    host.init()
    host.drain()

    # The onboarding in the background stopped at the version, saying so.
    message = too_old("1.5.2~231+ga93d3fb")
    assert persisted_error(sb, lambda text: text != "") == message
    assert "Failed to configure Cumulocity profile. " + message in host.messages("error")
    # A failed check is not remembered: the next attempt asks again.
    asked = host.commands().count(VERSION_COMMAND)
    assert asked >= 1
    reply = host.write(telemetry(1))
    assert (reply["result"], reply["lastError"]) == (False, message)
    assert host.commands().count(VERSION_COMMAND) == asked + 1

    # Nothing was configured: no profile key, certificate, bridge or connection.
    assert sb.run("tedge config list c8y.profiles.%s." % PROFILE).stdout == ""
    assert certificate_downloads(sb) == [] and standin_calls(sb, "tedge", "cert", "create") == []
    assert standin_calls(sb, "tedge", "connect") == []
    assert not exists(sb, BRIDGE)
    assert [c for c in host.commands() if c != VERSION_COMMAND and c.startswith("tedge ")] == []

    check = thinedge_check(sb)
    assert check["ok"] is False
    assert check["reason"] == ("tedge 1.5.2~231+ga93d3fb at /usr/local/bin/tedge is older than "
                               "1.6.0")

    # Upgraded in place (a build after the minimum): the next call configures and sends.
    sb.set_tedge_version("1.6.1~4+g0123abc")
    reply = host.write(telemetry(2))
    assert (reply["result"], reply["lastError"]) == (True, ""), host.messages("error")
    assert wait_for_measurements(sb, 1)[0][2] == {"Seq": {"Seq": {"value": 2}}}
    assert "thin-edge.io 1.6.1~4+g0123abc is installed (the connector needs 1.6.0 or newer)." \
        in host.messages("info")
    assert exists(sb, BRIDGE)
    assert len(certificate_downloads(sb)) == 1

    # The passing check is remembered: the next values do not ask again.
    asked = host.commands().count(VERSION_COMMAND)
    assert host.write(telemetry(3))["result"] is True
    assert host.commands().count(VERSION_COMMAND) == asked

    check = thinedge_check(sb)
    assert (check["ok"], check["reason"]) == (True, "tedge 1.6.1~4+g0123abc found at "
                                                    "/usr/local/bin/tedge")
    assert host.close(check=False, timeout=60) == 0, host.errors()


def test_standin_names_a_current_version_unless_the_sandbox_sets_one(sandbox):
    assert sandbox.run("tedge --version").stdout == "tedge 2.0.1\n"
    sandbox.set_tedge_version("1.4.2")
    assert sandbox.run("tedge -V").stdout == "tedge 1.4.2\n"
    sandbox.set_tedge_version(None)
    assert sandbox.run("tedge --version").stdout == "tedge 2.0.1\n"
