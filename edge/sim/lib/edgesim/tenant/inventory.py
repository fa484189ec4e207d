"""Managed objects, as Cumulocity's REST documentation defines them under "Inventory"
(/inventory/managedObjects with its child references childDevices, childAdditions and
childAssets; owner, creation and update times are read-only; a device may change only
what it owns)."""

from .rest import HttpError, log, media, not_found, now_iso, page, require_object

READ_ONLY = {"id", "self", "owner", "creationTime", "lastUpdated", "childDevices", "childAdditions",
             "childAssets", "deviceParents", "assetParents"}


class Inventory:
    def __init__(self, tenant):
        self.tenant = tenant
        self.mos = {}

    # ----- the objects -----
    def view(self, mo, base=None):
        """The whole managed object as the tenant shows it; base is the URL the caller used."""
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
        view["childDevices"] = references("childDevices", mo["_children"])
        view["childAdditions"] = references("childAdditions", mo["_additions"])
        view["childAssets"] = references("childAssets", [])
        view["deviceParents"] = references("deviceParents", [mo["_parent"]] if mo.get("_parent") else [])
        view["assetParents"] = references("assetParents", [])
        return view

    def create(self, name, type_, parent=None, addition=False, fragments=None, tenant=None, owner=None):
        mo_id = self.tenant.new_id()
        stamp = now_iso()
        mo = {"id": mo_id, "name": name, "type": type_, "owner": owner or "device_" + name,
              "creationTime": stamp, "lastUpdated": stamp,
              "_children": [], "_additions": [], "_parent": parent, "_tenant": tenant}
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
            for refs in (other["_children"], other["_additions"]):
                if mo_id in refs:
                    refs.remove(mo_id)
        for child in mo["_children"] + mo["_additions"]:
            self.delete(child)

    def select(self, query):
        ids = query.values("ids")
        type_, fragment, owner = query.get("type"), query.get("fragmentType"), query.get("owner")
        return [m for m in self.mos.values()
                if (not type_ or m.get("type") == type_)
                and (not fragment or fragment in m)
                and (not owner or m.get("owner") == owner)
                and (not ids or m["id"] in ids)]

    # ----- REST -----
    def rest(self, method, parts, query, body, caller, base):
        if len(parts) == 2 and method == "POST":
            body = require_object(body, "inventory")
            fragments = {k: v for k, v in body.items() if k not in ("name", "type")}
            mo = self.create(body.get("name", ""), body.get("type", ""), fragments=fragments,
                             tenant=caller["tenant"], owner=caller["user"])
            view = self.view(mo, base)
            return 201, view, media("managedObject"), view["self"]
        if len(parts) == 2 and method == "GET":
            return 200, page(self.select(query), query, "managedObjects", base, "/inventory/managedObjects",
                             lambda mo: self.view(mo, base)), media("managedObjectCollection")
        if parts[2:] == ["count"] and method == "GET":
            return 200, len(self.select(query)), "application/json"
        if len(parts) < 3:
            raise not_found(method, parts)
        mo = self.get(parts[2])
        if len(parts) == 3:
            return self.rest_object(method, mo, body, caller, base)
        if len(parts) == 4 and parts[3] in ("childDevices", "childAdditions") and method == "GET":
            ids = [c for c in mo["_children" if parts[3] == "childDevices" else "_additions"] if c in self.mos]
            own = "%s/inventory/managedObjects/%s/%s" % (base, mo["id"], parts[3])
            return 200, page(ids, query, "references", base, own[len(base):],
                             lambda c: {"self": "%s/%s" % (own, c), "managedObject": self.view(self.mos[c], base)}), \
                media("managedObjectReferenceCollection")
        raise not_found(method, parts)

    def rest_object(self, method, mo, body, caller, base):
        if method == "GET":
            return 200, self.view(mo, base), media("managedObject")
        if method in ("PUT", "DELETE") and caller["session"] and mo.get("owner") != caller["user"]:
            # A device may change only what it owns.
            raise HttpError(403, "security/Forbidden", "Access is denied")
        if method == "PUT":
            body = require_object(body, "inventory")
            for key, value in body.items():
                if key in READ_ONLY:
                    continue
                if value is None:
                    mo.pop(key, None)
                else:
                    mo[key] = value
            mo["lastUpdated"] = now_iso()
            return 200, self.view(mo, base), media("managedObject")
        if method == "DELETE":
            self.delete(mo["id"])
            return 204, None
        raise not_found(method, ["inventory", "managedObjects", mo["id"]])
