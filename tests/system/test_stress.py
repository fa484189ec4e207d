"""Stress: five connector instances served at once by the deferred jobs on the event loop
and two host calling threads (the runner's "parallel" op), for a bounded time, while the
simulated Cumulocity sends c8y_SetNebValue operations. Nothing may crash or hang, every
value handed to writeData reaches Cumulocity exactly once, and every cloud write reaches
the host exactly once across all reads."""

import collections
import json
import os
import threading
import time
import traceback

import pytest

import host_driver
from host_driver import NebHost, device, host_document, read_host, run_host, write_host

pytestmark = pytest.mark.runner

EXTERNAL_ID = "neb-stress"
OTP = "otp-neb-stress"
DEVICES = [1, 2, 3, 4, 5]
# All instances share the host's one connector identity, so a cloud write for it goes to
# the instance that owns the connection (the first in the host's list), whose writable
# items the cloud shows.
WRITE_TARGET_DEVICE = DEVICES[0]
WRITE_TARGET = "uid:%d_SETPOINT" % WRITE_TARGET_DEVICE
STRESS_SECONDS = float(os.environ.get("NEB_STRESS_SECONDS", "30"))
REPLY_TIMEOUT = 120  # no reply for this long: the runner hangs
MEASUREMENT = "Stress"


def stress_device(device_id):
    dev = device(device_id=device_id, external_id=EXTERNAL_ID, otp=OTP)
    # One gateway, one position: each instance's location job has real work once.
    dev["settings"].update(location_lat="48.1372", location_lng="11.5756", location_alt="519")
    # Two instances publish for child devices, three for the main device.
    dev["settings"]["use_child_devices"] = "1" if device_id <= 2 else "0"
    dev["items"].append(host_driver.item(device_id * 100 + 10, "%d_SETPOINT" % device_id,
                                         "Setpoint %d" % device_id, access_mode=0))
    return dev


class Values:
    """Hands out distinct measurement values and remembers which write carried which."""

    def __init__(self):
        self.next = 100000

    def write_op(self, device_id, count):
        items = []
        for _ in range(count):
            self.next += 1
            entry = {"item": "%d_TELEMETRY" % device_id, "value": self.next,
                     "sourceItem": {"name": MEASUREMENT}}
            if device_id <= 2:
                entry["sourceDevice"] = {"name": "Pump %d" % (self.next % 3)}
                entry["sourcePlugin"] = {"pluginName": "stress"}
            items.append(entry)
        return {"op": "write", "device": device_id, "items": items}


def batch(number, values):
    """One parallel op: two lists that walk the devices from different ends, so both
    threads often serve the same device at the same moment. Every fourth batch inits
    again, which queues a new round of deferred jobs."""
    a = DEVICES[number % len(DEVICES)]
    b = DEVICES[(number + 2) % len(DEVICES)]
    c = DEVICES[(len(DEVICES) - 1 - number) % len(DEVICES)]
    first = [values.write_op(a, 4), {"op": "read", "device": b}, values.write_op(c, 2),
             {"op": "read", "device": WRITE_TARGET_DEVICE}]
    second = [{"op": "read", "device": WRITE_TARGET_DEVICE}, values.write_op(c, 4),
              {"op": "read", "device": a}, values.write_op(b, 2)]
    if number % 4 == 0:
        second.insert(0, {"op": "init"})
    return {"op": "parallel", "scripts": [first, second]}


def leaf_replies(reply):
    """The write and read replies inside a reply, in order."""
    if reply["op"] == "parallel":
        return [line for lines in reply["scripts"] for line in lines]
    return [reply]


def test_five_devices_on_two_calling_threads_and_the_event_loop(make_sandbox, build, tmp_path):
    # The sandbox's files live under the test's own directory, which nothing else
    # clears while the test runs.
    sb = make_sandbox(workdir=str(tmp_path / "sandbox"))
    sb.add_enrollment(EXTERNAL_ID, OTP)
    write_host(sb, host_document([stress_device(d) for d in DEVICES]))

    # Onboarding is done by a first host process, so the stressed one starts with a
    # connected profile but an empty per-device memory, as after a host restart.
    first = run_host(sb, build, [{"op": "init"}, {"op": "drain"}]
                     + [{"op": "write", "device": d, "items": []} for d in DEVICES]
                     + [{"op": "stop"}, {"op": "unload"}])
    assert first.returncode == 0, first.stderr
    assert [r["result"] for r in first.replies if r["op"] == "write"] == [True] * 5, first.log[-3000:]

    values = Values()
    sent_writes = {}  # value -> (device, batch)
    operations = []   # (cloud operation id, value)
    stop_operations = threading.Event()
    operation_errors = []

    def send_operations():
        number = 0
        while not stop_operations.is_set():
            number += 1
            value = "w%04d" % number
            try:
                op = sb.set_value_operation(EXTERNAL_ID, WRITE_TARGET, value)
                operations.append((op["id"], value))
            except Exception:  # reported after the threads stopped
                operation_errors.append(traceback.format_exc())
                return
            stop_operations.wait(0.4)

    host = NebHost(sb, build, cwd=None, reply_timeout=REPLY_TIMEOUT)
    replies = []
    # Deferred bootstrap and location jobs start at once; meanwhile both calling threads
    # bring every instance up from an empty memory (profile check, connection test).
    host.send({"op": "init"})
    host.send({"op": "parallel", "scripts": [
        [{"op": "write", "device": d, "items": []} for d in DEVICES],
        [{"op": "write", "device": d, "items": []} for d in reversed(DEVICES)]]})
    replies += [host.reply(), host.reply()]
    started = time.monotonic()
    operator = threading.Thread(target=send_operations, daemon=True)
    operator.start()
    number = 0
    in_flight = 0
    try:
        # One batch runs while the next one waits in the pipe, so the threads never idle.
        while True:
            while in_flight < 2 and time.monotonic() - started < STRESS_SECONDS:
                op = batch(number, values)
                for script in op["scripts"]:
                    for step in script:
                        for entry in step.get("items", []):
                            sent_writes[entry["value"]] = (step["device"], number)
                host.send(op)
                number += 1
                in_flight += 1
            if not in_flight:
                break
            replies.append(host.reply())
            in_flight -= 1
    finally:
        stop_operations.set()
        operator.join(30)
    elapsed = time.monotonic() - started
    assert not operation_errors, operation_errors
    assert number >= 5, "only %d batches in %.0f s" % (number, elapsed)

    # Every operation the cloud sent ends; then the target device is read until the
    # spool and the queue are empty.
    sb.wait_for(lambda s: all(o["status"] in ("SUCCESSFUL", "FAILED") for o in s["operations"]),
                timeout=60, what="operations to end")
    for _ in range(3):
        host.send({"op": "read", "device": WRITE_TARGET_DEVICE})
    host.send({"op": "drain"})
    host.send({"op": "stop"})
    host.send({"op": "unload"})
    for _ in range(6):
        replies.append(host.reply())
    assert host.close(check=False, timeout=REPLY_TIMEOUT) == 0, "\n".join(host.stderr[-20:])

    leaves = [leaf for reply in replies for leaf in leaf_replies(reply)]
    ops = collections.Counter(r["op"] for r in replies)
    assert ops["parallel"] == number + 1 and ops["init"] == 1, ops

    # Every write went through; nothing of a cycle was refused.
    failed = [w for w in leaves if w["op"] == "write" and (w["result"] is not True or w["lastError"])]
    assert not failed, failed[:5]
    reads = [r for r in leaves if r["op"] == "read"]
    assert all(r["result"] is True for r in reads), [r for r in reads if r["result"] is not True][:5]

    # Each value handed to writeData is in Cumulocity exactly once.
    expected = sorted(sent_writes)

    def stress_values(state):
        return sorted(m[MEASUREMENT][MEASUREMENT]["value"] for m in state["measurements"]
                      if m["type"] == MEASUREMENT)

    state = sb.wait_for(lambda s: len(stress_values(s)) >= len(expected) and s, timeout=60,
                        what="%d measurements" % len(expected))
    time.sleep(2)  # late duplicates would arrive now
    state = sb.state()
    arrived = collections.Counter(stress_values(state))
    duplicated = {v: n for v, n in arrived.items() if n > 1}
    assert not duplicated, "values published more than once: %s" % sorted(duplicated)[:20]
    assert sorted(arrived) == expected, "lost: %s, unexpected: %s" % (
        sorted(set(expected) - set(arrived))[:20], sorted(set(arrived) - set(expected))[:20])
    # Child values sit on the child devices, the others on the main device.
    children = {mo["id"] for mo in state["managedObjects"]
                if any(ext.startswith(EXTERNAL_ID + ":device:Pump_") for ext in mo["externalIds"])}
    main = sb.device(EXTERNAL_ID, state)["id"]
    for m in state["measurements"]:
        if m["type"] == MEASUREMENT:
            device_id = sent_writes[m[MEASUREMENT][MEASUREMENT]["value"]][0]
            assert (m["source"]["id"] in children) == (device_id <= 2), m
            if device_id > 2:
                assert m["source"]["id"] == main, m

    # Each cloud write reached the host exactly once, on its device's item.
    assert len(operations) >= 10, operations
    statuses = {o["id"]: o["status"] for o in state["operations"]}
    assert all(statuses[op_id] == "SUCCESSFUL" for op_id, _ in operations), statuses
    delivered = collections.Counter()
    for r in reads:
        for item in r["dataItems"]:
            assert (r["device"], item["itemId"], item["values"]["c8y_target"]) == \
                (WRITE_TARGET_DEVICE, WRITE_TARGET_DEVICE * 100 + 10, WRITE_TARGET), item
            delivered[item["values"]["value"]] += 1
    assert {v: n for v, n in delivered.items() if n != 1} == {}
    # A handler that finished after a newer one's write was handed over is dropped as
    # outdated (the item keeps the newer value); every other write arrives, the last
    # created one always.
    with open(os.path.join(sb.workdir, "neb-host.log"), encoding="utf-8") as handle:
        said = [json.loads(line)["message"] for line in handle if line.strip()]
    outdated = {m.rsplit(", operation: ", 1)[1] for m in said
                if m.startswith("Discarding Cumulocity write command older than the last delivered one")}
    assert set(delivered) <= {v for _, v in operations}
    assert sorted(v for op_id, v in operations if v not in delivered) == \
        sorted(v for op_id, v in operations if op_id in outdated)
    assert operations[-1][1] in delivered
    assert host_driver.spool_files(sb) == []

    # The deferred jobs ran while the calling threads worked: some value was published
    # inside the span of a bootstrap job.
    log = [json.loads(line) for line in open(os.path.join(sb.workdir, "neb-host.log"),
                                               encoding="utf-8") if line.strip()]
    messages = [line["message"] for line in log]
    bootstraps = [i for i, m in enumerate(messages)
                  if m.startswith("Executing async Cumulocity connection bootstrap for device id ")]
    inits = sum(1 for leaf in leaves if leaf["op"] == "init")
    assert len(bootstraps) == inits * len(DEVICES)
    overlapped = 0
    for start in bootstraps:
        device_id = messages[start].rsplit(" ", 1)[1]
        end = messages.index("Executing async location resend for device id " + device_id, start)
        overlapped += any(m.startswith("Published to Cumulocity. Topic: te/device/")
                          and "/m/" + MEASUREMENT in m for m in messages[start:end])
    assert overlapped > 0, "no deferred job ran while a calling thread published"
    assert not [m for m in messages if m.startswith("Cumulocity connection bootstrap failed: ")]
    assert not [line for line in log if line["level"] == "error"], \
        [line for line in log if line["level"] == "error"][:5]
    # The host state stayed whole and every instance ends without an error text.
    assert [d["lastError"] for d in read_host(sb)["devices"]] == [""] * len(DEVICES)
    print("stress: %d batches in %.0f s, %d writes carrying %d values, %d reads, %d cloud "
          "writes, %d of %d bootstrap jobs overlapping a publish" % (
              number, elapsed, sum(1 for leaf in leaves if leaf["op"] == "write"),
              len(sent_writes), len(reads), len(operations), overlapped, len(bootstraps)))
