"""The mapper's entity store: which te/ topic id is which Cumulocity managed object.

thin-edge.io keeps this in crates/core/tedge_api/src/entity_store.rs (registration, external
ids `<main device id>:device:<child>` and `...:service:<name>`, `@id` taking precedence), the
data of entities not registered yet in crates/core/tedge_api/src/store/pending_entity_store.rs
(a ring buffer per entity), and the mapper's own view in
crates/extensions/c8y_mapper_ext/src/entity_cache.rs.

A registration of an entity the store knows changes nothing: its first external id (`@id`),
type, name and other members stay, and a change is logged as an error (entity_cache.rs,
update(): "Updating the external id of ... is not supported"). An empty retained registration
makes the entity unknown again; nothing is deleted in Cumulocity.

The mapper registers nothing by itself: an entity other than the main device is known only
once its registration (retained, on `te/<topic id>`) has arrived; until then its data is held,
the oldest dropped first: from 2.0.0 at most PENDING_LIMIT messages per entity and kind
(measurements, events, alarms, ...); before 2.0.0 in one ring of SHARED_PENDING_LIMIT messages
shared by every unknown entity (1.6.0's pending_entity_store.rs). Registering it on its first
data message is the agent's work (agent.py), not the mapper's."""

import collections
import urllib.parse

from . import common
from .cloud_session import log

PENDING_LIMIT = 128
SHARED_PENDING_LIMIT = 100
MAIN = "device/main//"


def default_external_id(main_id, entity):
    """The external id thin-edge.io derives from a default-scheme topic id, None for others."""
    parts = entity.split("/")
    if len(parts) != 4 or parts[0] != "device" or not parts[1]:
        return None
    device, kind, name = parts[1], parts[2], parts[3]
    if kind == "service" and name:
        return "%s:device:%s:service:%s" % (main_id, device, name)
    if kind or name:
        return None
    return main_id if device == "main" else "%s:device:%s" % (main_id, device)


class EntityStore:
    """Mixed into the mapper: needs self.device_id, self.session and self.entities (external id
    → managed object id); keeps self.registered (topic id → (external id, registration)) and
    self.pending (topic id → held messages)."""

    def init_entity_store(self):
        self.registered = {}
        self.pending = {}  # 2.0: topic id -> kind -> held (sequence, topic, payload)
        self.shared_pending = collections.deque(maxlen=SHARED_PENDING_LIMIT)  # before 2.0
        self.held_count = 0

    def held(self, entity):
        """The (topic, payload) messages held for an entity, oldest first."""
        if common.plays_before("2.0.0"):
            return [(t, p) for e, _, t, p in self.shared_pending if e == entity]
        kinds = self.pending.get(entity, {})
        return [(t, p) for _, t, p in sorted(m for held in kinds.values() for m in held)]

    def release(self, entity):
        """Takes the entity's held messages out, oldest first."""
        messages = self.held(entity)
        self.pending.pop(entity, None)
        kept = [m for m in self.shared_pending if m[0] != entity]
        self.shared_pending.clear()
        self.shared_pending.extend(kept)
        return messages

    def external_id(self, entity):
        """Cumulocity external id of a topic id: the registered one, else the default scheme's."""
        known = self.registered.get(entity)
        if known is not None:
            return known[0]
        return default_external_id(self.device_id, entity)

    def is_registered(self, entity):
        return entity == MAIN or entity in self.registered

    def register(self, entity, registration):
        """A registration message arrived: store it, create the managed object, and answer the
        entity's held messages (returned in order, for the caller to process)."""
        ext = registration.get("@id") if isinstance(registration.get("@id"), str) else None
        if entity in self.registered:
            # The first registration stays; the cloud's object is looked up again (the
            # cloud keeps external ids, so one made again elsewhere is found).
            self.refuse_update(entity, ext, registration)
            self.resolve(entity, self.registered[entity][1])
            return []
        ext = ext or default_external_id(self.device_id, entity)
        if ext is None or entity == MAIN:
            return []
        self.registered[entity] = (ext, registration)
        self.resolve(entity, registration)
        return self.release(entity)

    def refuse_update(self, entity, ext, registration):
        """A registration of a known entity changes nothing (entity_cache.rs, update()): the
        first external id, entity type and twin data (name, type and every other member)
        stay; a change of one of them is an error."""
        known_ext, stored = self.registered[entity]
        if ext is not None and ext != known_ext:
            log("ERROR Updating the external id of %s is not supported" % entity)
        elif registration.get("@type") != stored.get("@type"):
            log("ERROR Updating the entity type of %s is not supported" % entity)
        elif any(stored.get(k) != v for k, v in registration.items() if not k.startswith("@")):
            log("ERROR Updating the twin data of %s with a registration message is not supported"
                % entity)

    def deregister(self, entity):
        """An empty retained registration: the entity is unknown again (its cloud object stays)."""
        if self.registered.pop(entity, None) is not None:
            log("entity %s deregistered" % entity)

    def hold(self, entity, topic, payload):
        """Keeps a message of an entity not registered yet."""
        if not self.held(entity):
            log("holding data of %s until its registration" % entity)
        self.held_count += 1
        if common.plays_before("2.0.0"):
            self.shared_pending.append((entity, self.held_count, topic, payload))
            return
        kind = topic.split("/")[5]
        self.pending.setdefault(entity, {}).setdefault(
            kind, collections.deque(maxlen=PENDING_LIMIT)).append((self.held_count, topic, payload))

    def resolve(self, entity, registration=None):
        """The managed object id of a registered entity; None for an unknown one."""
        if entity == MAIN:
            self.session.open()
            return self.session.mo_id
        known = self.registered.get(entity)
        if known is None:
            return None
        ext, stored = known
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
        registration = registration or stored or {}
        if is_service:
            owner = "device/%s//" % parts[1]
            self.resolve(owner)
            parent = self.external_id(owner)
        else:
            parent = self.device_id
        request = {
            "external_id": ext, "parent": parent, "kind": "service" if is_service else "child",
            "name": registration.get("name") or (parts[3] if is_service else parts[1]),
            "type": registration.get("type") or ("service" if is_service else "thin-edge.io-child")}
        # Every other member is a twin fragment of the entity (converter.rs,
        # try_convert_entity_registration).
        fragments = {k: v for k, v in registration.items()
                     if not k.startswith("@") and k not in ("name", "type")}
        if fragments:
            request["fragments"] = fragments
        status, body = self.session.request("POST", "/_edge/entity", request)
        if status != 200:
            raise common.CloudError("entity registration of %s failed: %s" % (ext, body), status)
        self.entities[ext] = body["id"]
        return body["id"]
