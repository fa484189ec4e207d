"""The simulated tenant's resources in process, without a sandbox: each rule as Cumulocity's
REST documentation states it, one table per resource. The sandbox tests prove the wiring
(device channel, proxy, official client)."""

import base64
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))),
                                "edge", "sim", "lib"))
from edgesim.tenant.control import control  # noqa: E402
from edgesim.tenant.rest import HttpError  # noqa: E402
from edgesim.tenant.tenant import Tenant  # noqa: E402

USER = {"Authorization": "Basic " + base64.b64encode(b"admin:secret").decode(),
        "Content-Type": "application/json"}
STAMP = "2026-01-02T03:04:05.000Z"


class Caller:
    """A tenant user speaking REST to an in-process tenant."""

    def __init__(self):
        self.tenant = Tenant()
        control(self.tenant, "POST", "/users", {"user": "admin", "password": "secret"})

    def __call__(self, method, target, body=None, headers=None):
        path, _, query = target.partition("?")
        raw = json.dumps(body).encode() if body is not None else b""
        try:
            answer = self.tenant.handle(method, path, query, headers or USER, raw)
        except HttpError as exc:
            return exc.status, exc.body
        return answer[0], answer[1]

    def device(self, external_id, parent=None):
        body = {"external_id": external_id}
        if parent:
            body["parent"] = parent
        return control(self.tenant, "POST", "/devices", body)[1]["id"]

    def ids(self, target, prop):
        status, page = self(target)
        assert status == 200, page
        return [x["id"] for x in page[prop]]

    def last_request(self):
        return self.tenant.requests[-1]


@pytest.fixture
def rest():
    return Caller()


def alarm(source, type_="neb_A", severity="MAJOR", text="a", time=STAMP, **extra):
    return dict({"source": {"id": source}, "type": type_, "text": text, "severity": severity, "time": time},
                **extra)


# ----- users -----
@pytest.mark.parametrize("credentials, status", [
    ("admin:secret", 200),
    ("t100200/admin:secret", 200),
    ("t999/admin:secret", 401),
    ("admin:wrong", 401),
    ("nobody:secret", 401),
    ("no-colon", 401),
])
def test_basic_credentials(rest, credentials, status):
    headers = {"Authorization": "Basic " + base64.b64encode(credentials.encode()).decode()}
    assert rest("GET", "/user/currentUser", headers=headers)[0] == status


def test_current_user_and_tenant(rest):
    assert rest("GET", "/user/currentUser")[1]["userName"] == "admin"
    assert rest("GET", "/tenant/currentTenant")[1]["name"] == "t100200"


# ----- identity -----
def test_external_ids_bind_once_and_unbind(rest):
    mo_id = rest.device("neb-1")
    ext = "/identity/externalIds/c8y_Serial/neb-1"
    assert rest("GET", ext)[1]["managedObject"]["id"] == mo_id
    binding = {"externalId": "neb-1", "type": "c8y_Serial"}
    assert rest("POST", "/identity/globalIds/%s/externalIds" % mo_id, binding)[0] == 409
    assert rest("POST", "/identity/globalIds/%s/externalIds" % mo_id, {"type": "c8y_Serial"})[0] == 422
    assert rest("DELETE", ext)[0] == 204
    assert rest("GET", ext)[0] == 404
    assert rest("POST", "/identity/globalIds/%s/externalIds" % mo_id, binding)[0] == 201
    assert [x["externalId"] for x in rest("GET", "/identity/globalIds/%s/externalIds" % mo_id)[1]
            ["externalIds"]] == ["neb-1"]


def test_hidden_external_id_answers_404_until_released(rest):
    rest.device("neb-h")
    rest.tenant.identity.hidden.add("neb-h")
    assert rest("GET", "/identity/externalIds/c8y_Serial/neb-h")[0] == 404
    rest.tenant.identity.hidden.discard("neb-h")
    assert rest("GET", "/identity/externalIds/c8y_Serial/neb-h")[0] == 200


# ----- inventory -----
def test_owner_and_references_are_read_only(rest):
    status, mo = rest("POST", "/inventory/managedObjects", {"name": "n", "owner": "x", "childDevices": 1,
                                                            "neb_F": {"a": 1}})
    assert (status, mo["owner"], mo["childDevices"]["references"], mo["neb_F"]) == (201, "admin", [], {"a": 1})
    status, changed = rest("PUT", "/inventory/managedObjects/" + mo["id"], {"owner": "y", "neb_F": None,
                                                                            "neb_G": 2})
    assert (status, changed["owner"], "neb_F" in changed, changed["neb_G"]) == (200, "admin", False, 2)


def test_delete_takes_children_and_bindings_along(rest):
    parent = rest.device("neb-p")
    child = rest.device("neb-p:device:c", parent="neb-p")
    assert rest("DELETE", "/inventory/managedObjects/" + parent)[0] == 204
    assert rest("GET", "/inventory/managedObjects/" + child)[0] == 404
    assert rest.tenant.identity.bindings == {}


@pytest.mark.parametrize("query, expected", [
    ("", ["a", "b", "c"]),
    ("type=T1", ["a", "c"]),
    ("fragmentType=neb_X", ["b"]),
    ("owner=admin", ["a", "b", "c"]),
    ("owner=other", []),
])
def test_inventory_filters(rest, query, expected):
    for name, type_, fragments in (("a", "T1", {}), ("b", "T2", {"neb_X": {}}), ("c", "T1", {})):
        rest("POST", "/inventory/managedObjects", dict({"name": name, "type": type_}, **fragments))
    status, page = rest("GET", "/inventory/managedObjects?pageSize=100&" + query)
    assert status == 200
    assert [m["name"] for m in page["managedObjects"]] == expected


# ----- measurements, events, alarms, operations -----
@pytest.mark.parametrize("value, status", [
    (1.5, 201), (3, 201), ("1.5", 422), (True, 422), (None, 422),
])
def test_measurement_values_are_numbers(rest, value, status):
    mo_id = rest.device("neb-m")
    body = {"source": {"id": mo_id}, "type": "neb_M", "time": STAMP, "neb_M": {"T": {"value": value}}}
    assert rest("POST", "/measurement/measurements", body)[0] == status


@pytest.mark.parametrize("path, body, missing", [
    ("/event/events", {"type": "t", "time": STAMP}, "text"),
    ("/event/events", {"type": "t", "text": "x"}, "time"),
    ("/alarm/alarms", {"type": "t", "text": "x", "time": STAMP}, "severity"),
    ("/alarm/alarms", {"type": "t", "severity": "MAJOR", "time": STAMP}, "text"),
    ("/measurement/measurements", {"time": STAMP}, "type"),
    ("/devicecontrol/operations", {"neb_X": {}}, "deviceId"),
])
def test_mandatory_fields(rest, path, body, missing):
    mo_id = rest.device("neb-v")
    if not path.startswith("/devicecontrol"):
        body = dict(body, source={"id": mo_id})
    status, answer = rest("POST", path, body)
    assert (status, answer["message"]) == (422, "%s is mandatory" % missing)


def test_event_put_changes_text_but_not_type_or_time(rest):
    mo_id = rest.device("neb-e")
    event = rest("POST", "/event/events", {"source": {"id": mo_id}, "type": "t", "text": "a", "time": STAMP})[1]
    status, changed = rest("PUT", "/event/events/" + event["id"],
                           {"text": "b", "type": "u", "time": "2020-01-01T00:00:00Z"})
    assert (status, changed["text"], changed["type"], changed["time"]) == (200, "b", "t", STAMP)


def test_alarm_of_the_same_type_is_counted_not_created(rest):
    mo_id = rest.device("neb-a")
    first = rest("POST", "/alarm/alarms", alarm(mo_id))[1]
    again = rest("POST", "/alarm/alarms", alarm(mo_id, time="2026-01-02T04:00:00Z"))[1]
    assert (again["id"], again["count"], again["firstOccurrenceTime"]) == (first["id"], 2, STAMP)
    rest("PUT", "/alarm/alarms/" + first["id"], {"status": "CLEARED"})
    assert "clearedAt" in rest("GET", "/alarm/alarms/" + first["id"])[1]
    assert rest("POST", "/alarm/alarms", alarm(mo_id))[1]["id"] != first["id"]


@pytest.mark.parametrize("change, status", [
    ({"status": "acknowledged"}, 200), ({"status": "GONE"}, 422), ({"severity": "minor"}, 200),
    ({"severity": "LOUD"}, 422),
])
def test_alarm_changes_are_checked(rest, change, status):
    mo_id = rest.device("neb-a")
    alarm_id = rest("POST", "/alarm/alarms", alarm(mo_id))[1]["id"]
    answer = rest("PUT", "/alarm/alarms/" + alarm_id, change)
    assert answer[0] == status
    if status == 200:
        key = next(iter(change))
        assert answer[1][key] == change[key].upper()


def test_alarm_put_on_the_collection_changes_the_selected(rest):
    mo_id = rest.device("neb-a")
    rest("POST", "/alarm/alarms", alarm(mo_id, "neb_1"))
    rest("POST", "/alarm/alarms", alarm(mo_id, "neb_2", severity="MINOR"))
    assert rest("PUT", "/alarm/alarms?severity=MINOR", {"status": "CLEARED"})[0] == 200
    assert sorted((a["type"], a["status"]) for a in rest.tenant.alarms.items) == [
        ("neb_1", "ACTIVE"), ("neb_2", "CLEARED")]


def test_operation_status_and_history(rest):
    mo_id = rest.device("neb-o")
    status, op = rest("POST", "/devicecontrol/operations", {"deviceId": mo_id, "neb_X": {}})
    assert (status, op["status"]) == (201, "PENDING")
    assert rest.tenant.operations.pending({mo_id}, []) == [rest.tenant.operations.items[0]]
    assert rest("PUT", "/devicecontrol/operations/" + op["id"], {"status": "DONE"})[0] == 422
    rest("PUT", "/devicecontrol/operations/" + op["id"], {"status": "EXECUTING"})
    rest("PUT", "/devicecontrol/operations/" + op["id"], {"status": "FAILED", "failureReason": "r"})
    done = rest("GET", "/devicecontrol/operations/" + op["id"])[1]
    assert [h["status"] for h in done["history"]] == ["EXECUTING", "FAILED"]
    assert done["failureReason"] == "r"
    assert rest.tenant.operations.pending({mo_id}, []) == []


@pytest.mark.parametrize("path, prop, query, expected", [
    ("/alarm/alarms", "alarms", "", ["new", "mid", "old"]),
    ("/alarm/alarms", "alarms", "revert=true", ["new", "mid", "old"]),
    ("/alarm/alarms", "alarms", "source=PARENT", ["new", "old"]),
    ("/alarm/alarms", "alarms", "source=PARENT&withSourceDevices=true", ["new", "mid", "old"]),
    ("/alarm/alarms", "alarms", "severity=minor", ["mid"]),
    ("/alarm/alarms", "alarms", "dateFrom=2026-01-01T12:00:00Z&dateTo=2026-01-02T12:00:00Z", ["mid"]),
    ("/event/events", "events", "", ["new", "mid", "old"]),
    ("/event/events", "events", "revert=true&type=old,new", ["old", "new"]),
    ("/event/events", "events", "fragmentType=neb_mid", ["mid"]),
    ("/measurement/measurements", "measurements", "", ["old", "mid", "new"]),
    ("/measurement/measurements", "measurements", "revert=true", ["new", "mid", "old"]),
    ("/measurement/measurements", "measurements", "valueFragmentType=neb_T&valueFragmentSeries=T&source=CHILD",
     ["mid"]),
])
def test_filters_and_order(rest, path, prop, query, expected):
    parent = rest.device("neb-f")
    child = rest.device("neb-f:device:c", parent="neb-f")
    for source, type_, severity, stamp in ((parent, "old", "MAJOR", "2026-01-01T00:00:00Z"),
                                           (child, "mid", "MINOR", "2026-01-02T00:00:00Z"),
                                           (parent, "new", "MAJOR", "2026-01-03T00:00:00Z")):
        rest("POST", "/alarm/alarms", alarm(source, type_, severity, text=type_, time=stamp))
        rest("POST", "/event/events", {"source": {"id": source}, "type": type_, "text": type_, "time": stamp,
                                       "neb_" + type_: {}})
        rest("POST", "/measurement/measurements", {"source": {"id": source}, "type": type_, "time": stamp,
                                                   "neb_T": {"T": {"value": 1}}})
    query = query.replace("PARENT", parent).replace("CHILD", child)
    status, page = rest("GET", "%s?%s" % (path, query))
    assert status == 200, page
    assert [x["type"] for x in page[prop]] == expected


def test_paging_statistics_and_links(rest):
    for n in range(7):
        rest("POST", "/inventory/managedObjects", {"name": "m%d" % n})
    status, first = rest("GET", "/inventory/managedObjects?withTotalPages=true")
    assert first["statistics"] == {"currentPage": 1, "pageSize": 5, "totalPages": 2}
    assert first["next"].endswith("withTotalPages=true&pageSize=5&currentPage=2") and "prev" not in first
    _, second = rest("GET", "/inventory/managedObjects?pageSize=5&currentPage=2")
    assert [m["name"] for m in second["managedObjects"]] == ["m5", "m6"]
    assert rest("GET", "/inventory/managedObjects?pageSize=2001")[1]["statistics"]["pageSize"] == 2000
    assert rest("GET", "/inventory/managedObjects?pageSize=0")[0] == 422


@pytest.mark.parametrize("content_type, status", [
    ("application/json", 201), ("application/vnd.com.nsn.cumulocity.managedObject+json", 201),
    ("text/plain", 415), ("", 415),
])
def test_request_bodies_are_json(rest, content_type, status):
    headers = dict(USER, **{"Content-Type": content_type})
    assert rest("POST", "/inventory/managedObjects", {"name": "x"}, headers=headers)[0] == status


# ----- SmartREST -----
def smartrest(rest, device, *lines):
    session = {"device_id": device, "tenant": "demo.sim.c8y", "mo_id": rest.tenant.inventory.device(device)["id"]}
    return rest.tenant.smartrest.handle(session, list(lines))


@pytest.mark.parametrize("line, check", [
    ("100,Name,NType", lambda t, root: (root["name"], root["type"]) == ("Name", "NType")),
    ("101,neb-s:device:c,Child,CType",
     lambda t, root: t.inventory.device("neb-s:device:c")["_parent"] == root["id"]),
    ("102,neb-s:svc,systemd,svc,up",
     lambda t, root: t.inventory.device("neb-s:svc")["id"] in root["_additions"]),
    ("114,c8y_Restart,c8y_SetNebValue",
     lambda t, root: root["c8y_SupportedOperations"] == ["c8y_Restart", "c8y_SetNebValue"]),
    ("200,neb_T,T,21.5,C",
     lambda t, root: t.measurements.items[0]["neb_T"] == {"T": {"value": 21.5, "unit": "C"}}),
    ("302,neb_Hot,too hot",
     lambda t, root: (t.alarms.items[0]["severity"], t.alarms.items[0]["text"]) == ("MAJOR", "too hot")),
    ("400,neb_E,happened", lambda t, root: t.events.items[0]["text"] == "happened"),
])
def test_smartrest_templates(rest, line, check):
    rest.device("neb-s")
    smartrest(rest, "neb-s", line)
    assert check(rest.tenant, rest.tenant.inventory.device("neb-s"))
    assert rest.tenant.smartrest.lines[-1]["line"] == line


def test_smartrest_306_clears_the_type(rest):
    rest.device("neb-s")
    smartrest(rest, "neb-s", "301,neb_A,a", "303,neb_B,b", "306,neb_A")
    assert [(a["type"], a["status"]) for a in rest.tenant.alarms.items] == [("neb_A", "CLEARED"),
                                                                            ("neb_B", "ACTIVE")]
