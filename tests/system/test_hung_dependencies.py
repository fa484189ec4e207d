"""Dependencies that hang instead of failing: the broker stopped with SIGSTOP (it still
takes connections, the kernel queues them, and never answers), the local Cumulocity proxy
taking requests and never answering (the proxy itself hung, or the mapper stopped the same
way as the broker), and a tedge tool that never returns. Each host call ends within the bound that the limits of its commands
give it (computed in tests/unit/test_command_bounds.cpp) and reports the failure with its
reason; a value is still one publish command."""

import contextlib
import time

import pytest

from fault_helpers import recovers_after_restart, visibility_error
from host_driver import MAPPER, assert_host_error, onboarded, persisted_error, pids

pytestmark = pytest.mark.runner

# Starting the shells, the tools and the runner's own work in a busy sandbox.
MARGIN = 8
HUNG_PUBLISH = ("The local MQTT broker (127.0.0.1:1883) did not take the message within 12 "
                "seconds; it was not published.")
HELD_PUBLISH = ("The local MQTT broker (127.0.0.1:1883) did not take a message within 12 seconds "
                "less than 30 seconds ago; this one was not published.")


@contextlib.contextmanager
def stopped(sb, pid):
    sb.run("kill -STOP %d" % pid, check=True)
    try:
        yield
    finally:
        sb.run("kill -CONT %d" % pid)


def timed(what, call):
    start = time.monotonic()
    result = call()
    elapsed = time.monotonic() - start
    print("%s: %.1f s" % (what, elapsed))
    return result, elapsed


def test_hung_broker(sandbox, build):
    """Test whether a write to a broker that never answers ends within the publish's bound
    (its keepalive of 5 s, twice that once connected) with its reason, the next write within
    the hold fails at once, and every value is one publish command, run as it is."""
    host, flow = onboarded(sandbox, build)
    [broker] = pids(sandbox, "mosquitto", exact=True)
    with stopped(sandbox, broker):
        _, elapsed = timed("write, broker hung", lambda: flow.send_refused(HUNG_PUBLISH))
        assert elapsed < 10 + MARGIN, elapsed
        warnings = host.messages("warning")
        assert warnings[-2:] == [
            "Failed to publish to Cumulocity. Topic: te/device/main///m/Seq Error: " + HUNG_PUBLISH,
            # The connector service's "down" report after the failed cycle is held: no wait.
            "Failed to report the Cumulocity connector service health: " + HELD_PUBLISH]
        _, elapsed = timed("next write, broker held", lambda: flow.send_refused(HELD_PUBLISH))
        assert elapsed < 3, elapsed
    assert_host_error(sandbox, HELD_PUBLISH)

    # One publish command per value that was published or tried: the accepted first value
    # and the one the hung broker never took; the held one ran nothing.
    published = [e for e in host.trace() if "te/device/main///m/Seq" in e["command"]]
    assert [e["command"].split(" -t ")[0] for e in published] == [
        "mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -k 5"] * 2
    assert all(e["line"] == e["command"] for e in published)
    assert [e["boundSeconds"] for e in published] == [10, 10]

    # A new start forgets the hold; the refused values never arrive.
    host.restart()
    flow.send_ok()
    flow.check_exactly_once()
    assert flow.refused == [2, 3]
    host.close()


# The proxy requests on one write's path when the proxy hangs: the visibility check (the
# catalogue is already published). Each is cut off by curl's 20 s limit.
PROXY_LIMIT_S = 20
WRITE_BOUND_S = 2 * PROXY_LIMIT_S + 10


def proxy_never_answers(sb):
    """The proxy takes requests and never answers them; returns what ends that."""
    sb.hang_proxy(True)
    return lambda: sb.hang_proxy(False)


def mapper_stopped(sb):
    """The mapper stopped with SIGSTOP: its proxy's socket still takes connections, the
    kernel queues them, and nothing answers; returns what ends that."""
    [mapper] = pids(sb, MAPPER)
    sb.run("kill -STOP %d" % mapper, check=True)
    return lambda: sb.run("kill -CONT %d" % mapper)


@pytest.mark.parametrize("hang", [proxy_never_answers, mapper_stopped],
                         ids=["proxy-never-answers", "mapper-stopped"])
def test_hung_proxy(sandbox, build, hang):
    """Test whether a write whose connection check meets a local proxy that never answers
    fails within writeData's bound against the proxy (two requests of 20 s) with a clear
    error text instead of blocking the host, whether the next calls fail at once on the
    cached verdict, and whether publishing comes back once the proxy answers again."""
    host, flow = onboarded(sandbox, build)
    expected = visibility_error("no response")
    traced = len(host.trace())
    resume = hang(sandbox)
    try:
        _, elapsed = timed("write, proxy hung", lambda: flow.send_refused(expected))
        assert PROXY_LIMIT_S - 1 <= elapsed < WRITE_BOUND_S, elapsed
        assert elapsed < 40 + MARGIN, elapsed
        assert host.messages("warning")[-1] == expected
        requests = [e for e in host.trace()[traced:] if "http://127.0.0.1:18001/" in e["command"]]
        assert requests and all(e["boundSeconds"] == 20 for e in requests), requests
        assert_host_error(sandbox, expected)
        query = [c for c in host.commands() if c.startswith("curl ") and "/identity/" in c][-1]
        assert query.endswith(" --connect-timeout 5 --max-time 20 2>/dev/null"), query

        # The failed verdict is cached: the next calls fail at once, without a request.
        started = time.monotonic()
        flow.send_refused(expected)
        reply = host.read()
        assert (reply["result"], reply["lastError"]) == (False, expected)
        assert time.monotonic() - started < 10
    finally:
        resume()
    recovers_after_restart(sandbox, host, flow, [2, 3])


def test_hung_tedge(sandbox, build):
    """Test whether a start whose profile check meets a tedge that never returns ends within
    init's bound against tedge (the 30 s connection test, the listing inside it) with the
    reason, and the next write fails at once instead of waiting for tedge again."""
    host, flow = onboarded(sandbox, build)
    sandbox.hang_tedge(True)
    try:
        _, elapsed = timed("stop, init and start-up jobs, tedge hung", host.restart)
        assert elapsed < 44 + MARGIN, elapsed
        error = persisted_error(sandbox, lambda text: "got no answer within its time limit" in text)
        assert "got no answer within its time limit" in error, error
        assert "Cumulocity connection bootstrap failed: " + error in host.messages("warning")

        reply, elapsed = timed("next write, tedge held", flow.send)
        assert elapsed < 3, elapsed
        assert reply["result"] is False
        assert "Error: The command was not run: tedge got no answer within its time limit less " \
               "than 30 seconds ago: tedge " in reply["lastError"], reply
    finally:
        sandbox.hang_tedge(False)

    host.restart()
    flow.send_ok()
    flow.check_exactly_once()
    host.close()
