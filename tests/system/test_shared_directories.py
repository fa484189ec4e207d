"""Test whether another account that may write where the plug-in keeps its files can turn the
plug-in's root file handling against the machine: thin-edge.io's user `tedge`, owning
/etc/tedge/operations and /etc/tedge/operations/c8y as `tedge init` leaves them, racing symbolic
links into the paths of the files the plug-in rewrites, and any user planting the writable-items
state file in /tmp while it is absent."""

import json

import pytest

from host_driver import DEFINITION, HANDLER, WRITABLE_STATE, WRITER_ID, onboarded, resource

pytestmark = pytest.mark.runner

VICTIM = "/etc/tedge/victim-shadow"
STOP = "/tmp/stop-swapping"

# As `tedge`, without pause: a symbolic link to the victim is renamed over each path again
# and again, so whatever the plug-in renames into place is replaced at once, also in the
# moment before the plug-in changes its owner or mode. Prints how often a link went in.
SWAPPER = r"""
import os, pwd, sys
victim, stop, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
account = pwd.getpwnam("tedge")
os.setgroups([])
os.setgid(account.pw_gid)
os.setuid(account.pw_uid)
links = [(path, os.path.join(os.path.dirname(path), ".swap")) for path in paths]
swaps = rounds = 0
while rounds % 256 or not os.path.exists(stop):
    rounds += 1
    for path, link in links:
        try:
            os.symlink(victim, link)
        except FileExistsError:
            pass
        try:
            os.rename(link, path)
            swaps += 1
        except OSError:
            pass
print(swaps, flush=True)
"""


def owner_and_mode(sb, path):
    return sb.run(["stat", "-c", "%u:%g %a", path], check=True).stdout.strip()


def test_tedge_racing_links_into_the_operation_files_never_gets_another_file(sandbox, build):
    host, flow = onboarded(sandbox, build)
    sandbox.run("chown tedge:tedge /etc/tedge/operations /etc/tedge/operations/c8y && "
                "chmod 0775 /etc/tedge/operations /etc/tedge/operations/c8y", check=True)
    sandbox.write_file(VICTIM, "root:$6$precious:19000:0:99999:7:::\n", mode=0o600)
    assert owner_and_mode(sandbox, VICTIM) == "0:0 600"

    swapper = sandbox.popen(["python3", "-c", SWAPPER, VICTIM, STOP, HANDLER, DEFINITION],
                            stdout=-1, text=True)
    try:
        # Every pass finds links where the files belong and writes both again.
        for cycle in range(1, 301):
            assert host.read()["result"] is True
            if cycle % 25 == 0:
                assert owner_and_mode(sandbox, VICTIM) == "0:0 600", "after %d cycles" % cycle
    finally:
        sandbox.run(["touch", STOP])
        swaps = int(swapper.communicate(timeout=30)[0])
    assert swaps > 0
    assert owner_and_mode(sandbox, VICTIM) == "0:0 600"
    assert sandbox.read_file(VICTIM) == "root:$6$precious:19000:0:99999:7:::\n"

    # Left alone, the next pass puts the plug-in's own files back, owned by `tedge`.
    host.read()
    tedge = sandbox.run("echo $(id -u tedge):$(id -g tedge)", check=True).stdout.strip()
    assert owner_and_mode(sandbox, HANDLER) == tedge + " 755"
    assert owner_and_mode(sandbox, DEFINITION) == tedge + " 644"
    assert sandbox.read_file(HANDLER) == resource("neb_set_value.py")
    assert sandbox.read_file(DEFINITION) == resource("c8y_SetNebValue")
    assert owner_and_mode(sandbox, VICTIM) == "0:0 600"
    flow.send_ok()
    host.close()


def test_a_state_file_planted_while_absent_is_not_carried_over(sandbox, build):
    planted = json.dumps({"devices": {"planted-gw": {"fingerprint": "", "names": {"Evil": 1},
                                                     "targets": {"uid:evil": {"name": "Evil"}}}}})
    as_nobody = ("import os, sys; os.setgroups([]); os.setgid(65534); os.setuid(65534); "
                 "open(sys.argv[1], 'x').write(sys.argv[2])")
    sandbox.run(["python3", "-c", as_nobody, WRITABLE_STATE, planted], check=True)
    assert owner_and_mode(sandbox, WRITABLE_STATE).startswith("65534:65534 ")

    host, flow = onboarded(sandbox, build)
    state = json.loads(sandbox.read_file(WRITABLE_STATE))
    assert list(state["devices"]) == [WRITER_ID]
    assert owner_and_mode(sandbox, WRITABLE_STATE) == "0:0 644"
    host.close()
