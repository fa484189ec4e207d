"""The edge sandbox itself: isolation, process 1, options, start time."""

import os
import socket
import sys
import time
import uuid

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "edge", "sim", "lib"))

from edgesim import common  # noqa: E402
from host_driver import private_tmp_prefix  # noqa: E402



def test_container_sandbox_is_private_and_fast(make_sandbox):
    started = time.monotonic()
    sb = make_sandbox()
    assert time.monotonic() - started < 2.0

    assert sb.run("cat /proc/1/comm").stdout.strip() == "sandbox-init"
    # Only the sandbox's own processes are visible.
    names = sb.run("ps -eo comm=").stdout.split()
    assert "sandbox-init" in names and "c8y-sim" in names
    assert len(names) < 10, names
    assert "inet 127.0.0.1/8" in sb.run("ip addr show lo").stdout
    assert "UP" in sb.run("ip link show lo").stdout

    # Private tmpfs on the fixed paths: what is written there stays in the sandbox.
    marker = "marker-%s" % uuid.uuid4().hex
    for directory in ("/etc/tedge", "/etc/mosquitto", "/opt/NEB", "/tmp", "/var/tmp", "/var/log",
                      "/usr/local/bin"):
        assert sb.run("touch %s/%s" % (directory, marker)).returncode == 0
        assert not os.path.exists(os.path.join(directory, marker))
    mounts = sb.run("cat /proc/mounts").stdout
    for directory in ("/etc/tedge", "/etc/mosquitto", "/opt/NEB", "/tmp", "/var/tmp", "/var/log",
                      "/usr/local/bin"):
        assert "tmpfs %s tmpfs" % directory in mounts
    # Both open to every account, as on a gateway.
    assert sb.run("stat -c %a /tmp /var/tmp").stdout.split() == ["1777", "1777"]

    conf = sb.read_file("/etc/mosquitto/mosquitto.conf")
    assert "listener 1883 127.0.0.1" in conf
    assert "include_dir /etc/tedge/mosquitto-conf" in conf


def test_login_shells_find_the_stand_ins(sandbox):
    # Login shells reset PATH from /etc/profile; the tools must still be found.
    for shell in ("bash -lc", "sh -lc"):
        for tool in ("tedge", "tedge-mapper", "tedge-agent", "tedgectl", "sudo", "curl",
                     "python3", "mosquitto_pub"):
            result = sandbox.run("%s 'command -v %s'" % (shell, tool))
            assert result.stdout.strip(), "%s: %s not found" % (shell, tool)
    assert sandbox.run("bash -lc 'command -v tedge'").stdout.strip() == "/usr/local/bin/tedge"
    # The sudo stand-in runs the command.
    assert sandbox.run("sudo -n tedge --version").stdout.startswith("tedge ")


def test_broker_runs_and_two_sandboxes_do_not_meet(make_sandbox):
    first = make_sandbox(start=["mosquitto"])
    second = make_sandbox(start=["mosquitto"])
    for sb in (first, second):
        assert sb.run("pgrep -x mosquitto").stdout.strip()
    first.run("mosquitto_pub -h 127.0.0.1 -p 1883 -r -t probe/topic -m first", check=True)
    second.run("mosquitto_pub -h 127.0.0.1 -p 1883 -r -t probe/topic -m second", check=True)
    read = "mosquitto_sub -h 127.0.0.1 -p 1883 -t probe/topic -C 1 -W 3"
    assert first.run(read).stdout.strip() == "first"
    assert second.run(read).stdout.strip() == "second"


def test_systemd_mode(make_sandbox):
    sb = make_sandbox(systemd=True)
    assert sb.run("cat /proc/1/comm").stdout.strip() == "systemd"
    # The broker is a service that runs from boot.
    active = sb.run("systemctl is-active mosquitto")
    assert (active.returncode, active.stdout.strip()) == (0, "active")
    assert sb.run("pgrep -x mosquitto").stdout.strip()
    assert sb.run("test -x /bin/systemctl").returncode == 0

    sb.run("systemctl stop mosquitto", check=True)
    stopped = sb.run("systemctl is-active mosquitto")
    assert (stopped.returncode, stopped.stdout.strip()) == (3, "inactive")
    assert not sb.run("pgrep -x mosquitto").stdout.strip()

    started = sb.run("systemctl start mosquitto >/dev/null 2>&1 && systemctl is-active mosquitto")
    assert started.stdout.strip() == "active"

    # An unmanaged broker on the port makes the service fail, as on a real machine.
    sb.run("systemctl stop mosquitto", check=True)
    sb.run("nohup mosquitto -c /etc/mosquitto/mosquitto.conf >/dev/null 2>&1 &", check=True)
    sb.run("for i in $(seq 50); do mosquitto_pub -h 127.0.0.1 -t x -m y 2>/dev/null && break; sleep 0.1; done")
    failed = sb.run("systemctl start mosquitto")
    assert failed.returncode != 0 and "failed" in failed.stderr
    assert sb.run("systemctl is-active mosquitto").stdout.strip() == "failed"

    unknown = sb.run("systemctl start no-such-thing")
    assert unknown.returncode == 5 and "not found" in unknown.stderr


@pytest.mark.parametrize("mode, script, tedge_after_script", [
    ("installed", True, True),
    ("script", True, True),
    ("failing", True, False),
    ("absent", False, False),
])
def test_thinedge_install_modes(make_sandbox, mode, script, tedge_after_script):
    sb = make_sandbox(thinedge=mode)
    installed = bool(sb.run("command -v tedge").stdout.strip())
    assert installed == (mode == "installed")
    path = "/opt/NEB/scripts/thinedge_install.sh"
    assert (sb.run("test -x %s" % path).returncode == 0) == script
    if script:
        result = sb.run("%s --skip-fleet-manager-config 2>&1" % path)
        assert (result.returncode == 0) == tedge_after_script
        for tool in ("tedge", "tedge-mapper", "tedge-agent", "tedgectl"):
            found = sb.run("bash -lc 'command -v %s'" % tool).stdout.strip()
            assert bool(found) == tedge_after_script, tool
    if tedge_after_script:
        for directory in ("/etc/tedge/mosquitto-conf", "/etc/tedge/operations/c8y",
                          "/etc/tedge/device-certs"):
            assert sb.run("test -d %s" % directory).returncode == 0


@pytest.mark.parametrize("options, tool, present", [
    ({"sudo": True}, "sudo", True),
    ({"sudo": False}, "sudo", False),
    ({"openssl": True}, "openssl", True),
    ({"openssl": False}, "openssl", False),
    ({"tedgectl": False}, "tedgectl", False),
])
def test_tool_presence_options(make_sandbox, options, tool, present):
    sb = make_sandbox(**options)
    for probe in ("command -v %s" % tool, "bash -lc 'command -v %s'" % tool):
        assert bool(sb.run(probe).stdout.strip()) == present, probe


def test_stand_ins_still_make_certificates_without_openssl(make_sandbox):
    sb = make_sandbox(openssl=False)
    sb.run("tedge config set c8y.device.cert_path /etc/tedge/device-certs/c.pem --profile p && "
           "tedge config set c8y.device.key_path /etc/tedge/device-certs/k.pem --profile p",
           check=True)
    result = sb.run("tedge cert create c8y --device-id d1 --profile p")
    assert result.returncode == 0, result.stderr
    assert sb.run("test -s /etc/tedge/device-certs/c.pem -a -s /etc/tedge/device-certs/k.pem").returncode == 0


def test_command_mode_returns_the_exit_status(tmp_path):
    import subprocess
    from sandboxlib import LAUNCHER
    result = subprocess.run([LAUNCHER, "--workdir", str(tmp_path / "wd"), "--",
                             "bash", "-c", "cat /proc/1/comm; exit 7"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 7
    assert result.stdout.strip() == "sandbox-init"


def test_a_control_socket_is_ready_once_it_listens(tmp_path):
    """Test whether the readiness check of the simulated tenant's control socket waits for the
    socket to listen, not only for its file: between bind and listen a client is refused."""
    path = str(tmp_path / "control.sock")
    assert not common.socket_accepts(path)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as server:
        server.bind(path)
        assert os.path.exists(path)
        assert not common.socket_accepts(path)
        server.listen(1)
        assert common.socket_accepts(path)


def test_a_started_sandbox_answers_on_its_control_socket_at_once(make_sandbox):
    """Test whether a sandbox that reports itself started takes control requests at once, as
    the tests use it (a first request right after the start was once refused)."""
    sb = make_sandbox()
    assert common.socket_accepts(os.path.join(sb.workdir, "cloud.sock"))
    assert sb.cloud("GET", "/state") is not None
    marks = sb.read_log("init.log").splitlines()
    assert marks.index(next(m for m in marks if "cloud ready" in m)) < \
        marks.index(next(m for m in marks if m.endswith("ready") and "cloud" not in m))


@pytest.mark.parametrize("systemd", [False, True], ids=["container", "systemd"])
def test_every_directory_the_package_writes_is_private(make_sandbox, systemd):
    """Installing the package (dpkg writes /usr/bin, /usr/share, its database, man-db's
    cache) or the fleet tools' files (/etc/systemd, /etc/sudoers.d) leaves the machine as it
    was, with or without --systemd."""
    sb = make_sandbox(systemd=systemd)
    marker = "marker-%s" % uuid.uuid4().hex
    for directory in ("/usr/bin", "/usr/sbin", "/usr/share", "/var/lib/dpkg", "/var/cache/man",
                      "/etc/systemd", "/etc/sudoers.d", "/var/lib/mosquitto"):
        done = sb.run("mkdir -p %s && touch %s/%s" % (directory, directory, marker))
        assert done.returncode == 0, (directory, done.stderr)
        assert not os.path.exists(os.path.join(directory, marker)), directory
        # What the machine has there is still seen inside.
        if os.path.isdir(directory) and os.listdir(directory):
            some = sorted(os.listdir(directory))[0]
            assert sb.run(["test", "-e", os.path.join(directory, some)]).returncode == 0


def test_systemctl_starts_a_service_in_the_sandboxs_own_namespace(make_sandbox, build):
    """A caller with a mount namespace of its own (a host with PrivateTmp) that starts a
    service through systemctl does not hand its namespace on: the service runs where
    systemd's services run, on the sandbox's /tmp."""
    sb = make_sandbox(systemd=True)
    sb.run("touch /tmp/shared-marker", check=True)
    started = sb.run(private_tmp_prefix(build) + [
        "sh", "-c", "touch /tmp/private-marker && systemctl start tedge-agent && "
        "systemctl is-active tedge-agent"])
    assert started.stdout.strip() == "active", started.stderr
    pid = sb.run("pgrep -x tedge-agent").stdout.split()[0]
    namespace = sb.run("readlink /proc/%s/ns/mnt /proc/1/ns/mnt" % pid).stdout.split()
    assert namespace[0] == namespace[1], namespace
    assert sb.run("test -e /proc/%s/root/tmp/shared-marker" % pid).returncode == 0
    assert sb.run("test -e /proc/%s/root/tmp/private-marker" % pid).returncode != 0


def test_a_shell_command_registers_a_one_time_password(make_sandbox):
    """c8y-register-otp registers a device's password in the simulated tenant, from a shell
    inside the sandbox or, with --workdir, from the machine; tedge's download then enrolls."""
    import subprocess
    sb = make_sandbox()
    done = sb.run("c8y-register-otp gw-otp-1 secret-1")
    assert (done.returncode, done.stdout) == (0, "Registered device gw-otp-1 with its one-time "
                                                 "password.\n"), done.stderr
    tool = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "edge", "sim", "bin", "c8y-register-otp")
    outside = subprocess.run([tool, "--workdir", sb.workdir, "gw-otp-2", "secret-2"],
                             capture_output=True, text=True, timeout=30)
    assert outside.returncode == 0, outside.stderr
    assert sorted(e["device_id"] for e in sb.state()["enrollments"]) == ["gw-otp-1", "gw-otp-2"]
    download = sb.run("tedge cert download c8y --device-id gw-otp-1 --one-time-password "
                      "secret-1 --url demo.sim.c8y --max-timeout 5s")
    assert "Certificate downloaded successfully" in download.stderr, download.stderr
    missing = sb.run("c8y-register-otp --workdir /nowhere d p")
    assert missing.returncode == 1 and "no simulated tenant at /nowhere" in missing.stderr
