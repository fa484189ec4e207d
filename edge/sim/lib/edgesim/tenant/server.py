"""The simulated tenant's two HTTP servers: the tenant's port on the sandbox's loopback
(devices, the local proxy, tenant users) and the test control socket."""

import json
import os
import signal
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

from .. import common
from .control import control
from .rest import HttpError, log, media
from .tenant import Tenant


def make_handler(tenant, is_control):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # noqa: N802 - http.server API
            pass

        def _raw(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def _reply(self, status, payload, content_type=None, location=None):
            # Bytes go out as they are (certificates); everything else as JSON.
            if isinstance(payload, bytes):
                data = payload
            else:
                data = b"" if payload is None else json.dumps(payload).encode()
            self.send_response(status)
            if payload is not None:
                self.send_header("Content-Type", content_type or "application/json")
            if location:
                self.send_header("Location", location)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def _serve(self):
            path, _, query = self.path.partition("?")
            raw = self._raw()
            try:
                if is_control:
                    try:
                        body = json.loads(raw) if raw else None
                    except ValueError:
                        raise HttpError(400, "sim/Bad Request", "invalid JSON") from None
                    reply = control(tenant, self.command, path, body)
                else:
                    reply = tenant.handle(self.command, path, query, self.headers, raw)
            except HttpError as exc:
                reply = (exc.status, exc.body, None if is_control else media("error"))
            except Exception as exc:  # keep serving; the log tells what broke
                log("internal error on %s %s: %r" % (self.command, self.path, exc))
                reply = (500, {"error": "sim/Internal Error", "message": str(exc)})
            self._reply(*reply)

        do_GET = do_POST = do_PUT = do_DELETE = _serve  # noqa: N815

    return Handler


class UnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    request_queue_size = common.ServiceHTTPServer.request_queue_size

    def get_request(self):
        request, _ = super().get_request()
        return request, ("control", 0)


def serve(socket_path=common.CONTROL_SOCKET):
    # Started by the sandbox init before its file system is ready: wait for it.
    deadline = time.monotonic() + 30
    while not os.path.exists(common.EDGE_RUN + "/setup-done") and time.monotonic() < deadline:
        time.sleep(0.01)
    tenant = Tenant()
    if os.path.exists(common.TENANT_SEED):
        with open(common.TENANT_SEED, encoding="utf-8") as handle:
            tenant.load(json.load(handle))
    tenant.faults.update(common.load_options().get("faults") or {})
    device_server = common.ServiceHTTPServer((common.CLOUD_HOST, common.CLOUD_PORT), make_handler(tenant, False))
    if os.path.exists(socket_path):
        os.unlink(socket_path)
    control_server = UnixHTTPServer(socket_path, make_handler(tenant, True))
    os.chmod(socket_path, 0o666)

    def stop(signum, frame):
        tenant.dump()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    threading.Thread(target=device_server.serve_forever, daemon=True).start()
    log("cloud simulator up on %s:%d, control %s" % (common.CLOUD_HOST, common.CLOUD_PORT, socket_path))
    control_server.serve_forever()


if __name__ == "__main__":
    serve(*sys.argv[1:2])
