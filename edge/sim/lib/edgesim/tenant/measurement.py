"""Measurements, as Cumulocity's REST documentation defines them under "Measurements"
(measurement API: /measurement/measurements, oldest first, revert=true turns the order;
values are numbers)."""

from .collection import Collection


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
