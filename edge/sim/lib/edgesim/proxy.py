"""The local Cumulocity proxy on c8y.proxy.bind.address/port (default 127.0.0.1:8001).

thin-edge.io: crates/extensions/c8y_auth_proxy/src/server.rs: routes /c8y, /c8y/ and /c8y/*
with GET, POST, PUT, PATCH, DELETE and OPTIONS; every request header but Host goes on, and the
device's token is added unless the caller sent an Authorization of its own; every response
header but transfer-encoding comes back; `*.js` and `apps/` paths are refused with 403; a
tenant it cannot reach gives 502 with a plain text."""

import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler

from . import common
from .cloud_session import log

DROPPED_REQUEST_HEADERS = ("host",)
# Content-Length and Connection describe this hop's own message and are written anew.
DROPPED_RESPONSE_HEADERS = ("transfer-encoding", "content-length", "connection")
UNREACHABLE = b"Error communicating with Cumulocity"


def passed_request_headers(headers):
    return {k: v for k, v in headers if k.lower() not in DROPPED_REQUEST_HEADERS}


def passed_response_headers(headers):
    return [(k, v) for k, v in headers if k.lower() not in DROPPED_RESPONSE_HEADERS]


def cloud_path(path):
    """The tenant's path for a proxy path, or None when the proxy does not route it."""
    if path == "/c8y" or path.startswith("/c8y?"):
        return "/" + path[4:]
    if path.startswith("/c8y/"):
        return path[4:]
    return None


def refused_path(path):
    """Paths the proxy keeps from the device's token: web applications and scripts."""
    bare = path.split("?", 1)[0]
    return bare.endswith(".js") or bare.startswith("/apps/") or bare == "/apps"


class LocalProxy:
    """Mixed into the mapper: needs self.settings, self.session and self.stopping."""

    def start_proxy(self):
        mapper = self

        class Proxy(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):  # noqa: N802
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length) if length else None
                path = cloud_path(self.path)
                if path is None:
                    self._reply(404, b'{"error":"not found"}',
                                [("Content-Type", "application/json")])
                    return
                if refused_path(path):
                    self._reply(403, b"", [])
                    return
                # A hanging proxy: the connection stays open without an answer while the
                # flag is set (at most ten minutes), then the request goes on as usual.
                waited = 0.0
                while os.path.exists(common.PROXY_HANG_FLAG) and waited < 600:
                    time.sleep(0.1)
                    waited += 0.1
                passed = passed_request_headers(self.headers.items())
                try:
                    if any(k.lower() == "authorization" for k in passed):
                        status, headers, body = common.cloud_request(
                            self.command, path, data, tenant=mapper.settings["url"], raw=True,
                            headers=passed)
                    else:
                        status, headers, body = mapper.session.request(
                            self.command, path, data, raw=True, headers=passed)
                except common.CloudError:
                    self._reply(502, UNREACHABLE, [("Content-Type", "text/plain; charset=utf-8")])
                    return
                self._reply(status, body, passed_response_headers(headers.items()))

            def _reply(self, status, body, headers):
                self.send_response_only(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = do_OPTIONS = _serve  # noqa: N815

        address = self.settings.get("proxy.bind.address") or "127.0.0.1"
        port = int(self.settings.get("proxy.bind.port") or 8001)
        try:
            server = common.ServiceHTTPServer((address, port), Proxy)
        except OSError as exc:
            # The mapper runs on without its proxy and takes the port once it is free.
            log("ERROR the Cumulocity proxy cannot listen on %s:%d: %s; retrying"
                % (address, port, exc))
            threading.Thread(target=self._listen_later, args=(address, port, Proxy),
                             daemon=True).start()
            return
        self._serve_proxy(server, address, port)

    def _listen_later(self, address, port, handler):
        while not self.stopping:
            time.sleep(0.5)
            try:
                server = common.ServiceHTTPServer((address, port), handler)
            except OSError:
                continue
            self._serve_proxy(server, address, port)
            return

    @staticmethod
    def _serve_proxy(server, address, port):
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        log("Cumulocity proxy listening on %s:%d" % (address, port))
