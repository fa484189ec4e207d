"""Test whether a dead mapper is started again while processes that only look like the
profile's mapper run: an operator following the unit's journal, the mapper of a profile
whose name ends in the connector's, a mapper whose option names another profile while its
environment names the connector's, and another user's mapper of the profile. None of them
counts; each survives the plug-in's start of the real mapper."""

import pytest

from host_driver import MAPPER, PROFILE, kill_all, onboarded, pids, wait_until

pytestmark = pytest.mark.runner

FAKE = "/tmp/lookalike"
NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups "


@pytest.mark.parametrize("program, line", [
    pytest.param("journalctl", "journalctl -f -u tedge-mapper-c8y@" + PROFILE, id="journal-of-unit"),
    pytest.param("tedge-mapper", "tedge-mapper c8y --profile x_" + PROFILE, id="profile-ending-in-name"),
    pytest.param("tedge-mapper", "env TEDGE_CLOUD_PROFILE=%s tedge-mapper c8y --profile other" % PROFILE,
                 id="option-names-another-profile"),
    pytest.param("tedge-mapper", NOBODY + FAKE + "/tedge-mapper c8y --profile " + PROFILE,
                 id="another-users-mapper"),
])
def test_dead_mapper_is_started_beside_a_lookalike(sandbox, build, program, line):
    host, flow = onboarded(sandbox, build)
    sandbox.write_file(FAKE + "/" + program, "#!/bin/sh\nwhile :; do sleep 1; done\n", mode=0o755)
    sandbox.run("chmod 755 " + FAKE, check=True)
    kill_all(sandbox, MAPPER)
    sandbox.run("PATH=%s:$PATH setsid nohup %s >/dev/null 2>&1 &" % (FAKE, line), check=True)
    wait_until(lambda: pids(sandbox, "^/bin/sh " + FAKE + "/"), "the lookalike to run")
    [lookalike] = pids(sandbox, "^/bin/sh " + FAKE + "/")

    # A restart forgets the cached verdict: the bootstrap probes for the mapper again.
    host.restart()
    assert any(m.startswith("Mapper process started after command: ") for m in host.messages("info")), \
        host.messages("info")
    assert pids(sandbox, MAPPER)
    flow.send_ok()
    assert lookalike in pids(sandbox, "^/bin/sh " + FAKE + "/")
    host.close()
