"""The mapper's entity store: which te/ topic id is which Cumulocity managed object.

thin-edge.io keeps this in crates/core/tedge_api/src/entity_store.rs (registration, external
ids `<main device id>:device:<child>` and `...:service:<name>`), with the mapper's own view in
crates/extensions/c8y_mapper_ext/src/entity_cache.rs."""

import urllib.parse

from . import common


class EntityStore:
    """Mixed into the mapper: needs self.device_id, self.session and self.entities."""

    def external_id(self, entity):
        """Cumulocity external id of a thin-edge.io entity topic id such as device/main//."""
        parts = entity.split("/")
        if len(parts) != 4 or parts[0] != "device":
            return None
        device, kind, name = parts[1], parts[2], parts[3]
        base = self.device_id if device == "main" else "%s:device:%s" % (self.device_id, device)
        if kind == "service" and name:
            return "%s:device:%s:service:%s" % (self.device_id, device, name)
        return base if not kind else None

    def resolve(self, entity, registration=None):
        ext = self.external_id(entity)
        if ext is None:
            return None
        if ext == self.device_id:
            self.session.open()
            return self.session.mo_id
        if ext in self.entities and registration is None:
            return self.entities[ext]
        parts = entity.split("/")
        is_service = parts[2] == "service"
        if registration is None:
            status, body = self.session.request(
                "GET", "/identity/externalIds/c8y_Serial/" + urllib.parse.quote(ext, safe=""))
            if status == 200:
                self.entities[ext] = body["managedObject"]["id"]
                return self.entities[ext]
        registration = registration or {}
        if is_service:
            owner = "device/%s//" % parts[1]
            self.resolve(owner)
            parent = self.external_id(owner)
        else:
            parent = self.device_id
        status, body = self.session.request("POST", "/_edge/entity", {
            "external_id": ext, "parent": parent, "kind": "service" if is_service else "child",
            "name": registration.get("name") or (parts[3] if is_service else parts[1]),
            "type": registration.get("type") or ("service" if is_service else "thin-edge.io-child")})
        if status != 200:
            raise common.CloudError("entity registration of %s failed: %s" % (ext, body), status)
        self.entities[ext] = body["id"]
        return body["id"]
