"""thin-edge.io configuration (/etc/tedge/tedge.toml) with per-profile c8y keys."""

import os
import tomllib

from . import common

# Keys a profile may carry (relative to "c8y.") and their defaults.
C8Y_KEYS = {
    "url": None,
    "device.id": None,
    "device.cert_path": common.DEVICE_CERTS_DIR + "/tedge-certificate.pem",
    "device.key_path": common.DEVICE_CERTS_DIR + "/tedge-private-key.pem",
    "root_cert_path": "/etc/ssl/certs",
    "bridge.topic_prefix": "c8y",
    "bridge.built_in": "true",
    "proxy.bind.address": "127.0.0.1",
    "proxy.bind.port": "8001",
    "smartrest.templates": None,
    # The te/ topics the mapper takes in (thin-edge.io: tedge_config.rs, c8y.topics; the
    # mapper adds its command, signal and internal topics, c8y_mapper_ext/src/config.rs).
    "topics": "te/+/+/+/+,te/+/+/+/+/twin/+,te/+/+/+/+/m/+,te/+/+/+/+/e/+,te/+/+/+/+/a/+,"
              "te/+/+/+/+/status/health",
}
OTHER_KEYS = {
    "device.id": None,
    "device.type": "thin-edge.io",
    "mqtt.client.host": common.BROKER_HOST,
    "mqtt.client.port": str(common.BROKER_PORT),
    "mqtt.bind.port": str(common.BROKER_PORT),
    "agent.entity_store.auto_register": "true",
    # How long a certificate made here lasts, and how long before its end it is due for
    # renewal (thin-edge.io: tedge_config's certificate.validity settings).
    "certificate.validity.requested_duration": "365d",
    "certificate.validity.minimum_duration": "30d",
}


class ConfigError(Exception):
    pass


def _flatten(tree, prefix=""):
    flat = {}
    for key, value in tree.items():
        name = prefix + key
        if isinstance(value, dict):
            flat.update(_flatten(value, name + "."))
        elif isinstance(value, bool):
            flat[name] = "true" if value else "false"
        else:
            flat[name] = str(value)
    return flat


def load():
    try:
        with open(common.TEDGE_TOML, "rb") as handle:
            return _flatten(tomllib.load(handle))
    except FileNotFoundError:
        return {}
    except (OSError, tomllib.TOMLDecodeError) as exc:
        raise ConfigError("failed to read %s: %s" % (common.TEDGE_TOML, exc)) from exc


def _toml_string(value):
    escaped = value.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n") \
        .replace("\r", "\\r").replace("\t", "\\t")
    return "\"%s\"" % escaped


def _bare_or_quoted(key):
    if key and all(c.isalnum() or c in "_-" for c in key) and key.isascii():
        return key
    return _toml_string(key)


def save(flat):
    """Writes the flat key map as nested TOML tables (atomic replace)."""
    tree = {}
    for key, value in sorted(flat.items()):
        parts = key.split(".")
        node = tree
        for part in parts[:-1]:
            node = node.setdefault(part, {})
            if not isinstance(node, dict):
                raise ConfigError("conflicting key %s" % key)
        node[parts[-1]] = value
    lines = []

    def emit(node, path):
        leaves = [(k, v) for k, v in node.items() if not isinstance(v, dict)]
        tables = [(k, v) for k, v in node.items() if isinstance(v, dict)]
        if leaves and path:
            lines.append("[%s]" % ".".join(_bare_or_quoted(p) for p in path))
        for key, value in leaves:
            if key == "port" and value.isdigit():
                text = value
            elif key == "built_in" and value in ("true", "false"):
                text = value
            else:
                text = _toml_string(value)
            lines.append("%s = %s" % (_bare_or_quoted(key), text))
        if leaves and path:
            lines.append("")
        for key, value in tables:
            emit(value, path + [key])

    emit(tree, [])
    os.makedirs(common.TEDGE_DIR, exist_ok=True)
    temp = common.TEDGE_TOML + ".tmp"
    with open(temp, "w", encoding="utf-8") as handle:
        handle.write("\n".join(lines).rstrip("\n") + "\n")
    os.replace(temp, common.TEDGE_TOML)


def resolve_key(key, profile):
    """Maps a user key (and optional profile) to (stored key, default). Raises ConfigError."""
    if profile is not None and not common.valid_profile(profile):
        raise ConfigError("invalid profile name '%s'" % profile)
    if key.startswith("c8y.profiles."):
        rest = key[len("c8y.profiles."):]
        name, _, sub = rest.partition(".")
        if not common.valid_profile(name) or sub not in C8Y_KEYS:
            raise ConfigError("unknown configuration key '%s'" % key)
        return key, C8Y_KEYS[sub]
    if key.startswith("c8y."):
        sub = key[4:]
        if sub not in C8Y_KEYS:
            raise ConfigError("unknown configuration key '%s'" % key)
        if profile:
            return "c8y.profiles.%s.%s" % (profile, sub), C8Y_KEYS[sub]
        return key, C8Y_KEYS[sub]
    if profile:
        raise ConfigError("the key '%s' cannot be set per profile" % key)
    if key not in OTHER_KEYS:
        raise ConfigError("unknown configuration key '%s'" % key)
    return key, OTHER_KEYS[key]


def validate(key, value):
    sub = key.rsplit(".", 1)[-1] if key.startswith("c8y.") else key
    if key.endswith(".url") and key.startswith("c8y."):
        if "://" in value or "/" in value or not value.strip():
            raise ConfigError(
                "Provided URL: '%s' contains scheme or port. Provided URL should contain only "
                "domain, eg: 'subdomain.cumulocity.com'." % value)
    if key.endswith(".port") or sub == "port":
        if not value.isdigit() or not 0 < int(value) < 65536:
            raise ConfigError("invalid digit found in string: '%s' is not a valid port" % value)
    if key.endswith("device.id") and (not value or any(c in value for c in "+#/\"")):
        raise ConfigError("invalid device id '%s'" % value)


def certificate_common_name(path):
    """The common name of the certificate at path; None when there is none to read."""
    if not path or not os.path.isfile(path):
        return None
    result = common.openssl("x509", "-in", path, "-noout", "-subject", "-nameopt", "multiline")
    for line in (result.stdout or "").splitlines():
        key, _, value = line.strip().partition("=")
        if key.strip() == "commonName" and value.strip():
            return value.strip()
    return None


def _profile_name(stored):
    """The profile a stored c8y key belongs to ("" for the default one), None for another key."""
    if stored.startswith("c8y.profiles."):
        return stored[len("c8y.profiles."):].partition(".")[0]
    return "" if stored.startswith("c8y.") else None


def get(key, profile=None):
    """The value of a key for a profile, falling back to its default (or the value thin-edge.io
    derives for it); None when it has none."""
    stored, default = resolve_key(key, profile)
    name = _profile_name(stored)
    if name is not None and stored.endswith(".device.id"):
        return profile_settings(name)["device.id"]
    if stored == "device.id":
        return gateway_device_id(load())
    return load().get(stored, default)


def gateway_device_id(flat):
    """device.id as thin-edge.io reads it: the common name of the device certificate when
    there is one, else the configured value (tedge_config.rs, device_id)."""
    cert = flat.get("device.cert_path", C8Y_KEYS["device.cert_path"])
    return certificate_common_name(cert) or flat.get("device.id")


def listing(flat=None):
    """Every key with a value, as "tedge config list" prints them (cli/config/commands/list.rs:
    each readable key whose value can be read, defaults and derived values included; the
    default c8y profile's keys and those of each named profile in the configuration)."""
    flat = load() if flat is None else flat
    values = {}
    for key, default in OTHER_KEYS.items():
        value = gateway_device_id(flat) if key == "device.id" else flat.get(key, default)
        if value is not None:
            values[key] = value
    names = [""] + sorted({_profile_name(key) for key in flat
                           if key.startswith("c8y.profiles.") and _profile_name(key)})
    for name in names:
        settings = profile_settings(name, flat)
        for sub in C8Y_KEYS:
            if settings.get(sub) is not None:
                values[("c8y.profiles.%s.%s" % (name, sub)) if name else "c8y." + sub] = \
                    settings[sub]
    for key, value in flat.items():
        values.setdefault(key, value)
    return values


def c8y_profiles(flat=None):
    """The names of the c8y profiles that name a tenant ("" for the default one), as
    thin-edge.io's connect validation takes them (tedge cli/connect/command.rs: the profiles
    whose c8y.http, which follows c8y.url, is set)."""
    flat = load() if flat is None else flat
    names = [""] if flat.get("c8y.url") else []
    for key in sorted(flat):
        if key.startswith("c8y.profiles.") and key.endswith(".url") and flat[key]:
            name = key[len("c8y.profiles."):-len(".url")]
            if "." not in name:
                names.append(name)
    return names


def profile_settings(profile, flat=None):
    """All c8y settings of a profile (or of the default c8y section when profile is empty)."""
    flat = load() if flat is None else flat
    result = {}
    for sub, default in C8Y_KEYS.items():
        key = ("c8y.profiles.%s.%s" % (profile, sub)) if profile else ("c8y." + sub)
        if sub in ("device.cert_path", "device.key_path"):
            default = flat.get(sub, default)
        result[sub] = flat.get(key, default)
    # A profile's device id is the common name of its certificate when it has one, else its
    # own device.id setting, else the gateway's (tedge_config.rs, c8y_device_id, whose
    # setting defaults to device.id); the certificate defaults to device.cert_path.
    result["device.id"] = (certificate_common_name(result["device.cert_path"])
                           or result["device.id"] or flat.get("device.id"))
    result["mqtt.client.host"] = flat.get("mqtt.client.host", common.BROKER_HOST)
    result["mqtt.client.port"] = int(flat.get("mqtt.client.port", common.BROKER_PORT))
    return result
