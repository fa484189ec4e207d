"""Cloud-to-device writes driven through neb-host: the writable-item catalogue in the
simulated Cumulocity, a c8y_SetNebValue operation run by thin-edge.io through the installed
definition and handler, and its value handed to the host by the next read of its device."""

import json
import re
import time

import pytest

import host_driver
from host_driver import (BOOT, EXTERNAL_ID, INTAKE_RECORD, MAPPER, PROFILE, SPOOL, WRITER_ID, NebHost,
                         Run, device, host_document, item, kill_all, onboarded, ownership_refusal,
                         read_host, run_host, runner_command, set_value, spool_files, wait_until, write,
                         write_host, write_script)

pytestmark = pytest.mark.runner

DEFINITION = ("[exec]\n"
              "topic = \"c8y/devicecontrol/notifications\"\n"
              "on_fragment = \"c8y_SetNebValue\"\n"
              "command = \"python3 /etc/tedge/operations/neb_set_value.py "
              "'${.payload.externalSource.externalId}' '${.payload.c8y_SetNebValue.target}' "
              "'${.payload.c8y_SetNebValue.value}' '${.payload.id}' '${.payload.creationTime}' "
              "'${.payload.c8y_SetNebValue}'\"\n"
              "skip_status_update = false\n")



def messages(run):
    """The plug-in's log messages of one run."""
    return [json.loads(line)["message"] for line in run.log.splitlines() if line.strip()]

def writable_device(device_id=7, external_id=EXTERNAL_ID):
    dev = device(device_id=device_id, external_id=external_id)
    dev["items"] += [
        item(device_id * 100 + 10, "%d_SETPOINT" % device_id, "Boiler setpoint", access_mode=0,
             unit=" C "),
        item(device_id * 100 + 11, "%d_MODE" % device_id, "Mode", access_mode=1),
        item(device_id * 100 + 12, "%d_STATUS" % device_id, "Status", access_mode=2),
        item(device_id * 100 + 13, "%d_SPARE" % device_id, "Spare", access_mode=0, enabled=False),
    ]
    return dev


def accepted(run):
    """The run, whose write the plug-in accepted."""
    assert run.reply("write")["result"] is True, run.log[-3000:]
    return run


def run_operation(sb, external_id, target, value):
    return set_value(sb, target, value, external_id, timeout=20)


def test_cloud_holds_the_writable_item_catalogue(make_sandbox, build):
    sb = make_sandbox()
    accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))

    fragment = sb.wait_for(lambda s: sb.device(EXTERNAL_ID, s).get("nebWritableItems"),
                           what="nebWritableItems fragment")
    assert fragment["items"] == [
        {"id": "uid:7_SETPOINT", "mode": "readwrite", "name": "Boiler setpoint", "unit": "C"},
        {"id": "uid:7_MODE", "mode": "write", "name": "Mode"},
    ]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", fragment["updatedAt"])

    state = json.loads(sb.read_file("/tmp/cumulocity_writable_items.json"))
    targets = state["devices"][EXTERNAL_ID]["targets"]
    assert targets == {"uid:7_SETPOINT": {"device_id": 7, "item_id": 710, "name": "Boiler setpoint",
                                          "uid": "7_SETPOINT"},
                       "uid:7_MODE": {"device_id": 7, "item_id": 711, "name": "Mode", "uid": "7_MODE"}}
    assert state["devices"][EXTERNAL_ID]["names"] == {"Boiler setpoint": 1, "Mode": 1}
    # The operation is declared to thin-edge.io, which announces it.
    assert sb.read_file("/etc/tedge/operations/c8y/c8y_SetNebValue") == DEFINITION
    assert sb.run("stat -c %a /etc/tedge/operations/neb_set_value.py").stdout.strip() == "755"
    sb.wait_for(lambda s: "c8y_SetNebValue" in (sb.device(EXTERNAL_ID, s).get("c8y_SupportedOperations") or []),
                what="supported operation")


def test_operation_reaches_the_host_at_the_next_read(make_sandbox, build):
    sb = make_sandbox()
    accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))

    value = "  21.5 'quoted' \"double\" $(touch /tmp/pwned) ; `id` "
    run_operation(sb, EXTERNAL_ID, "uid:7_SETPOINT", value)
    run_operation(sb, EXTERNAL_ID, "Mode", "eco")  # by its unique name
    assert len(spool_files(sb)) == 2
    # thin-edge.io ran the handler as the mapper's own user (root when root started it, as
    # here; tedge under its systemd unit), whose files the plug-in trusts.
    mapper_user = sb.run("ps -o user= -p $(pgrep -f 'tedge-mapper c8y' | head -n 1)").stdout.strip()
    assert mapper_user in ("root", "tedge")
    assert sb.run("stat -c %%U %s/cmd-*" % SPOOL).stdout.split() == [mapper_user, mapper_user]
    assert sb.run("test -e /tmp/pwned").returncode != 0

    run = run_host(sb, build, [{"op": "read", "device": 7}, {"op": "read", "device": 7}])
    assert run.returncode == 0, run.stderr
    first, second = run.reply("read", 0), run.reply("read", 1)
    assert first["result"] is True
    assert [(d["itemId"], d["uid"], d["values"]) for d in first["dataItems"]] == [
        (710, "7_SETPOINT", {"value": value, "c8y_target": "uid:7_SETPOINT"}),
        (711, "7_MODE", {"value": "eco", "c8y_target": "Mode"}),
    ]
    # Delivered once; the read without writes is the connection check.
    assert second["dataItems"] == [] and second["result"] is True
    assert spool_files(sb) == []
    assert "Accepted Cumulocity write command for target uid:7_SETPOINT value: " + value in messages(run)


def end_of(sb, op):
    return sb.wait_for(lambda s: sb.operation(op["id"])["status"] in ("SUCCESSFUL", "FAILED")
                       and sb.operation(op["id"]), timeout=20, what="operation end")


@pytest.mark.parametrize("fragment, reason", [
    # thin-edge.io fills a missing value in as an empty text and null as the text null.
    pytest.param({"target": "uid:7_SETPOINT"}, "Value is required", id="no_value"),
    pytest.param({"target": "uid:7_SETPOINT", "value": None}, "Value must not be null", id="null_value"),
    pytest.param({"value": "1"}, "Target is required", id="no_target"),
    pytest.param({"target": "uid:7_NOTHING", "value": "1"},
                 "Target is not a writable item of device neb-sys-7: uid:7_NOTHING", id="unknown_target"),
    pytest.param({"target": "uid:7_STATUS", "value": "1"},
                 "Target is not a writable item of device neb-sys-7: uid:7_STATUS", id="read_only_target"),
    pytest.param({"target": "Spare", "value": "1"},
                 "Target is not a writable item of device neb-sys-7: Spare", id="disabled_target"),
    # thin-edge.io's byte slice at 500 would fall inside a character of the whole text.
    pytest.param({"target": "\u00e9" * 300, "value": "1"},
                 "Target is not a writable item of device neb-sys-7: " + "\u00e9" * 224,
                 id="long_target_cut_on_a_character"),
])
def test_a_write_that_cannot_happen_ends_failed_with_the_handlers_reason(make_sandbox, build, fragment,
                                                                          reason):
    sb = make_sandbox()
    accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))
    done = end_of(sb, sb.create_operation(EXTERNAL_ID, "Set", c8y_SetNebValue=fragment))
    assert done["status"] == "FAILED", done
    assert reason in done["failureReason"]
    assert len(done["failureReason"].encode()) <= 500
    assert spool_files(sb) == []

    run = run_host(sb, build, [{"op": "read", "device": 7}])
    assert run.reply("read")["dataItems"] == []
    assert not [m for m in messages(run) if "Cumulocity write command" in m]


def test_an_empty_value_is_a_write(make_sandbox, build):
    sb = make_sandbox()
    accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))
    run_operation(sb, EXTERNAL_ID, "Mode", "")
    run = run_host(sb, build, [{"op": "read", "device": 7}])
    assert [(d["itemId"], d["values"]) for d in run.reply("read")["dataItems"]] == [
        (711, {"value": "", "c8y_target": "Mode"})]


# What another local user tries in the spool directory, as uid 65534: every kind of entry.
PLANTINGS = {
    "file": "open(entry, 'x').write('{}')",
    "fifo": "os.mkfifo(entry)",
    "directory": "os.mkdir(entry)",
    "symlink": "os.symlink('/etc/shadow', entry)",
    "hard_link": "os.link(own, entry)",
    "rename_into": "os.rename(own, entry)",
}


def test_no_other_user_can_create_any_entry_in_the_spool_directory(make_sandbox, build):
    """Test whether the spool directory as the plug-in keeps it (host's user, the group of
    tedge, 1770) refuses every entry another local user tries to create, while thin-edge.io's
    handler still spools into it."""
    sb = make_sandbox()
    accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))
    tedge_gid = sb.run("getent group tedge").stdout.split(":")[2]
    assert sb.run("stat -c '%%u %%g %%a' %s" % SPOOL).stdout.split() == ["0", tedge_gid, "1770"]

    as_nobody = ("import os, sys; os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
                 "own = '%s/nobody-own.json'\n"
                 "open(own, 'w').write('{}')\n"
                 "for name, action in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                 "    entry = '%s/cmd-1700000000000-' + name + '.json'\n"
                 "    try:\n"
                 "        exec(action)\n"
                 "        print(name)\n"
                 "    except PermissionError:\n"
                 "        pass\n" % (SPOOL.rsplit("/", 1)[0], SPOOL))
    tried = [word for pair in PLANTINGS.items() for word in pair]
    done = sb.run(["python3", "-c", as_nobody] + tried)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == []
    assert spool_files(sb) == []

    run_operation(sb, EXTERNAL_ID, "uid:7_SETPOINT", "99")
    run = run_host(sb, build, [{"op": "read", "device": 7}])
    assert [d["values"]["value"] for d in run.reply("read")["dataItems"]] == ["99"]


@pytest.mark.parametrize("planting, warning", [
    pytest.param("install -d -m 1777 -o 65534 -g 65534 %s" % SPOOL,
                 "it is owned by untrusted user id 65534", id="other_users_directory"),
    pytest.param("install -d -m 1777 /tmp/elsewhere && ln -s /tmp/elsewhere %s" % SPOOL,
                 "it is a symbolic link", id="symlink"),
])
def test_a_spool_directory_someone_else_made_is_not_used(make_sandbox, build, planting, warning):
    sb = make_sandbox()
    sb.run(planting, check=True)  # before the plug-in ever ran: /var/tmp is anyone's
    run = accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))
    said = [m for m in messages(run) if m.startswith("Not using Cumulocity write command directory")]
    assert said == ["Not using Cumulocity write command directory %s: %s" % (SPOOL, warning)]

    # The cloud is told the write failed instead of showing SUCCESSFUL for a lost one.
    done = end_of(sb, sb.set_value_operation(EXTERNAL_ID, "uid:7_SETPOINT", "5"))
    assert done["status"] == "FAILED", done
    assert "Spool directory is not trusted: " + SPOOL in done["failureReason"]
    assert sb.run("ls -A /tmp/elsewhere 2>/dev/null").stdout == ""


def add_second_instance(sb):
    """A second connector instance whose device is known to the cloud below the first."""
    sb.cloud("POST", "/devices", {"external_id": "neb-sys-8", "name": "Connector 8",
                                  "parent": EXTERNAL_ID})
    document = read_host(sb)
    document["devices"].append(writable_device(device_id=8, external_id="neb-sys-8"))
    write_host(sb, document)


def test_a_second_instance_with_another_device_id_gets_no_connection_of_its_own(make_sandbox, build):
    """The gateway has one connection, the first instance's: a second instance with another
    device ID is refused with a reason instead of taking the profile over, and thin-edge.io
    runs no write for it (a device other than the profile's main one is served only from
    operations/c8y/<its external id>/, which the plug-in writes for no one)."""
    sb = make_sandbox()
    accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))
    add_second_instance(sb)

    run = run_host(sb, build, [{"op": "init"}, {"op": "drain"}, write(8), {"op": "read", "device": 8},
                               write(7)])
    assert run.returncode == 0, run.stderr
    refusal = ownership_refusal(writable_device(), "demo.sim.c8y", "neb-sys-8")
    assert [r["result"] for r in run.replies if r["op"] in ("write", "read")] == [False, False, True]
    assert run.device(8)["lastError"] == refusal
    assert not sb.run("ls /etc/tedge/operations/c8y/neb-sys-8 2>/dev/null").stdout
    assert sb.run("tedge config get c8y.device.id --profile %s" % PROFILE).stdout.strip() == EXTERNAL_ID


def test_command_for_another_device_waits_for_that_devices_read(make_sandbox, build):
    sb = make_sandbox()
    accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))
    add_second_instance(sb)
    # thin-edge.io serves a device other than the profile's main one only from its own folder.
    sb.run("mkdir -p /etc/tedge/operations/c8y/neb-sys-8 && cp /etc/tedge/operations/c8y/c8y_SetNebValue "
           "/etc/tedge/operations/c8y/neb-sys-8/", check=True)

    run_operation(sb, "neb-sys-8", "uid:8_SETPOINT", "55")
    run = run_host(sb, build, [{"op": "read", "device": 7}, {"op": "read", "device": 8}])
    assert run.returncode == 0, run.stderr
    own, other = run.reply("read", 0), run.reply("read", 1)
    # Device 7's read takes the file in and leaves the command queued for device 8.
    assert own["dataItems"] == []
    assert [(d["itemId"], d["values"]) for d in other["dataItems"]] == [
        (810, {"value": "55", "c8y_target": "uid:8_SETPOINT"})]
    assert other["result"] is True


def test_a_batch_created_offline_ends_on_the_last_created_value(make_sandbox, build):
    """Twelve writes for one item, created while the gateway was offline, reach thin-edge.io
    together; their handlers run at once and finish in any order, and the item ends on the
    value created last, whichever reads take the spool files in."""
    sb = make_sandbox()
    host, _flow = onboarded(sb, build)
    try:
        created = delivered_count = 0
        spread = False
        # A batch may happen to finish before the first read (more often on a busy machine);
        # then the next one is tried.
        for attempt in range(6):
            kill_all(sb, MAPPER)
            ops = [sb.set_value_operation(WRITER_ID, "uid:7_SETPOINT", "%d-%d" % (attempt, n))
                   for n in range(12)]
            created += len(ops)
            sb.run("tedgectl start tedge-mapper-c8y@%s" % PROFILE, check=True)

            reads = []  # per read that delivered something, its values
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline:
                ended = all(sb.operation(op["id"])["status"] in ("SUCCESSFUL", "FAILED") for op in ops)
                values = [d["values"]["value"] for d in host.read()["dataItems"]]
                if values:
                    reads.append(values)
                if ended and not spool_files(sb):
                    break
            assert [sb.operation(op["id"])["status"] for op in ops] == ["SUCCESSFUL"] * 12
            numbers = [int(v.split("-")[1]) for values in reads for v in values]
            delivered_count += len(numbers)
            # Never an older value after a newer one, and the last created one wins.
            assert numbers == sorted(set(numbers)), reads
            assert numbers[-1] == 11, reads
            # Spread when a later read took in part of the batch, whether that read
            # delivered it or discarded all of it as older than what came first.
            if len(reads[0]) < len(ops):
                spread = True
                break
        assert spread, "every batch arrived within a single read"
        outdated = [m for m in host.messages("warning")
                    if m.startswith("Discarding Cumulocity write command older than the last delivered one "
                                    "for target: uid:7_SETPOINT, operation: ")]
        assert len(outdated) == created - delivered_count
    finally:
        host.close(check=False)


# ----------------------------------------------------------------------------------------
# Writes nobody reads: the handler refuses a command that no NEB host would take in.
# ----------------------------------------------------------------------------------------
NOBODY_READS = "No NEB host has read cloud write commands "
NEVER_READ = NOBODY_READS + "ever (is the host's /tmp private?)"


def intake_record(sb):
    return json.loads(sb.read_file("%s/%s" % (SPOOL, INTAKE_RECORD)))


def host_stopped_long_ago(sb, build):
    """The host ran, then stopped; six minutes pass (the record is made as old as that)."""
    accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))
    record = intake_record(sb)
    record["read_at"] = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(time.time() - 360))
    sb.write_file("%s/%s" % (SPOOL, INTAKE_RECORD), json.dumps(record))
    return NOBODY_READS + "since " + record["read_at"]


def rebooted_without_host(sb, build):
    """The host ran once; its spool directory is gone (removed, or a gateway whose /var/tmp
    is emptied at boot) and no host with the plug-in runs since, while thin-edge.io's
    operation definition and handler stay in /etc/tedge."""
    accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))
    sb.run("rm -rf %s" % SPOOL, check=True)
    return NEVER_READ


def host_with_private_tmp(sb, build):
    """The host runs with a /tmp and a /var/tmp of its own (systemd PrivateTmp=yes): it keeps
    its spool directory there, where thin-edge.io's handler never looks. The daemons run on the
    gateway's /tmp, started before (as systemd would)."""
    accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))
    sb.run("rm -rf %s" % SPOOL, check=True)
    private = host_driver.private_tmp_prefix(build)
    script = write_script(sb, BOOT + [write(7), {"op": "read", "device": 7}], "private.jsonl")
    result = sb.run(private + runner_command(build, "private-host", script), timeout=300)
    run = Run(sb, result, "private-host")
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.reply("read")["result"] is True, run.log[-3000:]
    return NEVER_READ


@pytest.mark.parametrize("situation", [host_stopped_long_ago, rebooted_without_host, host_with_private_tmp],
                         ids=["host_stopped", "plugin_gone_after_reboot", "host_private_tmp"])
def test_a_write_no_host_reads_ends_failed_with_the_reason(make_sandbox, build, situation):
    """Test whether a cloud write that no NEB host will take in ends FAILED with the reason
    instead of SUCCESSFUL, and leaves no command behind."""
    sb = make_sandbox()
    reason = situation(sb, build)
    done = end_of(sb, sb.set_value_operation(EXTERNAL_ID, "uid:7_SETPOINT", "5"))
    assert (done["status"], done.get("failureReason", "").strip()) == ("FAILED", reason), done
    assert [n for n in spool_files(sb) if n.startswith("cmd-")] == []


@pytest.mark.parametrize("systemd", [False, True], ids=["container", "systemd"])
def test_a_live_host_records_its_reads_for_the_handler(make_sandbox, build, systemd):
    """Test whether the plug-in records its passes over the spool directory in its own file,
    readable to the handler (under systemd it runs as `tedge`), with the stale bound;
    whether a new host process records at once and later passes of the same minute leave
    the record; and whether the handler then spools."""
    sb = make_sandbox(systemd=systemd)
    accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))
    path = "%s/%s" % (SPOOL, INTAKE_RECORD)
    assert sb.run("stat -c '%%U %%a' %s" % path).stdout.split() == ["root", "644"]
    booted = intake_record(sb)
    assert sorted(booted) == ["pid", "read_at", "stale_after_seconds"]  # nothing published yet
    assert booted["stale_after_seconds"] == 300
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", booted["read_at"])

    host = NebHost(sb, build, "live-host")
    try:
        host.init()
        record = intake_record(sb)
        assert record["read_at"] > booted["read_at"] and record["pid"] != booted["pid"]
        inode = sb.run("stat -c %%i %s" % path).stdout
        run_operation(sb, EXTERNAL_ID, "uid:7_SETPOINT", "6")
        assert [d["values"]["value"] for d in host.read()["dataItems"]] == ["6"]
        host.read()
        assert (intake_record(sb), sb.run("stat -c %%i %s" % path).stdout) == (record, inode)
    finally:
        host.close()


def test_plugin_meets_a_main_object_it_does_not_own(sandbox, build):
    """Test whether the plug-in, finding its external id bound to an object a tenant user owns,
    gets 403 for its inventory updates and says so, instead of the update passing unnoticed."""
    status, foreign = sandbox.rest("POST", "/inventory/managedObjects",
                                   {"name": "Someone else's", "c8y_IsDevice": {}})
    assert status == 201
    assert sandbox.rest("POST", "/identity/globalIds/%s/externalIds" % foreign["id"],
                        {"externalId": "neb-sys-7", "type": "c8y_Serial"})[0] == 201
    dev = device()
    dev["items"].append({"id": 710, "uid": "7_SETPOINT", "name": "Setpoint", "description": "", "unit": "",
                         "enabled": True, "accessMode": 0, "settings": {}, "mappings": []})
    sandbox.add_enrollment("neb-sys-7", dev["settings"]["one_time_password"])
    write_host(sandbox, host_document([dev]))
    run = run_host(sandbox, build, BOOT + [write(7)])
    assert run.returncode == 0, run.stderr
    assert "Failed to update nebWritableItems fragment. HTTP status: 403" in run.log
    assert "nebWritableItems" not in sandbox.device("neb-sys-7")
    assert sandbox.device("neb-sys-7")["owner"] == sandbox.tenant_user()["user"]


# ----------------------------------------------------------------------------------------
# A reboot between the handler's acceptance and the host's next read
# ----------------------------------------------------------------------------------------
def test_a_write_accepted_before_a_reboot_reaches_the_host_after_it(make_sandbox, build):
    """Test whether a cloud write that the handler accepted (SUCCESSFUL in the cloud) just
    after the host stopped survives a reboot of the gateway, which stops every daemon and
    empties /tmp, and reaches its item when the host starts again."""
    sb = make_sandbox()
    # The host read a moment ago, then stopped.
    accepted(onboarded(sb, build, [writable_device()], script=[write(7)]))
    done = run_operation(sb, EXTERNAL_ID, "uid:7_SETPOINT", "42")
    assert len(spool_files(sb)) == 1

    for pattern, exact in ((MAPPER, False), ("tedge-agent", True), ("mosquitto", True)):
        kill_all(sb, pattern, exact)
    # Only /tmp's own file system: a directory bound into it is not the gateway's.
    sb.run("find /tmp -xdev -mindepth 1 -delete 2>/dev/null")

    run = run_host(sb, build, BOOT + [{"op": "read", "device": 7}])
    assert run.returncode == 0, run.stderr[-3000:]
    assert [(d["itemId"], d["values"]) for d in run.reply("read")["dataItems"]] == [
        (710, {"value": "42", "c8y_target": "uid:7_SETPOINT"})], run.log[-3000:]
    assert sb.operation(done["id"])["status"] == "SUCCESSFUL"
    assert spool_files(sb) == []


# ----------------------------------------------------------------------------------------
# A write the cloud sends again: Cumulocity sends an operation it still shows PENDING to a
# mapper that starts (SmartREST 500), and a new mapper process runs its handler again.
# ----------------------------------------------------------------------------------------
STATUS_UPDATES_REFUSED = [{"method": "PUT", "path": "^/devicecontrol/operations/", "status": 503}]


def test_a_write_sent_again_after_a_mapper_restart_is_not_delivered_by_a_new_host_process(make_sandbox,
                                                                                           build):
    """Test whether a cloud write reaches the host once when the cloud sends it again: the
    tenant took none of the operation's status updates while its handler ran (as when it is
    away), the host was restarted as a new process and the mapper restarted, so the cloud
    sent the operation, still PENDING, to the new mapper, which ran the handler once more.
    The new host process must know that the earlier one delivered it; once the tenant takes
    the status updates again (they waited in the bridge), the operation ends SUCCESSFUL."""
    sb = make_sandbox()
    host, _flow = onboarded(sb, build)
    try:
        sb.set_faults(http_status=STATUS_UPDATES_REFUSED)
        op = sb.set_value_operation(WRITER_ID, "uid:7_SETPOINT", "once")
        wait_until(lambda: spool_files(sb), "the handler's command", timeout=30)
        assert [d["values"]["value"] for d in host.read()["dataItems"]] == ["once"]
    finally:
        host.close()

    host = NebHost(sb, build, "neb-host-2")
    try:
        host.init()
        host.drain()
        kill_all(sb, MAPPER)
        sb.run("tedgectl start tedge-mapper-c8y@%s" % PROFILE, check=True)
        wait_until(lambda: spool_files(sb), "the handler's command again", timeout=30)
        assert sb.operation(op["id"])["status"] == "PENDING"
        assert host.read()["dataItems"] == []
        assert spool_files(sb) == []
        assert ("Discarding Cumulocity write command delivered before for target: uid:7_SETPOINT, "
                "operation: " + op["id"]) in host.messages("warning")

        sb.set_faults(http_status=[])
        sb.wait_for(lambda s: sb.operation(op["id"])["status"] == "SUCCESSFUL", timeout=30,
                    what="the operation to end SUCCESSFUL")
        assert host.read()["dataItems"] == []
    finally:
        host.close()
