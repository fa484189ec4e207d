"""What every resource of the simulated tenant shares: errors, media types, query
parameters, times and paged collections.

Cumulocity defines these once for its whole REST API ("REST implementation" of the
Cumulocity OpenAPI documentation: media types, error objects, paging with pageSize,
currentPage, withTotalPages and statistics); each resource module follows them."""

import datetime
import json
import re
import urllib.parse

from .. import common

CLOUD_LOG = common.LOG_DIR + "/cloud.log"
# The simulated tenant's id; a tenant user may name it before the user name ("t100200/admin").
TENANT_ID = "t100200"
DEFAULT_PAGE_SIZE = 5
MAX_PAGE_SIZE = 2000
JSON_MEDIA = re.compile(r"application/(json|vnd\.com\.nsn\.cumulocity\.[A-Za-z]+\+json)", re.I)
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def log(message):
    common.log_line(CLOUD_LOG, message)


def now_iso():
    stamp = datetime.datetime.now(datetime.timezone.utc)
    return stamp.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (stamp.microsecond // 1000)


def media(kind):
    return "application/vnd.com.nsn.cumulocity.%s+json;charset=UTF-8;ver=0.9" % kind


def parse_time(text):
    """An ISO 8601 date and time (UTC when it names no zone); None when it is not one."""
    if not isinstance(text, str) or not text:
        return None
    try:
        stamp = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None
    return stamp if stamp.tzinfo else stamp.replace(tzinfo=datetime.timezone.utc)


def request_base(headers):
    """The URL the caller reached the tenant under, for self and paging links."""
    return "http://" + (headers.get("Host") or "%s:%d" % (common.CLOUD_HOST, common.CLOUD_PORT))


class HttpError(Exception):
    def __init__(self, status, error, message):
        super().__init__(message)
        self.status = status
        self.body = {"error": error, "message": message}


def not_found(method, parts):
    return HttpError(404, "sim/Not Found", "Unknown endpoint %s /%s" % (method, "/".join(parts)))


def method_not_allowed(method, parts):
    """A method the resource at this path does not offer (a DELETE on a collection that
    has no bulk removal, for instance)."""
    return HttpError(405, "general/Method Not Allowed",
                     "Request method '%s' is not supported for /%s" % (method, "/".join(parts)))


def parse_body(raw, content_type):
    """A request body as the tenant takes it: JSON, and said to be JSON."""
    if not raw:
        return None
    if not JSON_MEDIA.fullmatch((content_type or "").split(";")[0].strip()):
        raise HttpError(415, "general/Unsupported Media Type",
                        "Content type '%s' not supported" % (content_type or ""))
    try:
        return json.loads(raw)
    except ValueError:
        raise HttpError(422, "general/Unprocessable Entity", "Invalid JSON body") from None


def require_object(body, area):
    if not isinstance(body, dict):
        raise HttpError(422, area + "/Unprocessable Entity", "JSON object expected")
    return body


class Query:
    """The query parameters of one request. It remembers which ones the tenant read, so
    the request log can name those it ignored."""

    def __init__(self, params):
        self.params = params
        self.read = set()

    def get(self, name):
        self.read.add(name)
        values = self.params.get(name)
        return values[0] if values and values[0] != "" else None

    def values(self, name):
        """A comma-separated list parameter."""
        return [v.strip() for v in (self.get(name) or "").split(",") if v.strip()]

    def repeated(self, name):
        """A parameter that may be given more than once (series=a.b&series=c.d)."""
        self.read.add(name)
        return [v for v in self.params.get(name, []) if v != ""]

    def flag(self, name):
        return (self.get(name) or "").lower() == "true"

    def number(self, name, default):
        text = self.get(name)
        if text is None:
            return default
        if not text.isdigit() or int(text) < 1:
            raise HttpError(422, "general/Unprocessable Entity", "%s must be a positive number" % name)
        return int(text)

    def time(self, name):
        text = self.get(name)
        if text is None:
            return None
        stamp = parse_time(text)
        if stamp is None:
            raise HttpError(422, "general/Unprocessable Entity", "%s '%s' is not a date" % (name, text))
        return stamp

    def ignored(self):
        """The parameters given but never read, in the order given."""
        return [name for name in self.params if name not in self.read]


def page(items, query, prop, base, path, view):
    """One page of a collection with statistics and self, next and prev links."""
    size = min(query.number("pageSize", DEFAULT_PAGE_SIZE), MAX_PAGE_SIZE)
    current = query.number("currentPage", 1)
    statistics = {"currentPage": current, "pageSize": size}
    if query.flag("withTotalPages"):
        statistics["totalPages"] = (len(items) + size - 1) // size
    if query.flag("withTotalElements"):
        statistics["totalElements"] = len(items)

    def link(number):
        pairs = [(k, v) for k, values in query.params.items()
                 if k not in ("pageSize", "currentPage") for v in values]
        pairs += [("pageSize", size), ("currentPage", number)]
        return "%s%s?%s" % (base, path, urllib.parse.urlencode(pairs))
    result = {"self": link(current), prop: [view(i) for i in items[(current - 1) * size:current * size]],
              "statistics": statistics, "next": link(current + 1)}
    if current > 1:
        result["prev"] = link(current - 1)
    return result
