"""Managed objects, as Cumulocity's REST documentation defines them under "Inventory"
(/inventory/managedObjects with its child references childDevices, childAdditions and
childAssets, added by POST of {"managedObject": {"id": …}} and removed by DELETE of
…/<kind>/<child id>; owner, creation and update times are read-only; a device may change
only what it owns; a collection is not removed as a whole).

Filters of the collection: type, fragmentType, owner, ids, onlyRoots, childDeviceId,
childAssetId, childAdditionId, and the query language (query, and q, which adds
fragmentType c8y_IsDevice) in its simple form: FIELD eq 'VALUE' ("*" a wildcard) joined
by and, optionally inside $filter=( … ), with $orderby=FIELD [asc|desc]. A query in any
other form answers 422 rather than an unfiltered collection. withChildren=false leaves
the child references out of each object."""

import fnmatch
import re

from .rest import HttpError, log, media, method_not_allowed, not_found, now_iso, page, require_object

READ_ONLY = {"id", "self", "owner", "creationTime", "lastUpdated", "childDevices", "childAdditions",
             "childAssets", "deviceParents", "assetParents", "additionParents"}
# The kinds of child reference, the member holding them and what the child calls the parent.
CHILD_KINDS = {"childDevices": ("_children", "deviceParents"), "childAssets": ("_assets", "assetParents"),
               "childAdditions": ("_additions", "additionParents")}
CONDITION = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s+eq\s+'((?:[^']|'')*)'")
ORDER = re.compile(r"\s*\$orderby=\s*([A-Za-z_][A-Za-z0-9_]*)(?:\s+(asc|desc))?\s*$")


def parse_query(text, area="inventory"):
    """The conditions [(field, pattern)] and order (field, descending) of a query in the
    simple form; HttpError 422 for any other."""
    order = None
    match = ORDER.search(text)
    rest = text
    if match:
        order = (match.group(1), match.group(2) == "desc")
        rest = text[:match.start()]
    rest = rest.strip()
    if rest.startswith("$filter="):
        rest = rest[len("$filter="):]
    conditions = [(m.group(1), m.group(2).replace("''", "'")) for m in CONDITION.finditer(rest)]
    leftover = CONDITION.sub("", rest)
    if re.sub(r"[()\s]|\band\b", "", leftover) or (rest.strip() and not conditions):
        raise HttpError(422, area + "/Unprocessable Entity",
                        "query '%s' is not simulated: the tenant answers FIELD eq 'VALUE' joined by and, "
                        "and $orderby=FIELD [asc|desc]" % text)
    return conditions, order


def matches(mo, conditions):
    return all(isinstance(mo.get(field), str) and fnmatch.fnmatchcase(mo[field], pattern)
               for field, pattern in conditions)


class Inventory:
    def __init__(self, tenant):
        self.tenant = tenant
        self.mos = {}

    # ----- the objects -----
    def view(self, mo, base=None, children=True):
        """The whole managed object as the tenant shows it; base is the URL the caller used;
        children=False leaves the child references out."""
        base = base or "http://%s" % (mo.get("_tenant") or "c8y.sim")
        own = "%s/inventory/managedObjects/%s" % (base, mo["id"])
        view = {k: v for k, v in mo.items() if not k.startswith("_")}
        view["self"] = own

        def references(kind, ids):
            return {"self": "%s/%s" % (own, kind), "references": [
                {"self": "%s/%s/%s" % (own, kind, c),
                 "managedObject": {"id": c, "name": self.mos[c].get("name", ""),
                                   "self": "%s/inventory/managedObjects/%s" % (base, c)}}
                for c in ids if c in self.mos]}
        for kind, (member, parents) in CHILD_KINDS.items():
            if children:
                view[kind] = references(kind, mo[member])
            view[parents] = references(parents, self.parents(mo["id"], member))
        return view

    def parents(self, mo_id, member):
        """The objects that hold mo_id as a child of this kind (member: _children, …)."""
        return [p["id"] for p in self.mos.values() if mo_id in p[member]]

    def create(self, name, type_, parent=None, addition=False, fragments=None, tenant=None, owner=None):
        mo_id = self.tenant.new_id()
        stamp = now_iso()
        mo = {"id": mo_id, "name": name, "type": type_, "owner": owner or "device_" + name,
              "creationTime": stamp, "lastUpdated": stamp,
              "_children": [], "_additions": [], "_assets": [], "_parent": parent, "_tenant": tenant}
        mo.update({k: v for k, v in (fragments or {}).items() if k not in READ_ONLY})
        self.mos[mo_id] = mo
        if parent and parent in self.mos:
            (self.mos[parent]["_additions"] if addition else self.mos[parent]["_children"]).append(mo_id)
        return mo

    def ensure_device(self, external_id, name, type_, parent=None, addition=False,
                      fragments=None, tenant=None, hide=False, owner=None):
        """The device (or service) with this c8y_Serial external id, created when missing;
        returns it and whether it was created."""
        identity = self.tenant.identity
        key = ("c8y_Serial", external_id)
        if key in identity.bindings and identity.bindings[key] in self.mos:
            return self.mos[identity.bindings[key]], False
        base = {"c8y_IsDevice": {}} if not addition else {}
        base.update(fragments or {})
        mo = self.create(name, type_, parent, addition, base, tenant, owner)
        identity.bindings[key] = mo["id"]
        if hide:
            identity.hidden.add(external_id)
        log("created %s %s (%s) parent=%s" % ("service" if addition else "device", external_id,
                                              mo["id"], parent))
        return mo, True

    def ensure_service(self, external_id, name, service_type, status, parent, tenant=None, owner=None):
        """A service of the device `parent`, as Cumulocity's device management models it: a
        child addition of type c8y_Service with its serviceType and status, bound to the
        c8y_Serial external id. An existing one takes the name, service type and status;
        returns it and whether it was created."""
        mo, created = self.ensure_device(
            external_id, name, "c8y_Service", parent=parent, addition=True, tenant=tenant,
            owner=owner, fragments={"serviceType": service_type, "status": status})
        if not created:
            self.update_fragments(mo, {"name": name, "serviceType": service_type, "status": status})
        return mo, created

    def update_fragments(self, mo, fragments):
        """Sets the fragments (None removes one), as an update of the object would."""
        if not fragments:
            return
        for key, value in fragments.items():
            if key in READ_ONLY:
                continue
            if value is None:
                mo.pop(key, None)
            else:
                mo[key] = value
        mo["lastUpdated"] = now_iso()

    def get(self, mo_id):
        mo = self.mos.get(mo_id)
        if mo is None:
            raise HttpError(404, "inventory/Not Found",
                            "Finding device data from database failed : No managedObject for id '%s'!" % mo_id)
        return mo

    def device(self, ref):
        """A managed object by id or by c8y_Serial external id."""
        if ref in self.mos:
            return self.mos[ref]
        mo_id = self.tenant.identity.bindings.get(("c8y_Serial", ref))
        return self.mos.get(mo_id) if mo_id else None

    def device_tree(self, root):
        """The device and its child devices, all levels down."""
        result, todo = [], [root]
        while todo:
            mo_id = todo.pop()
            if mo_id in self.mos and mo_id not in result:
                result.append(mo_id)
                todo.extend(self.mos[mo_id]["_children"])
        return result

    def delete(self, mo_id):
        mo = self.mos.pop(mo_id, None)
        if mo is None:
            return
        self.tenant.identity.unbind(mo_id)
        for other in self.mos.values():
            for member, _ in CHILD_KINDS.values():
                if mo_id in other[member]:
                    other[member].remove(mo_id)
        for child in mo["_children"] + mo["_additions"]:
            self.delete(child)

    def select(self, query, devices_only=False):
        ids = query.values("ids")
        type_, fragment, owner = query.get("type"), query.get("fragmentType"), query.get("owner")
        conditions, order = [], None
        for name, devices in (("query", False), ("q", True)):
            text = query.get(name)
            if text is not None:
                found, order = parse_query(text)
                conditions += found
                devices_only = devices_only or devices
        related = [(member, query.get(name)) for name, member in
                   (("childDeviceId", "_children"), ("childAssetId", "_assets"),
                    ("childAdditionId", "_additions")) if query.get(name)]
        only_roots = query.flag("onlyRoots")
        result = [m for m in self.mos.values()
                  if (not type_ or m.get("type") == type_)
                  and (not fragment or fragment in m)
                  and (not devices_only or "c8y_IsDevice" in m)
                  and (not owner or m.get("owner") == owner)
                  and (not ids or m["id"] in ids)
                  and matches(m, conditions)
                  and all(child in m[member] for member, child in related)
                  and not (only_roots and self.is_child(m["id"]))]
        if order:
            field, descending = order
            result.sort(key=lambda m: str(m.get(field, "")), reverse=descending)
        return result

    def is_child(self, mo_id):
        return any(mo_id in p[member] for p in self.mos.values() for member, _ in CHILD_KINDS.values())

    # ----- REST -----
    def rest(self, method, parts, query, body, caller, base):
        if len(parts) == 2:
            return self.rest_collection(method, parts, query, body, caller, base)
        if parts[2:] == ["count"] and method == "GET":
            return 200, len(self.select(query)), "application/json"
        mo = self.get(parts[2])
        if len(parts) == 3:
            return self.rest_object(method, mo, query, body, caller, base)
        if len(parts) == 4 and parts[3] in ("supportedMeasurements", "supportedSeries") and method == "GET":
            fragments, series = self.tenant.measurements.supported(mo["id"])
            if parts[3] == "supportedMeasurements":
                return 200, {"c8y_SupportedMeasurements": fragments}, "application/json"
            return 200, {"c8y_SupportedSeries": series}, "application/json"
        if len(parts) in (4, 5) and parts[3] in CHILD_KINDS:
            return self.rest_references(method, parts, mo, query, body, caller, base)
        raise not_found(method, parts)

    def rest_collection(self, method, parts, query, body, caller, base):
        if method == "POST":
            body = require_object(body, "inventory")
            fragments = {k: v for k, v in body.items() if k not in ("name", "type")}
            mo = self.create(body.get("name", ""), body.get("type", ""), fragments=fragments,
                             tenant=caller["tenant"], owner=caller["user"])
            view = self.view(mo, base)
            return 201, view, media("managedObject"), view["self"]
        if method == "GET":
            children = query.get("withChildren") != "false"
            return 200, page(self.select(query), query, "managedObjects", base, "/inventory/managedObjects",
                             lambda mo: self.view(mo, base, children)), media("managedObjectCollection")
        raise method_not_allowed(method, parts)

    @staticmethod
    def check_owner(mo, caller):
        if caller["session"] and mo.get("owner") != caller["user"]:
            # A device may change only what it owns.
            raise HttpError(403, "security/Forbidden", "Access is denied")

    def rest_object(self, method, mo, query, body, caller, base):
        if method == "GET":
            return 200, self.view(mo, base, query.get("withChildren") != "false"), media("managedObject")
        if method in ("PUT", "DELETE"):
            self.check_owner(mo, caller)
        if method == "PUT":
            self.update_fragments(mo, require_object(body, "inventory"))
            mo["lastUpdated"] = now_iso()
            return 200, self.view(mo, base), media("managedObject")
        if method == "DELETE":
            self.delete(mo["id"])
            return 204, None
        raise method_not_allowed(method, ["inventory", "managedObjects", mo["id"]])

    def rest_references(self, method, parts, mo, query, body, caller, base):
        """…/{id}/childDevices|childAssets|childAdditions[/{child id}]"""
        kind = parts[3]
        member = CHILD_KINDS[kind][0]
        own = "%s/inventory/managedObjects/%s/%s" % (base, mo["id"], kind)
        reference = lambda c: {"self": "%s/%s" % (own, c), "managedObject": self.view(self.mos[c], base)}
        if len(parts) == 4 and method == "GET":
            # The child references, filtered by the query language as the collection is
            # (Cumulocity lists a device's services as childAdditions?query=type eq 'c8y_Service').
            conditions, order = parse_query(query.get("query") or "")
            children = [self.mos[c] for c in mo[member] if c in self.mos and matches(self.mos[c], conditions)]
            if order:
                field, descending = order
                children.sort(key=lambda child: str(child.get(field, "")), reverse=descending)
            ids = [child["id"] for child in children]
            return 200, page(ids, query, "references", base, own[len(base):], reference), \
                media("managedObjectReferenceCollection")
        if len(parts) == 4 and method == "POST":
            self.check_owner(mo, caller)
            target = require_object(body, "inventory").get("managedObject")
            child = str(target.get("id") or "") if isinstance(target, dict) else ""
            if child not in self.mos or child == mo["id"]:
                raise HttpError(422, "inventory/Unprocessable Entity",
                                "Cannot find managed object with id %s" % (child or "(none)"))
            if child not in mo[member]:
                mo[member].append(child)
                if member == "_children" and not self.mos[child].get("_parent"):
                    self.mos[child]["_parent"] = mo["id"]
            return 201, reference(child), media("managedObjectReference"), "%s/%s" % (own, child)
        if len(parts) == 4:
            raise method_not_allowed(method, parts)
        child = parts[4]
        if child not in mo[member] or child not in self.mos:
            raise HttpError(404, "inventory/Not Found", "Managed object %s is not in %s of %s"
                            % (child, kind, mo["id"]))
        if method == "GET":
            return 200, reference(child), media("managedObjectReference")
        if method == "DELETE":
            self.check_owner(mo, caller)
            mo[member].remove(child)
            if self.mos[child].get("_parent") == mo["id"] and member == "_children":
                others = self.parents(child, "_children")
                self.mos[child]["_parent"] = others[0] if others else None
            return 204, None
        raise method_not_allowed(method, parts)
