"""Hostile and odd input, end to end through neb-host: host values, item names, source
device and plug-in names, tenant addresses, device IDs and the values and targets of cloud
operations holding quotes, newlines, shell syntax, control characters, very long texts
and non-ASCII text. Nothing is ever executed (marker files never appear), topics carry the
cleaned names while payloads and cloud texts carry exactly what was given, and the
plug-in never crashes: the runner answers every op and exits with 0."""

import json
import re
import time
import unicodedata

import pytest

from fault_helpers import MqttCapture, assert_nothing_executed
from host_driver import (SEQ, WRITER_ID, WRITER_OTP, NebHost, assert_host_error, delivered, item,
                         onboarded, set_value, spool_files, telemetry, wait_until, write_host,
                         writer)

pytestmark = pytest.mark.runner

SHELL = " 'q' \"dq\" $(touch /tmp/pwned-%d) `touch /tmp/pwned-b%d`; ls | cat && id "
CONTROL = "\x01\x07\x1b[31mred\x1b[0m\x7f\ttab"
NON_ASCII = "Kessel Ü 中文 😀 Ω٣½"


# ----------------------------------------------------------------------------------------
# The cleaning rules, as the host's (Qt's) string functions apply them: by UTF-16 code
# unit, so a character beyond the Basic Multilingual Plane counts as two.
# ----------------------------------------------------------------------------------------
def qt_trim(text):
    def space(c):
        return c in " \t\n\v\f\r\x85\xa0" or unicodedata.category(c) in ("Zs", "Zl", "Zp")
    start, end = 0, len(text)
    while start < end and space(text[start]):
        start += 1
    while end > start and space(text[end - 1]):
        end -= 1
    return text[start:end]


def _per_unit(text, keep):
    return "".join(("__" if ord(c) > 0xFFFF else c if keep(c) else "_") for c in text)


def _letter_or_number(c):
    return unicodedata.category(c)[0] in "LN"


def topic_segment(text):
    return _per_unit(qt_trim(text), lambda c: _letter_or_number(c) or c in "_-")


def alarm_type_segment(text):
    return "".join("_" if c in "/+#" or unicodedata.category(c) == "Cc" else c
                   for c in qt_trim(text))


def measurement_key(text):
    key = _per_unit(qt_trim(text), lambda c: _letter_or_number(c) or c == "_").lstrip("_")
    return key or "value"


def payload(message):
    return json.loads(message.decode("utf-8"))


# ----------------------------------------------------------------------------------------
# Host data
# ----------------------------------------------------------------------------------------
def alarm(type_name, value, source, plugin):
    return {"item": "7_ALARM", "value": value, "sourceItem": {"name": type_name},
            "sourceDevice": {"name": source}, "sourcePlugin": {"pluginName": plugin}}


def alarm_clear(type_name, source, plugin):
    return {"item": "7_ALARM_CLEAR", "value": "", "sourceItem": {"name": type_name},
            "sourceDevice": {"name": source}, "sourcePlugin": {"pluginName": plugin}}


def test_hostile_host_values_names_and_devices(sandbox, build):
    host, flow = onboarded(sandbox, build)
    capture = MqttCapture(sandbox)
    big = "x" * 30000 + SHELL % (40, 40) + "y" * 35000
    # (source device, source plug-in, item name, value) of telemetry values.
    values = [
        ("  Boiler 'A'" + SHELL % (1, 1) + "  ", "mod'bus\n$(touch /tmp/pwned-p),x",
         "Temp" + SHELL % (2, 2), '  "quoted"' + SHELL % (3, 3) + "\nnext line  "),
        (NON_ASCII, "ünï\tcode", "Wärme½ Ω٣ – € 😀",
         "  ünïcödé 😀 中文 " + CONTROL + "  "),
        ("Line\nbreak\x07bell", "", "\x1b[1mbold\x1b[0m\r\nname", big),
    ]
    # thin-edge.io sends only numbers: each hostile text travels as a member beside one.
    values = [(source, plugin, name, json.dumps({"v": 1, "note": value}))
              for source, plugin, name, value in values]
    for source, plugin, name, value in values:
        reply = host.write(telemetry(value, name=name, source=source, plugin=plugin))
        assert (reply["result"], reply["lastError"]) == (True, ""), reply

    alarm_type = "Door 'open'/#+ \x07" + SHELL % (5, 5) + "ü 😀"
    alarm_text = "it's \"ajar\"\n$(touch /tmp/pwned-6)\t`id` ü 😀 " + CONTROL
    alarm_value = json.dumps({"text": alarm_text, "severity": "major", "note": "a|b&&c"})
    long_text = "z" * 65536
    # The same source devices and plug-ins as above: the children keep their metadata.
    boiler, kessel = values[0][:2], values[1][:2]
    reply = host.write(alarm(alarm_type, alarm_value, *boiler),
                       alarm("Long", json.dumps({"text": long_text}), *kessel))
    assert (reply["result"], reply["lastError"]) == (True, ""), reply
    wait_until(lambda: sandbox.alarms(type_=alarm_type_segment(alarm_type)), "alarm")
    reply = host.write(alarm_clear(alarm_type, *boiler))
    assert (reply["result"], reply["lastError"]) == (True, ""), reply

    # On the broker: topics of cleaned names, payloads exactly as given.
    state = sandbox.wait_for(lambda s: len(s["measurements"]) >= 1 + len(values)
                             and any(a["status"] == "CLEARED" for a in s["alarms"]) and s,
                             what="all data")
    registrations = [p.decode() for p, _ in capture.on("c8y_vozarozavo_connector/s/us")]
    for source, plugin, name, value in values:
        segment = topic_segment(source)
        key = measurement_key(name)
        [(message, _)] = capture.on("te/device/%s///m/%s" % (segment, topic_segment(name)))
        assert payload(message) == json.loads(value) and key
        child = sandbox.device("%s:device:%s" % (WRITER_ID, segment), state)
        assert child is not None, sandbox.summary(state)
        display, type_ = qt_trim(source), qt_trim(plugin) or "thin-edge.io-child"
        assert (child["name"], child["type"]) == (display, type_)
        smart = "101,%s:device:%s,%s,%s,false" % (
            WRITER_ID, segment, re.sub("[\r\n]", " ", display.replace(",", "_")),
            re.sub("[\r\n]", " ", type_.replace(",", "_")))
        assert registrations.count(smart) == 1, (smart, registrations)
    [big_measurement] = [m for m in state["measurements"]
                         if m["type"] == topic_segment(values[2][2])]
    assert big_measurement["source"]["id"] == sandbox.device(
        "%s:device:%s" % (WRITER_ID, topic_segment(values[2][0])), state)["id"]

    alarm_topic = "te/device/%s///a/%s" % (topic_segment(values[0][0]),
                                           alarm_type_segment(alarm_type))
    [(raised, _), (cleared, _)] = capture.on(alarm_topic)
    assert payload(raised) == json.loads(alarm_value)
    assert cleared == b""
    [hostile] = sandbox.alarms(type_=alarm_type_segment(alarm_type), state=state)
    assert (hostile["text"], hostile["severity"], hostile["status"], hostile["note"]) == (
        alarm_text, "MAJOR", "CLEARED", "a|b&&c")
    [long_alarm] = sandbox.alarms(type_="Long", state=state)
    assert long_alarm["text"] == long_text

    # A source device name too long for the identity lookup's URL: refused with the
    # proxy's answer, nothing published for it, the plug-in carries on.
    huge = "D" * 65536
    reply = host.write(telemetry(7, name="Temp", source=huge))
    assert reply["result"] is False
    assert reply["lastError"] == ("Child device '%s' is not visible in the Cumulocity identity "
                                  "proxy. HTTP status: 414" % huge)
    assert not [t for t, _, _ in capture.messages() if t.startswith("te/device/DDD")]
    assert_host_error(sandbox, reply["lastError"])
    flow.send_ok()

    assert_nothing_executed(sandbox)
    # The log reports the topic and payload as published.
    prefix = "Published to Cumulocity. Topic: " + alarm_topic + " Payload: "
    [logged, logged_clear] = [m[len(prefix):] for m in host.messages("debug")
                              if m.startswith(prefix)]
    assert (json.loads(logged), logged_clear) == (json.loads(alarm_value), "")
    host.close()


@pytest.mark.parametrize("external_id, address, tenant", [
    ("neb $(touch pwned-d) `touch pwned-e`;x|y&&z 'q'",
     "https://demo.sim.c8y:443/x?$(touch pwned-t)#`touch pwned-u`", "demo.sim.c8y:443"),
    ("neb-flt-7",
     "  demo.sim.c8y;touch pwned-t&&`touch pwned-u`|$(touch pwned-v)>pwned-w//  ",
     "demo.sim.c8y;touch pwned-t&&`touch pwned-u`|$(touch pwned-v)>pwned-w"),
], ids=["device-id", "tenant"])
def test_hostile_device_id_and_tenant_address(sandbox, build, external_id, address, tenant):
    sandbox.add_enrollment(external_id, WRITER_OTP)
    write_host(sandbox, [writer(external_id=external_id, address=address)])
    host = NebHost(sandbox, build)
    host.init()
    host.drain()
    reply = host.write(telemetry(1), telemetry(2, name="Temp", source="Kid"))
    assert (reply["result"], reply["lastError"]) == (True, ""), (reply, host.messages("error"))

    # thin-edge.io got the normalised tenant and the device ID, character for character.
    listing = sandbox.run("tedge config list c8y.profiles.vozarozavo_connector.").stdout
    assert "c8y.profiles.vozarozavo_connector.url=%s\n" % tenant in listing
    assert "c8y.profiles.vozarozavo_connector.device.id=%s\n" % external_id in listing
    state = sandbox.wait_for(lambda s: len(s["measurements"]) >= 2 and s, what="values")
    assert state["tenants"] == [tenant]
    assert [m[SEQ][SEQ]["value"] for m in sandbox.measurements(external_id, SEQ, state)] == [1]
    kid = external_id + ":device:Kid"
    assert [m["Temp"]["Temp"]["value"] for m in sandbox.measurements(kid, "Temp", state)] == [2]
    written = json.loads(sandbox.read_file("/tmp/cumulocity_writable_items.json"))
    assert list(written["devices"]) == [external_id]

    # A cloud write for that device reaches the handler with the ID as one argument and
    # comes back to the host.
    set_value(sandbox, "uid:7_SETPOINT", "5", external_id=external_id)
    [name] = spool_files(sandbox)
    assert json.loads(sandbox.read_file("/var/tmp/cumulocity_write_commands/" + name))[
        "device_external_id"] == external_id
    assert delivered([host.read()]) == [("7_SETPOINT", "5")]
    assert_nothing_executed(sandbox)
    host.close()


HOSTILE_ITEM = "Mode 'x'" + SHELL % (20, 20) + "\n`touch /tmp/pwned-21` ü 😀"
CLOUD_VALUES = [
    "  21.5" + SHELL % (30, 30) + "  ",
    "line1\nline2\r\nline3",
    CONTROL,
    NON_ASCII,
    "'",
    "\"",
    "\\",
    "",
    "${.payload.c8y_SetNebValue.target} ${.payload.externalSource.externalId}",
    "v" * 40000 + SHELL % (31, 31) + "w" * 25000,
]


def test_hostile_cloud_operations(sandbox, build):
    dev = writer(extra_items=[item(720, "7_HOSTILE", HOSTILE_ITEM, access_mode=0,
                                   unit=" °C;$(touch /tmp/pwned-22) ")])
    host, flow = onboarded(sandbox, build, devices=[dev])

    # The catalogue in the cloud carries the name and unit as the host has them.
    fragment = sandbox.wait_for(lambda s: sandbox.device(WRITER_ID, s).get("nebWritableItems"),
                                what="catalogue")
    assert fragment["items"] == [
        {"id": "uid:7_SETPOINT", "mode": "readwrite", "name": "Setpoint"},
        {"id": "uid:7_HOSTILE", "mode": "readwrite", "name": HOSTILE_ITEM,
         "unit": "°C;$(touch /tmp/pwned-22)"}]

    for value in CLOUD_VALUES:
        set_value(sandbox, "uid:7_SETPOINT", value)
    # By the item's (unique) name, with blanks around it.
    set_value(sandbox, "  " + HOSTILE_ITEM + "  ", "by name;$(touch /tmp/pwned-23)")
    unknown = "nope" + SHELL % (24, 24)
    # The handler knows the device's catalogue: the operation fails, nothing is spooled.
    refused = set_value(sandbox, unknown, "1", status="FAILED")
    assert refused["failureReason"].endswith(
        "Target is not a writable item of device %s: %s" % (WRITER_ID, unknown.strip())), refused
    assert len(spool_files(sandbox)) == len(CLOUD_VALUES) + 1

    replies = [host.read(), host.read()]
    assert [r["result"] for r in replies] == [True, True]
    assert delivered(replies) == [("7_SETPOINT", v) for v in CLOUD_VALUES] + [
        ("7_HOSTILE", "by name;$(touch /tmp/pwned-23)")]
    targets = [d["values"]["c8y_target"] for d in replies[0]["dataItems"]]
    assert targets == ["uid:7_SETPOINT"] * len(CLOUD_VALUES) + [HOSTILE_ITEM]
    assert replies[1]["dataItems"] == []
    assert not [m for m in host.messages("warning") if "Cumulocity write command" in m]
    assert "Accepted Cumulocity write command for target uid:7_SETPOINT value: " + \
        CLOUD_VALUES[0] in host.messages("info")
    assert spool_files(sandbox) == []
    assert_nothing_executed(sandbox)
    flow.send_ok()
    flow.check_exactly_once()
    host.close()


# Telemetry is numbers only (thin-edge.io refuses anything else), so the long payload is a
# group of about 192 KiB of numeric members, sent as the measurement's own members.
BIG_GROUP = {"m%05d" % i: i for i in range(13000)}


@pytest.mark.parametrize("name, value, sent", [
    ("N" * 65536, "1", {"N" * 65536: 1}),     # a topic beyond what MQTT allows at all
    ("Big", json.dumps(BIG_GROUP, separators=(",", ":")), BIG_GROUP),  # too long for one command line
], ids=["64KiB-item-name", "192KiB-value"])
def test_too_long_to_publish_is_not_reported_as_published(sandbox, build, name, value, sent):
    assert len(value) > 128 * 1024 or len(name) > 65535
    host, flow = onboarded(sandbox, build)
    capture = MqttCapture(sandbox)
    reply = host.write(telemetry(value, name=name))
    time.sleep(1)
    published = [payload(p) for p, _ in capture.on("te/device/main///m/" + name)]
    # Either it reached the broker whole, or the write says it failed.
    assert published == [sent] or (
        reply["result"] is False and reply["lastError"] != ""), (reply["result"], len(published))
    flow.send_ok()
    host.close()
