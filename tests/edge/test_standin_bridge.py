"""The thin-edge.io stand-ins where the connection lives: the connection test through the
mapper's built-in bridge, the mapper's and the bridge's service health, the sync signal, the
local proxy, and the mapper run by systemd as thin-edge.io's own user."""

import json
import shlex
import time

import pytest

from standin_helpers import CERT, KEY, P, PREFIX, curl_status, onboard, pub

NOT_HEALTHY = ("error: Failed to verify device is connected to Cumulocity: "
               "Connection to Cumulocity is not healthy")
MAPPER_SERVICE = "te/device/main/service/tedge-mapper-" + PREFIX
BRIDGE_HEALTH = "te/device/main/service/tedge-mapper-bridge-%s/status/health" % PREFIX


def connection_test(sb):
    return sb.run("tedge connect c8y --test --profile %s" % P)


def retained(sb, topic):
    """The retained message on the topic, or None."""
    out = sb.run("mosquitto_sub -h 127.0.0.1 -p 1883 -t %s -C 1 -W 2" % shlex.quote(topic)).stdout
    return json.loads(out) if out.strip() else None


def stop_mapper(sb):
    sb.run("tedgectl stop tedge-mapper-c8y@%s" % P, check=True)


def stop_broker(sb):
    sb.run("pkill -x mosquitto; while pgrep -x mosquitto >/dev/null; do sleep 0.1; done")


def disconnect(sb):
    sb.run("tedge disconnect c8y --profile %s" % P, check=True)


# ----------------------------------------------------------------------------------------
# tedge connect c8y --test
# ----------------------------------------------------------------------------------------
@pytest.mark.parametrize("fault, expected", [
    (None, None),
    (stop_mapper, NOT_HEALTHY),
    (stop_broker, NOT_HEALTHY),
    (lambda sb: sb.set_faults(cloud_down=True), NOT_HEALTHY),
    (disconnect, "error: Device is not connected to Cumulocity cloud"),
], ids=["healthy", "mapper-stopped", "broker-down", "cloud-down", "no-bridge"])
def test_connection_test_needs_the_mapper_and_the_cloud(sandbox, fault, expected):
    onboard(sandbox, "neb-check")
    if fault:
        fault(sandbox)
    result = connection_test(sandbox)
    if expected is None:
        assert (result.returncode, result.stdout, result.stderr.strip()) == (
            0, "", "Connection check to c8y cloud is successful.")
    else:
        assert (result.returncode, result.stderr.strip()) == (1, expected)


def test_connection_test_passes_again_once_the_mapper_is_back(sandbox):
    onboard(sandbox, "neb-back")
    stop_mapper(sandbox)
    assert connection_test(sandbox).returncode == 1
    sandbox.run("tedgectl start tedge-mapper-c8y@%s" % P, check=True)
    assert connection_test(sandbox).returncode == 0


# ----------------------------------------------------------------------------------------
# Service names and health
# ----------------------------------------------------------------------------------------
def test_mapper_and_bridge_announce_their_own_health(sandbox):
    onboard(sandbox, "neb-health")
    sandbox.wait_for(lambda s: retained(sandbox, BRIDGE_HEALTH) == {"status": "up"},
                     what="bridge up")
    service = retained(sandbox, MAPPER_SERVICE)
    assert service == {"@type": "service", "type": "service", "name": "tedge-mapper-" + PREFIX}
    health = retained(sandbox, MAPPER_SERVICE + "/status/health")
    assert health["status"] == "up" and isinstance(health["pid"], int)
    # Not under its unit's name.
    assert retained(sandbox, "te/device/main/service/tedge-mapper-c8y@%s/status/health" % P) is None

    # The cloud out of reach: the bridge says so itself, the mapper stays up.
    sandbox.set_faults(cloud_down=True)
    sandbox.wait_for(lambda s: retained(sandbox, BRIDGE_HEALTH) == {"status": "down"},
                     what="bridge down")
    sandbox.reset_faults()
    sandbox.wait_for(lambda s: retained(sandbox, BRIDGE_HEALTH) == {"status": "up"},
                     what="bridge up again")

    # Killed: both last wills.
    sandbox.run("pkill -KILL -f 'tedge-mapper c8y'", check=True)
    sandbox.wait_for(lambda s: retained(sandbox, BRIDGE_HEALTH) == {"status": "down"},
                     what="bridge's last will")
    assert retained(sandbox, MAPPER_SERVICE + "/status/health") == {"status": "down"}


# ----------------------------------------------------------------------------------------
# The sync signal
# ----------------------------------------------------------------------------------------
def supported_operations_lines(sb):
    return [entry["line"] for entry in sb.state()["smartrest"] if entry["line"].startswith("114")]


def devices(sb):
    return [mo["externalIds"] for mo in sb.state()["managedObjects"] if mo.get("kind") != "service"]


def test_sync_signal_only_resends_the_supported_operations(sandbox):
    # A device the tenant keeps out of its identity service: the old stand-in revealed it
    # on the sync signal.
    sandbox.set_faults(identity_after_sync=True)
    sandbox.write_file("/etc/tedge/operations/c8y/c8y_Restart", "[exec]\ncommand = \"true\"\n")
    onboard(sandbox, "neb-sync")
    sandbox.wait_for(lambda s: supported_operations_lines(sandbox), what="supported operations")
    sent = len(supported_operations_lines(sandbox))
    objects = devices(sandbox)

    # Signals to another mapper's service name are not this mapper's.
    pub(sandbox, "te/device/main/service/tedge-mapper-c8y/signal/sync", "{}")
    pub(sandbox, MAPPER_SERVICE + "/signal/sync", "{}")
    lines = sandbox.wait_for(lambda s: len(supported_operations_lines(sandbox)) > sent
                             and supported_operations_lines(sandbox), what="sync answered")
    assert lines[sent:] == ["114,c8y_Restart"]
    # It makes no device visible and creates nothing.
    assert curl_status(sandbox, "GET", "/c8y/identity/externalIds/c8y_Serial/neb-sync") == "404"
    assert sandbox.device("neb-sync")["hiddenIdentity"]
    assert devices(sandbox) == objects


# ----------------------------------------------------------------------------------------
# The local proxy
# ----------------------------------------------------------------------------------------
def proxy(sb, method, path, *headers, body=None):
    """curl through the local proxy: (status, response headers lower-cased, body)."""
    args = " ".join("-H %s" % shlex.quote(h) for h in headers)
    data = " --data %s" % shlex.quote(body) if body is not None else ""
    out = sb.run("curl -s -i -X %s %s%s http://127.0.0.1:18001%s" % (method, args, data, path)).stdout
    head, _, rest = out.replace("\r\n", "\n").partition("\n\n")
    lines = head.splitlines()
    status = int(lines[0].split()[1]) if lines else 0
    fields = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return status, [(k.lower(), v) for k, v in fields], rest


def test_proxy_passes_the_callers_headers_to_the_tenant(sandbox):
    onboard(sandbox, "neb-hdr")
    status, _, _ = proxy(sandbox, "GET", "/c8y/inventory/managedObjects?pageSize=1", "X-Trace: t-1",
                         "Accept: application/vnd.com.nsn.cumulocity.managedobjectcollection+json")
    assert status == 200
    # The mapper's own requests go to the same resource: the traced one is the caller's.
    [headers] = [{k.lower(): v for k, v in r["headers"].items()} for r in sandbox.state()["requests"]
                 if any(k.lower() == "x-trace" for k in r["headers"])]
    assert headers["x-trace"] == "t-1"
    assert headers["accept"] == "application/vnd.com.nsn.cumulocity.managedobjectcollection+json"
    assert headers.get("host") != "127.0.0.1:18001"


def test_proxy_answers_with_the_tenants_headers_but_transfer_encoding(sandbox):
    onboard(sandbox, "neb-resp")
    status, headers, body = proxy(sandbox, "POST", "/c8y/event/events",
                                  "Content-Type: application/json",
                                  body=json.dumps({"source": {"id": "1"}, "type": "t", "text": "x",
                                                   "time": "2026-01-01T00:00:00Z"}))
    names = [k for k, _ in headers]
    assert "transfer-encoding" not in names
    assert names.count("content-length") == 1 and names.count("date") <= 1
    if status == 201:
        assert "location" in names


@pytest.mark.parametrize("path, status", [
    ("/c8y/apps/cockpit/index.html", 403),
    ("/c8y/assets/app.js", 403),
    ("/other/inventory/managedObjects", 404),
])
def test_proxy_refuses_what_it_does_not_route(sandbox, path, status):
    onboard(sandbox, "neb-route")
    assert proxy(sandbox, "GET", path)[0] == status


def test_proxy_reports_an_unreachable_tenant_as_plain_text(sandbox):
    onboard(sandbox, "neb-502")
    # The simulated tenant stops answering (its requests time out) while it is halted.
    sandbox.run("pkill -STOP -f bin/c8y-sim", check=True)
    try:
        status, headers, body = proxy(sandbox, "GET", "/c8y/inventory/managedObjects")
    finally:
        sandbox.run("pkill -CONT -f bin/c8y-sim", check=True)
    assert (status, body) == (502, "Error communicating with Cumulocity")
    assert dict(headers)["content-type"].startswith("text/plain")


# ----------------------------------------------------------------------------------------
# systemd runs the mapper as tedge
# ----------------------------------------------------------------------------------------
def test_systemd_runs_the_mapper_as_tedge_and_it_reads_the_key(make_sandbox):
    from standin_helpers import configure_profile, enroll
    sb = make_sandbox(systemd=True)
    configure_profile(sb, "neb-unit")
    assert enroll(sb, "neb-unit").returncode == 0
    # As thin-edge.io's certificate commands leave them.
    assert sb.run("stat -c '%%U %%a' %s %s" % (KEY, CERT)).stdout.split("\n")[:2] == [
        "tedge 400", "tedge 444"]
    connect = sb.run("tedge connect c8y --profile %s" % P)
    assert connect.returncode == 0, connect.stderr
    assert "Verifying device is connected to cloud... \u2713" in connect.stderr
    user = sb.run("ps -o user= -p $(pgrep -f '[t]edge-mapper c8y --profile %s')" % P).stdout.strip()
    assert user == "tedge"
    assert connection_test(sb).returncode == 0


def test_systemd_mapper_cannot_connect_with_a_key_only_root_reads(make_sandbox):
    from standin_helpers import configure_profile, enroll
    sb = make_sandbox(systemd=True)
    configure_profile(sb, "neb-root")
    assert enroll(sb, "neb-root").returncode == 0
    # What a key written by root for root alone would be.
    sb.run("chown root:root %s && chmod 400 %s" % (KEY, KEY), check=True)
    connect = sb.run("tedge connect c8y --profile %s" % P)
    assert "Verifying device is connected to cloud... \u2717" in connect.stderr
    assert connection_test(sb).returncode == 1


# ----------------------------------------------------------------------------------------
# The local proxy in process: what goes to the tenant and what comes back
# ----------------------------------------------------------------------------------------
def _edgesim():
    import os
    import sys
    lib = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))),
                       "edge", "sim", "lib")
    if lib not in sys.path:
        sys.path.insert(0, lib)
    from edgesim import common, proxy as proxy_module
    return common, proxy_module


class FakeSession:
    """The mapper's cloud session: records each request, answers as told."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def request(self, method, path, body=None, raw=False, timeout=10.0, headers=None):
        self.calls.append((method, path, body, dict(headers or {})))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.fixture
def local_proxy():
    """Starts a LocalProxy on a free port around a FakeSession; yields a request function."""
    import http.client
    import socket
    common, proxy_module = _edgesim()
    started = []

    def start(answer):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]

        class Mapper(proxy_module.LocalProxy):
            settings = {"proxy.bind.address": "127.0.0.1", "proxy.bind.port": str(port),
                        "url": "demo.sim.c8y"}
            session = FakeSession(answer)
            stopping = False

        mapper = Mapper()
        mapper.start_proxy()
        started.append(mapper)

        def send(method, path, headers=None, body=None):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            result = (response.status, [(k.lower(), v) for k, v in response.getheaders()],
                      response.read())
            connection.close()
            return result
        return mapper.session, send
    yield start
    for mapper in started:
        mapper.stopping = True


OK_ANSWER = (200, {"Content-Type": "application/json", "Location": "http://t/x/1", "X-Answer": "a",
                   "Transfer-Encoding": "chunked", "Content-Length": "2"}, b"{}")


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"])
def test_proxy_in_process_routes_every_method(local_proxy, method):
    session, send = local_proxy(OK_ANSWER)
    body = b'{"a":1}' if method in ("POST", "PUT", "PATCH") else None
    status, headers, answer = send(method, "/c8y/inventory/managedObjects/1?x=y",
                                   {"X-Trace": "t-1", "Accept": "application/json",
                                    "Host": "gateway.local"}, body)
    assert (status, answer) == (200, b"{}")
    [(sent_method, path, sent_body, sent_headers)] = session.calls
    assert (sent_method, path, sent_body) == (method, "/inventory/managedObjects/1?x=y", body)
    lowered = {k.lower(): v for k, v in sent_headers.items()}
    # Every request header but Host.
    assert lowered["x-trace"] == "t-1" and lowered["accept"] == "application/json"
    assert "host" not in lowered
    # Every response header but transfer-encoding; the length is this answer's own.
    names = [k for k, _ in headers]
    assert "transfer-encoding" not in names
    assert ("x-answer", "a") in headers and ("location", "http://t/x/1") in headers
    assert names.count("content-length") == 1 and ("content-length", "2") in headers


@pytest.mark.parametrize("path, status, forwarded", [
    ("/c8y", 200, "/"),
    ("/c8y/", 200, "/"),
    ("/c8y/alarm/alarms", 200, "/alarm/alarms"),
    ("/c8y/apps/cockpit/index.html", 403, None),
    ("/c8y/assets/app.js", 403, None),
    ("/c8ynot/alarm/alarms", 404, None),
    ("/inventory/managedObjects", 404, None),
])
def test_proxy_in_process_routes(local_proxy, path, status, forwarded):
    session, send = local_proxy(OK_ANSWER)
    assert send("GET", path)[0] == status
    assert [call[1] for call in session.calls] == ([forwarded] if forwarded else [])


def test_proxy_in_process_unreachable_tenant(local_proxy):
    common, _ = _edgesim()
    _, send = local_proxy(common.CloudError("failed to reach the Cumulocity tenant: refused"))
    status, headers, body = send("GET", "/c8y/inventory/managedObjects")
    assert (status, body) == (502, b"Error communicating with Cumulocity")
    assert dict(headers)["content-type"].startswith("text/plain")


def test_proxy_in_process_callers_authorization_replaces_the_token(local_proxy, monkeypatch):
    common, proxy_module = _edgesim()
    direct = []

    def cloud_request(method, path, body=None, token=None, tenant=None, timeout=10.0, raw=False,
                      headers=None):
        direct.append((method, path, token, dict(headers)))
        return OK_ANSWER
    monkeypatch.setattr(proxy_module.common, "cloud_request", cloud_request)
    session, send = local_proxy(OK_ANSWER)
    assert send("GET", "/c8y/user/currentUser", {"Authorization": "Basic dTpw"})[0] == 200
    assert session.calls == []
    [(method, path, token, headers)] = direct
    assert (method, path, token, headers["Authorization"]) == ("GET", "/user/currentUser", None,
                                                               "Basic dTpw")


# ----------------------------------------------------------------------------------------
# What the bridge keeps while the tenant is away
# ----------------------------------------------------------------------------------------
def seq_values(sb):
    return sorted(m["Q"]["Q"]["value"] for m in sb.measurements("neb-queue", "Q"))


def settled(read, quiet=3.0, timeout=120.0):
    """read()'s answer once it stayed the same for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last, since = read(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = read()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return now
    return last


def test_bridge_keeps_what_mosquitto_queues_while_the_tenant_is_away(sandbox):
    """The bridge takes a message from the broker only once the tenant has it, so while the
    tenant is away Mosquitto's limits hold: 20 in flight and 1000 queued for the bridge's
    session; newer messages are dropped, and every kept one arrives once, in order."""
    onboard(sandbox, "neb-queue")
    pub(sandbox, "te/device/main///m/Q", json.dumps({"Q": 0}))
    sandbox.wait_for(lambda s: seq_values(sandbox) == [0], what="first value")
    sandbox.set_faults(cloud_down=True)
    # One client publishing 1500 QoS 1 messages in order.
    sandbox.run("for i in $(seq 1 1500); do echo \"{\\\"Q\\\":$i}\"; done | "
                "mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t te/device/main///m/Q -l", check=True)
    sandbox.set_faults(cloud_down=False)
    arrived = settled(lambda: seq_values(sandbox))
    # The first ones in order (some of them held by the bridge itself), none twice, the
    # newest ones dropped.
    kept = arrived[1:]
    assert len(kept) == len(set(kept)) and kept == list(range(1, len(kept) + 1)), kept[-5:]
    assert 1000 <= len(kept) <= 1030, len(kept)
    log = sandbox.run("cat /var/log/mosquitto/mosquitto.log").stdout
    assert ("Outgoing messages are being dropped for client tedge-mapper-bridge-%s-out." % PREFIX) in log


def test_unchanged_retained_alarm_is_not_sent_again_after_a_mapper_restart(sandbox):
    onboard(sandbox, "neb-alarm")
    pub(sandbox, "te/device/main///a/Overheat", json.dumps({"text": "hot", "severity": "major"}),
        retain=True)
    sandbox.wait_for(lambda s: sandbox.alarms("neb-alarm", "Overheat"), what="alarm")
    stop_mapper(sandbox)
    sandbox.run("tedgectl start tedge-mapper-c8y@%s" % P, check=True)
    # Raised while the mapper was away: this one is sent.
    pub(sandbox, "te/device/main///a/Leak", json.dumps({"text": "wet"}), retain=True)
    sandbox.wait_for(lambda s: sandbox.alarms("neb-alarm", "Leak"), what="second alarm")
    time.sleep(4)  # past the mapper's comparison with its journal
    assert [a["count"] for a in sandbox.alarms("neb-alarm", "Overheat")] == [1]
