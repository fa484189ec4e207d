"""Paths, ports and helpers shared by every stand-in inside a sandbox."""

import http.client
from http.server import ThreadingHTTPServer
import json
import os
import re
import socket
import subprocess
import sys
import time

# The sandbox work directory (a host directory) is bind-mounted here.
SANDBOX_DIR = "/run/sandbox"
RUN_DIR = SANDBOX_DIR + "/run"
LOG_DIR = SANDBOX_DIR + "/logs"
OPTIONS_PATH = SANDBOX_DIR + "/options.json"
CONTROL_SOCKET = SANDBOX_DIR + "/cloud.sock"
TOOLS_LOG = LOG_DIR + "/tools.log"
# While this file exists the local proxy accepts requests and never answers them.
PROXY_HANG_FLAG = RUN_DIR + "/proxy-hang"
# The thin-edge.io version the stand-ins claim to be, when this file names one (written by
# Sandbox.set_tedge_version or edge/sandbox --tedge-version; an upgrade in place rewrites it).
TEDGE_VERSION_FILE = RUN_DIR + "/tedge-version"
# A current release, where the file names none.
DEFAULT_TEDGE_VERSION = "2.0.1"
# While this file exists every run of the tedge command line tool hangs before it starts its
# work (as a tedge stuck on a locked configuration or a dead disk would).
TEDGE_HANG_FLAG = RUN_DIR + "/tedge-hang"
# Seconds a connect waits, once it has started the mapper, before it checks the cloud
# connection, when this file names them (Sandbox.set_connect_delay): thin-edge.io's own
# connect restarts the broker and waits up to 20 s for it before it checks.
CONNECT_DELAY_FILE = RUN_DIR + "/connect-delay"

# Private to the sandbox (tmpfs on /run).
EDGE_RUN = "/run/edge"
OPENSSL = EDGE_RUN + "/openssl"          # private copy: works even when openssl is "not installed"
SIM_LINK = EDGE_RUN + "/sim"             # -> the repository's edge/sim
SERVICE_STATE_DIR = EDGE_RUN + "/services"
LOCK_DIR = "/run/lock"
# The saved state the simulated tenant starts from (edge/sandbox --seed puts it there).
TENANT_SEED = EDGE_RUN + "/tenant-seed.json"

# Every tenant URL resolves to the simulated cloud on this port.
CLOUD_HOST = "127.0.0.1"
CLOUD_PORT = 18080

TEDGE_DIR = "/etc/tedge"
TEDGE_TOML = TEDGE_DIR + "/tedge.toml"
SYSTEM_TOML = TEDGE_DIR + "/system.toml"
BRIDGE_DIR = TEDGE_DIR + "/mosquitto-conf"
OPERATIONS_DIR = TEDGE_DIR + "/operations/c8y"
DEVICE_CERTS_DIR = TEDGE_DIR + "/device-certs"
MOSQUITTO_CONF = "/etc/mosquitto/mosquitto.conf"
BROKER_HOST = "127.0.0.1"
BROKER_PORT = 1883

STANDARD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def bridge_file(profile):
    return "%s/c8y@%s-bridge.conf" % (BRIDGE_DIR, profile)


def mapper_service(profile):
    """The mapper's systemd unit (and log and lock) name."""
    return "tedge-mapper-c8y@" + profile if profile else "tedge-mapper-c8y"


def mapper_service_name(prefix):
    """The service the c8y mapper announces on te/device/main/service/<name>: named after the
    profile's topic prefix, not after its unit (tedge_mapper's c8y mapper, service_name)."""
    return "tedge-mapper-" + prefix


def bridge_service_name(prefix):
    """The built-in bridge's own health service (tedge_config's bridge_health_topic)."""
    return "tedge-mapper-bridge-" + prefix


def service_health_topic(name):
    return "te/device/main/service/%s/status/health" % name


def tedge_version():
    try:
        with open(TEDGE_VERSION_FILE, encoding="utf-8") as handle:
            return handle.read().strip() or DEFAULT_TEDGE_VERSION
    except OSError:
        return DEFAULT_TEDGE_VERSION


def version_tuple(text):
    """The release numbers of a thin-edge.io version text ("1.6.0", "1.0.0-rc.1",
    "1.5.2~231+ga93d3fb") as a tuple to compare; a build between releases counts as the
    release before it."""
    match = re.match(r"\s*(\d+)\.(\d+)\.(\d+)", text or "")
    return tuple(int(part) for part in match.groups()) if match else (0, 0, 0)


def plays_before(version):
    """Whether the stand-ins play a thin-edge.io version older than VERSION ("2.0.0"): the
    behaviours that differ between the supported lines are switched by this."""
    return version_tuple(tedge_version()) < version_tuple(version)


def load_options():
    try:
        with open(OPTIONS_PATH, encoding="utf-8") as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return {}


def trace(tool, argv, status, note=""):
    """Appends one line per stand-in invocation to the sandbox's tool log."""
    try:
        line = json.dumps({"t": round(time.time(), 3), "tool": tool, "argv": argv,
                           "status": status, "note": note[:2000]})
        with open(TOOLS_LOG, "a", encoding="utf-8") as handle:
            handle.write(line + "\n")
    except OSError:
        pass


def run_traced(tool, main):
    """Runs a stand-in command's main(argv), traces the call with its exit status (also
    when main raised) and exits with that status."""
    status = 1
    try:
        status = main(sys.argv[1:])
    finally:
        trace(tool, sys.argv[1:], status)
    sys.exit(status)


def log_line(path, message):
    try:
        with open(path, "a", encoding="utf-8") as handle:
            handle.write("%s %s\n" % (time.strftime("%H:%M:%S"), message))
    except OSError:
        pass


def openssl(*args, input_text=None, check=False):
    program = OPENSSL if os.path.exists(OPENSSL) else "openssl"
    return subprocess.run([program, *args], input=input_text, capture_output=True, text=True,
                          check=check)


def port_open(host, port, timeout=0.2):
    import socket
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def socket_accepts(path, timeout=0.2):
    """True when a Unix socket at path takes a connection: it exists, and it listens."""
    import socket
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
            client.settimeout(timeout)
            client.connect(path)
            return True
    except OSError:
        return False


def wait_for_port(host, port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if port_open(host, port):
            return True
        time.sleep(0.05)
    return port_open(host, port)


class CloudError(Exception):
    """The simulated cloud could not be reached or refused the request."""

    def __init__(self, message, status=0, body=None):
        super().__init__(message)
        self.status = status
        self.body = body


class ServiceHTTPServer(ThreadingHTTPServer):
    """An HTTP server that takes a burst of connections as the services it stands in for do:
    its listen queue holds 128 (http.server's default of 5 resets the rest, and a dozen
    operation handlers reporting at once lost a status update)."""
    request_queue_size = 128
    daemon_threads = True


def cloud_request(method, path, body=None, token=None, tenant=None, timeout=10.0,
                  raw=False, headers=None):
    """One HTTP request to the simulated cloud. Returns (status, headers, body bytes)
    when raw, else (status, parsed JSON or None). Raises CloudError when unreachable.
    Given headers replace the JSON Accept and Content-Type: a proxy passes its caller's on."""
    sent_json = headers is None
    headers = {"Accept": "application/json"} if sent_json else dict(headers)
    data = None
    if body is not None:
        data = body if isinstance(body, (bytes, bytearray)) else json.dumps(body).encode()
        if sent_json:
            headers["Content-Type"] = "application/json"
    if token:
        headers["Authorization"] = "Bearer " + token
    if tenant:
        headers["X-Tenant-Url"] = tenant
    connection = http.client.HTTPConnection(CLOUD_HOST, CLOUD_PORT, timeout=timeout)
    try:
        connection.request(method, path, body=data, headers=headers)
        response = connection.getresponse()
        payload = response.read()
        status = response.status
        response_headers = dict(response.getheaders())
    except OSError as exc:
        raise CloudError("failed to reach %s: %s" % ("the Cumulocity tenant", exc)) from exc
    finally:
        connection.close()
    if raw:
        return status, response_headers, payload
    parsed = None
    if payload:
        try:
            parsed = json.loads(payload)
        except ValueError:
            parsed = None
    return status, parsed


def error_text(parsed, default):
    if isinstance(parsed, dict):
        return parsed.get("message") or parsed.get("error") or default
    return default


_PROFILE_RE = re.compile(r"^[A-Za-z0-9_-]+$")


def valid_profile(name):
    return bool(_PROFILE_RE.match(name or ""))


def clean_env():
    env = {k: v for k, v in os.environ.items()}
    env["PATH"] = env.get("PATH") or STANDARD_PATH
    return env


def eprint(*parts):
    print(*parts, file=sys.stderr, flush=True)


def connect_local(client, settings, stopping, on_connect, on_message, keepalive=30):
    """Connects an MQTT client to the local broker, retrying until it answers or
    stopping() says to give up, and starts its network loop."""
    def connected(cli, userdata, flags, rc):
        # Small messages go out at once, not after the peer's delayed acknowledgement.
        sock = cli.socket()
        if sock is not None:
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass
        on_connect(cli, userdata, flags, rc)

    client.on_connect = connected
    client.on_message = on_message
    client.reconnect_delay_set(0.2, 2)
    while not stopping():
        try:
            client.connect(settings["mqtt.client.host"], settings["mqtt.client.port"], keepalive)
            break
        except OSError:
            time.sleep(0.2)
    client.loop_start()


def connect_delay():
    """The seconds CONNECT_DELAY_FILE names; 0 without it."""
    try:
        with open(CONNECT_DELAY_FILE, encoding="utf-8") as handle:
            return max(0.0, float(handle.read().strip() or 0))
    except (OSError, ValueError):
        return 0.0


def toml_files(directory):
    """Each regular file of a directory, by name, read as TOML: (name, path, table, error), with
    table None and the error when it cannot be read; nothing for a missing directory."""
    import tomllib
    try:
        names = sorted(os.listdir(directory))
    except OSError:
        return
    for name in names:
        path = os.path.join(directory, name)
        if not os.path.isfile(path):
            continue
        try:
            with open(path, "rb") as handle:
                yield name, path, tomllib.load(handle), None
        except (OSError, tomllib.TOMLDecodeError) as exc:
            yield name, path, None, exc
