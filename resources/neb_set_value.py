#!/usr/bin/env python3
"""Spools one c8y_SetNebValue operation for the NEB Cumulocity connector.

thin-edge.io runs this with three arguments: the external id of the device the
operation was created for, the target item and the value. The command is left
as one JSON file in SPOOL_DIR; the connector takes it in on its next read.
"""

import json
import os
import sys
import tempfile
import time
import uuid

SPOOL_DIR = "/tmp/cumulocity_write_commands"


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


def spool(command):
    # Final names sort in creation order to the millisecond; the UUID keeps two
    # commands of the same millisecond apart.
    name = "cmd-%d-%s.json" % (time.time_ns() // 1000000, uuid.uuid4().hex)
    # The reader skips "neb-op-" names, so a half-written file is never taken.
    handle, temp_path = tempfile.mkstemp(prefix="neb-op-", suffix=".json", dir=SPOOL_DIR)
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as stream:
            stream.write(json.dumps(command, separators=(",", ":"), ensure_ascii=True))
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temp_path, os.path.join(SPOOL_DIR, name))
    except BaseException:
        try:
            os.unlink(temp_path)
        except OSError:
            pass
        raise


def main(arguments):
    if len(arguments) != 3:
        fail("Expected external id, target, and value arguments")
    external_id = arguments[0].strip()
    target = arguments[1].strip()
    value = arguments[2]
    if not external_id:
        fail("Device external id is required")
    if not target:
        fail("Target is required")

    os.makedirs(SPOOL_DIR, exist_ok=True)
    spool({
        "device_external_id": external_id,
        "target": target,
        "value": value,
        "created_at": time.time(),
    })
    print("Accepted target " + target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
