"""Local daemons failing while values flow: the broker, the mapper or broker and agent
killed (one table), the agent gone or unable to start, the mapper's Cumulocity proxy not
listening. For each: what the write and read replies, the host's device error text and the
log say, that no refused value arrives later and no accepted one arrives twice, that cloud
writes spooled in the meantime reach the host once, and that publishing comes back once
the fault is gone.

The plug-in keeps a positive or negative connection verdict for 120 s; where recovery
must not wait for that, the test does what a user would do and stops and starts the
plug-in (`NebHost.restart`: a stop op, an init op and a drain), or starts a new host
process, which forgets it. One row waits for the next due check instead: the plug-in's
clock is the machine's, which a test cannot move from outside the host process."""

import time

import pytest

from fault_helpers import assert_files_whole, recovers_after_restart, visibility_error
from host_driver import (MAPPER, PROFILE, NebHost, assert_host_error, delivered, kill_all, onboarded,
                         pids, processes, set_value, spool_files, standin_calls, wait_until)
from onboarded import onboarded_seeds, onboarded_writer  # noqa: F401 - onboarded_seeds is a fixture

pytestmark = pytest.mark.runner

PUBLISH_REFUSED = ("The local MQTT broker (Mosquitto, 127.0.0.1:1883) refused the connection: it is "
                   "not running or not listening there. Error: Connection refused")


def wait_for_the_next_check(sb):
    """Sleeps until the last verdict is 120 s old, so that the next call tests again. The
    verdict is recorded by the last connection test or, after a connect, once mapper and
    agent are looked after: a few seconds after the last `tedge connect` call ended."""
    last = standin_calls(sb, "tedge", "connect", "c8y")[-1]["t"]
    time.sleep(max(0.0, last + 126 - time.time()))


def restart(sb, build, host, flow):
    """What a user does to retry at once: stop and init the plug-in in the same host."""
    host.restart()
    return host


def new_host(sb, build, host, flow):
    """The host process ends and a new one starts, stopping the plug-in first."""
    assert host.close(check=False, timeout=60) == 0, host.errors()
    host = flow.host = NebHost(sb, build, "neb-host-2")
    assert host.op({"op": "stop"})["result"] is True
    host.init()
    host.drain()
    return host


def next_check(sb, build, host, flow):
    """No restart: the next call once the last verdict is 120 s old tests the connection
    again, starting the mapper first."""
    wait_for_the_next_check(sb)
    return host


# (pattern, exact) of pids and kill_all
BROKER_PROCESS = ("mosquitto", True)
AGENT_PROCESS = ("tedge-agent", True)
MAPPER_PROCESS = (MAPPER, False)


@pytest.mark.parametrize("killed, signal, refusal, recover, started", [
    pytest.param([BROKER_PROCESS], "TERM", PUBLISH_REFUSED, restart,
                 "Mosquitto started using container fallback.", id="broker-restart"),
    pytest.param([MAPPER_PROCESS], "TERM", visibility_error("no response"), restart,
                 "Mapper process started after command: ", id="mapper-restart"),
    pytest.param([MAPPER_PROCESS], "KILL", visibility_error("no response"), next_check,
                 None, id="mapper-next-check"),
    pytest.param([AGENT_PROCESS, BROKER_PROCESS], "TERM", PUBLISH_REFUSED, new_host,
                 "Mosquitto started using container fallback.", id="broker-and-agent-new-host"),
])
def test_killed_daemons_come_back(make_sandbox, build, onboarded_seeds, killed, signal, refusal, recover,
                                  started):
    """Test whether, with the broker, the mapper or broker and agent killed between two
    cycles, the writes fail with the reason while the verdict of the last test is still
    fresh, and the daemons come back (a restart, a new host process, or the next due
    connection test) with values flowing again, each accepted one once."""
    if MAPPER_PROCESS in killed:
        # The mapper's proxy goes with it. The rows expect the warning of a host process
        # whose first pass (onboarding's) has resolved the device's managed object: a new
        # host on a restored gateway would resolve it at the refused write and warn of that.
        sandbox = make_sandbox()
        host, flow = onboarded(sandbox, build)
    else:
        sandbox, host, flow = onboarded_writer(make_sandbox, build, onboarded_seeds)
    old = {pattern: pids(sandbox, pattern, exact) for pattern, exact in killed}
    for pattern, exact in killed:
        kill_all(sandbox, pattern, exact, signal=signal)

    # The verdict of the last test is still fresh, so the cycle goes on: a gone broker
    # fails the publish with the publisher's own error text, a gone mapper takes the
    # local proxy with it (curl reports "000", no response).
    for attempt in range(2):
        reply = flow.send_refused(refusal)
        assert reply == {"op": "write", "device": 7, "result": False, "lastError": refusal}
        if attempt == 0:
            commands = len(host.commands())
    assert_host_error(sandbox, refusal)
    if refusal == PUBLISH_REFUSED:
        assert host.messages("warning")[-1] == (
            "Failed to publish to Cumulocity. Topic: te/device/main///m/Seq Error: " + refusal)
        # Cloud writes do not need the broker: thin-edge.io spools them, the next read
        # hands them over.
        set_value(sandbox, "uid:7_SETPOINT", "during-outage")
        reply = host.read()
        assert reply["result"] is True
        assert delivered([reply]) == [("7_SETPOINT", "during-outage")]
    else:
        assert host.messages("warning")[-1] == refusal
        # The failed check is cached: the second write and a plain read fail the same
        # way without running anything.
        reply = host.read()
        assert (reply["result"], reply["lastError"], reply["dataItems"]) == (False, refusal, [])
        assert not [c for c in host.commands()[commands:]
                    if c.startswith("curl") or "tedge connect" in c]

    seen = len(host.log())
    host = recover(sandbox, build, host, flow)
    if started is not None:
        since = [e["message"] for e in host.log()[seen if recover is restart else 0:]]
        assert any(m.startswith(started) for m in since), since
    if recover is next_check:
        # The connection test goes through the mapper's bridge: the check starts the
        # mapper first, and the test then passes.
        flow.send_ok()
        commands = host.commands()
        test = max(i for i, c in enumerate(commands) if c.startswith("tedge connect c8y --test"))
        start = max(i for i, c in enumerate(commands) if "tedge-mapper-c8y@" in c and "start" in c)
        assert start < test
    for pattern, exact in killed:
        now = pids(sandbox, pattern, exact)
        assert now and now != old[pattern], (pattern, old[pattern], now)
    if recover is not next_check:
        flow.send_ok()
        flow.send_ok()
    assert processes(sandbox, "tedge-mapper c8y --profile " + PROFILE)
    assert_host_error(sandbox, "")
    assert delivered([host.read()]) == []
    flow.check_exactly_once()
    assert flow.refused == [2, 3]
    assert spool_files(sandbox) == []
    assert_files_whole(sandbox)
    host.close()


AGENT = "/usr/local/bin/tedge-agent"
AGENT_FAILURE = "tedge-agent: cannot load /etc/tedge/tedge-agent.toml (simulated)"


def test_agent_missing(make_sandbox, build, onboarded_seeds):
    sandbox, host, flow = onboarded_writer(make_sandbox, build, onboarded_seeds)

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


def test_agent_not_installed_is_no_fault(make_sandbox, build, onboarded_seeds):
    sandbox, host, flow = onboarded_writer(make_sandbox, build, onboarded_seeds)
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


def test_proxy_not_listening(make_sandbox, build, onboarded_seeds):
    sandbox, host, flow = onboarded_writer(make_sandbox, build, onboarded_seeds)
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
