"""Custom operations: definition files under /etc/tedge/operations/c8y, the supported
operations sent to the tenant, and each operation's command.

thin-edge.io: crates/extensions/c8y_mapper_ext/src/operations/handlers/custom_operation.rs and
crates/extensions/c8y_mapper_ext/src/supported_operations/ (definitions, the main device's
folder and a child's own folder), crates/core/tedge_api/src/substitution.rs (`${.payload.PATH}`).

Operations the cloud sends again (Cumulocity sends every operation it still shows PENDING
when the mapper asks at its start, SmartREST 500) run again in a new mapper process; one
process addresses each operation id once (converter.rs, `active_commands`: "<cmd id> is
already addressed"). The status updates (EXECUTING, then SUCCESSFUL or FAILED) are
SmartREST messages on `<prefix>/s/us` that go out through the bridge (converter.rs,
`execute_operation`, mqtt_publisher), which keeps them until the cloud takes them: here each is
sent again, in order, until the tenant takes it. Like the operations themselves, which the
stand-in takes from the tenant directly, they do not pass the local broker.

A command runs at most its definition's `timeout` (default 3600 s), then gets SIGTERM and,
60 s later, SIGKILL. The failure reason is cut with a byte slice at 500
(c8y_api/src/smartrest/smartrest_serializer.rs); where that splits a character the reporting
task panics and the operation stays EXECUTING."""

import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import threading
import time

from . import common
from .cloud_session import log

# One `${...}` expression; what is no payload path stays as written.
PLACEHOLDER = re.compile(r"\$\{([^}]*)\}")


class CustomOperations:
    """Mixed into the mapper: needs self.device_id, self.session, self.supported, self.stopping,
    self.prefix, self.send_to_cloud (the bridge's sending) and self.active_commands (a set).
    Each operation is started at once (not after the one before it has finished)."""

    def definitions(self, device_ext):
        # The main device's definitions sit in operations/c8y itself; a child's only in its own
        # folder operations/c8y/<child external id>/, without falling back to the main device's.
        if device_ext == self.device_id:
            directory = common.OPERATIONS_DIR
        else:
            directory = os.path.join(common.OPERATIONS_DIR, device_ext)
        result = []
        for name, path, definition, error in common.toml_files(directory):
            if error is not None:
                log("WARN operation definition %s is unreadable: %s" % (path, error))
                continue
            exec_table = definition.get("exec")
            if isinstance(exec_table, dict):
                result.append((name, path, exec_table))
        return result

    def publish_supported(self):
        names = sorted({name for name, _, table in self.definitions(self.device_id)
                        if table.get("on_fragment") or name.startswith("c8y_")} | self.builtin_operations)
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
                if not self.address(operation):
                    continue
                threading.Thread(target=self.run_operation, args=(operation,), daemon=True).start()

    def address(self, operation):
        """False for an operation this mapper process has seen already, as thin-edge.io's
        converter skips a command id it keeps among its active commands."""
        cmd_id = "c8y-mapper-%s" % operation.get("id", "")
        if cmd_id in self.active_commands:
            log("%s is already addressed" % cmd_id)
            return False
        self.active_commands.add(cmd_id)
        return True

    def report_status(self, operation_id, body):
        """An operation's status update, as the bridge sends the SmartREST topic: kept until
        the tenant takes it."""
        self.send_to_cloud("PUT", "/devicecontrol/operations/" + operation_id, body,
                           self.prefix + "/s/us")

    def run_operation(self, operation):
        ext = operation.get("externalSource", {}).get("externalId", "")
        if "c8y_LogfileRequest" in operation and ext == self.device_id and self.builtin_operations:
            self.request_log(operation)
            return
        match = None
        for name, path, table in self.definitions(ext):
            fragment = table.get("on_fragment") or name
            if fragment in operation:
                match = (name, path, table)
                break
        if match is None:
            # Nothing answers it: the operation stays PENDING in the cloud.
            log("WARN no handler for operation %s (%s)" % (operation["id"], ", ".join(
                k for k in operation if k.startswith("c8y_"))))
            return
        name, path, table = match
        update = not table.get("skip_status_update", False)
        executing = None
        if update:
            # The command does not wait for EXECUTING to reach the tenant; the result goes
            # after it (converter.rs: the command is spawned, then one task publishes
            # EXECUTING and, when the command ends, the result).
            executing = threading.Thread(target=self.report_status,
                                         args=(operation["id"], {"status": "EXECUTING"}), daemon=True)
            executing.start()
        try:
            argv = command_words(str(table.get("command", "")), operation)
        except ValueError as exc:
            argv = []
            reason = "invalid command in %s: %s" % (path, exc)
        if argv:
            program = shutil.which(argv[0], path=os.environ.get("PATH") or common.STANDARD_PATH) \
                or shutil.which(argv[0], path=common.STANDARD_PATH)
            log("operation %s: %s" % (operation["id"], json.dumps(argv)))
            workdir = tempfile.mkdtemp(prefix="tedge-operation-")
            try:
                # The mapper's own user runs it: no user switch, whoever started the mapper.
                result = run_with_time_limit([program or argv[0]] + argv[1:], workdir,
                                             operation_environment(self.profile),
                                             float(table.get("timeout", OPERATION_TIMEOUT)))
                ok = result.returncode == 0
                reason = failure_reason(result.stderr)
                log("operation %s exit %d stdout=%r stderr=%r" % (
                    operation["id"], result.returncode, result.stdout[-500:], result.stderr[-500:]))
            except FileNotFoundError:
                ok, reason = False, "operation failed: program '%s' not found" % argv[0]
            finally:
                shutil.rmtree(workdir, ignore_errors=True)
        elif not table.get("command"):
            ok, reason = False, "operation definition %s has no command" % path
        else:
            ok = False
        if update and not ok and reason is None:
            # The task that reports the result panicked on the byte slice: nothing is
            # reported and the operation stays EXECUTING.
            log("ERROR operation %s: byte index %d is not a char boundary of the failure reason;"
                " no result reported" % (operation["id"], REASON_LIMIT))
        elif update:
            body = {"status": "SUCCESSFUL"} if ok else {"status": "FAILED", "failureReason": reason}
            executing.join()
            self.report_status(operation["id"], body)


# How long an operation's command may run (the definition's `timeout`, default one hour), and
# how long after SIGTERM it gets before SIGKILL (thin-edge.io's custom_operation.rs with
# tedge_actors' command runner: graceful stop, then kill).
OPERATION_TIMEOUT = 3600
KILL_GRACE_SECONDS = 60


def run_with_time_limit(argv, workdir, environment, timeout, grace=None):
    """Runs the command with its output captured; past the time limit it gets SIGTERM and,
    still running KILL_GRACE_SECONDS later, SIGKILL. The result's stderr then ends with the
    time-out line."""
    grace = KILL_GRACE_SECONDS if grace is None else grace
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=workdir, env=environment)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.terminate()
        try:
            stdout, stderr = process.communicate(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
        stderr += b"operation failed: timed out after %d seconds\n" % timeout
    return subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)


def operation_environment(profile):
    environment = dict(os.environ)
    if profile:
        environment["TEDGE_CLOUD_PROFILE"] = profile
    return environment


# Cumulocity keeps at most this much of a failure reason (thin-edge.io cuts it to fit).
REASON_LIMIT = 500


def failure_reason(stderr):
    """The failure reason thin-edge.io reports: standard error only, its last line, or, when it
    has several lines, the last line, a blank line and all of it; cut to 500 bytes with a byte
    slice (c8y_api/src/smartrest/smartrest_serializer.rs, `&reason[..500]`, in 1.6.0, 2.0.1
    and later). Where byte 500 falls inside a character that slice panics the reporting task:
    None, no result is reported."""
    text = stderr.decode("utf-8", errors="replace").strip() if isinstance(stderr, bytes) \
        else stderr.strip()
    lines = text.splitlines()
    if len(lines) > 1:
        text = lines[-1] + "\n\n" + text
    encoded = text.encode("utf-8")
    if len(encoded) > REASON_LIMIT and (encoded[REASON_LIMIT] & 0xC0) == 0x80:
        return None
    return encoded[:REASON_LIMIT].decode("utf-8")


def command_words(command, payload):
    """The command's words as POSIX shell quoting splits them (no shell runs the command), then
    each `${.payload...}` inside a word replaced by its value."""
    return [fill_placeholders(word, payload) for word in shlex.split(command)]


# A member the payload does not have (as opposed to one that is null).
MISSING = object()


def lookup_value(data, path):
    """The value at path (keys and [n] indices, negative from the end), or MISSING."""
    value = data
    for step in path:
        if isinstance(step, int):
            if not isinstance(value, list) or not -len(value) <= step < len(value):
                return MISSING
        elif not isinstance(value, dict) or step not in value:
            return MISSING
        value = value[step]
    return value


def payload_path(expression):
    """The steps of `.payload.a.b[1]`, or None when the expression is no payload path."""
    if expression == ".payload":
        return []
    if not expression.startswith(".payload."):
        return None
    steps = []
    for part in expression[len(".payload."):].split("."):
        key, bracket, rest = part.partition("[")
        if key:
            steps.append(key)
        while bracket:
            index, closed, rest = rest.partition("]")
            try:
                steps.append(int(index))
            except ValueError:
                return steps + [MISSING]
            if not closed:
                return steps + [MISSING]
            _, bracket, rest = rest.partition("[")
    return steps


def value_text(value):
    """A value as thin-edge.io writes it into a command: a string as it stands, null as `null`,
    a number or boolean as its JSON text, an object or array as compact JSON."""
    if isinstance(value, str):
        return value
    if isinstance(value, float):
        return float_text(value)
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def float_text(number):
    """A double as serde_json writes it (shortest digits; `5.0`, `1e-7`, `1e23`)."""
    if number != number or number in (float("inf"), float("-inf")):
        return "null"
    if number == 0:
        return "-0.0" if str(number).startswith("-") else "0.0"
    sign = "-" if number < 0 else ""
    mantissa, _, exponent = repr(abs(number)).partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    point = len(whole.lstrip("0")) if whole.strip("0") else -(len(fraction) - len(fraction.lstrip("0")))
    point += int(exponent or 0)
    digits = digits.rstrip("0")
    if 0 < point <= 16:
        if len(digits) <= point:
            return sign + digits + "0" * (point - len(digits)) + ".0"
        return sign + digits[:point] + "." + digits[point:]
    if -5 < point <= 0:
        return sign + "0." + "0" * -point + digits
    power = point - 1
    return sign + digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + str(power)


def fill_placeholders(word, payload):
    def replace(match):
        steps = payload_path(match.group(1))
        if steps is None:
            return match.group(0)
        value = lookup_value(payload, steps)
        # An unknown path below .payload gives the empty text, not the placeholder.
        return "" if value is MISSING else value_text(value)
    return PLACEHOLDER.sub(replace, word)
