"""Measurements, as Cumulocity's REST documentation defines them under "Measurements"
(measurement API: /measurement/measurements, oldest first, revert=true turns the order;
values are numbers; /measurement/measurements/series lists the values of each series of a
source between dateFrom and dateTo, all three mandatory, as "values" keyed by time with one
{min, max} or null per series of "series"). The inventory's supportedMeasurements and
supportedSeries of a managed object come from here too.

Aggregation (aggregationType) is not simulated: the request log names it as ignored."""

from .collection import Collection
from .rest import EPOCH, parse_time


class Measurements(Collection):
    parts = ("measurement", "measurements")
    attribute, area, media = "measurements", "measurement", "measurement"
    mandatory = ("type", "time")
    deletable = True

    def create(self, body):
        for name, fragment in body.items():
            if not isinstance(fragment, dict) or name in ("source",):
                continue
            for series, value in fragment.items():
                if isinstance(value, dict) and "value" in value and (
                        isinstance(value["value"], bool) or not isinstance(value["value"], (int, float))):
                    raise self.unprocessable("Measurement value of %s.%s is not a number" % (name, series))
        return super().create(body)

    def filters(self, query):
        checks = super().filters(query)
        value_fragment, series = query.get("valueFragmentType"), query.get("valueFragmentSeries")
        if value_fragment:
            checks.append(lambda item: isinstance(item.get(value_fragment), dict))
        if series:
            checks.append(lambda item: series in (item.get(value_fragment) or {}))
        return checks

    @staticmethod
    def series_of(item):
        """(fragment, series, value) of each numeric value the measurement holds."""
        for fragment, members in item.items():
            if not isinstance(members, dict) or fragment == "source":
                continue
            for series, value in members.items():
                if isinstance(value, dict) and isinstance(value.get("value"), (int, float)):
                    yield fragment, series, value

    def supported(self, source):
        """The fragments and the fragment.series names measured on the source."""
        pairs = {(f, s) for item in self.items if (item.get("source") or {}).get("id") == source
                 for f, s, _ in self.series_of(item)}
        return sorted({f for f, _ in pairs}), sorted("%s.%s" % pair for pair in pairs)

    def rest_more(self, method, parts, query, base):
        if parts[2:] == ["series"] and method == "GET":
            return 200, self.series(query), "application/json"
        return None

    def series(self, query):
        source = query.get("source")
        first, last = query.time("dateFrom"), query.time("dateTo")
        if not source or not first or not last:
            raise self.unprocessable("source, dateFrom and dateTo are mandatory")
        wanted = set(query.repeated("series"))
        units, rows = {}, {}
        dated = sorted(((parse_time(item.get("time")) or EPOCH, item) for item in self.items
                        if (item.get("source") or {}).get("id") == source), key=lambda pair: pair[0])
        for stamp, item in dated:
            if not first <= stamp <= last:
                continue
            for fragment, series, value in self.series_of(item):
                if wanted and "%s.%s" % (fragment, series) not in wanted:
                    continue
                units.setdefault((fragment, series), value.get("unit", ""))
                rows.setdefault(item["time"], {})[(fragment, series)] = value["value"]
        keys = sorted(units)
        return {"values": {time_: [{"min": row[k], "max": row[k]} if k in row else None for k in keys]
                           for time_, row in rows.items()},
                "series": [{"name": s, "type": f, "unit": units[(f, s)]} for f, s in keys],
                "truncated": False}
