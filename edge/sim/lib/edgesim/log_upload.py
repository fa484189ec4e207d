"""The mapper's part of log upload, for the main device.

thin-edge.io 1.6.0: crates/extensions/c8y_mapper_ext/src/operations/convert.rs
(`convert_log_metadata`: the agent's `te/device/main///cmd/log_upload` types become the supported
operation c8y_LogfileRequest and SmartREST 118 with the types; `convert_log_upload_request`: a
c8y_LogfileRequest operation becomes the retained command `te/device/main///cmd/log_upload/
c8y-mapper-<operation id>` with `tedgeUrl` `http://127.0.0.1:8000/te/v1/files/<external id>/
log_upload/<type>-<command id>`, `type`, `dateFrom`, `dateTo`, `searchText` (when not empty) and
`lines`), operations/handlers/log_upload.rs with operations/upload.rs (executing -> EXECUTING;
successful -> the file is downloaded from the file transfer service and uploaded as the binary of
a new event whose type and text are the log type, and the operation ends SUCCESSFUL with the
binary's address; failed -> FAILED with the command's reason) and the finished command is
cleared (an empty retained message)."""

import datetime
import json
import urllib.error
import urllib.request

from . import common
from .cloud_session import log

COMMANDS = "te/device/main///cmd/log_upload"
COMMAND_PREFIX = "c8y-mapper-"
FILE_TRANSFER_HOST = "127.0.0.1:8000"


class LogUpload:
    """Mixed into the mapper: needs self.client, self.session, self.device_id, self.supported."""

    builtin_operations = frozenset()
    log_requests = {}

    def handle_log_upload(self, topic, payload):
        """True when the message is log upload's."""
        if topic == COMMANDS:
            types = json.loads(payload or b"{}").get("types", [])
            # The agent always has a list (it writes a default one where there is none); an empty
            # one offers nothing.
            offered = frozenset({"c8y_LogfileRequest"}) if types else frozenset()
            if offered != self.builtin_operations:
                self.builtin_operations = offered
                self.supported = None
            if types:
                self.session.request("POST", "/_edge/smartrest", {"lines": [",".join(["118"] + list(types))]})
            return True
        if not topic.startswith(COMMANDS + "/" + COMMAND_PREFIX):
            return False
        if payload:
            self.log_upload_state(topic, topic.rsplit("/", 1)[1], json.loads(payload))
        return True

    def request_log(self, operation):
        request = operation.get("c8y_LogfileRequest") or {}
        self.log_requests[operation["id"]] = request
        cmd_id = COMMAND_PREFIX + operation["id"]
        log_type = str(request.get("logFile", ""))
        command = {"status": "init",
                   "tedgeUrl": "http://%s/te/v1/files/%s/log_upload/%s-%s" % (
                       FILE_TRANSFER_HOST, self.device_id, log_type, cmd_id),
                   "type": log_type, "dateFrom": request.get("dateFrom"), "dateTo": request.get("dateTo"),
                   "lines": request.get("maximumLines")}
        if request.get("searchText"):
            command["searchText"] = request["searchText"]
        self.client.publish(COMMANDS + "/" + cmd_id, json.dumps(command), qos=1, retain=True)

    def log_upload_state(self, topic, cmd_id, command):
        op_id = cmd_id[len(COMMAND_PREFIX):]
        op_path = "/devicecontrol/operations/" + op_id
        status = command.get("status")
        if status == "executing":
            self.session.request("PUT", op_path, {"status": "EXECUTING"})
            return
        if status == "successful":
            body = self.upload_log(command, self.log_requests.get(op_id, {}))
        elif status == "failed":
            body = {"status": "FAILED", "failureReason": str(command.get("reason", ""))}
        else:
            return
        self.session.request("PUT", op_path, body)
        self.client.publish(topic, b"", qos=1, retain=True)

    def upload_log(self, command, request):
        try:
            with urllib.request.urlopen(command.get("tedgeUrl", ""), timeout=30) as response:
                data = response.read()
        except (OSError, ValueError, urllib.error.URLError) as exc:
            return {"status": "FAILED",
                    "failureReason": "tedge-mapper-c8y failed to download log from file transfer service: %s"
                                     % exc}
        log_type = str(command.get("type", ""))
        now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
        status, event = self.session.request("POST", "/event/events", {
            "type": log_type, "text": log_type, "time": now.replace("+00:00", "Z"),
            "source": {"id": self.session.mo_id}})
        if status != 201:
            raise common.CloudError("event for the log not created: HTTP %s" % status, status)
        status, _, _ = self.session.request("POST", "/event/events/%s/binaries" % event["id"], data, raw=True,
                                            headers={"Content-Type": "text/plain", "Accept": "application/json"})
        if status != 201:
            return {"status": "FAILED", "failureReason": "Could not upload log file to C8y: HTTP %s" % status}
        log("log %s uploaded as the binary of event %s" % (log_type, event["id"]))
        url = "%s/event/events/%s/binaries" % (self.settings["url"].rstrip("/"), event["id"])
        if "://" not in url:
            url = "https://" + url
        return {"status": "SUCCESSFUL", "c8y_LogfileRequest": dict(request, file=url)}
