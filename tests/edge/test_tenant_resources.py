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


# ----- as Cumulocity documents them, beyond the first cut -----
def test_re_raised_alarm_only_counts_and_keeps_text_and_severity(rest):
    mo_id = rest.device("neb-a")
    first = rest("POST", "/alarm/alarms", alarm(mo_id, text="first", severity="MAJOR", neb_X={"a": 1}))[1]
    later = "2026-01-02T05:00:00.000Z"
    again = rest("POST", "/alarm/alarms", alarm(mo_id, text="second", severity="CRITICAL", time=later,
                                                neb_X={"a": 2}))[1]
    assert (again["id"], again["count"], again["time"]) == (first["id"], 2, later)
    assert (again["text"], again["severity"], again["neb_X"], again["firstOccurrenceTime"]) == \
        ("first", "MAJOR", {"a": 1}, STAMP)


@pytest.mark.parametrize("change, status", [
    ({"type": "neb_Other"}, 422),
    ({"type": "neb_A", "text": "same type"}, 200),
    ({"text": "changed"}, 200),
])
def test_alarm_type_cannot_be_changed(rest, change, status):
    mo_id = rest.device("neb-a")
    alarm_id = rest("POST", "/alarm/alarms", alarm(mo_id))[1]["id"]
    assert rest("PUT", "/alarm/alarms/" + alarm_id, change)[0] == status
    assert rest.tenant.alarms.items[0]["type"] == "neb_A"


def created(rest, prop, stamps):
    """Gives the items of the collection the creation times in order."""
    items = getattr(rest.tenant, prop).items
    for item, stamp in zip(items, stamps):
        item["creationTime"] = stamp


CREATED = ["2026-02-01T00:00:00.000Z", "2026-02-02T00:00:00.000Z", "2026-02-03T00:00:00.000Z"]


@pytest.mark.parametrize("path, prop, query, expected", [
    ("/alarm/alarms", "alarms", "resolved=true", ["mid"]),
    ("/alarm/alarms", "alarms", "resolved=false", ["new", "old"]),
    ("/alarm/alarms", "alarms", "createdFrom=2026-02-02T00:00:00Z", ["new", "mid"]),
    ("/alarm/alarms", "alarms", "createdTo=2026-02-01T12:00:00Z", ["old"]),
    ("/alarm/alarms", "alarms", "createdFrom=2026-02-01T12:00:00Z&createdTo=2026-02-02T12:00:00Z", ["mid"]),
    ("/event/events", "events", "createdFrom=2026-02-02T00:00:00Z", ["new", "mid"]),
    ("/event/events", "events", "createdTo=2026-02-02T00:00:00Z", ["mid", "old"]),
    ("/event/events", "events", "createdFrom=2027-01-01T00:00:00Z", []),
])
def test_resolved_and_creation_time_filters(rest, path, prop, query, expected):
    mo_id = rest.device("neb-c")
    for type_, stamp in (("old", "2026-01-01T00:00:00Z"), ("mid", "2026-01-02T00:00:00Z"),
                         ("new", "2026-01-03T00:00:00Z")):
        rest("POST", "/alarm/alarms", alarm(mo_id, type_, time=stamp))
        rest("POST", "/event/events", {"source": {"id": mo_id}, "type": type_, "text": type_, "time": stamp})
    created(rest, "alarms", CREATED)
    created(rest, "events", CREATED)
    rest("PUT", "/alarm/alarms/" + rest.tenant.alarms.items[1]["id"], {"status": "CLEARED"})
    status, page = rest("GET", "%s?%s" % (path, query))
    assert status == 200, page
    assert [x["type"] for x in page[prop]] == expected
    assert rest.last_request()["ignored"] == []


def family(rest):
    """A gateway with two child devices, a service and a lone device."""
    root = rest.device("neb-g")
    rest("PUT", "/inventory/managedObjects/" + root, {"type": "Gateway"})
    first = rest.device("neb-g:device:Boiler_1", parent="neb-g")
    second = rest.device("neb-g:device:Boiler_2", parent="neb-g")
    rest("PUT", "/inventory/managedObjects/" + first, {"name": "Boiler 1", "type": "Modbus"})
    rest("PUT", "/inventory/managedObjects/" + second, {"name": "Boiler 2", "type": "BACnet"})
    session = {"device_id": "neb-g", "tenant": "demo.sim.c8y", "mo_id": root}
    rest.tenant.smartrest.handle(session, ["102,neb-g:service:agent,systemd,agent,up"])
    lone = rest.device("neb-lone")
    return {"root": root, "first": first, "second": second, "lone": lone,
            "service": rest.tenant.inventory.device("neb-g:service:agent")["id"]}


@pytest.mark.parametrize("query, expected", [
    ("query=name eq 'Boiler 1'", ["first"]),
    ("query=$filter=(name eq 'Boiler 2')", ["second"]),
    ("query=$filter=((name eq 'Boiler*') and (type eq 'Modbus'))", ["first"]),
    ("query=type eq 'BACnet'", ["second"]),
    ("query=$filter=(name eq 'Boiler*') $orderby=name desc", ["second", "first"]),
    ("q=$filter=(name eq 'neb*')", ["root", "lone"]),
    ("onlyRoots=true", ["root", "lone"]),
    ("childDeviceId=FIRST", ["root"]),
    ("childDeviceId=LONE", []),
    ("fragmentType=c8y_IsDevice&onlyRoots=false", ["root", "first", "second", "lone"]),
])
def test_inventory_query_language_and_relations(rest, query, expected):
    ids = family(rest)
    names = {v: k for k, v in ids.items()}
    status, page = rest("GET", "/inventory/managedObjects?pageSize=100&" + query.replace("FIRST", ids["first"])
                        .replace("LONE", ids["lone"]))
    assert status == 200, page
    assert [names[m["id"]] for m in page["managedObjects"]] == expected
    assert rest.last_request()["ignored"] == []


@pytest.mark.parametrize("query", ["query=name ne 'x'", "query=has(c8y_IsDevice)", "q=bygroupid(12)"])
def test_inventory_query_the_tenant_cannot_answer_is_refused(rest, query):
    family(rest)
    status, answer = rest("GET", "/inventory/managedObjects?" + query)
    assert status == 422 and "not simulated" in answer["message"], answer


def test_with_children_false_leaves_the_child_references_out(rest):
    ids = family(rest)
    full = rest("GET", "/inventory/managedObjects/" + ids["root"])[1]
    assert len(full["childDevices"]["references"]) == 2
    bare = rest("GET", "/inventory/managedObjects/%s?withChildren=false" % ids["root"])[1]
    assert not {"childDevices", "childAssets", "childAdditions"} & set(bare)
    listed = rest("GET", "/inventory/managedObjects?onlyRoots=true&withChildren=false")[1]["managedObjects"]
    assert listed and all("childDevices" not in m for m in listed)


@pytest.mark.parametrize("kind", ["childDevices", "childAssets", "childAdditions"])
def test_child_references_are_added_and_removed(rest, kind):
    ids = family(rest)
    path = "/inventory/managedObjects/%s/%s" % (ids["root"], kind)
    status, reference = rest("POST", path, {"managedObject": {"id": ids["lone"]}})
    assert (status, reference["managedObject"]["id"]) == (201, ids["lone"])
    listed = [r["managedObject"]["id"] for r in rest("GET", path + "?pageSize=100")[1]["references"]]
    assert ids["lone"] in listed
    assert rest("GET", "%s/%s" % (path, ids["lone"]))[1]["managedObject"]["id"] == ids["lone"]
    assert rest("POST", path, {"managedObject": {"id": "999"}})[0] == 422
    parents = {"childDevices": "deviceParents", "childAssets": "assetParents", "childAdditions": "additionParents"}
    lone = rest("GET", "/inventory/managedObjects/" + ids["lone"])[1]
    assert [r["managedObject"]["id"] for r in lone[parents[kind]]["references"]] == [ids["root"]]
    onlyroots = [m["id"] for m in rest("GET", "/inventory/managedObjects?onlyRoots=true&pageSize=100")[1]
                 ["managedObjects"]]
    assert ids["lone"] not in onlyroots
    assert rest("DELETE", "%s/%s" % (path, ids["lone"]))[0] == 204
    assert rest("DELETE", "%s/%s" % (path, ids["lone"]))[0] == 404
    assert ids["lone"] not in [r["managedObject"]["id"] for r in rest("GET", path + "?pageSize=100")[1]["references"]]
    assert rest("GET", "/inventory/managedObjects/" + ids["lone"])[0] == 200


def test_operations_by_agent(rest):
    ids = family(rest)
    for device in (ids["root"], ids["first"], ids["lone"]):
        rest("POST", "/devicecontrol/operations", {"deviceId": device, "neb_X": {}})
    status, page = rest("GET", "/devicecontrol/operations?agentId=" + ids["root"])
    assert [op["deviceId"] for op in page["operations"]] == [ids["root"], ids["first"]]
    assert rest.last_request()["ignored"] == []


@pytest.mark.parametrize("path, status", [
    ("/inventory/managedObjects", 405),
    ("/inventory/managedObjects/ROOT/childDevices", 405),
    ("/identity/globalIds/ROOT/externalIds", 405),
    ("/alarm/alarms?type=neb_A", 204),
    ("/event/events?type=neb_E", 204),
    ("/measurement/measurements?type=neb_M", 204),
    ("/devicecontrol/operations?deviceId=ROOT", 204),
])
def test_delete_on_a_collection(rest, path, status):
    ids = family(rest)
    root = ids["root"]
    rest("POST", "/alarm/alarms", alarm(root))
    rest("POST", "/alarm/alarms", alarm(root, "neb_B"))
    rest("POST", "/event/events", {"source": {"id": root}, "type": "neb_E", "text": "e", "time": STAMP})
    rest("POST", "/measurement/measurements", {"source": {"id": root}, "type": "neb_M", "time": STAMP,
                                               "neb_M": {"T": {"value": 1}}})
    rest("POST", "/devicecontrol/operations", {"deviceId": root, "neb_X": {}})
    rest("POST", "/devicecontrol/operations", {"deviceId": ids["lone"], "neb_X": {}})
    before = len(rest.tenant.inventory.mos)
    answer = rest("DELETE", path.replace("ROOT", root))
    assert answer[0] == status, answer
    tenant = rest.tenant
    if status == 405:
        assert answer[1]["error"] == "general/Method Not Allowed"
        assert len(tenant.inventory.mos) == before and len(tenant.alarms.items) == 2
    else:
        assert [a["type"] for a in tenant.alarms.items] == (["neb_B"] if "alarm" in path else ["neb_A", "neb_B"])
        assert len(tenant.events.items) == (0 if "event" in path else 1)
        assert len(tenant.measurements.items) == (0 if "measurement" in path else 1)
        assert [o["deviceId"] for o in tenant.operations.items] == \
            ([ids["lone"]] if "devicecontrol" in path else [root, ids["lone"]])


def measured(rest):
    mo_id = rest.device("neb-s")
    for stamp, temp, pressure in (("2026-01-01T00:00:00.000Z", 20.5, None), ("2026-01-01T00:01:00.000Z", 21.5, 3),
                                  ("2026-01-01T00:02:00.000Z", None, 4)):
        body = {"source": {"id": mo_id}, "type": "neb_T", "time": stamp}
        if temp is not None:
            body["neb_T"] = {"T": {"value": temp, "unit": "C"}}
        if pressure is not None:
            body["neb_P"] = {"P": {"value": pressure, "unit": "bar"}}
        rest("POST", "/measurement/measurements", body)
    return mo_id


def test_measurement_series_lists_each_series_per_time(rest):
    mo_id = measured(rest)
    status, answer = rest("GET", "/measurement/measurements/series?source=%s&dateFrom=2026-01-01T00:00:00Z"
                          "&dateTo=2026-01-01T00:01:30Z" % mo_id)
    assert status == 200, answer
    assert answer["series"] == [{"name": "P", "type": "neb_P", "unit": "bar"},
                                {"name": "T", "type": "neb_T", "unit": "C"}]
    assert answer["values"] == {"2026-01-01T00:00:00.000Z": [None, {"min": 20.5, "max": 20.5}],
                                "2026-01-01T00:01:00.000Z": [{"min": 3, "max": 3}, {"min": 21.5, "max": 21.5}]}
    assert answer["truncated"] is False
    one = rest("GET", "/measurement/measurements/series?source=%s&dateFrom=2026-01-01T00:00:00Z"
               "&dateTo=2026-01-02T00:00:00Z&series=neb_T.T" % mo_id)[1]
    assert one["series"] == [{"name": "T", "type": "neb_T", "unit": "C"}] and len(one["values"]) == 2
    assert rest.last_request()["ignored"] == []


@pytest.mark.parametrize("query", ["dateFrom=2026-01-01T00:00:00Z&dateTo=2026-01-02T00:00:00Z",
                                   "source=SRC&dateTo=2026-01-02T00:00:00Z",
                                   "source=SRC&dateFrom=2026-01-01T00:00:00Z"])
def test_measurement_series_needs_source_and_dates(rest, query):
    mo_id = measured(rest)
    assert rest("GET", "/measurement/measurements/series?" + query.replace("SRC", mo_id))[0] == 422


def test_supported_measurements_and_series(rest):
    mo_id = measured(rest)
    base = "/inventory/managedObjects/%s/" % mo_id
    assert rest("GET", base + "supportedMeasurements") == (200, {"c8y_SupportedMeasurements": ["neb_P", "neb_T"]})
    assert rest("GET", base + "supportedSeries") == (200, {"c8y_SupportedSeries": ["neb_P.P", "neb_T.T"]})


@pytest.mark.parametrize("target, ignored", [
    ("/alarm/alarms?withSourceAssets=true&status=ACTIVE", ["withSourceAssets"]),
    ("/inventory/managedObjects?withParents=true&text=x&type=T", ["withParents", "text"]),
    ("/inventory/managedObjects/ROOT?withParents=true", ["withParents"]),
    ("/measurement/measurements/series?source=ROOT&dateFrom=2026-01-01T00:00:00Z&dateTo=2026-01-02T00:00:00Z"
     "&aggregationType=HOURLY", ["aggregationType"]),
    ("/event/events?source=ROOT&pageSize=3&withTotalPages=true", []),
])
def test_ignored_query_parameters_are_logged(rest, target, ignored):
    root = rest.device("neb-i")
    assert rest("GET", target.replace("ROOT", root))[0] == 200
    assert (rest.last_request()["ignored"], rest.last_request()["user"]) == (ignored, "admin")


@pytest.mark.parametrize("lines, kept, errors", [
    (["200,neb_T,T,warm", "200,neb_T,T,21"], 1, [(1, "200")]),
    (["302,neb_A", "302,neb_B,text,yesterday"], 0, [(2, "302")]),
    (["400,neb_E", "400,neb_E,happened"], 0, [(1, "400")]),
    (["999,x", "200,neb_T,T,1"], 1, [(1, "999")]),
])
def test_smartrest_lines_fail_on_their_own(rest, lines, kept, errors):
    rest.device("neb-s")
    answer = smartrest(rest, "neb-s", *lines)
    assert [(e["line"], e["template"]) for e in answer[1]["errors"]] == errors
    assert len(rest.tenant.measurements.items) == kept
    assert [bool(entry.get("error")) for entry in rest.tenant.smartrest.lines] == \
        [n + 1 in [e[0] for e in errors] for n in range(len(lines))]


def test_smartrest_uses_the_given_time(rest):
    rest.device("neb-s")
    smartrest(rest, "neb-s", "200,neb_T,T,1,C,2026-03-01T00:00:00Z", "301,neb_A,a,2026-03-02T00:00:00Z",
              "400,neb_E,e,2026-03-03T00:00:00Z")
    tenant = rest.tenant
    assert (tenant.measurements.items[0]["time"], tenant.alarms.items[0]["time"], tenant.events.items[0]["time"]) \
        == ("2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z", "2026-03-03T00:00:00Z")


def test_operation_made_by_a_test_is_pending_like_a_users(rest):
    rest.device("neb-o")
    status, op = control(rest.tenant, "POST", "/operations", {"device": "neb-o", "neb_X": {}})
    assert (status, op["status"], op["description"], op["history"]) == \
        (201, "PENDING", "Operation from the simulator", [])
    assert rest.tenant.operations.pending({op["deviceId"]}, []) == [op]
    assert rest("GET", "/devicecontrol/operations/" + op["id"])[1]["neb_X"] == {}
