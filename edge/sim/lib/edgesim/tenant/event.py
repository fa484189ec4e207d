"""Events, as Cumulocity's REST documentation defines them under "Events" (event API:
/event/events, newest first, revert=true turns the order; type, text and time are
mandatory; PUT changes only text and custom fragments)."""

from .collection import Collection


class Events(Collection):
    parts = ("event", "events")
    attribute, area, media = "events", "event", "event"
    mandatory = ("type", "text", "time")
    newest_first = True
    updatable = deletable = True
    fixed = ("id", "self", "source", "type", "time", "creationTime")
