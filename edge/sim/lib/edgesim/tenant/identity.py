"""External ids, as Cumulocity's REST documentation defines them under "Identity"
(/identity/externalIds/{type}/{externalId} and /identity/globalIds/{id}/externalIds; an
external id binds to one managed object, a second binding answers 409)."""

import urllib.parse

from .rest import HttpError, media, method_not_allowed, not_found, require_object


class Identity:
    def __init__(self, tenant):
        self.tenant = tenant
        self.bindings = {}   # (type, external id) -> managed object id
        # External ids the tenant does not answer yet (the identity_after_sync fault).
        self.hidden = set()

    def external_ids_of(self, mo_id):
        return [ext for (type_, ext), target in self.bindings.items() if target == mo_id]

    def unbind(self, mo_id):
        for key in [k for k, v in self.bindings.items() if v == mo_id]:
            del self.bindings[key]

    @staticmethod
    def view(type_, ext, mo_id, base):
        return {"externalId": ext, "type": type_,
                "self": "%s/identity/externalIds/%s/%s" % (base, urllib.parse.quote(type_, safe=""),
                                                           urllib.parse.quote(ext, safe="")),
                "managedObject": {"id": mo_id, "self": "%s/inventory/managedObjects/%s" % (base, mo_id)}}

    def rest(self, method, parts, body, base):
        mos = self.tenant.inventory.mos
        if parts[1:2] == ["externalIds"] and len(parts) == 4 and method in ("GET", "DELETE"):
            type_, ext = parts[2], parts[3]
            mo_id = self.bindings.get((type_, ext))
            if not mo_id or mo_id not in mos or ext in self.hidden:
                raise HttpError(404, "identity/Not Found",
                                "External id not found; external id = ID [type=%s, value=%s]" % (type_, ext))
            if method == "DELETE":
                del self.bindings[(type_, ext)]
                return 204, None
            return 200, self.view(type_, ext, mo_id, base), media("externalId")
        if parts[1:2] == ["globalIds"] and len(parts) == 4 and parts[3] == "externalIds":
            mo = self.tenant.inventory.get(parts[2])
            if method == "POST":
                body = require_object(body, "identity")
                ext, type_ = body.get("externalId"), body.get("type")
                if not isinstance(ext, str) or not ext or not isinstance(type_, str) or not type_:
                    raise HttpError(422, "identity/Unprocessable Entity", "externalId and type are mandatory")
                if self.bindings.get((type_, ext)) in mos:
                    raise HttpError(409, "identity/Conflict",
                                    "Identity already exists: external id = ID [type=%s, value=%s]"
                                    % (type_, ext))
                self.bindings[(type_, ext)] = mo["id"]
                view = self.view(type_, ext, mo["id"], base)
                return 201, view, media("externalId"), view["self"]
            if method == "GET":
                views = [self.view(t, e, i, base) for (t, e), i in self.bindings.items() if i == mo["id"]]
                return 200, {"externalIds": views, "self": "%s/identity/globalIds/%s/externalIds"
                             % (base, mo["id"])}, media("externalIdCollection")
            raise method_not_allowed(method, parts)
        raise not_found(method, parts)
