"""neb-cumulocity-decommission on an onboarded gateway: with the host running it removes
nothing and says to stop the host first (with --force it removes and names the host that
makes things again); with the host stopped it removes everything the plug-in made for its
connection and leaves thin-edge.io's own files and what is not the plug-in's."""

import os
import re

import pytest

from host_driver import PROFILE, WRITER_ID, onboarded, set_value
from sandbox_fixtures import BUILD_DIR

pytestmark = pytest.mark.runner

TOOL = os.path.join(BUILD_DIR, "bin", "neb-cumulocity-decommission")
SERVICE_TOPIC = "te/device/main/service/neb-cumulocity-" + PROFILE
MADE = ["/etc/tedge/device-certs/.cumulocity-%s-identity.json" % PROFILE,
        "/etc/tedge/device-certs/.cumulocity-%s-onboarding-mode" % PROFILE,
        "/etc/tedge/device-certs/.cumulocity-%s-status.json" % PROFILE,
        "/etc/tedge/operations/c8y/c8y_SetNebValue", "/etc/tedge/operations/neb_set_value.py",
        "/etc/tedge/mosquitto-conf/c8y@%s-bridge.conf" % PROFILE,
        "/var/tmp/cumulocity_write_commands", "/tmp/cumulocity_writable_items.json"]
MADE_PATTERNS = ["/etc/tedge/device-certs/neb-connect-cumulocity-key-*-%s.pem" % PROFILE,
                 "/opt/NEB/web/files/fleet_device_certs/neb-connect-cumulocity-certificate-*-%s.pem"
                 % PROFILE]
NOT_THE_PLUGINS = ["/etc/tedge/tedge.toml", "/etc/tedge/operations/c8y/c8y_OtherOperation",
                   "/tmp/unrelated.txt"]


def present(sb, paths):
    listing = sb.run(["sh", "-c", 'for p in "$@"; do for f in $p; do [ -e "$f" ] && echo "$f"; done; '
                      'done; true', "sh"] + paths).stdout.split()
    return sorted(listing)


def retained(sb, topic):
    return sb.run(["mosquitto_sub", "-h", "127.0.0.1", "-t", topic, "--retained-only", "-C", "1",
                   "-W", "2"]).stdout.strip()


def test_decommission_waits_for_a_stopped_host_then_removes_what_the_plugin_made(sandbox, build):
    host, flow = onboarded(sandbox, build)
    set_value(sandbox, "uid:7_SETPOINT", "5")  # a cloud write: the spool is in use
    for path in NOT_THE_PLUGINS:
        sandbox.run(["sh", "-c", 'touch "$1"', "sh", path], check=True)
    made = present(sandbox, MADE + MADE_PATTERNS)
    assert len(made) == len(MADE) + len(MADE_PATTERNS), made
    assert retained(sandbox, SERVICE_TOPIC)

    # The host runs: nothing is removed, and the operator is told to stop it first.
    refused = sandbox.run([TOOL])
    assert refused.returncode == 1
    assert re.search(r"^A NEB host has the Cumulocity plug-in loaded \(pid \d+\): stop the host "
                     r"first", refused.stderr), refused.stderr
    assert "Nothing was removed" in refused.stderr
    assert present(sandbox, MADE + MADE_PATTERNS) == made

    host.close()
    done = sandbox.run([TOOL])
    assert done.returncode == 0, done.stdout + done.stderr
    assert present(sandbox, MADE + MADE_PATTERNS) == []
    assert present(sandbox, NOT_THE_PLUGINS) == sorted(NOT_THE_PLUGINS)
    assert sandbox.run("tedge config list c8y.profiles.%s." % PROFILE).stdout == ""
    assert retained(sandbox, SERVICE_TOPIC) == ""
    assert retained(sandbox, SERVICE_TOPIC + "/status/health") == ""
    assert "removed the connection of profile %s (tedge disconnect)" % PROFILE in done.stdout
    assert "Delete the device in Cumulocity's device management too" in done.stdout

    # Again: nothing is left.
    again = sandbox.run([TOOL])
    assert again.returncode == 0 and "Nothing of the connector's was left to remove." in again.stdout


def test_forced_decommission_of_a_running_host_says_what_comes_back(sandbox, build):
    host, flow = onboarded(sandbox, build)
    done = sandbox.run([TOOL, "--force"])
    assert done.returncode == 1, done.stdout + done.stderr
    assert present(sandbox, MADE + MADE_PATTERNS) == []
    assert re.search(r"The NEB host \(pid \d+\) still has the plug-in loaded: it makes the "
                     r"profile, the operation files, the spool and the service registration again",
                     done.stderr), done.stderr
    host.close(check=False)
