"""The shape Cumulocity gives its data resources (measurements, events, alarms,
operations): a collection under /<api>/<collection> that is created into by POST, listed
with filters and paging by GET, and single items under /<id>. Each resource module
subclasses Collection with its own validation, changes and filters."""

from .rest import (EPOCH, HttpError, media, method_not_allowed, not_found, now_iso, page, parse_time,
                   require_object)


class Collection:
    # The URL segments, the state and collection member, the error area and media type.
    parts = ()
    attribute = area = media = ""
    # The fields a new item must have and the one that dates it.
    mandatory = ()
    time_key = "time"
    # Default order, and whether revert=true turns it.
    newest_first = False
    revertible = True
    # What PUT, DELETE and /count offer, and the fields PUT leaves alone.
    updatable = deletable = countable = False
    fixed = ()

    def __init__(self, tenant):
        self.tenant = tenant
        self.items = []

    def unprocessable(self, text):
        return HttpError(422, self.area + "/Unprocessable Entity", text)

    # ----- create -----
    def create(self, body):
        """Validates a new item as the tenant does and stores it."""
        source = body.get("source")
        source_id = str(source.get("id") or "") if isinstance(source, dict) else ""
        if not source_id:
            raise self.unprocessable("source is mandatory")
        if source_id not in self.tenant.inventory.mos:
            raise self.unprocessable("Cannot find managed object with id %s" % source_id)
        for field in self.mandatory:
            if body.get(field) in (None, ""):
                raise self.unprocessable("%s is mandatory" % field)
        if parse_time(body.get("time")) is None:
            raise self.unprocessable("time '%s' is not a date" % body.get("time"))
        return self.store(body, source_id)

    def store(self, body, source_id):
        item = {k: v for k, v in body.items() if k not in ("id", "self", "creationTime")}
        item.update({"id": self.tenant.new_id(), "source": {"id": source_id}, "creationTime": now_iso()})
        self.items.append(item)
        return item

    # ----- update -----
    def check_changes(self, item, changes):
        """Raises HttpError for a change of item the tenant refuses."""

    def normalise(self, key, value):
        return value

    def update(self, item, changes):
        self.check_changes(item, changes)
        for key, value in changes.items():
            if key in self.fixed:
                continue
            item[key] = self.normalise(key, value)
        self.updated(item, changes)

    def updated(self, item, changes):
        """What follows a change (history, time stamps)."""

    # ----- query -----
    def filters(self, query):
        """Predicates for the query's filter parameters this resource knows."""
        checks = []
        if query.get("source"):
            sources = {query.get("source")}
            if query.flag("withSourceDevices"):
                sources = set(self.tenant.inventory.device_tree(query.get("source")))
            checks.append(lambda item: (item.get("source") or {}).get("id") in sources)
        types = query.values("type")
        if types:
            checks.append(lambda item: item.get("type") in types)
        fragment = query.get("fragmentType")
        if fragment:
            checks.append(lambda item: fragment in item)
        return checks + self.time_filters(query, "dateFrom", "dateTo", self.time_key)

    @staticmethod
    def time_filters(query, from_name, to_name, key):
        """The items dated (by key) within from_name and to_name, both included."""
        first, last = query.time(from_name), query.time(to_name)
        if not first and not last:
            return []

        def within(item):
            stamp = parse_time(item.get(key))
            return stamp is not None and (not first or stamp >= first) and (not last or stamp <= last)
        return [within]

    def select(self, query):
        checks = self.filters(query)
        result = [item for item in self.items if all(check(item) for check in checks)]
        newest_first = self.newest_first != query.flag("revert") if self.revertible else self.newest_first
        result.sort(key=lambda item: (parse_time(item.get(self.time_key)) or EPOCH, int(item["id"])),
                    reverse=newest_first)
        return result

    def find(self, item_id):
        item = next((i for i in self.items if i["id"] == item_id), None)
        if item is None:
            raise HttpError(404, self.area + "/Not Found", "Finding %s from database failed : No %s for id '%s'!"
                            % (self.media, self.media, item_id))
        return item

    # ----- REST -----
    def path(self):
        return "/" + "/".join(self.parts)

    def rest(self, method, parts, query, body, base):
        view = lambda item: dict(item, self="%s%s/%s" % (base, self.path(), item["id"]))
        if len(parts) == 2:
            return self.rest_collection(method, parts, query, body, base, view)
        answer = self.rest_more(method, parts, query, base)
        if answer is not None:
            return answer
        if parts[2:] == ["count"] and method == "GET" and self.countable:
            return 200, len(self.select(query)), "application/json"
        if len(parts) == 3:
            item = self.find(parts[2])
            if method == "GET":
                return 200, view(item), media(self.media)
            if method == "PUT" and self.updatable:
                self.update(item, require_object(body, self.area))
                self.tenant.lock.notify_all()
                return 200, view(item), media(self.media)
            if method == "DELETE" and self.deletable:
                self.items.remove(item)
                return 204, None
            raise method_not_allowed(method, parts)
        raise not_found(method, parts)

    def rest_collection(self, method, parts, query, body, base, view):
        if method == "POST":
            item = self.create(require_object(body, self.area))
            self.tenant.lock.notify_all()
            shown = view(item)
            return 201, shown, media(self.media), shown["self"]
        if method == "GET":
            return 200, page(self.select(query), query, self.attribute, base, self.path(), view), \
                media(self.media + "Collection")
        if method == "DELETE":
            # Removes what the filters select; without a filter, everything.
            doomed = {id(item) for item in self.select(query)}
            self.items[:] = [item for item in self.items if id(item) not in doomed]
            return 204, None
        raise method_not_allowed(method, parts)

    def rest_more(self, method, parts, query, base):
        """Endpoints of the resource beyond the collection and its items; None if not one."""
        return None
