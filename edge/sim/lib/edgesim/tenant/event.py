"""Events, as Cumulocity's REST documentation defines them under "Events" (event API:
/event/events, newest first, revert=true turns the order; type, text and time are
mandatory; PUT changes only text and custom fragments; createdFrom and createdTo select
by the time the tenant stored an event, dateFrom and dateTo by the event's own time)."""

from .collection import Collection


class Events(Collection):
    parts = ("event", "events")
    attribute, area, media = "events", "event", "event"
    mandatory = ("type", "text", "time")
    newest_first = True
    updatable = deletable = True
    fixed = ("id", "self", "source", "type", "time", "creationTime")

    def filters(self, query):
        return super().filters(query) + self.time_filters(query, "createdFrom", "createdTo", "creationTime")
