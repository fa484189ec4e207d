"""Steps shared by the system tests of the thin-edge.io stand-ins."""

import json
import shlex

from host_driver import PROFILE

P = PROFILE
PREFIX = "c8y_" + P
CERT = "/opt/NEB/web/files/fleet_device_certs/cert-%s.pem" % P
KEY = "/etc/tedge/device-certs/key-%s.pem" % P
SHIM = "/usr/local/bin/test-service-manager"


def configure_profile(sb, device_id, url="demo.sim.c8y", profile=P, port=18001):
    for key, value in (("c8y.url", url), ("c8y.device.id", device_id),
                       ("c8y.bridge.topic_prefix", "c8y_" + profile),
                       ("c8y.proxy.bind.port", str(port)),
                       ("c8y.device.cert_path", CERT.replace(P, profile)),
                       ("c8y.device.key_path", KEY.replace(P, profile))):
        sb.run("tedge config set %s %s --profile %s" % (key, shlex.quote(value), profile),
               check=True)


def enroll(sb, device_id, otp="otp-%s", profile=P, url="demo.sim.c8y"):
    otp = otp % device_id if "%s" in otp else otp
    sb.add_enrollment(device_id, otp)
    return sb.run("sudo tedge cert download c8y --device-id %s --one-time-password %s --url %s "
                  "--profile %s" % (shlex.quote(device_id), shlex.quote(otp), url, profile))


def install_service_manager(sb):
    """A container service manager for system.toml: plain process handling through tedgectl."""
    sb.write_file(SHIM, "#!/bin/bash\n"
                  "action=$1; service=${2:-}\n"
                  "case \"$action\" in is_available|enable|disable) exit 0 ;; "
                  "is_active) action=is_active ;; esac\n"
                  "exec tedgectl \"$action\" \"$service\"\n", mode=0o755)
    sb.write_file("/etc/tedge/system.toml", "[init]\n"
                  "name = \"test-container\"\n"
                  "is_available = [\"%s\", \"is_available\"]\n" % SHIM +
                  "".join("%s = [\"%s\", \"%s\", \"{}\"]\n" % (a, SHIM, a) for a in
                          ("restart", "stop", "start", "enable", "disable", "is_active")))


def onboard(sb, device_id="neb-device", profile=P):
    """A connected profile with broker, mapper and agent running (container mode)."""
    configure_profile(sb, device_id, profile=profile)
    result = enroll(sb, device_id, profile=profile)
    assert result.returncode == 0, result.stdout + result.stderr
    install_service_manager(sb)
    result = sb.run("tedge connect c8y --profile %s" % profile)
    assert result.returncode == 0, result.stdout + result.stderr
    wait_mapper_connected(sb, device_id)


def wait_mapper_connected(sb, device_id, timeout=10):
    return sb.wait_for(lambda s: any(x["device_id"] == device_id and x["client"] == "mapper"
                                     for x in s["sessions"]), timeout, what="mapper session")


def pub(sb, topic, payload, retain=False):
    sb.run("mosquitto_pub -h 127.0.0.1 -p 1883 %s-t %s -m %s" % (
        "-r " if retain else "", shlex.quote(topic), shlex.quote(payload)), check=True)


def curl_status(sb, method, path, body=None):
    data = " -H 'Content-Type: application/json' --data %s" % shlex.quote(json.dumps(body)) \
        if body is not None else ""
    return sb.run("curl -s -o /dev/null -w '%%{http_code}' -X %s http://127.0.0.1:18001%s%s"
                  % (method, path, data)).stdout.strip()
