"""The container service-manager shim, the broker and the agent, driven through neb-host:
what a container without systemd gets, how the shim handles the real daemons there, what a
systemd machine keeps, and a connect cut off at its limit (daemons that come back after they
died are test_faults_daemons.py's table)."""

import pytest

from host_driver import PROFILE, SHIM, SYSTEM_TOML, device, exists, onboarded, pids, resource, write

pytestmark = pytest.mark.runner


def shim(sb, action, service):
    return sb.run([SHIM, action, service]).returncode


def test_container_gets_the_shim_and_thin_edge_uses_it(make_sandbox, build):
    sb = make_sandbox()
    run = onboarded(sb, build, [device()], script=[write()])
    assert run.reply("write")["result"] is True, run.log[-3000:]
    assert "Configured thin-edge Docker service manager shim for profile-aware service startup." in run.log
    assert sb.read_file(SHIM) == resource("tedge-service-manager.sh")
    assert sb.run(["test", "-x", SHIM]).returncode == 0
    assert sb.read_file(SYSTEM_TOML) == resource("system.toml")
    # tedge connect went through it.
    assert "service manager: vozarozavo-docker" in run.log
    # The broker came up through the plug-in's own container fallback.
    assert "Mosquitto started using container fallback." in run.log
    assert exists(sb, "/var/log/neb-cumulocity/mosquitto-c8y.log")
    assert pids(sb, "mosquitto", exact=True)
    assert pids(sb, "tedge-mapper c8y --profile %s$" % PROFILE)
    assert pids(sb, "tedge-agent", exact=True)


def test_shim_handles_the_real_daemons(make_sandbox, build):
    sb = make_sandbox()
    onboarded(sb, build, [device()], script=[write()])
    mapper = "tedge-mapper-c8y@" + PROFILE
    assert shim(sb, "is_active", mapper) == 0
    assert shim(sb, "is_active", "tedge-mapper-c8y@%s2" % PROFILE) == 1
    assert shim(sb, "is_active", "mosquitto") == 0
    assert shim(sb, "is_available", "anything") == 0

    # A running broker only reloads on restart and keeps its process and clients.
    [broker] = pids(sb, "mosquitto", exact=True)
    assert shim(sb, "restart", "mosquitto") == 0
    assert pids(sb, "mosquitto", exact=True) == [broker]
    assert sb.run("mosquitto_pub -h 127.0.0.1 -p 1883 -t probe -m 1").returncode == 0

    # Agent: stop and start.
    assert shim(sb, "stop", "tedge-agent") == 0
    sb.wait_for(lambda s: not pids(sb, "tedge-agent", exact=True), what="agent stopped")
    assert shim(sb, "is_active", "tedge-agent") == 1
    assert shim(sb, "start", "tedge-agent") == 0
    sb.wait_for(lambda s: pids(sb, "tedge-agent", exact=True), what="agent started")

    # Mapper: a second start starts none, a restart replaces it.
    [first] = pids(sb, "tedge-mapper.*--profile %s$" % PROFILE)
    assert shim(sb, "start", mapper) == 0
    assert pids(sb, "tedge-mapper.*--profile %s$" % PROFILE) == [first]
    assert shim(sb, "restart", mapper) == 0
    sb.wait_for(lambda s: pids(sb, "tedge-mapper.*--profile %s$" % PROFILE) not in ([], [first]),
                what="new mapper")


def test_systemd_machine_keeps_its_service_manager(make_sandbox, build):
    sb = make_sandbox(systemd=True)
    run = onboarded(sb, build, [device()], script=[write()])
    assert run.reply("write")["result"] is True, run.log[-3000:]
    assert not exists(sb, SHIM)
    assert "vozarozavo-docker" not in (sb.read_file(SYSTEM_TOML) or "")
    assert "Configured thin-edge Docker service manager shim" not in run.log
    assert "container fallback" not in run.log
    assert not exists(sb, "/var/log/neb-cumulocity/mosquitto-c8y.log")
    assert "systemctl start mosquitto >/dev/null 2>&1 && systemctl is-active mosquitto" in run.commands


def test_a_connect_cut_off_at_its_limit_leaves_the_mapper_it_started(make_sandbox, build):
    """Test whether a `tedge connect` that the plug-in's time limit cuts off after the shim
    started the mapper (the connect then waits for its cloud check) leaves that mapper
    running, in a session of its own."""
    sb = make_sandbox()
    onboarded(sb, build, [device()], script=[write()])
    sb.run("tedge disconnect c8y --profile %s" % PROFILE, check=True)
    sb.wait_for(lambda s: not pids(sb, "tedge-mapper c8y --profile %s$" % PROFILE),
                what="mapper stopped")
    sb.set_connect_delay(60)
    # The line as the plug-in runs a connect, with a limit that ends it while it waits.
    line = ("timeout -k 2 8 sh -c 'tedge connect c8y --profile %s 2>&1'; case $? in 124|137) "
            "echo cumulocity-command-timed-out;; esac" % PROFILE)
    result = sb.run(line, timeout=60)
    assert result.stdout.rstrip().endswith("cumulocity-command-timed-out"), result.stdout
    sb.set_connect_delay(None)
    [mapper] = pids(sb, "tedge-mapper c8y --profile %s$" % PROFILE)
    session = sb.run("ps -o sid= -p %d" % mapper, check=True).stdout.strip()
    assert session == str(mapper)
    # It still serves the profile: the connection test passes through it.
    test = sb.run("tedge connect c8y --test --profile %s 2>&1" % PROFILE, timeout=60)
    assert test.returncode == 0, test.stdout
    assert pids(sb, "tedge-mapper c8y --profile %s$" % PROFILE) == [mapper]
