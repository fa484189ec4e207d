#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: realistic inputs for
each fuzz target. Run it again after changing a seed here.

Targets that split their input with FuzzedDataProvider read the decoding
selector from the LAST byte (0 local 8-bit, 1 UTF-8, 2 Latin-1, 3 UTF-16) and
each length-limited string from the front, ended by a backslash and one more
byte (a doubled backslash stands for one backslash)."""
import json
import os
import shutil

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
UTF8 = 1
LATIN1 = 2
PREFIX = "c8y.profiles.vozarozavo_connector."


def provider_input(strings, rest, decoding=UTF8):
    """Bytes that FuzzedDataProvider splits into the given strings, then rest."""
    out = b""
    for s in strings:
        out += s.replace(b"\\", b"\\\\") + b"\\ "
    return out + rest + bytes([decoding])


def write(target, name, data):
    directory = os.path.join(ROOT, target)
    os.makedirs(directory, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def command_output():
    t = "fuzz_command_output"
    write(t, "progress-cr", b"50%\r75%\r100%\n")
    write(t, "colour-error-crlf", b"\x1b[1;31mError:\x1b[0m failed to connect to broker\r\n")
    write(t, "already-connected",
          b"Connecting to Cumulocity...\n\x1b[32m[OK]\x1b[0m Connection is already established\n")
    write(t, "keypair-failure", b"error: Failed to retrieve tenant keypair\nCaused by: HTTP status 404\n")
    write(t, "keypair-hinted",
          b"Cumulocity tenant CA/keypair is missing. Generate the tenant CA in Cumulocity and retry "
          b"onboarding.\nfailed to retrieve TENANT keypair\n")
    write(t, "blank-decoration", b"\n\r\n \x1b[2K\r\x1b[?25l\x1b[?25h\n\t\n")
    write(t, "osc-title", b"\x1b]0;title\x07tedge 1.4.2\n")
    write(t, "mixed-bytes", b"Created: /etc/tedge/device-certs/tedge-certificate.pem \xc3\xa9\xff\xfe\x00\n")
    write(t, "tedge-connect",
          b"Detected mosquitto version >= 2.0.0\nChecking if systemd is available.\n"
          b"Validating the bridge certificates.\nCreating the device in Cumulocity cloud.\n"
          b"Restarting mosquitto service.\r\x1b[KAwaiting mosquitto to start. This may take up to 5 "
          b"seconds.\nSuccessfully created bridge connection!\n")
    # Removing one sequence must not leave another one behind.
    write(t, "csi-nested", b"\x1b\x1b[m[m")


def profile_listing():
    t = "fuzz_profile_listing"
    listing = (
        PREFIX + "url=tenant.example.com\n"
        + PREFIX + "device.id=dev-1\n"
        + PREFIX + "bridge.topic_prefix=c8y_vozarozavo_connector\n"
        + PREFIX + "proxy.bind.port=18001\n"
    ).encode()
    write(t, "equals", provider_input([(PREFIX + "url").encode(), b"tenant.example.com"], listing))
    write(t, "colon-quoted",
          provider_input([b"c8y.url", b'"https://tenant.example.com:8443"'],
                         b'c8y.url: "https://tenant.example.com:8443"\n'))
    write(t, "spaced-single-quotes",
          provider_input([b"c8y.proxy.bind.port", b" '18001' "], b"  c8y.proxy.bind.port = '18001'\r\n"))
    write(t, "suffix-key",
          provider_input([(PREFIX + "bridge.topic_prefix").encode(), b"x"],
                         (PREFIX + "bridge.topic_prefix.extra=x:y\n"
                          + PREFIX + "bridge.topic_prefix=c8y_vozarozavo_connector\n").encode()))
    write(t, "key-without-separator",
          provider_input([b"c8y.device.id", b""], b"c8y.device.id\n\n\nc8y.device.id\n"))
    write(t, "latin1-listing",
          provider_input([b"c8y.url", b"t\xe9nant"], b"c8y.url = \"t\xe9nant\"\n", LATIN1))


def json_text():
    t = "fuzz_json_text"
    cases = {
        "tenant-https-port": (b"Temp", b"https://user@Tenant.Example.com:8443/apps/cockpit?x=1#y"),
        "tenant-port-zero": (b"Temp", b"https://tenant.example.com:0/"),
        "tenant-ipv6": (b"Temp", b"https://[2001:db8::1]:443/"),
        "tenant-bare-slashes": (b"Temp", b"  tenant.example.com///  "),
        "tenant-host-port": (b"Temp", b"tenant.example.com:8443"),
        "true-capitals": (b"Switch", b" TRUE "),
        "integer-spaced": (b"Count", b"  42  "),
        "integer-max": (b"Count", b"9223372036854775807"),
        "integer-beyond-double": (b"Count", b"9007199254740993"),
        "tenant-space-slash": (b"Temp", b"tenant.example.com /"),
        "double": (b"Temp", b"21.50"),
        "exponent": (b"Temp", b"1e3"),
        "hex": (b"Temp", b"0x10"),
        "quoted": (b"Text", b'"quoted "inner" text"'),
        "one-quote": (b"Text", b'"'),
        "infinity": (b"Temp", b"inf"),
        "object": (b"alarm", b'{ "text": "Motor overheated", "severity": "major", "n": [1, 2.5, null] }'),
        "array": (b"alarm", b"[1, 2]"),
        "broken-object": (b"alarm", b'{"text": "Motor'),
        "device-name": ("Boiler 1/Kessel.\u00e4\u4e2d".encode(), "caf\u00e9 \U0001F600 #+/".encode()),
        "alarm-type": (b"\t_leading", b"temperature high\tcritical\x7f/+#"),
        "punctuation": (b"!!!", b"__x__"),
    }
    for name, (member, value) in cases.items():
        write(t, name, provider_input([member], value))
    write(t, "utf16-surrogates",
          provider_input(["Temp".encode("utf-16-le")], "\U0001F600 a".encode("utf-16-le") + b"\x00\xd8", 3))


def spool(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=True)


def spool_intake():
    t = "fuzz_spool_intake"
    base = {"device_external_id": "dev-1", "target": "uid:setpoint", "value": "21.5",
            "created_at": 1772359200.123}
    write(t, "handler-uid", spool(base))
    write(t, "handler-bare-uid", spool(dict(base, target=" setpoint ", value="  spaced  ")))
    write(t, "handler-name", spool(dict(base, target="Setpoint", value="")))
    write(t, "handler-target-id", spool(dict(base, target="neb:7:1:107", value="caf\u00e9")))
    write(t, "handler-uid-spaces", spool(dict(base, target="uid:   ", value="x")))
    write(t, "other-device", spool(dict(base, device_external_id="dev-2", target="Blank")))
    write(t, "unknown-device", spool(dict(base, device_external_id="dev-9")))
    write(t, "read-only-target", spool(dict(base, target="uid:ro")))
    write(t, "internal-target", spool(dict(base, target="1_TELEMETRY")))
    write(t, "number", '{"device_external_id":"dev-1","target":"Setpoint","value":5}')
    write(t, "number-beyond-double",
          '{"device_external_id":"dev-1","target":"Setpoint","value":9007199254740993}')
    write(t, "number-fraction", '{"device_external_id":"dev-1","target":"Setpoint","value":-2.5e-7}')
    write(t, "bool", '{"device_external_id":"dev-1","target":"Setpoint","value":true}')
    write(t, "null-value", '{"device_external_id":"dev-1","target":"Setpoint","value":null}')
    write(t, "object-value", '{"device_external_id":"dev-1","target":"Setpoint","value":{"a":[1]}}')
    write(t, "numeric-device", '{"device_external_id":1,"target":"Setpoint","value":"1"}')
    write(t, "missing-target", '{"device_external_id":"dev-1","value":"1"}')
    write(t, "array", '[{"device_external_id":"dev-1","target":"Setpoint","value":"1"}]')
    write(t, "truncated", '{"device_external_id":"dev-1","target":"Set')
    write(t, "not-json", b"value=5\n")
    write(t, "binary", b"\x00\x01\x02\xff\xfe")
    write(t, "empty", b"")


if __name__ == "__main__":
    shutil.rmtree(ROOT, ignore_errors=True)
    command_output()
    profile_listing()
    json_text()
    spool_intake()
