"""Custom operations: definition files under /etc/tedge/operations/c8y, the supported
operations sent to the tenant, and each operation's command.

thin-edge.io: crates/extensions/c8y_mapper_ext/src/operations/handlers/custom_operation.rs and
crates/extensions/c8y_mapper_ext/src/supported_operations/ (definitions, the main device's
folder and a child's own folder), crates/core/tedge_api/src/substitution.rs (`${.payload.PATH}`)."""

import json
import os
import pwd
import re
import shlex
import shutil
import subprocess
import threading
import time
import tomllib

from . import common
from .cloud_session import log

PLACEHOLDER = re.compile(r"\$\{\.payload((?:\.[^.}]+)*)\}")
# thin-edge.io runs operation commands as its own user, never as root.
OPERATION_USER = "tedge"


class CustomOperations:
    """Mixed into the mapper: needs self.device_id, self.session, self.supported and self.stopping.
    Each operation is started at once (not after the one before it has finished)."""

    def definitions(self, device_ext):
        directories = [common.OPERATIONS_DIR]
        if device_ext != self.device_id:
            directories.insert(0, os.path.join(common.OPERATIONS_DIR, device_ext))
        result = []
        for directory in directories:
            try:
                names = sorted(os.listdir(directory))
            except OSError:
                continue
            for name in names:
                path = os.path.join(directory, name)
                if not os.path.isfile(path):
                    continue
                try:
                    with open(path, "rb") as handle:
                        definition = tomllib.load(handle)
                except (OSError, tomllib.TOMLDecodeError) as exc:
                    log("WARN operation definition %s is unreadable: %s" % (path, exc))
                    continue
                exec_table = definition.get("exec")
                if isinstance(exec_table, dict):
                    result.append((name, path, exec_table))
            if result:
                break
        return result

    def publish_supported(self):
        names = sorted({name for name, _, table in self.definitions(self.device_id)
                        if table.get("on_fragment") or name.startswith("c8y_")})
        if names != self.supported:
            try:
                self.session.request("POST", "/_edge/smartrest",
                                     {"lines": [",".join(["114"] + names)]})
                self.supported = names
            except common.CloudError:
                pass

    def operations_loop(self):
        while not self.stopping:
            try:
                self.publish_supported()
                status, body = self.session.request("GET", "/_edge/operations?wait=2", timeout=15)
            except common.CloudError:
                time.sleep(1)
                continue
            if status != 200:
                time.sleep(1)
                continue
            for operation in body.get("operations", []):
                threading.Thread(target=self.run_operation, args=(operation,), daemon=True).start()

    def run_operation(self, operation):
        ext = operation.get("externalSource", {}).get("externalId", "")
        match = None
        for name, path, table in self.definitions(ext):
            fragment = table.get("on_fragment") or name
            if fragment in operation:
                match = (name, path, table)
                break
        if match is None:
            log("WARN no handler for operation %s (%s)" % (operation["id"], ", ".join(
                k for k in operation if k.startswith("c8y_"))))
            return
        name, path, table = match
        update = not table.get("skip_status_update", False)
        op_path = "/devicecontrol/operations/" + operation["id"]
        if update:
            self.session.request("PUT", op_path, {"status": "EXECUTING"})
        try:
            argv = [fill_placeholders(word, operation) for word in shlex.split(str(table.get("command", "")))]
        except ValueError as exc:
            argv = []
            reason = "invalid command in %s: %s" % (path, exc)
        if argv:
            program = shutil.which(argv[0], path=os.environ.get("PATH") or common.STANDARD_PATH) \
                or shutil.which(argv[0], path=common.STANDARD_PATH)
            log("operation %s: %s" % (operation["id"], json.dumps(argv)))
            try:
                result = subprocess.run([program or argv[0]] + argv[1:], stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True,
                                        timeout=float(table.get("timeout", 3600)),
                                        **operation_user())
                ok = result.returncode == 0
                reason = "operation failed with exit status %d: %s" % (
                    result.returncode, (result.stderr or result.stdout).strip()[-500:])
                log("operation %s exit %d stdout=%r stderr=%r" % (
                    operation["id"], result.returncode, result.stdout[-500:], result.stderr[-500:]))
            except FileNotFoundError:
                ok, reason = False, "operation failed: program '%s' not found" % argv[0]
            except KeyError:
                ok, reason = False, "operation failed: user '%s' not found" % OPERATION_USER
            except subprocess.TimeoutExpired:
                ok, reason = False, "operation failed: timed out"
        elif not table.get("command"):
            ok, reason = False, "operation definition %s has no command" % path
        else:
            ok = False
        if update:
            body = {"status": "SUCCESSFUL"} if ok else {"status": "FAILED", "failureReason": reason}
            self.session.request("PUT", op_path, body)


def operation_user():
    """subprocess arguments that drop to thin-edge.io's user; KeyError when it is absent.
    A mapper that is not root already runs as some unprivileged user and keeps it."""
    if os.geteuid() != 0:
        return {}
    entry = pwd.getpwnam(OPERATION_USER)
    return {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": [], "cwd": "/",
            "env": dict(os.environ, HOME=entry.pw_dir or "/", USER=OPERATION_USER,
                        LOGNAME=OPERATION_USER)}


def lookup_value(data, path):
    value = data
    for key in path:
        if isinstance(value, dict) and key in value:
            value = value[key]
        else:
            return None
    return value


def fill_placeholders(word, payload):
    def replace(match):
        keys = [k for k in match.group(1).split(".") if k]
        value = lookup_value(payload, keys)
        if value is None and keys:
            return match.group(0)
        if isinstance(value, str):
            return value
        return json.dumps(value, separators=(",", ":"))
    return PLACEHOLDER.sub(replace, word)
