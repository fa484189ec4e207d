"""The thin-edge.io stand-ins' rules, in process: the mapper's measurement conversion, its entity
store (no registration of its own, data held until the registration) and the agent's
auto-registration, each against thin-edge.io's behaviour as its source has it."""

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "edge", "sim", "lib"))

from edgesim import agent, common, converter, entity_store, mapper  # noqa: E402

MAIN_ID = "gw-1"
CHILD = "device/boiler//"


@pytest.mark.parametrize("payload, topic_type, expected", [
    pytest.param('{"temp": 21.5}', "env", {"type": "env", "temp": {"temp": {"value": 21.5}}},
                 id="number"),
    pytest.param('{"temp": 21}', "", {"type": "ThinEdgeMeasurement", "temp": {"temp": {"value": 21}}},
                 id="no-topic-type"),
    pytest.param('{"type": "own", "temp": 1}', "env", {"type": "own", "temp": {"temp": {"value": 1}}},
                 id="type-member-names-it"),
    pytest.param('{"temp": 1, "note": "warm"}', "env", {"type": "env", "temp": {"temp": {"value": 1}}},
                 id="text-member-skipped"),
    pytest.param('{"current": {"L1": 9.5, "L2": 1}}', "env",
                 {"type": "env", "current": {"L1": {"value": 9.5}, "L2": {"value": 1}}}, id="group"),
    pytest.param('{"time": 0, "v": 2}', "env",
                 {"type": "env", "time": "1970-01-01T00:00:00.000Z", "v": {"v": {"value": 2}}},
                 id="unix-time"),
    pytest.param('{"time": "2024-05-01T10:00:00+02:00", "v": 2}', "env",
                 {"type": "env", "time": "2024-05-01T10:00:00+02:00", "v": {"v": {"value": 2}}},
                 id="iso-time"),
])
def test_measurement_members_convert(payload, topic_type, expected):
    result = converter.convert_measurement(payload, topic_type)
    if "time" not in expected:
        assert result.pop("time").endswith("Z")
    assert result == expected


@pytest.mark.parametrize("payload, reason", [
    pytest.param('{"on": true, "temp": 1}', 'the member "on" is not a number or a group (true)',
                 id="boolean"),
    pytest.param('{"on": false}', 'the member "on" is not a number or a group (false)',
                 id="false"),
    pytest.param('{"gone": null, "temp": 1}', 'the member "gone" is not a number or a group (null)',
                 id="null"),
    pytest.param('{"g": {"a": 1, "b": "x"}}', 'the member "b" of group "g" is not a number',
                 id="text-in-group"),
    pytest.param('{"g": {"a": true}}', 'the member "a" of group "g" is not a number',
                 id="boolean-in-group"),
    pytest.param('{"g": {"a": null}}', 'the member "a" of group "g" is not a number',
                 id="null-in-group"),
    pytest.param('{"v": [1, 2]}', 'the member "v" is not a number or a group ([1, 2])', id="array"),
    pytest.param('{"type": 7, "v": 1}', 'the member "type" is not text', id="type-not-text"),
    pytest.param('{"time": "yesterday", "v": 1}', 'the time "yesterday" is not ISO-8601',
                 id="time-not-iso"),
    pytest.param('{"time": true, "v": 1}', 'the member "time" is not a time (true)', id="time-boolean"),
    pytest.param('[1]', "a measurement is a JSON object", id="not-an-object"),
])
def test_measurement_members_that_fail_the_whole_message(payload, reason):
    with pytest.raises(ValueError) as failure:
        converter.convert_measurement(payload, "env")
    assert str(failure.value) == reason


@pytest.fixture
def plays(monkeypatch):
    """Makes the stand-ins play the given thin-edge.io version."""
    def play(version):
        monkeypatch.setattr(common, "tedge_version", lambda: version)
    return play


@pytest.mark.parametrize("payload, taken_before_2, taken_from_2", [
    pytest.param('{"v": 4294967295, "w": -2147483648}', True, True, id="32-bit-bounds"),
    pytest.param('{"v": 4294967296}', False, True, id="above-u32"),
    pytest.param('{"v": -2147483649}', False, True, id="below-i32"),
    pytest.param('{"g": {"v": 9007199254740993}}', False, True, id="in-a-group"),
    pytest.param('{"v": 9007199254740993.0}', True, True, id="with-a-fraction"),
    pytest.param('{"v": 5e9}', True, True, id="with-an-exponent"),
])
@pytest.mark.parametrize("version", ["1.6.0", "1.7.1", "2.0.0", "2.0.1"])
def test_measurement_integers_beyond_32_bits_by_version(plays, version, payload, taken_before_2,
                                                        taken_from_2):
    plays(version)
    if taken_from_2 if version.startswith("2.") else taken_before_2:
        assert converter.convert_measurement(payload, "env")["type"] == "env"
    else:
        with pytest.raises(ValueError, match="^Number out-of-range: the \"[vw]\" value"):
            converter.convert_measurement(payload, "env")


@pytest.mark.parametrize("payload, expected", [
    pytest.param('{"severity": "major", "text": "hot"}', ("Overheat", "MAJOR", "hot"), id="known"),
    pytest.param('{"severity": "MAJOR"}', ("Overheat", "MINOR", "Overheat"), id="capitals"),
    pytest.param('{"severity": "fatal"}', ("Overheat", "MINOR", "Overheat"), id="unknown"),
    pytest.param('{}', ("Overheat", "MINOR", "Overheat"), id="none"),
    pytest.param('{"type": "Own", "severity": "warning"}', ("Own", "WARNING", "Own"),
                 id="payload-type-wins"),
    pytest.param('{"severity": 3}', 'the member "severity" is not text (3)', id="severity-number"),
    pytest.param('{"text": ["a"]}', 'the member "text" is not text (["a"])', id="text-array"),
])
def test_alarm_severity_text_and_type(payload, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as failure:
            converter.convert_alarm(payload, "Overheat")
        assert str(failure.value) == expected
        return
    alarm = converter.convert_alarm(payload, "Overheat")
    assert (alarm["type"], alarm["severity"], alarm["text"]) == expected


class FakeSession:
    """The tenant as the mapper's session sees it: answers entity creation and records posts."""

    def __init__(self):
        self.mo_id = "100"
        self.requests = []
        self.objects = {}

    def open(self):
        return True

    def request(self, method, path, body=None, **_):
        self.requests.append((method, path, body))
        if path == "/_edge/entity":
            self.objects.setdefault(body["external_id"], str(200 + len(self.objects)))
            return 200, {"id": self.objects[body["external_id"]]}
        if path.startswith("/identity/externalIds/c8y_Serial/"):
            return 404, {}
        return 201, {}

    def posted(self, path):
        return [body for method, p, body in self.requests if method == "POST" and p == path]


@pytest.fixture
def the_mapper():
    instance = mapper.Mapper("", {"device.id": MAIN_ID})
    instance.session = FakeSession()
    # No broker here: what the mapper hands to its bridge goes to the session at once.
    instance.forward = lambda method, path, body, topic: instance.send_to_cloud(
        method, path, body, topic)
    return instance


def measure(the_mapper, entity, value):
    the_mapper.deliver("te/%s/m/t" % entity, json.dumps({"v": value}).encode())


def values_sent(the_mapper):
    return [(m["source"]["id"], m["v"]["v"]["value"])
            for m in the_mapper.session.posted("/measurement/measurements")]


DEFAULT_TOPICS = ("te/+/+/+/+,te/+/+/+/+/twin/+,te/+/+/+/+/m/+,te/+/+/+/+/e/+,te/+/+/+/+/a/+,"
                  "te/+/+/+/+/status/health")


@pytest.mark.parametrize("topics, topic, taken", [
    (DEFAULT_TOPICS, "te/device/main///m/temp", True),
    (DEFAULT_TOPICS, "te/device/boiler//", True),
    (DEFAULT_TOPICS, "te/device/main///m/temp/extra", False),
    ("te/device/gw///m/+", "te/device/main///m/temp", False),
    ("te/device/gw///m/+", "te/device/gw///m/temp", True),
    ("te/device/gw/#", "te/device/gw///a/high", True),
    ("te/device/gw/#", "te/device/gw", True),
    # Commands, command metadata and signals are taken whatever c8y.topics holds, and so is
    # the profile's SmartREST topic.
    ("te/device/gw///m/+", "te/device/main///cmd/restart/c8y-1", True),
    ("te/device/gw///m/+", "te/device/main///cmd/c8y_SetNebValue", True),
    ("te/device/gw///m/+", "te/device/main/service/tedge-mapper-c8y/signal/sync", True),
    ("te/device/gw///m/+", "c8y/s/us", True),
    # An invalid filter is left out (with the mapper's warning), the others still count.
    ("te/#/m,te/a+/b,te/device/main///m/+", "te/device/main///m/temp", True),
    ("te/#/m,te/a+/b", "te/x/m", False),
    ("", "te/device/main///m/temp", False),
])
def test_mapper_takes_what_c8y_topics_lets_in(topics, topic, taken):
    instance = mapper.Mapper("", {"device.id": MAIN_ID, "topics": topics})
    assert instance.takes(topic) is taken


def test_mapper_holds_an_unknown_childs_data_until_its_registration(the_mapper):
    for value in (1, 2, 3):
        measure(the_mapper, CHILD, value)
    measure(the_mapper, "device/main//", 9)
    # Neither registered nor looked up: only the main device's value left.
    assert values_sent(the_mapper) == [("100", 9)]
    assert the_mapper.session.posted("/_edge/entity") == []

    the_mapper.deliver("te/" + CHILD, json.dumps(
        {"@type": "child-device", "@id": "gw-1:device:boiler", "name": "Boiler", "type": "modbus"}).encode())
    assert the_mapper.session.posted("/_edge/entity") == [
        {"external_id": "gw-1:device:boiler", "parent": MAIN_ID, "kind": "child",
         "name": "Boiler", "type": "modbus"}]
    assert values_sent(the_mapper) == [("100", 9), ("200", 1), ("200", 2), ("200", 3)]
    measure(the_mapper, CHILD, 4)
    assert values_sent(the_mapper)[-1] == ("200", 4)


@pytest.mark.parametrize("version, child_values, pump_values, events", [
    # 2.0: 128 per entity and kind, the oldest dropped.
    pytest.param("2.0.1", list(range(2, 130)), [1000], 3, id="2.0-per-entity-and-kind"),
    # 1.6: one ring of 100 for every unknown entity and kind.
    pytest.param("1.6.0", list(range(31, 130)), [1000], 0, id="1.6-one-shared-ring"),
])
def test_mapper_holds_data_of_unknown_entities_dropping_the_oldest(plays, the_mapper, version,
                                                                   child_values, pump_values,
                                                                   events):
    plays(version)
    for value in range(3):
        the_mapper.deliver("te/%s/e/click" % CHILD, json.dumps({"text": str(value)}).encode())
    for value in range(130):
        measure(the_mapper, CHILD, value)
    measure(the_mapper, "device/pump//", 1000)
    the_mapper.deliver("te/" + CHILD, b'{"@type":"child-device"}')
    assert [v for _, v in values_sent(the_mapper)] == child_values
    assert len(the_mapper.session.posted("/event/events")) == events
    the_mapper.deliver("te/device/pump//", b'{"@type":"child-device"}')
    assert [v for _, v in values_sent(the_mapper)][len(child_values):] == pump_values


SERVICE = "device/main/service/pump"
SERVICE_ID = MAIN_ID + ":device:main:service:pump"


@pytest.mark.parametrize("registration, health, expected", [
    pytest.param({"@type": "service"}, {"pid": 12, "status": "up", "time": 1},
                 "102,%s,service,pump,up" % SERVICE_ID, id="up-pid-and-time-dropped"),
    pytest.param({"@type": "service", "name": "Pump", "type": "systemd"},
                 {"status": "down", "reason": "gone"},
                 "102,%s,systemd,Pump,down" % SERVICE_ID, id="registered-name-and-type"),
    pytest.param({"@type": "service"}, {"pid": 12}, "102,%s,service,pump,unknown" % SERVICE_ID,
                 id="no-status"),
    pytest.param({"@type": "service"}, {"status": ""}, "102,%s,service,pump,unknown" % SERVICE_ID,
                 id="empty-status"),
    pytest.param({"@type": "service"}, {"status": "up,down"},
                 '102,%s,service,pump,"up,down"' % SERVICE_ID, id="comma-quoted"),
    pytest.param({"@type": "service"}, {"status": 'up"down'},
                 '102,%s,service,pump,"up""down"' % SERVICE_ID, id="double-quote-quoted"),
])
def test_mapper_reports_a_service_health_as_its_registration_with_the_status(
        the_mapper, registration, health, expected):
    the_mapper.deliver("te/" + SERVICE, json.dumps(registration).encode())
    the_mapper.deliver("te/%s/status/health" % SERVICE, json.dumps(health).encode())
    assert the_mapper.session.posted("/_edge/smartrest") == [{"lines": [expected]}]


def test_mapper_registers_a_service_with_its_other_members_as_fragments(the_mapper):
    the_mapper.deliver("te/" + SERVICE, json.dumps(
        {"@type": "service", "name": "Pump", "type": "service", "version": "1.2"}).encode())
    assert the_mapper.session.posted("/_edge/entity") == [
        {"external_id": SERVICE_ID, "parent": MAIN_ID, "kind": "service", "name": "Pump",
         "type": "service", "fragments": {"version": "1.2"}}]


def test_mapper_converts_no_health_of_a_device(the_mapper):
    the_mapper.deliver("te/device/boiler//", b'{"@type":"child-device"}')
    before = list(the_mapper.session.requests)
    the_mapper.deliver("te/device/boiler///status/health", b'{"status":"up"}')
    assert the_mapper.session.requests == before


def test_mapper_converts_the_health_of_its_bridge(the_mapper):
    bridge = "device/main/service/tedge-mapper-bridge-c8y"
    the_mapper.deliver("te/" + bridge, b'{"@type":"service"}')
    the_mapper.deliver("te/%s/status/health" % bridge, b'{"status":"down"}')
    assert the_mapper.session.posted("/_edge/smartrest") == [{"lines": [
        "102,%s:device:main:service:tedge-mapper-bridge-c8y,service,tedge-mapper-bridge-c8y,down"
        % MAIN_ID]}]


@pytest.mark.parametrize("registration, external_id", [
    pytest.param({"@type": "child-device", "@id": "someone-else"}, "someone-else", id="own-id"),
    pytest.param({"@type": "child-device"}, MAIN_ID + ":device:boiler", id="default-scheme"),
])
def test_mapper_registers_under_the_registrations_external_id(the_mapper, registration, external_id):
    the_mapper.deliver("te/" + CHILD, json.dumps(registration).encode())
    assert [b["external_id"] for b in the_mapper.session.posted("/_edge/entity")] == [external_id]


@pytest.mark.parametrize("second", [
    pytest.param({"@type": "child-device", "@id": "new-gw:device:boiler", "name": "Boiler"},
                 id="another-external-id"),
    pytest.param({"@type": "child-device", "name": "Other"}, id="another-name"),
    pytest.param({"@type": "child-device", "@id": "gw-0:device:boiler", "type": "plc"},
                 id="another-type"),
    pytest.param({"@type": "service", "@id": "gw-0:device:boiler"}, id="another-entity-type"),
])
def test_mapper_keeps_the_first_registration_of_an_entity(the_mapper, second):
    first = {"@type": "child-device", "@id": "gw-0:device:boiler", "name": "Boiler", "type": "modbus"}
    the_mapper.deliver("te/" + CHILD, json.dumps(first).encode())
    the_mapper.deliver("te/" + CHILD, json.dumps(second).encode())
    measure(the_mapper, CHILD, 1)
    assert the_mapper.registered[CHILD] == ("gw-0:device:boiler", first)
    assert {b["external_id"] for b in the_mapper.session.posted("/_edge/entity")} == {"gw-0:device:boiler"}
    assert values_sent(the_mapper) == [(the_mapper.session.objects["gw-0:device:boiler"], 1)]


def test_an_empty_registration_makes_the_child_unknown_again(the_mapper):
    the_mapper.deliver("te/" + CHILD, b'{"@type":"child-device"}')
    measure(the_mapper, CHILD, 1)
    the_mapper.deliver("te/" + CHILD, b"")
    measure(the_mapper, CHILD, 2)
    assert [v for _, v in values_sent(the_mapper)] == [1]
    assert len(the_mapper.held(CHILD)) == 1


def test_mapper_session_is_named_after_the_topic_prefix():
    assert mapper.mapper_client_id("c8y") == "tedge-mapper-c8y"
    assert mapper.mapper_client_id("c8y_vozarozavo_connector") == "tedge-mapper-c8y_vozarozavo_connector"


def registrations(registrar, *messages):
    published = []
    for message in messages:
        published += [(t, json.loads(p) if p else p) for t, p in registrar.observe(*message)]
    return published


BOILER = {"@parent": "device/main//", "@type": "child-device", "name": "boiler"}


@pytest.mark.parametrize("main_id, enabled, messages, expected", [
    pytest.param(MAIN_ID, True, [("te/device/boiler///m/t", '{"v":1}'), ("te/device/boiler///m/t", '{"v":2}')],
                 [("te/device/boiler//", BOILER)], id="first-data-registers-once"),
    pytest.param(MAIN_ID, True, [("te/device/boiler///e/x", '{}'), ("te/device/boiler//", json.dumps(BOILER))],
                 [("te/device/boiler//", BOILER), ("te/device/boiler///twin/name", "boiler")],
                 id="any-channel-then-its-twin"),
    pytest.param(MAIN_ID, True, [("te/device/boiler//", '{"@type":"child-device","@id":"x"}'),
                                 ("te/device/boiler///m/t", '{"v":1}')], [], id="registered-child"),
    pytest.param(MAIN_ID, False, [("te/device/boiler///m/t", '{"v":1}')], [], id="setting-off"),
    pytest.param(None, True, [("te/device/boiler///m/t", '{"v":1}')], [], id="no-main-device-id"),
    pytest.param(MAIN_ID, True, [("te/device/main///m/t", '{"v":1}'), ("te/device/boiler///a/hot", "")],
                 [], id="main-device-and-alarm-clear"),
    pytest.param(MAIN_ID, True, [("te/device/boiler/service/pump/status/health", '{"status":"up"}')],
                 [("te/device/boiler//", BOILER),
                  ("te/device/boiler/service/pump", {"@parent": "device/boiler//", "@type": "service",
                                                     "name": "pump"})],
                 id="service-of-an-unknown-child"),
    pytest.param(MAIN_ID, True, [("te/device/boiler//", '{"@type":"child-device"}'),
                                 ("te/device/boiler//", ""), ("te/device/boiler///e/x", '{}')],
                 [("te/device/boiler//", BOILER)], id="deregistered-child"),
    pytest.param(MAIN_ID, True, [
        ("te/device/boiler//", '{"@type":"child-device","@id":"gw-1:device:boiler","type":"modbus"}', True),
        ("te/device/boiler/service/pump", '{"@type":"service"}', True),
        ("te/device/boiler///a/hot", '{"text":"hot"}', True),
        ("te/device/boiler/service/pump/status/health", '{"status":"up"}', True),
        ("te/device/main///a/hot", '{"text":"hot"}', True),
        ("te/device/boiler//", "", True)],
        [("te/device/boiler///twin/type", "modbus"), ("te/device/boiler///a/hot", ""),
         ("te/device/boiler/service/pump", ""), ("te/device/boiler/service/pump/status/health", "")],
        id="empty-registration-clears-the-entity-and-its-descendants"),
    pytest.param(MAIN_ID, True, [("te/device/boiler///cmd/restart", '{"status":"init"}'),
                                 ("te/other/x/y/z/m/t", '{"v":1}')], [], id="not-data-or-not-default-scheme"),
])
def test_agent_auto_registration(main_id, enabled, messages, expected):
    registrar = agent.AutoRegistration(main_id, enabled)
    assert registrations(registrar, *messages) == expected


@pytest.mark.parametrize("flat, expected", [
    pytest.param({}, True, id="default-on"),
    pytest.param({"agent.entity_store.auto_register": "false"}, False, id="off"),
    pytest.param({"agent.entity_store.auto_register": "true"}, True, id="on"),
])
def test_agent_auto_registration_setting(flat, expected):
    assert agent.auto_register_setting(flat) is expected


@pytest.mark.parametrize("flat, expected", [
    pytest.param({"device.id": "top", "c8y.device.id": "c8y"}, "top", id="device-id-first"),
    pytest.param({"c8y.device.id": "c8y", "c8y.profiles.p.device.id": "profile"}, "c8y",
                 id="default-profile-not-another"),
    pytest.param({"c8y.device.cert_path": "/nonexistent/cert.pem"}, None, id="none"),
])
def test_agent_main_device_id(flat, expected):
    assert agent.main_device_id(flat) == expected


def test_default_external_ids():
    assert [entity_store.default_external_id(MAIN_ID, e) for e in (
        "device/main//", CHILD, "device/main/service/x", "device/boiler/service/x", "device/a/b/",
        "other/a//")] == [MAIN_ID, "gw-1:device:boiler", "gw-1:device:main:service:x",
                         "gw-1:device:boiler:service:x", None, None]


HOT = "te/device/main///a/hot"


@pytest.mark.parametrize("copy, alarm, retained, sent", [
    pytest.param(b'{"text":"hot"}', b'{"text":"hot"}', True, 0, id="unchanged-retained-after-restart"),
    pytest.param(b'{"text":"hot"}', b'{"text":"hotter"}', True, 1, id="changed-retained"),
    pytest.param(b'{"text":"hot"}', b'{"text":"hot"}', False, 1, id="live-repeat"),
    pytest.param(None, b'{"text":"hot"}', True, 1, id="no-copy"),
])
def test_mapper_sends_a_retained_alarm_again_only_when_it_changed(the_mapper, copy, alarm, retained,
                                                                  sent):
    if copy is not None:
        the_mapper.deliver("c8y-internal/alarms/" + HOT, copy, True)
    the_mapper.deliver(HOT, alarm, retained)
    assert len(the_mapper.session.posted("/alarm/alarms")) == sent
