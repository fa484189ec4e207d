"""The `tedge` command-line tool of the thin-edge.io stand-in."""

import json
import os
import re
import signal
import pwd
import subprocess
import sys
import tempfile
import time

from . import common, config, services

CHECK, CROSS = "\u2713", "\u2717"


class Exit(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


class Out:
    """stdout/stderr writers that also keep a copy for the tool trace."""

    def __init__(self):
        self.copy = []

    def out(self, text):
        print(text, flush=True)
        self.copy.append(text)

    def err(self, text, end="\n"):
        sys.stderr.write(text + end)
        sys.stderr.flush()
        self.copy.append(text)


IO = Out()


def fail(message, status=1):
    IO.err(message)
    raise Exit(status)


def take_option(args, *names, flag=False):
    """Removes an option (and its value) from args; returns the value, True/False for flags."""
    for i, arg in enumerate(args):
        for name in names:
            if arg == name:
                if flag:
                    del args[i]
                    return True
                if i + 1 >= len(args):
                    fail("error: a value is required for '%s <VALUE>' but none was supplied" % name, 2)
                value = args[i + 1]
                del args[i:i + 2]
                return value
            if not flag and arg.startswith(name + "="):
                del args[i]
                return arg[len(name) + 1:]
    return False if flag else None


# ---------------------------------------------------------------- config
def cmd_config(args):
    profile = take_option(args, "--profile")
    if profile == "":
        profile = None
    if not args:
        fail("error: 'tedge config' requires a subcommand: get, set, unset, list", 2)
    sub, rest = args[0], args[1:]
    try:
        if sub == "get" and len(rest) == 1:
            value = config.get(rest[0], profile)
            if value is None:
                stored, _ = config.resolve_key(rest[0], profile)
                fail("Error: The provided config key: '%s' is not set" % stored)
            IO.out(value)
            return 0
        if sub == "set" and len(rest) == 2:
            stored, _ = config.resolve_key(rest[0], profile)
            config.validate(stored, rest[1])
            flat = config.load()
            flat[stored] = rest[1]
            config.save(flat)
            return 0
        if sub == "unset" and len(rest) == 1:
            stored, _ = config.resolve_key(rest[0], profile)
            flat = config.load()
            flat.pop(stored, None)
            config.save(flat)
            return 0
        if sub == "list":
            show_all = take_option(rest, "--all", flag=True)
            take_option(rest, "--doc", flag=True)
            prefix = rest[0] if rest else ""
            flat = config.load()
            if show_all:
                for key, default in list(config.C8Y_KEYS.items()):
                    if default is not None:
                        flat.setdefault("c8y." + key, default)
            for key in sorted(flat):
                if key.startswith(prefix):
                    IO.out("%s=%s" % (key, flat[key]))
            return 0
    except config.ConfigError as exc:
        fail("Error: failed to %s the configuration key.\n\nCaused by:\n    %s" % (sub, exc))
    fail("error: unexpected arguments for 'tedge config %s'" % sub, 2)


# ---------------------------------------------------------------- certificates
def _profile_paths(profile):
    settings = config.profile_settings(profile)
    return settings["device.cert_path"], settings["device.key_path"], settings


def _write_private(path, text, mode):
    """Writes a certificate or key as thin-edge.io's certificate commands leave it: read-only
    (the key 0400, written 0600), and owned by thin-edge.io's user when run as root, so the
    mapper, which runs as that user, can read both."""
    os.makedirs(os.path.dirname(path) or "/", exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=os.path.dirname(path) or "/", prefix=".tedge-")
    with os.fdopen(fd, "w", encoding="utf-8") as handle:
        handle.write(text)
    if os.geteuid() == 0:
        try:
            entry = pwd.getpwnam(services.SERVICE_USER)
            os.chown(temp, entry.pw_uid, entry.pw_gid)
        except KeyError:
            pass
    os.chmod(temp, mode & ~0o222)
    os.replace(temp, path)


def cmd_cert(args):
    profile = take_option(args, "--profile") or ""
    sub = args[0] if args else ""
    if sub in ("create", "download") and args[1:2] != ["c8y"]:
        fail("error: 'tedge cert %s' requires the cloud 'c8y'" % sub, 2)
    rest = args[2:] if args[1:2] == ["c8y"] else args[1:]
    cert_path, key_path, settings = _profile_paths(profile)
    if sub == "create":
        device_id = take_option(rest, "--device-id") or settings.get("device.id") or ""
        if not device_id:
            fail("error: the following required arguments were not provided:\n  --device-id <ID>", 2)
        if os.path.exists(cert_path):
            fail("Error: failed to create a test certificate for the device %s.\n\nCaused by:\n"
                 "    A certificate already exists and would be overwritten.\n"
                 "            Existing file: \"%s\"\n"
                 "            Run `tedge cert remove` first to generate a new certificate."
                 % (device_id, cert_path))
        with tempfile.TemporaryDirectory() as work:
            result = common.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes",
                                    "-keyout", work + "/key.pem", "-out", work + "/cert.pem",
                                    "-days", str(requested_days()),
                                    "-subj", "/CN=%s/O=Thin Edge/OU=Test Device" % device_id)
            if result.returncode != 0:
                fail("Error: failed to create a test certificate for the device %s.\n\nCaused by:\n"
                     "    %s" % (device_id, result.stderr.strip()))
            _write_private(key_path, open(work + "/key.pem", encoding="utf-8").read(), 0o600)
            _write_private(cert_path, open(work + "/cert.pem", encoding="utf-8").read(), 0o644)
        IO.out("Certificate was successfully created")
        return 0
    if sub == "download":
        return cert_download(rest, settings, cert_path, key_path)
    if sub == "needs-renewal":
        return cert_needs_renewal(take_option(rest, "--cert-path") or cert_path)
    if sub == "renew":
        return cert_renew(rest, settings, cert_path, key_path)
    if sub == "show":
        if not os.path.exists(cert_path):
            fail("Error: the device certificate %s does not exist" % cert_path)
        result = common.openssl("x509", "-in", cert_path, "-noout", "-subject", "-issuer", "-enddate")
        IO.out("Certificate:   %s\n%s" % (cert_path, result.stdout.strip()))
        return 0
    if sub == "remove":
        for path in (cert_path, key_path):
            if os.path.exists(path):
                os.unlink(path)
        IO.out("Certificate was successfully removed")
        return 0
    fail("error: unrecognized subcommand '%s'" % sub, 2)


# ---------------------------------------------------------------- cert download
# As thin-edge.io's crates/core/tedge/src/cli/certificate/c8y/download.rs (options in
# certificate/cli.rs): the password comes from --one-time-password/-p or, as clap's `env`,
# from DEVICE_ONE_TIME_PASSWORD (the device id likewise from DEVICE_ID); every answer but 200
# is "not registered yet" and retried every --retry-every until --max-timeout has passed.
DOWNLOAD_HELP = """Request and download the device certificate from Cumulocity

- Generate a private key and Certificate Signing Request (CSR) for the device
- Upload this CSR on Cumulocity, using the provided device identifier and one-time password
- Loop till the device is registered by an administrator and the CSR accepted
- Download and store the certificate created by Cumulocity

Usage: tedge cert download c8y [OPTIONS]

Options:
      --device-id <ID>
          The device identifier to be used as the common name for the certificate [env: DEVICE_ID]
  -p, --one-time-password <ONE_TIME_PASSWORD>
          The one-time password assigned to this device when registered to Cumulocity
      --url <URL>
          The Cumulocity tenant the device is registered on (defaults to c8y.url)
      --profile <PROFILE>
          The Cumulocity cloud profile (when the device is connected to several tenants)
      --retry-every <RETRY_EVERY>
          Delay between two attempts, polling till the device is registered [default: 30s]
      --max-timeout <MAX_TIMEOUT>
          Maximum time waiting for the device to be registered [default: 10m]
  -h, --help
          Print help"""

_DURATION_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1, "sec": 1, "secs": 1, "second": 1,
                   "seconds": 1, "m": 60, "min": 60, "mins": 60, "minute": 60, "minutes": 60,
                   "h": 3600, "hr": 3600, "hrs": 3600, "hour": 3600, "hours": 3600,
                   "d": 86400, "day": 86400, "days": 86400}
_DURATION_PART = re.compile(r"\s*(\d+)\s*([a-z]*)")


def parse_duration(text):
    """Seconds of a humantime duration ("30s", "10m", "1m 30s"); None when it is not one."""
    total, position, text = 0.0, 0, text.strip()
    if not text:
        return None
    while position < len(text):
        match = _DURATION_PART.match(text, position)
        if not match or match.group(2) not in _DURATION_UNITS:
            return None
        total += int(match.group(1)) * _DURATION_UNITS[match.group(2)]
        position = match.end()
    return total


def duration_option(args, name, default):
    text = take_option(args, name)
    value = parse_duration(default if text is None else text)
    if value is None:
        fail("error: invalid value '%s' for '%s <%s>': time unit needed, for example 30s or 10m"
             % (text, name, name[2:].upper().replace("-", "_")), 2)
    return value


def status_text(status, body):
    """reqwest's StatusCode text, followed by the Cumulocity error's message when there is one."""
    import http
    try:
        text = "%d %s" % (status, http.HTTPStatus(status).phrase)
    except ValueError:
        text = str(status)
    message = body.get("message") if isinstance(body, dict) else None
    return "%s: %s" % (text, message) if message else text


def _terminated(signum, _frame):
    # Ends like a program killed by the signal (status 128 + signal), still traced.
    raise Exit(128 + signum)


def cert_download(rest, settings, cert_path, key_path):
    signal.signal(signal.SIGTERM, _terminated)
    if take_option(rest, "--help", "-h", flag=True):
        IO.out(DOWNLOAD_HELP)
        return 0
    device_id = take_option(rest, "--device-id") or os.environ.get("DEVICE_ID", "")
    otp = take_option(rest, "--one-time-password", "-p", "--token")
    if otp is None:
        otp = os.environ.get("DEVICE_ONE_TIME_PASSWORD", "")
    url = take_option(rest, "--url") or settings.get("url") or ""
    retry_every = duration_option(rest, "--retry-every", "30s")
    max_timeout = duration_option(rest, "--max-timeout", "10m")
    if not device_id or not otp:
        # The real tool prompts on the terminal, which a command run by a program does not have.
        fail("error: the device id and the one-time password are required: pass --device-id "
             "and --one-time-password, or set DEVICE_ID and DEVICE_ONE_TIME_PASSWORD", 2)
    if not url:
        fail("Error: failed to download the device certificate.\n\nCaused by:\n"
             "    The Cumulocity URL is not set: pass --url or set c8y.url.")
    url = url.split("://", 1)[-1].rstrip("/")
    with tempfile.TemporaryDirectory() as work:
        result = common.openssl("req", "-new", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes",
                                "-keyout", work + "/key.pem", "-out", work + "/req.csr",
                                "-subj", "/CN=%s/O=Thin Edge" % device_id)
        if result.returncode != 0:
            fail("error: Fail to create the device CSR: %s" % result.stderr.strip())
        csr = open(work + "/req.csr", encoding="utf-8").read()
        endpoint = "https://%s/.well-known/est/simpleenroll" % url
        started = time.monotonic()
        while True:
            try:
                status, body = common.cloud_request(
                    "POST", "/_edge/enroll", {"device_id": device_id, "otp": otp, "csr": csr,
                                              "tenant": url}, tenant=url, timeout=60)
            except common.CloudError as exc:
                IO.err("error: Fail to connect to %s: error sending request for url (%s): %s"
                       % (url, endpoint, exc))
            else:
                if status == 200:
                    _write_private(key_path, open(work + "/key.pem", encoding="utf-8").read(), 0o600)
                    _write_private(cert_path, body["certificate"], 0o644)
                    IO.err("Certificate downloaded successfully")
                    return 0
                IO.err("error: The device %s is not registered yet on %s: %s"
                       % (device_id, url, status_text(status, body)))
            if time.monotonic() - started > max_timeout:
                fail("error: Maximum timeout elapsed. No certificate has been downloaded")
            IO.err("warning: Will retry in %d seconds" % int(retry_every))
            time.sleep(retry_every)


# ---------------------------------------------------------------- renewal
# thin-edge.io: cli/certificate/show.rs (needs-renewal), cli/certificate/c8y/renew.rs,
# cli/certificate/shift.rs (the ".new" certificate that `tedge connect` takes into use).
def format_duration(seconds):
    """show.rs format_duration_ydhms: "9d 23h 59m 59s", "1y 2d", "0s"."""
    seconds = int(seconds)
    if seconds <= 0:
        return "0s"
    parts = []
    for unit, size in (("y", 365 * 86400), ("d", 86400), ("h", 3600), ("m", 60), ("s", 1)):
        if seconds >= size:
            parts.append("%d%s" % (seconds // size, unit))
            seconds %= size
    return " ".join(parts)


def certificate_dates(cert_path):
    """(not before, not after) as Unix seconds; raises OSError or ValueError."""
    import calendar
    with open(cert_path, encoding="utf-8"):
        pass
    result = common.openssl("x509", "-in", cert_path, "-noout", "-startdate", "-enddate")
    if result.returncode != 0:
        raise ValueError("decoding certificate from %s" % cert_path)
    dates = dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)
    stamp = lambda text: calendar.timegm(time.strptime(" ".join(text.split()), "%b %d %H:%M:%S %Y GMT"))
    return stamp(dates["notBefore"]), stamp(dates["notAfter"])


def requested_days():
    """certificate.validity.requested_duration in whole days, as tedge's CSR template takes it."""
    seconds = parse_duration(config.get("certificate.validity.requested_duration") or "") or 365 * 86400
    return max(1, int(seconds // 86400))


def cert_needs_renewal(cert_path):
    """Exit 0 when the certificate has ended or ends within
    certificate.validity.minimum_duration (default 30d), 1 when not, 2 when it cannot be read."""
    minimum = parse_duration(config.get("certificate.validity.minimum_duration") or "") or 30 * 86400
    try:
        not_before, not_after = certificate_dates(cert_path)
    except OSError as exc:
        fail("Cannot check the certificate: reading certificate from %s\n\nCaused by:\n    %s (os error %d)"
             % (cert_path, exc.strerror, exc.errno), 2)
    except ValueError as exc:
        fail("Cannot check the certificate: %s" % exc, 2)
    now = time.time()
    if now < not_before:
        IO.err("Status:        NOT VALID YET (will be in: %s)" % format_duration(not_before - now))
        return 1
    if now >= not_after:
        IO.err("Status:        EXPIRED (since: %s)" % format_duration(now - not_after))
        return 0
    left = not_after - now
    label = "VALID" if left > minimum else "EXPIRES SOON"
    IO.err("Status:        %s (expires in: %s)" % (label, format_duration(left)))
    return 0 if left <= minimum else 1


def cert_renew(rest, settings, cert_path, key_path):
    """`tedge cert renew c8y [--ca c8y]`: a request with the device's key and the current
    certificate's common name, posted through the local proxy to the tenant's EST
    re-enrollment; the answer is stored next to the certificate with ".new"."""
    import base64
    import http.client
    ca = take_option(rest, "--ca") or "c8y"
    if ca not in ("c8y", "self-signed"):
        fail("error: invalid value '%s' for '--ca <CA>'\n  [possible values: self-signed, c8y]" % ca, 2)
    if not os.path.exists(cert_path):
        fail("Error: missing configuration parameter\n\nCaused by:\n    Cannot renew certificate %s: "
             "No such file or directory (os error 2)" % cert_path)
    if ca == "self-signed":
        fail("Error: the sandbox's tedge does not renew self-signed certificates")
    subject = common.openssl("x509", "-in", cert_path, "-noout", "-subject", "-nameopt", "multiline")
    match = re.search(r"commonName\s*=\s*(.+)", subject.stdout)
    common_name = match.group(1).strip() if match else ""
    address = settings.get("proxy.bind.address") or "127.0.0.1"
    port = int(settings.get("proxy.bind.port") or 8001)
    base = "http://%s:%d/c8y" % (address, port)
    url = base + "/.well-known/est/simplereenroll"
    failure = "Error: failed to renew the device certificate via Cumulocity HTTP proxy %s\n\nCaused by:\n    " % base
    with tempfile.TemporaryDirectory() as work:
        made = common.openssl("req", "-new", "-key", key_path, "-out", work + "/req.csr",
                              "-subj", "/CN=%s/O=Thin Edge/OU=Device" % common_name)
        if made.returncode != 0:
            fail(failure + "Fail to create the device CSR: " + made.stderr.strip())
        lines = open(work + "/req.csr", encoding="utf-8").read().splitlines()
        csr = "\n".join(line for line in lines if not line.startswith("-----")) + "\n"
        connection = http.client.HTTPConnection(address, port, timeout=60)
        try:
            connection.request("POST", "/c8y/.well-known/est/simplereenroll", body=csr.encode(),
                               headers={"Content-Type": "application/pkcs10"})
            response = connection.getresponse()
            status, body = response.status, response.read()
        except OSError as exc:
            fail(failure + "0: Fail to connect to Cumulocity HTTP proxy %s\n    1: error sending "
                 "request for url (%s): %s" % (url, url, exc))
        finally:
            connection.close()
        if status != 200:
            fail(failure + "The request failed with %d %s:\n\t%s"
                 % (status, http.client.responses.get(status, ""), body.decode(errors="replace")))
        with open(work + "/cert.p7", "wb") as handle:
            handle.write(base64.b64decode(b"".join(body.split())))
        pem = common.openssl("pkcs7", "-inform", "DER", "-in", work + "/cert.p7", "-print_certs")
        found = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n?", pem.stdout, re.S)
        if pem.returncode != 0 or not found:
            fail(failure + "Fail to extract a certificate from the response: " + pem.stderr.strip())
        _write_private(cert_path + ".new", found.group(0), 0o644)
    IO.err("Certificate renewed successfully")
    IO.err("    For an un-interrupted service:")
    IO.err("    => the device has to be reconnected to the cloud\n")
    shown = common.openssl("x509", "-in", cert_path + ".new", "-noout", "-subject", "-issuer", "-enddate")
    IO.out("Certificate:   %s.new\n%s" % (cert_path, shown.stdout.strip()))
    return 0


def validate_new_certificate(settings, profile):
    """connect/command.rs validate_new_certificate: the ".new" certificate must be accepted by
    the cloud before it replaces the current one. False when it stays unused."""
    cert_path = settings["device.cert_path"]
    new_path = cert_path + ".new"
    _step("Validating new certificate: %s" % new_path)
    try:
        with open(new_path, encoding="utf-8") as handle:
            pem = handle.read()
        status, body = common.cloud_request(
            "POST", "/_edge/session", {"device_id": settings["device.id"], "certificate": pem,
                                       "tenant": settings["url"], "profile": profile,
                                       "client": "connect"}, tenant=settings["url"])
        problem = None if status == 200 else common.error_text(body, "HTTP %d" % status)
    except (OSError, common.CloudError) as exc:
        problem = str(exc)
    if problem:
        IO.err(CROSS)
        IO.err("Error validating the new certificate: %s" % problem)
        IO.err("  => keep using the current certificate unchanged %s" % cert_path)
        return False
    _ok()
    os.replace(new_path, cert_path)
    IO.err("The new certificate is now the active certificate %s" % cert_path)
    return True


def cmd_reconnect(args):
    """cli/reconnect: disconnect, then connect (which takes a renewed certificate into use)."""
    profile = take_option(args, "--profile") or ""
    if not args or args[0] != "c8y":
        fail("error: 'tedge reconnect' supports the cloud 'c8y' only", 2)
    IO.err("Disconnecting from Cumulocity:")
    profile_args = ["--profile", profile] if profile else []
    cmd_disconnect(["c8y"] + profile_args)
    return cmd_connect(["c8y"] + profile_args)


# ---------------------------------------------------------------- service manager
DEFAULT_INIT = {
    "name": "systemd",
    "is_available": ["/bin/systemctl", "--version"],
    "restart": ["/bin/systemctl", "restart", "{}"],
    "stop": ["/bin/systemctl", "stop", "{}"],
    "start": ["/bin/systemctl", "start", "{}"],
    "enable": ["/bin/systemctl", "enable", "{}"],
    "disable": ["/bin/systemctl", "disable", "{}"],
    "is_active": ["/bin/systemctl", "is-active", "{}"],
}


def init_config():
    import tomllib
    try:
        with open(common.SYSTEM_TOML, "rb") as handle:
            data = tomllib.load(handle).get("init", {})
    except FileNotFoundError:
        return dict(DEFAULT_INIT)
    except (OSError, tomllib.TOMLDecodeError) as exc:
        fail("error: failed to read %s: %s" % (common.SYSTEM_TOML, exc))
    merged = dict(DEFAULT_INIT)
    merged.update({k: v for k, v in data.items()})
    return merged


def service_command(action, service):
    """Runs the service manager's command for action directly (no shell).
    Returns None on success, else the error text."""
    init = init_config()
    template = init.get(action)
    if not isinstance(template, list) or not template:
        return "Service command for '%s' is not configured in %s" % (action, common.SYSTEM_TOML)
    argv = [str(word).replace("{}", service) for word in template]
    shown = "<\"%s\">" % " ".join(argv)
    try:
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, timeout=60)
    except FileNotFoundError:
        return "Service command %s failed to execute: No such file or directory (os error 2)" % shown
    except PermissionError:
        return "Service command %s failed to execute: Permission denied (os error 13)" % shown
    except subprocess.TimeoutExpired:
        return "Service command %s failed: timed out after 60 s" % shown
    if result.returncode != 0:
        return "Service command %s failed with code: %d." % (shown, result.returncode)
    return None


# ---------------------------------------------------------------- connect / disconnect
def _step(text):
    IO.err(text + "... ", end="")


def _ok():
    IO.err(CHECK)


def _cross_fail(message):
    IO.err(CROSS)
    fail("error: " + message)


def _certificate_problem(cert_path, key_path):
    if not os.path.exists(cert_path):
        return ("Device certificate not found at %s. Create one with `tedge cert create c8y` or "
                "download one with `tedge cert download c8y`." % cert_path)
    if not os.path.exists(key_path):
        return "Device private key not found at %s." % key_path
    if common.openssl("x509", "-in", cert_path, "-noout", "-checkend", "0").returncode != 0:
        end = common.openssl("x509", "-in", cert_path, "-noout", "-enddate").stdout.strip()
        return "The device certificate %s has expired (%s)." % (cert_path, end or "unreadable")
    return None


def _open_session(settings, profile, client):
    with open(settings["device.cert_path"], encoding="utf-8") as handle:
        pem = handle.read()
    return common.cloud_request("POST", "/_edge/session",
                                {"device_id": settings["device.id"], "certificate": pem,
                                 "tenant": settings["url"], "profile": profile, "client": client},
                                tenant=settings["url"])


def _profile_key(profile, sub):
    return ("c8y.profiles.%s.%s" % (profile, sub)) if profile else ("c8y." + sub)


def _same_values(profiles, value_of):
    """The profiles that share a value with another, grouped by value (first group only)."""
    groups = {}
    for profile in profiles:
        value = value_of(profile)
        if value is not None:
            groups.setdefault(value, []).append(profile)
    return next((group for group in groups.values() if len(group) > 1), None)


def validate_profiles():
    """thin-edge.io refuses to connect or test any c8y profile while two profiles would be
    the same device in the same tenant, or share a bridge topic prefix or a proxy port
    (tedge cli/connect/command.rs, validate_config: disallow_matching_url_device_id and
    disallow_matching_configurations)."""
    profiles = config.c8y_profiles()
    settings = {p: config.profile_settings(p) for p in profiles}
    for url_group in _grouped(profiles, lambda p: settings[p]["url"]):
        same = _same_values(url_group, lambda p: settings[p]["device.id"])
        if same:
            fail("error: You have matching URLs and device IDs for different profiles.\n\n"
                 "%s are set to the same value, but so are %s.\n\n"
                 "Each cloud profile requires either a unique URL or unique device ID, so it "
                 "corresponds to a unique device in the associated cloud."
                 % (", ".join(_profile_key(p, "url") for p in same),
                    ", ".join(_profile_key(p, "device.id") for p in same)))
    for sub in ("bridge.topic_prefix", "proxy.bind.port"):
        same = _same_values(profiles, lambda p, sub=sub: settings[p][sub])
        if same:
            fail("error: The configurations: %s should be set to different values before "
                 "connecting, but are currently set to the same value"
                 % ", ".join(_profile_key(p, sub) for p in same))


def _grouped(profiles, value_of):
    groups = {}
    for profile in profiles:
        groups.setdefault(value_of(profile), []).append(profile)
    return [group for group in groups.values() if len(group) > 1]


def cmd_connect(args):
    profile = take_option(args, "--profile") or ""
    test = take_option(args, "--test", flag=True)
    if not args or args[0] != "c8y":
        fail("error: 'tedge connect' supports the cloud 'c8y' only", 2)
    if profile and not common.valid_profile(profile):
        fail("error: invalid profile name '%s'" % profile, 2)
    validate_profiles()
    settings = config.profile_settings(profile)
    bridge = common.bridge_file(profile) if profile else common.BRIDGE_DIR + "/c8y-bridge.conf"
    service = common.mapper_service(profile)
    if test:
        return connection_test(settings, profile, bridge)
    url = settings.get("url") or ""
    device_id = settings.get("device.id") or ""
    IO.err("Connecting to Cumulocity with config:")
    IO.err("\tdevice id: %s" % (device_id or "<none>"))
    IO.err("\tcloud profile: %s" % (profile or "<none>"))
    IO.err("\tcloud host: %s" % (url or "<none>"))
    IO.err("\tcertificate file: %s" % settings["device.cert_path"])
    IO.err("\tbridge: built-in")
    IO.err("\tservice manager: %s" % init_config().get("name", "systemd"))
    IO.err("\tproxy: Not running")
    if not url:
        fail("error: Required configuration item is not provided 'c8y.url'; run\n"
             "    `tedge config set c8y.url <value>`%s" % (" --profile " + profile if profile else ""))
    if not device_id:
        fail("error: Required configuration item is not provided 'c8y.device.id'")
    _step("Checking if configuration for requested bridge already exists")
    if os.path.exists(bridge):
        IO.err(CROSS)
        fail("error: Connection is already established. To remove the existing connection, run "
             "`tedge disconnect c8y%s` and try again." % (" --profile " + profile if profile else ""))
    _ok()
    shift_failed = False
    if os.path.exists(settings["device.cert_path"] + ".new"):
        shift_failed = not validate_new_certificate(settings, profile)
    _step("Validating the device certificate")
    problem = _certificate_problem(settings["device.cert_path"], settings["device.key_path"])
    if problem:
        _cross_fail(problem)
    _ok()
    _step("Creating device in Cumulocity cloud")
    try:
        status, body = _open_session(settings, profile, "connect")
    except common.CloudError as exc:
        _cross_fail("failed to connect to Cumulocity at %s: %s" % (url, exc))
    if status != 200:
        _cross_fail("Cumulocity at %s rejected the connection (HTTP %d): %s"
                    % (url, status, common.error_text(body, "no details")))
    _ok()
    _step("Saving configuration for requested bridge")
    os.makedirs(common.BRIDGE_DIR, exist_ok=True)
    with open(bridge, "w", encoding="utf-8") as handle:
        handle.write(bridge_text(settings, profile))
    _ok()
    _step("Restarting mosquitto service")
    problem = service_command("restart", "mosquitto")
    if problem:
        _cross_fail(problem)
    _ok()
    _step("Waiting for mosquitto to be listening for connections")
    if not common.wait_for_port(common.BROKER_HOST, common.BROKER_PORT, 5):
        _cross_fail("mosquitto is not listening on %s:%d" % (common.BROKER_HOST, common.BROKER_PORT))
    _ok()
    _step("Enabling %s" % service)
    problem = service_command("enable", service) or service_command("restart", service)
    if problem:
        _cross_fail("Failed to start %s: %s" % (service, problem))
    _ok()
    time.sleep(common.connect_delay())
    # The same check as `--test`, through the bridge of the mapper just started.
    _step("Verifying device is connected to cloud")
    if bridge_answers(settings, settings.get("bridge.topic_prefix") or "c8y", 5):
        _ok()
    else:
        IO.err(CROSS)
        IO.err("warning: the mapper has not reported a cloud connection yet; it keeps trying in the background")
    _step("Enabling tedge-agent")
    problem = service_command("enable", "tedge-agent") or service_command("start", "tedge-agent")
    if problem:
        IO.err(CROSS)
        IO.err("warning: tedge-agent was not started: " + problem.replace("failed", "ended"))
    else:
        _ok()
    if shift_failed:
        IO.err("Successfully connected, however not using the new certificate")
        return 3
    return 0


def bridge_text(settings, profile):
    prefix = settings.get("bridge.topic_prefix") or "c8y"
    lines = [
        "### Bridge",
        "# Cumulocity bridge of profile '%s', served by the built-in bridge of" % (profile or "default"),
        "# tedge-mapper (no mosquitto bridge connection is configured here).",
        "# connection edge_to_c8y%s" % ("@" + profile if profile else ""),
        "# address %s:8883" % settings.get("url"),
        "# bridge_certfile %s" % settings.get("device.cert_path"),
        "# bridge_keyfile %s" % settings.get("device.key_path"),
        "# remote_clientid %s" % settings.get("device.id"),
        "# topic s/us out 1 %s/ \"\"" % prefix,
        "# topic s/ds in 1 %s/ \"\"" % prefix,
        "# topic inventory/managedObjects/update/# out 1 %s/ \"\"" % prefix,
        "# topic measurement/measurements/create out 1 %s/ \"\"" % prefix,
        "",
    ]
    return "\n".join(lines)


# How long the connection test waits for the bridge's health and for the cloud's answer.
TEST_WAIT_SECONDS = 4.0
NOT_HEALTHY = ("error: Failed to verify device is connected to Cumulocity: "
               "Connection to Cumulocity is not healthy")


def connection_test(settings, profile, bridge):
    """`tedge connect c8y --test` (tedge's cli/connect, check_device_status_c8y): goes through
    the local broker, not to the cloud itself. It waits for the built-in bridge's health
    "up", asks for a token on PREFIX/s/uat and needs the answer on PREFIX/s/dat. A stopped
    mapper, a broker that is down and a cloud that does not answer all end in one error."""
    if not os.path.exists(bridge):
        fail("error: Device is not connected to Cumulocity cloud")
    if not bridge_answers(settings, settings.get("bridge.topic_prefix") or "c8y",
                          TEST_WAIT_SECONDS):
        fail(NOT_HEALTHY)
    IO.err("Connection check to c8y cloud is successful.")
    return 0


def bridge_answers(settings, prefix, seconds):
    """True when the bridge reports up and the cloud answers a token request through it."""
    import paho.mqtt.client as mqtt
    health = common.service_health_topic(common.bridge_service_name(prefix))
    answers = prefix + "/s/dat"
    seen = {"answered": False}

    def on_connect(cli, _userdata, _flags, rc):
        if rc == 0:
            cli.subscribe([(health, 1), (answers, 1)])

    def on_message(cli, _userdata, message):
        text = message.payload.decode(errors="replace")
        if message.topic == answers:
            seen["answered"] = seen["answered"] or text.startswith("71,")
            return
        try:
            up = json.loads(text).get("status") == "up"
        except (ValueError, AttributeError):
            up = False
        if up:
            cli.publish(prefix + "/s/uat", b"", qos=0)

    client = mqtt.Client(client_id="check_connection_c8y-%d" % os.getpid())
    client.on_connect = on_connect
    client.on_message = on_message
    try:
        client.connect(settings["mqtt.client.host"], settings["mqtt.client.port"], 10)
    except OSError:
        return False
    deadline = time.monotonic() + seconds
    while not seen["answered"] and time.monotonic() < deadline:
        client.loop(0.1)
    client.disconnect()
    return seen["answered"]


def cmd_disconnect(args):
    profile = take_option(args, "--profile") or ""
    if not args or args[0] != "c8y":
        fail("error: 'tedge disconnect' supports the cloud 'c8y' only", 2)
    bridge = common.bridge_file(profile) if profile else common.BRIDGE_DIR + "/c8y-bridge.conf"
    service = common.mapper_service(profile)
    _step("Removing bridge config file")
    if not os.path.exists(bridge):
        IO.err(CROSS)
        IO.err("Bridge doesn't exist. Device is already disconnected from Cumulocity.")
        return 0
    os.unlink(bridge)
    _ok()
    _step("Restarting mosquitto service")
    problem = service_command("restart", "mosquitto")
    if problem:
        IO.err(CROSS)
        IO.err("warning: " + problem)
    else:
        _ok()
    _step("Disabling %s" % service)
    problem = service_command("stop", service) or service_command("disable", service)
    if problem:
        IO.err(CROSS)
        IO.err("warning: " + problem)
    else:
        _ok()
    IO.err("Cumulocity Bridge successfully disconnected!")
    return 0


# ---------------------------------------------------------------- mqtt
def cmd_mqtt(args):
    if not args or args[0] not in ("pub", "sub"):
        fail("error: 'tedge mqtt' requires a subcommand: pub, sub", 2)
    sub, rest = args[0], args[1:]
    import paho.mqtt.client as mqtt
    settings = config.profile_settings("")
    host, port = settings["mqtt.client.host"], settings["mqtt.client.port"]
    if sub == "pub":
        retain = take_option(rest, "-r", "--retain", flag=True)
        qos = int(take_option(rest, "-q", "--qos") or 1)  # thin-edge.io: QoS 1 unless told
        if len(rest) != 2:
            fail("error: 'tedge mqtt pub' takes a topic and a message", 2)
        topic, message = rest
        if not topic or "+" in topic or "#" in topic:
            fail("Error: failed to publish the message.\n\nCaused by:\n    Invalid topic name: '%s'" % topic)
        client = mqtt.Client(client_id="tedge-pub-%d" % os.getpid())
        try:
            client.connect(host, port, keepalive=10)
        except OSError as exc:
            fail("Error: failed to connect to the local MQTT broker on %s:%d.\n\nCaused by:\n    %s"
                 % (host, port, exc))
        client.loop_start()
        info = client.publish(topic, message.encode(), qos=qos, retain=retain)
        info.wait_for_publish(5)
        client.disconnect()
        client.loop_stop()
        if not info.is_published():
            fail("Error: failed to publish the message to %s" % topic)
        return 0
    count = int(take_option(rest, "--count") or 0)
    duration = float(take_option(rest, "--duration") or 0)
    no_topic = take_option(rest, "--no-topic", flag=True)
    if len(rest) != 1:
        fail("error: 'tedge mqtt sub' takes one topic filter", 2)
    received = []
    client = mqtt.Client(client_id="tedge-sub-%d" % os.getpid())

    def on_message(_client, _userdata, msg):
        text = msg.payload.decode(errors="replace")
        print(text if no_topic else "[%s] %s" % (msg.topic, text), flush=True)
        received.append(msg)

    client.on_message = on_message
    try:
        client.connect(host, port, keepalive=10)
    except OSError as exc:
        fail("Error: failed to connect to the local MQTT broker on %s:%d: %s" % (host, port, exc))
    client.subscribe(rest[0], 1)
    deadline = time.monotonic() + duration if duration else None
    while (not count or len(received) < count) and (deadline is None or time.monotonic() < deadline):
        client.loop(0.1)
    client.disconnect()
    return 0


def main(argv):
    args = list(argv)
    take_option(args, "--config-dir")
    take_option(args, "--log-level")
    if not args or args[0] in ("-h", "--help", "help"):
        IO.out("tedge: thin-edge.io command line tool (sandbox stand-in)\n"
               "Commands: config, cert, connect, disconnect, reconnect, mqtt")
        return 0
    if args[0] in ("-V", "--version"):
        # clap's version line: the program's name and GIT_SEMVER as the build set it, for
        # example "tedge 1.6.0" or, between releases, "tedge 1.5.2~231+ga93d3fb"
        # (crates/core/tedge/build.rs, ci/build_scripts/version.sh).
        IO.out("tedge " + common.tedge_version())
        return 0
    handlers = {"config": cmd_config, "cert": cmd_cert, "connect": cmd_connect,
                "disconnect": cmd_disconnect, "reconnect": cmd_reconnect, "mqtt": cmd_mqtt}
    handler = handlers.get(args[0])
    if handler is None:
        fail("error: unrecognized subcommand '%s'" % args[0], 2)
    return handler(args[1:])


def hang_while_flagged():
    waited = 0.0
    while os.path.exists(common.TEDGE_HANG_FLAG) and waited < 600:
        time.sleep(0.1)
        waited += 0.1


def run():
    status = 1
    try:
        hang_while_flagged()
        status = main(sys.argv[1:])
    except Exit as exc:
        status = exc.status
    except KeyboardInterrupt:
        status = 130
    finally:
        argv = list(sys.argv[1:])
        for i, arg in enumerate(argv[:-1]):
            if arg in ("--one-time-password", "-p", "--token"):
                argv[i + 1] = "***"
        common.trace("tedge", argv, status, "\n".join(IO.copy))
    sys.exit(status)
