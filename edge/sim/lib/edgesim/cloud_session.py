"""The mapper's connection to the simulated tenant: the cloud side of thin-edge.io's built-in
bridge (thin-edge.io: crates/extensions/tedge_mqtt_bridge/src/lib.rs, the bridge's cloud
connection, and crates/extensions/c8y_auth_proxy for the token it shares with the proxy)."""

import threading
import time

from . import common


def log(message):
    print("%s %s" % (time.strftime("%Y-%m-%dT%H:%M:%S"), message), flush=True)


class Session:
    """The mapper's authenticated connection to the cloud."""

    def __init__(self, settings, profile):
        self.settings = settings
        self.profile = profile
        self.token = None
        self.mo_id = None
        self.lock = threading.Lock()
        self.status_path = "%s/mapper-%s.status" % (common.EDGE_RUN, profile or "c8y")

    def _status(self, text):
        try:
            with open(self.status_path, "w", encoding="utf-8") as handle:
                handle.write(text)
        except OSError:
            pass

    def open(self):
        with self.lock:
            if self.token:
                return True
            try:
                with open(self.settings["device.cert_path"], encoding="utf-8") as handle:
                    pem = handle.read()
            except OSError as exc:
                log("ERROR cannot read the device certificate: %s" % exc)
                return False
            try:
                status, body = common.cloud_request(
                    "POST", "/_edge/session",
                    {"device_id": self.settings["device.id"], "certificate": pem,
                     "tenant": self.settings["url"], "profile": self.profile, "client": "mapper"},
                    tenant=self.settings["url"])
            except common.CloudError as exc:
                log("ERROR cloud connection failed: %s" % exc)
                self._status("disconnected")
                return False
            if status != 200:
                log("ERROR cloud rejected the connection (%d): %s"
                    % (status, common.error_text(body, "")))
                self._status("disconnected")
                return False
            self.token, self.mo_id = body["token"], body["managedObjectId"]
            log("connected to %s as %s (managed object %s)"
                % (self.settings["url"], self.settings["device.id"], self.mo_id))
            self._status("connected")
            return True

    def drop(self):
        with self.lock:
            self.token = None

    def request(self, method, path, body=None, raw=False, timeout=10.0, headers=None):
        """Authenticated request; reopens the session once on 401. Raises CloudError."""
        for attempt in (1, 2):
            if not self.open():
                raise common.CloudError("not connected to Cumulocity", 503)
            result = common.cloud_request(method, path, body, token=self.token,
                                          tenant=self.settings["url"], raw=raw, timeout=timeout,
                                          headers=headers)
            if result[0] == 401 and attempt == 1:
                self.drop()
                continue
            return result
        return result
