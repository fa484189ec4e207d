"""The local Cumulocity proxy on c8y.proxy.bind.address/port (default 127.0.0.1:8001).

thin-edge.io: crates/extensions/c8y_auth_proxy/src/server.rs (routes, headers passed, the
token added, 502 when the tenant cannot be reached)."""

import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import common
from .cloud_session import log

PASSED_REQUEST_HEADERS = ("content-type", "accept")
PASSED_RESPONSE_HEADERS = ("content-type", "location")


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
                if not self.path.startswith("/c8y/"):
                    self._reply(404, b'{"error":"not found"}')
                    return
                # A hanging proxy: the connection stays open without an answer while the
                # flag is set (at most ten minutes), then the request goes on as usual.
                waited = 0.0
                while os.path.exists(common.PROXY_HANG_FLAG) and waited < 600:
                    time.sleep(0.1)
                    waited += 0.1
                # The tenant judges the request as the caller made it (its own media types,
                # 415 for a body that is not said to be JSON), so both ways pass unchanged.
                passed = {k: v for k, v in self.headers.items() if k.lower() in PASSED_REQUEST_HEADERS}
                try:
                    status, headers, body = mapper.session.request(
                        self.command, self.path[4:], data, raw=True, headers=passed)
                except common.CloudError as exc:
                    self._reply(502, json.dumps({"error": "proxy/Bad Gateway",
                                                 "message": str(exc)}).encode())
                    return
                self._reply(status, body, {k: v for k, v in headers.items()
                                           if k.lower() in PASSED_RESPONSE_HEADERS})

            def _reply(self, status, body, headers=None):
                self.send_response(status)
                for name, value in (headers if headers is not None
                                    else {"Content-Type": "application/json"}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_PUT = do_POST = do_DELETE = _serve  # noqa: N815

        address = self.settings.get("proxy.bind.address") or "127.0.0.1"
        port = int(self.settings.get("proxy.bind.port") or 8001)
        try:
            server = ThreadingHTTPServer((address, port), Proxy)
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
                server = ThreadingHTTPServer((address, port), handler)
            except OSError:
                continue
            self._serve_proxy(server, address, port)
            return

    @staticmethod
    def _serve_proxy(server, address, port):
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        log("Cumulocity proxy listening on %s:%d" % (address, port))
