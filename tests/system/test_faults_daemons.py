"""Local daemons failing while values flow: the broker killed, the mapper killed, the agent
gone or unable to start, the mapper's Cumulocity proxy not listening. For each: what the
write and read replies, the host's device error text and the log say, that no refused
value arrives later and no accepted one arrives twice, that cloud writes spooled in the
meantime reach the host once, and that publishing comes back once the fault is gone.

The plug-in keeps a positive or negative connection verdict for 120 s; where recovery
must not wait for that, the test does what a user would do and stops and starts the
plug-in (`NebHost.restart`: a stop op, an init op and a drain), which forgets it."""

import pytest

from fault_helpers import assert_files_whole, recovers_after_restart, visibility_error
from host_driver import (MAPPER, assert_host_error, delivered, kill_all, onboarded, pids, set_value,
                         spool_files, wait_until)

pytestmark = pytest.mark.runner

PUBLISH_REFUSED = ("The local MQTT broker (Mosquitto, 127.0.0.1:1883) refused the connection: it is "
                   "not running or not listening there. Error: Connection refused")


def test_broker_killed(sandbox, build):
    host, flow = onboarded(sandbox, build)
    [old_broker] = pids(sandbox, "mosquitto", exact=True)
    kill_all(sandbox, "mosquitto", exact=True)

    # The verdict of the last test is still fresh, so the cycle goes on to publish and
    # the publisher's own error text becomes the device's error text.
    for _ in range(2):
        flow.send_refused(PUBLISH_REFUSED)
    assert_host_error(sandbox, PUBLISH_REFUSED)
    assert host.messages("warning")[-1] == (
        "Failed to publish to Cumulocity. Topic: te/device/main///m/Seq Error: " + PUBLISH_REFUSED)

    # Cloud writes do not need the broker: thin-edge.io spools them, the next read
    # hands them over.
    set_value(sandbox, "uid:7_SETPOINT", "during-outage")
    reply = host.read()
    assert reply["result"] is True
    assert delivered([reply]) == [("7_SETPOINT", "during-outage")]

    # Restart: the bootstrap finds no broker and starts one itself.
    host.restart()
    assert "Mosquitto started using container fallback." in host.messages("info")
    [new_broker] = pids(sandbox, "mosquitto", exact=True)
    assert new_broker != old_broker
    flow.send_ok()
    flow.send_ok()
    assert_host_error(sandbox, "")
    assert delivered([host.read()]) == []
    flow.check_exactly_once()
    assert flow.refused == [2, 3]
    assert spool_files(sandbox) == []
    assert_files_whole(sandbox)
    host.close()


def test_mapper_killed(sandbox, build):
    host, flow = onboarded(sandbox, build)
    [old_mapper] = pids(sandbox, MAPPER)
    kill_all(sandbox, MAPPER)

    # Without the mapper the local proxy is gone: curl reports "000", no response.
    expected = visibility_error("no response")
    flow.send_refused(expected)
    assert host.messages("warning")[-1] == expected
    # The failed check is cached: the next write and a plain read fail the same way
    # without running anything.
    commands = len(host.commands())
    flow.send_refused(expected)
    reply = host.read()
    assert (reply["result"], reply["lastError"], reply["dataItems"]) == (False, expected, [])
    assert not [c for c in host.commands()[commands:]
                if c.startswith("curl") or "tedge connect" in c]
    assert_host_error(sandbox, expected)

    # Restart: the profile is found unchanged and the mapper is started again.
    host.restart()
    assert any(m.startswith("Mapper process started after command: ")
               for m in host.messages("info"))
    [new_mapper] = pids(sandbox, MAPPER)
    assert new_mapper != old_mapper
    assert_host_error(sandbox, "")
    flow.send_ok()
    flow.check_exactly_once()
    assert flow.refused == [2, 3]
    assert_files_whole(sandbox)
    host.close()


AGENT = "/usr/local/bin/tedge-agent"
AGENT_FAILURE = "tedge-agent: cannot load /etc/tedge/tedge-agent.toml (simulated)"


def test_agent_missing(sandbox, build):
    host, flow = onboarded(sandbox, build)

    # Killed, but startable: after a restart the plug-in brings it back.
    [old_agent] = kill_all(sandbox, "tedge-agent", exact=True)
    host.restart()
    [new_agent] = pids(sandbox, "tedge-agent", exact=True)
    assert new_agent != old_agent
    flow.send_ok()

    # Gone for good: a program that ends at once stands where the agent was.
    sandbox.run("mv %s %s.real && printf '#!/bin/sh\\necho \"%s\" >&2\\nexit 1\\n' > %s && "
                "chmod 755 %s" % (AGENT, AGENT, AGENT_FAILURE, AGENT, AGENT), check=True)
    kill_all(sandbox, "tedge-agent", exact=True)
    # Within the fresh verdict nothing looks at the agent: values still flow.
    flow.send_ok()

    host.restart()
    failure = "tedge-agent is not running. tedge-agent log tail: " + AGENT_FAILURE
    assert host.messages("error")[-1] == failure
    assert "Cumulocity connection bootstrap failed: " + failure in host.messages("warning")
    assert_host_error(sandbox, failure)
    # Every health check tries the profile again and fails the same way; the log tail
    # holds the lines of that start attempt only, so it does not grow from call to call.
    flow.send_refused(failure)
    assert host.messages("error")[-1] == failure
    assert sandbox.read_file("/var/log/neb-cumulocity/tedge-agent.log").count(AGENT_FAILURE) >= 2

    # The agent can run again: the next write starts it, without a restart.
    sandbox.run("mv %s.real %s" % (AGENT, AGENT), check=True)
    flow.send_ok()
    assert pids(sandbox, "tedge-agent", exact=True)
    assert_host_error(sandbox, "")
    flow.check_exactly_once()
    assert flow.refused == [4]
    assert_files_whole(sandbox)
    host.close()


def test_agent_not_installed_is_no_fault(sandbox, build):
    host, flow = onboarded(sandbox, build)
    kill_all(sandbox, "tedge-agent", exact=True)
    sandbox.run("rm %s" % AGENT, check=True)
    host.restart()
    assert_host_error(sandbox, "")
    flow.send_ok()
    assert not pids(sandbox, "tedge-agent", exact=True)
    flow.check_exactly_once()
    host.close()


HOLDER = ("import socket, time\n"
          "s = socket.socket()\n"
          "s.bind(('127.0.0.1', 18001))\n"
          "time.sleep(3600)\n")
HOLDER_PROCESS = "[p]ython3 /tmp/port-holder.py"


def proxy_status(sb):
    return sb.run("curl -s -o /dev/null -w '%{http_code}' "
                  "http://127.0.0.1:18001/c8y/identity/externalIds/c8y_Serial/neb-flt-7").stdout


def test_proxy_not_listening(sandbox, build):
    host, flow = onboarded(sandbox, build)
    # The mapper comes back while another socket holds the proxy port: it runs, bridges,
    # but its proxy cannot listen until the port is free again.
    kill_all(sandbox, MAPPER)
    sandbox.write_file("/tmp/port-holder.py", HOLDER)
    sandbox.run("setsid nohup python3 /tmp/port-holder.py >/dev/null 2>&1 &", check=True)
    wait_until(lambda: pids(sandbox, HOLDER_PROCESS), "port holder")
    wait_until(lambda: proxy_status(sandbox) == "000", "proxy port closed")
    sandbox.run("tedgectl start tedge-mapper-c8y@vozarozavo_connector", check=True)
    wait_until(lambda: "cannot listen on 127.0.0.1:18001" in sandbox.run(
        "cat /var/log/services/*mapper*.log /var/log/neb-cumulocity/tedge-mapper-c8y-*.log 2>/dev/null").stdout,
        "mapper without proxy")

    expected = visibility_error("no response")
    flow.send_refused(expected)
    assert host.messages("warning")[-1] == expected

    # A restart finds the mapper running and the profile unchanged, yet the device is
    # not confirmed: the bootstrap fails with the same text, and so do the writes.
    host.restart()
    assert "Cumulocity connection bootstrap failed: " + expected in host.messages("warning")
    assert_host_error(sandbox, expected)
    flow.send_refused(expected)

    # The port is free again; the proxy listens; after a restart values flow.
    kill_all(sandbox, HOLDER_PROCESS)
    wait_until(lambda: proxy_status(sandbox) == "200", "proxy listening", timeout=10)
    recovers_after_restart(sandbox, host, flow, [2, 3])
