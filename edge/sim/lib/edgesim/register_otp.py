"""c8y-register-otp: registers a device's one-time password in the simulated tenant, as an
operator does in Cumulocity's device registration (bulk or single), from a shell inside a
sandbox or, with --workdir, from the machine."""

import argparse
import http.client
import json
import os
import socket
import sys

from . import common


class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=15)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


def main(argv):
    parser = argparse.ArgumentParser(
        prog="c8y-register-otp",
        description="Register a device ID with a one-time password in the simulated tenant.")
    parser.add_argument("device_id")
    parser.add_argument("one_time_password")
    parser.add_argument("--expires-in", type=float, metavar="SECONDS",
                        help="the password lapses this many seconds from now")
    parser.add_argument("--workdir", metavar="DIR",
                        help="the sandbox's work directory (from outside the sandbox); "
                             "default: /run/sandbox inside one")
    args = parser.parse_args(argv)
    workdir = args.workdir or common.SANDBOX_DIR
    body = {"device_id": args.device_id, "otp": args.one_time_password}
    if args.expires_in is not None:
        body["expires_in"] = args.expires_in
    connection = _UnixConnection(os.path.join(workdir, "cloud.sock"))
    try:
        connection.request("POST", "/enrollments", json.dumps(body),
                           {"Content-Type": "application/json"})
        response = connection.getresponse()
        answer = response.read().decode("utf-8", "replace")
    except OSError as error:
        print("c8y-register-otp: no simulated tenant at %s: %s" % (workdir, error), file=sys.stderr)
        return 1
    finally:
        connection.close()
    if response.status >= 400:
        print("c8y-register-otp: refused (%d): %s" % (response.status, answer), file=sys.stderr)
        return 1
    print("Registered device %s with its one-time password." % args.device_id)
    return 0


def run():
    sys.exit(main(sys.argv[1:]))
