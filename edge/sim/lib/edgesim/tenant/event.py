"""Events, as Cumulocity's REST documentation defines them under "Events" (event API:
/event/events, newest first, revert=true turns the order; type, text and time are
mandatory; PUT changes only text and custom fragments; createdFrom and createdTo select
by the time the tenant stored an event, dateFrom and dateTo by the event's own time). An event's
binary (/event/events/{id}/binaries: POST stores the request body as the file, GET gives it back)
marks the event with `c8y_IsBinary` (name, type, length)."""

from .collection import Collection
from .rest import HttpError, method_not_allowed


class Events(Collection):
    parts = ("event", "events")
    attribute, area, media = "events", "event", "event"
    mandatory = ("type", "text", "time")
    newest_first = True
    updatable = deletable = True
    fixed = ("id", "self", "source", "type", "time", "creationTime")

    def __init__(self, tenant):
        super().__init__(tenant)
        self.binaries = {}

    def filters(self, query):
        return super().filters(query) + self.time_filters(query, "createdFrom", "createdTo", "creationTime")

    def binary(self, method, event_id, body, base):
        item = self.find(event_id)
        if method == "POST":
            if item["id"] in self.binaries:
                raise HttpError(409, "binaries/Conflict", "The event already has a binary.")
            data, content_type = body
            self.binaries[item["id"]] = data
            item["c8y_IsBinary"] = {"name": item["type"], "type": content_type or "application/octet-stream",
                                    "length": len(data)}
            self.tenant.lock.notify_all()
            return 201, dict(item, self="%s%s/%s" % (base, self.path(), item["id"])), "application/json"
        if method == "GET":
            if item["id"] not in self.binaries:
                raise HttpError(404, "binaries/Not Found", "The event has no binary.")
            return 200, self.binaries[item["id"]], item["c8y_IsBinary"]["type"]
        raise method_not_allowed(method, ["event", "events", event_id, "binaries"])
