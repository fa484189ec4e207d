"""Test whether writes that meet thin-edge.io's installation still running, and writes after
a successful installation whose `tedge` has gone again, are refused with a text that says
so, instead of an empty one that wipes the host's earlier error text."""

import pytest

from host_driver import device, exists, persisted_error, telemetry, wait_until, write_host

pytestmark = pytest.mark.runner

SCRIPT = "/opt/NEB/scripts/thinedge_install.sh"
INSTALLING = ("thin-edge.io installation in progress via /opt/NEB/scripts/thinedge_install.sh. "
              "Values are sent once it has completed.")
GONE = ("tedge is no longer available although thin-edge.io was installed. Restart the NEB host "
        "to install thin-edge.io again.")


def test_writes_during_and_after_the_installation_say_why(new_sandbox, start_host):
    sb = new_sandbox(thinedge="script")
    # The platform script waits for the test's word before it installs.
    script = sb.read_file(SCRIPT)
    sb.write_file(SCRIPT, script.replace(
        "exec ", "touch /tmp/installing\nwhile [ ! -e /tmp/release-install ]; do sleep 0.2; done\nexec ", 1),
        mode=0o755)
    write_host(sb, [device(last_error="earlier text")])
    host = start_host(sb)
    host.init()
    wait_until(lambda: exists(sb, "/tmp/installing"), "the installation to start")

    reply = host.write(telemetry(1))
    assert (reply["result"], reply["lastError"]) == (False, INSTALLING), reply
    assert persisted_error(sb, lambda text: text == INSTALLING) == INSTALLING

    sb.run("touch /tmp/release-install", check=True)
    host.drain()
    assert exists(sb, "/usr/local/bin/tedge")

    sb.run("rm /usr/local/bin/tedge", check=True)
    reply = host.write(telemetry(2))
    assert (reply["result"], reply["lastError"]) == (False, GONE), reply
    assert persisted_error(sb, lambda text: text == GONE) == GONE
    assert host.commands().count(SCRIPT + " --skip-fleet-manager-config 2>&1") == 1
    assert host.close(check=False, timeout=60) == 0
