"""tedge-agent's log upload and the file transfer service it serves, as far as the main device needs.

Log types (thin-edge.io 1.6.0: crates/extensions/tedge_log_manager/src/manager/config.rs and
src/actor.rs): the `[[files]]` tables (`type`, `path`, a glob) of
/etc/tedge/plugins/tedge-log-plugin.toml; the sorted types are published, retained, as
`te/device/main///cmd/log_upload` `{"types":[…]}`, again whenever the file changes.

A `log_upload` command (`te/device/main///cmd/log_upload/<id>`, retained): init or scheduled ->
executing; the files of its type modified since `dateFrom`, newest first, each contributing its
last lines (with `searchText`: the lines holding it) until `lines` are taken
(manager/log_utils.rs), are PUT to the command's `tedgeUrl` -> successful; no such file ->
failed "Failed to initiate log file upload: No logs found for log type \"<type>\"".

A workflow `/etc/tedge/operations/*.toml` with `operation = "log_upload"` rules the command instead
(crates/core/tedge_api/src/workflow/: `script` with `${.payload.PATH}` words and `on_success`,
`on_exit.N`, `on_error`; `action = "proceed"`; `operation = "builtin:log_upload"` with `on_exec`
followed by `action = "await-operation-completion"`; `action = "cleanup"` in the final states). Its
scripts run as the agent's user (the tedge-agent unit's `User=tedge`; here whoever started it).

The file transfer service (crates/core/tedge_agent/src/file_transfer_server/): HTTP on
127.0.0.1:8000, `PUT`/`GET`/`DELETE /te/v1/files/<path>`; kept in memory here."""

import datetime
import glob
import http.server
import json
import os
import shlex
import subprocess
import threading
import time
import tomllib

from . import common

PLUGIN_CONFIG = "/etc/tedge/plugins/tedge-log-plugin.toml"
WORKFLOWS_DIR = "/etc/tedge/operations"
COMMANDS = "te/device/main///cmd/log_upload"
FILE_TRANSFER = ("127.0.0.1", 8000)
FILES_PREFIX = "/te/v1/files/"
STORED = {}


def log(message):
    print("%s tedge-agent %s" % (time.strftime("%H:%M:%S"), message), flush=True)


def file_entries():
    try:
        with open(PLUGIN_CONFIG, "rb") as handle:
            files = tomllib.load(handle).get("files", [])
    except (OSError, tomllib.TOMLDecodeError):
        return []
    return [f for f in files if isinstance(f, dict) and isinstance(f.get("type"), str)
            and isinstance(f.get("path"), str)]


def log_types():
    return sorted({f["type"] for f in file_entries()})


def parse_time(text):
    try:
        return datetime.datetime.fromisoformat(str(text).replace("Z", "+00:00")).timestamp()
    except ValueError:
        return 0.0


def collect(payload):
    """The upload's text, or raises LookupError when no file of the type is recent enough."""
    since = parse_time(payload.get("dateFrom", "1970-01-01T00:00:00Z"))
    paths = [p for f in file_entries() if f["type"] == payload.get("type") for p in glob.glob(f["path"])]
    dated = sorted(((os.path.getmtime(p), p) for p in paths if os.path.isfile(p)), reverse=True)
    dated = [p for mtime, p in dated if mtime >= since]
    if not dated:
        raise LookupError("No logs found for log type \"%s\"" % payload.get("type"))
    wanted = int(payload.get("lines") or 1000)
    search = payload.get("searchText") or ""
    parts = []
    for path in dated:
        if wanted <= 0:
            break
        with open(path, encoding="utf-8", errors="replace") as handle:
            lines = [l for l in handle.read().splitlines(True) if search in l]
        taken = lines[-wanted:]
        wanted -= len(taken)
        parts.append("".join(taken))
    return "".join(parts)


def builtin(payload):
    """Runs the builtin log upload; returns None or the failure reason."""
    try:
        text = collect(payload)
    except (LookupError, OSError) as exc:
        return "Failed to initiate log file upload: %s" % (exc.args[0] if isinstance(exc, LookupError) else exc)
    url = str(payload.get("tedgeUrl", ""))
    result = subprocess.run(["curl", "-sS", "-f", "-X", "PUT", "--data-binary", "@-", url],
                            input=text.encode("utf-8"), capture_output=True, check=False, timeout=30)
    if result.returncode != 0:
        return "Failed to upload log to file-transfer service: %s" % result.stderr.decode(errors="replace").strip()
    return None


def workflow():
    for name, _, definition, _ in common.toml_files(WORKFLOWS_DIR):
        if name.endswith(".toml") and definition is not None and definition.get("operation") == "log_upload":
            return definition
    return None


def substitute(word, payload):
    prefix = "${.payload."
    while prefix in word:
        start = word.index(prefix)
        end = word.find("}", start)
        if end < 0:
            break
        value = payload.get(word[start + len(prefix):end], "")
        word = word[:start] + (value if isinstance(value, str) else json.dumps(value)) + word[end + 1:]
    return word


def handler_target(handler, default_reason):
    if isinstance(handler, dict):
        return handler.get("status", "failed"), handler.get("reason", default_reason)
    return handler, default_reason


class LogManager:
    def __init__(self, client):
        self.client = client
        self.announced = None
        self.busy = set()

    def publish(self, topic, payload):
        self.client.publish(topic, json.dumps(payload), qos=1, retain=True)

    def announce(self):
        types = log_types()
        if types != self.announced:
            self.client.publish(COMMANDS, json.dumps({"types": types}), qos=1, retain=True)
            self.announced = types

    def watch(self):
        while True:
            self.announce()
            time.sleep(1)

    def observe(self, topic, raw):
        if not topic.startswith(COMMANDS + "/") or not raw:
            return
        try:
            payload = json.loads(raw)
        except ValueError:
            return
        if payload.get("status") == "init" and topic not in self.busy:
            self.busy.add(topic)
            threading.Thread(target=self.run, args=(topic, payload), daemon=True).start()

    def move(self, topic, payload, status, reason=None):
        payload = dict(payload, status=status)
        if reason is not None:
            payload["reason"] = reason
        self.publish(topic, payload)
        return payload

    def run(self, topic, payload):
        try:
            definition = workflow()
            if definition is None:
                payload = self.move(topic, payload, "executing")
                reason = builtin(payload)
                self.move(topic, payload, "failed" if reason else "successful", reason)
            else:
                self.follow(definition, topic, payload)
        finally:
            self.busy.discard(topic)

    def follow(self, definition, topic, payload):
        state = "init"
        while state not in ("successful", "failed"):
            step = definition.get(state, {})
            reason = None
            if "script" in step:
                words = [substitute(w, payload) for w in shlex.split(step["script"])]
                log("log_upload %s: %s" % (state, json.dumps(words)))
                try:
                    code = subprocess.run(words, capture_output=True, check=False, timeout=600).returncode
                except OSError as exc:
                    code, reason = -1, str(exc)
                handlers = {str(k): v for k, v in step.get("on_exit", {}).items()}
                if code == 0 and "on_success" in step:
                    handler = step["on_success"]
                elif str(code) in handlers:
                    handler = handlers[str(code)]
                else:
                    handler = step.get("on_error", handlers.get("_", "failed"))
                state, reason = handler_target(handler, reason or "%s returned exit code %d" % (
                    words[0] if words else "script", code))
            elif step.get("operation") == "builtin:log_upload":
                payload = self.move(topic, payload, step.get("on_exec", "executing"))
                reason = builtin(payload)
                waiting = definition.get(payload["status"], {})
                handler = waiting.get("on_error", "failed") if reason else waiting.get("on_success", "successful")
                state, reason = handler_target(handler, reason)
            elif step.get("action") == "proceed":
                state = step.get("on_success", "failed")
            else:
                state, reason = "failed", "no action for the state %s" % state
            payload = self.move(topic, payload, state, reason if state == "failed" else None)


class FileTransfer(http.server.BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):  # noqa: D102 - http.server API
        pass

    def _path(self):
        return self.path.split("?", 1)[0][len(FILES_PREFIX):] if self.path.startswith(FILES_PREFIX) else None

    def _answer(self, status, data=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_PUT(self):  # noqa: N802 - http.server API
        path = self._path()
        data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if path is None:
            return self._answer(404)
        STORED[path] = data
        return self._answer(201)

    def do_GET(self):  # noqa: N802 - http.server API
        path = self._path()
        return self._answer(200, STORED[path]) if path in STORED else self._answer(404)

    def do_DELETE(self):  # noqa: N802 - http.server API
        STORED.pop(self._path(), None)
        return self._answer(202)


def serve_file_transfer():
    try:
        server = common.ServiceHTTPServer(FILE_TRANSFER, FileTransfer)
    except OSError as exc:
        log("file transfer service not started: %s" % exc)
        return
    threading.Thread(target=server.serve_forever, daemon=True).start()
