"""Test whether a sandbox started from a saved one (edge/sandbox --seed, which the onboarded
gateways of tests/system/onboarded.py start from) finds the private paths and the simulated
tenant exactly as they were saved: every file with its type, mode, owner, size, time,
content and link target, and every device, record, enrollment, user and the tenant's
certificate authority."""

import os
import sys

from sandbox_fixtures import BUILD_DIR, REPO
from sandboxlib import Sandbox

sys.path.insert(0, os.path.join(REPO, "edge", "sim", "lib"))
from edgesim.init import PRIVATE_DIRS  # noqa: E402

PATHS = " ".join(PRIVATE_DIRS + ("/tmp",))
# What a gateway leaves in its private paths: files of several owners and modes, a link, a
# named pipe, a directory of thin-edge.io's group, an empty file, names with a space and a
# line break.
PLANTED = ("install -d -m 1770 -g tedge /tmp/spool && echo one > /tmp/spool/write-1 && "
           "chown 65534:tedge /tmp/spool/write-1 && chmod 0640 /tmp/spool/write-1 && "
           "install -m 0400 -o tedge /dev/null /etc/tedge/device-certs/key.pem && "
           "echo '[c8y]' > '/etc/tedge/with space.toml' && echo x > $'/tmp/line\\nbreak' && "
           "ln -s /etc/tedge/tedge.toml /opt/NEB/link && "
           "mkfifo -m 0600 /tmp/fifo && head -c 100000 /dev/urandom > /var/lib/mosquitto/mosquitto.db && "
           "touch -d 2020-01-02T03:04:05 /var/log/old.log")


def private_files(sb):
    """Every entry of the private paths (with its time, but for directories) and the md5 sum
    of every file, but for the sandbox's own mount points (its work directory and the paths
    it binds back) and the directories that hold them."""
    mounts = [line.split()[4] for line in sb.read_file("/proc/self/mountinfo").splitlines()]
    listing = sb.run("find %s -xdev -printf '%%p|%%y|%%m|%%U|%%G|%%s|%%l|%%T@\\0'" % PATHS, check=True).stdout
    kept = []
    for entry in listing.split("\0")[:-1]:
        path, kind = entry.split("|")[:2]
        if path.startswith("/tmp/") and any(m == path or m.startswith(path + "/") for m in mounts):
            continue
        kept.append(entry.rsplit("|", 1)[0] if kind == "d" else entry)
    sums = sb.run("find %s -xdev -type f -exec md5sum -z {} +" % PATHS, check=True).stdout
    return sorted(kept), sorted(sums.split("\0"))


def test_a_seeded_sandbox_starts_from_the_saved_files_and_tenant(tmp_path):
    saved = Sandbox(preserve=[BUILD_DIR]).start()
    restored = None
    try:
        saved.run(PLANTED, check=True)
        saved.add_enrollment("dev-1", "otp-1")
        parent = saved.create_device("dev-1", "Gateway")
        saved.create_device("child-1", "Child", parent="dev-1")
        saved.set_faults(cloud_down=False, enroll_delay_ms=5)
        user = saved.tenant_user()
        status, event = saved.rest("POST", "/event/events", {"source": {"id": parent["id"]}, "type": "t",
                                                             "text": "x", "time": "2027-01-01T00:00:00Z"})
        assert status == 201, event
        status, _ = saved.rest("POST", "/event/events/%s/binaries" % event["id"], "line one\n", "text/plain")
        assert status == 201
        files = private_files(saved)
        state = saved.state()
        ca = saved.cloud("GET", "/tenant-ca")
        saved.save_seed(str(tmp_path / "seed"))

        restored = Sandbox(preserve=[BUILD_DIR], seed=str(tmp_path / "seed")).start()
        assert private_files(restored) == files
        again = restored.state()
        # Faults steer the test of the sandbox that set them; sessions end with a reboot.
        assert again["faults"]["enroll_delay_ms"] == 0 and again["sessions"] == []
        assert {k: v for k, v in again.items() if k != "faults"} == {k: v for k, v in state.items() if k != "faults"}
        assert restored.cloud("GET", "/tenant-ca") == ca
        # The saved user's password still opens the tenant, and new objects get new ids.
        restored.user = user
        status, binary = restored.rest("GET", "/event/events/%s/binaries" % event["id"])
        assert (status, binary) == (200, "line one\n")
        status, child = restored.rest("POST", "/inventory/managedObjects", {"name": "new"})
        assert status == 201 and child["id"] not in [mo["id"] for mo in state["managedObjects"]], child
    finally:
        saved.cleanup()
        if restored is not None:
            restored.cleanup()
