#!/usr/bin/env python3
"""Spools one c8y_SetNebValue operation for the NEB Cumulocity connector.

thin-edge.io runs this with the external id of the device the operation was
created for, the target item and the value, then the operation's id and
creation time, then the operation's c8y_SetNebValue fragment as JSON text. The
command is left as one JSON file in SPOOL_DIR; the connector takes it in on its
next read. Only while the connector's record in SPOOL_DIR shows that a NEB host
reads there: otherwise the command is refused, so the cloud never shows a write
as done that no host will take in.
"""

import datetime
import json
import os
import pwd
import stat
import sys
import time
import traceback
import uuid

# @NEB_SHARED_CONSTANTS@ SPOOL_DIR SPOOL_MODE STATE_PATH THIN_EDGE_USER INTAKE_RECORD

# The user the connector runs as; the connector writes its own here.
HOST_UID = 0

# What some thin-edge.io versions leave in an argument when the operation lacks
# the member: the placeholder as the definition wrote it. Current ones leave
# the empty text, and a null member arrives as the text "null"; only the
# fragment argument tells those apart from an empty or "null" value.
UNFILLED = (
    "${.payload.externalSource.externalId}",
    "${.payload.c8y_SetNebValue.target}",
    "${.payload.c8y_SetNebValue.value}",
    "${.payload.id}",
    "${.payload.creationTime}",
    "${.payload.c8y_SetNebValue}",
)
ARGUMENT_COUNTS = (3, 5, 6)
FRAGMENT_ARGUMENT = 5
# A member the fragment does not have, told apart from one that is null.
ABSENT = object()


# thin-edge.io cuts an operation's failure reason at this byte and reports no
# result at all where the cut would split a character; with several lines it
# reports the last one and then all of them again. Every reason therefore goes
# out as one line of at most this many bytes, cut on a character boundary.
REASON_BYTES = 500


def reason_line(message):
    line = " ".join(part.strip() for part in message.splitlines() if part.strip())
    cut = line.encode("utf-8", errors="replace")[:REASON_BYTES]
    return cut.decode("utf-8", errors="ignore")


def fail(message):
    sys.stderr.write(reason_line(message) + "\n")
    sys.exit(1)


def report_crash(kind, error, trace):
    """An unexpected error as a reason: the error first, then where it happened."""
    where = traceback.format_tb(trace)
    sys.stderr.write(reason_line("".join(traceback.format_exception_only(kind, error))
                                 + "".join(reversed(where))) + "\n")


sys.excepthook = report_crash


def trusted_writer(uid):
    # The same writers the connector trusts: root, the connector's user and
    # thin-edge.io's user by name (absent: no one).
    if uid == 0 or uid == HOST_UID:
        return True
    try:
        return uid == pwd.getpwnam(THIN_EDGE_USER).pw_uid
    except KeyError:
        return False


def ensure_spool_dir():
    # Made closed to other users with the sticky bit, as the connector keeps
    # it: its own group may spool (the connector then gives it thin-edge.io's
    # group), and each writer can only remove its own files. The directory is
    # opened without following a link and judged on what was opened; the
    # command goes into that very directory.
    try:
        os.mkdir(SPOOL_DIR, 0o700)
        created = True
    except FileExistsError:
        created = False
    try:
        handle = os.open(SPOOL_DIR, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        # Anyone may create the path in /var/tmp first; a link or something
        # else would hand the command to whoever made it.
        fail("Spool directory is not trusted: " + SPOOL_DIR)
    if not trusted_writer(os.fstat(handle).st_uid):
        os.close(handle)
        fail("Spool directory is not trusted: " + SPOOL_DIR)
    if created:
        os.chmod(handle, SPOOL_MODE)
    return handle


# The connector never writes a bigger catalogue; a bigger file is not its own.
MAX_STATE_BYTES = 64 * 1024 * 1024
MAX_RECORD_BYTES = 4096


# What read_connector_file gives for an entry at the name that is not the
# connector's own file.
NOT_OWN = object()


def read_connector_file(path, max_bytes, directory=None):
    # Only a regular file the connector wrote counts: root's or the connector's
    # user's, not thin-edge.io's (it spools, it never writes these), with one
    # name, as the connector itself judges its files; opened without following
    # a link or blocking on a fifo, relative to the given open directory if
    # any. A JSON object; None when nothing is there; NOT_OWN for anything else.
    try:
        handle = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=directory)
    except FileNotFoundError:
        return None
    except OSError:
        return NOT_OWN
    try:
        status = os.fstat(handle)
        if (not stat.S_ISREG(status.st_mode) or status.st_uid not in (0, HOST_UID)
                or status.st_nlink != 1):
            return NOT_OWN
        with os.fdopen(handle, "rb") as stream:
            handle = None
            text = stream.read(max_bytes + 1)
        if len(text) > max_bytes:
            return NOT_OWN
        document = json.loads(text.decode("utf-8"))
    except (OSError, ValueError, RecursionError):
        return NOT_OWN
    finally:
        if handle is not None:
            os.close(handle)
    return document if isinstance(document, dict) else NOT_OWN


def read_catalogue():
    # Anything but the connector's own catalogue means its intake decides alone.
    document = read_connector_file(STATE_PATH, MAX_STATE_BYTES)
    return None if document is NOT_OWN else document


def utc_time(text):
    """The UTC time of the connector's ISO-8601 text, as seconds since the epoch; None for
    anything else."""
    if not isinstance(text, str) or not text.endswith("Z"):
        return None
    try:
        moment = datetime.datetime.strptime(text[:-1], "%Y-%m-%dT%H:%M:%S.%f")
    except ValueError:
        return None
    return moment.replace(tzinfo=datetime.timezone.utc).timestamp()


def check_reader(directory):
    # A command no NEB host takes in would show SUCCESSFUL and be lost: the
    # host stopped, the plug-in removed, or the host runs with a /tmp of its
    # own (systemd PrivateTmp=yes) and never sees this directory. The
    # connector records each pass here, at most once a minute, with the age
    # after which the record counts as stale.
    # Three cases apart: no record (no host ever read here), one that is not
    # the connector's own (another account put it there; the host replaces
    # it at its next pass), and a stale one (the host stopped reading).
    record = read_connector_file(INTAKE_RECORD, MAX_RECORD_BYTES, directory)
    if record is None:
        fail("No NEB host has read cloud write commands ever (is the host's /tmp private?)")
    read_at = utc_time(record.get("read_at")) if record is not NOT_OWN else None
    bound = record.get("stale_after_seconds") if record is not NOT_OWN else None
    if read_at is None or isinstance(bound, bool) or not isinstance(bound, int) or bound <= 0:
        fail("The NEB host's intake record is not its own: " + os.path.join(SPOOL_DIR, INTAKE_RECORD))
    if abs(time.time() - read_at) > bound:
        fail("No NEB host has read cloud write commands since " + record["read_at"])


def device_catalogue(external_id):
    document = read_catalogue()
    if document is None:
        return None
    devices = document.get("devices")
    if not isinstance(devices, dict):
        return None
    entry = devices.get(external_id)
    if not isinstance(entry, dict) or not isinstance(entry.get("targets"), dict):
        return None
    return entry


def names_target(entry, target):
    # The connector's naming rules: target id, "uid:" form, bare uid, then a
    # name that exactly one writable item carries.
    targets = entry["targets"]
    if target in targets:
        return True
    uid = target[4:].strip() if target.startswith("uid:") else target
    if uid:
        for member in targets.values():
            if isinstance(member, dict) and member.get("uid") == uid:
                return True
    names = entry.get("names")
    if isinstance(names, dict):
        return names.get(target) == 1
    matches = [m for m in targets.values() if isinstance(m, dict)
               and isinstance(m.get("name"), str) and m["name"].strip() == target]
    return len(matches) == 1


def argument(arguments, position):
    if position >= len(arguments) or arguments[position] == UNFILLED[position]:
        return None
    return arguments[position]


def finite_number(text):
    number = float(text)
    if number != number or number in (float("inf"), float("-inf")):
        raise ValueError("number out of range: " + text)
    return number


def whole_number(text):
    # Beyond 64 bits the connector reads an integer as a double, too.
    number = int(text)
    return number if -2 ** 63 <= number < 2 ** 63 else finite_number(text)


def reject_constant(name):
    raise ValueError("not JSON: " + name)


def operation_fragment(arguments):
    """The operation's c8y_SetNebValue members when the fragment argument is a
    JSON object; None otherwise (an older definition, or the fragment is no
    object), and the positional arguments count."""
    text = argument(arguments, FRAGMENT_ARGUMENT)
    if text is None:
        return None
    # NaN, Infinity and numbers beyond a double are not JSON to the connector
    # either.
    try:
        document = json.loads(text, parse_float=finite_number, parse_int=whole_number,
                              parse_constant=reject_constant)
    except (ValueError, RecursionError):
        return None
    return document if isinstance(document, dict) else None


def number_text(number):
    # The connector's text of a JSON number: whole numbers in full, others in
    # the fewest digits that read back the same, an exponent without padding.
    if isinstance(number, int):
        return str(number)
    if number == 0:
        return "0"
    if number.is_integer():
        return "%.0f" % number
    mantissa, _, power = repr(number).partition("e")
    if not power:
        return mantissa
    sign = "-" if power.startswith("-") else ""
    return mantissa + "e" + sign + (power.lstrip("+-").lstrip("0") or "0")


def member_text(member):
    """A fragment member as the argument thin-edge.io would have filled in, but
    with numbers and booleans as the connector's intake writes them; ABSENT and
    None stay as they are."""
    if member is ABSENT or member is None or isinstance(member, str):
        return member
    if isinstance(member, bool):
        return "true" if member else "false"
    if isinstance(member, (int, float)):
        return number_text(member)
    return json.dumps(member, separators=(",", ":"), ensure_ascii=False)


def target_and_value(arguments):
    """The target and the value: from the fragment when there is one, else from
    the positional arguments. The value is ABSENT when the operation has none
    and None when it is null."""
    fragment = operation_fragment(arguments)
    if fragment is None:
        value = argument(arguments, 2)
        return argument(arguments, 1), ABSENT if value is None else value
    target = fragment.get("target")
    # A target is a name: a list or an object names nothing.
    target = member_text(target) if isinstance(target, (str, int, float)) else None
    return target, member_text(fragment.get("value", ABSENT))


def spool(directory, command):
    # Final names sort in creation order to the millisecond; the UUID keeps two
    # commands of the same millisecond apart.
    name = "cmd-%d-%s.json" % (time.time_ns() // 1000000, uuid.uuid4().hex)
    # The reader skips "neb-op-" names, so a half-written file is never taken.
    temp_name = "neb-op-%s.json" % uuid.uuid4().hex
    handle = os.open(temp_name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600,
                     dir_fd=directory)
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as stream:
            stream.write(json.dumps(command, separators=(",", ":"), ensure_ascii=True))
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temp_name, name, src_dir_fd=directory, dst_dir_fd=directory)
        # The cloud shows the write as done once this ends: its name must be on
        # disk too, or a power cut could still take it.
        os.fsync(directory)
    except BaseException:
        try:
            os.unlink(temp_name, dir_fd=directory)
        except OSError:
            pass
        raise


def main(arguments):
    if len(arguments) not in ARGUMENT_COUNTS:
        fail("Expected external id, target, and value arguments")
    external_id = (argument(arguments, 0) or "").strip()
    target, value = target_and_value(arguments)
    target = (target or "").strip()
    if not external_id:
        fail("Device external id is required")
    if not target:
        fail("Target is required")
    # An empty value is a write; only an operation without one is not.
    if value is ABSENT:
        fail("Value is required")
    if value is None:
        fail("Value must not be null")

    entry = device_catalogue(external_id)
    if entry is not None and not names_target(entry, target):
        fail("Target is not a writable item of device " + external_id + ": " + target)

    directory = ensure_spool_dir()
    check_reader(directory)
    spool(directory, {
        "device_external_id": external_id,
        "target": target,
        "value": value,
        "created_at": time.time(),
        "operation_id": (argument(arguments, 3) or "").strip(),
        "creation_time": (argument(arguments, 4) or "").strip(),
    })
    os.close(directory)
    print("Accepted target " + target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
