"""Gateways that start onboarded. A gateway is onboarded once per test run for each device
document (and what a test does to it before it is saved): a sandbox onboards it, its host
stops and its daemons end as at a shutdown, and the sandbox's private paths and the
simulated tenant are saved (Sandbox.save_seed). Each test then gets a fresh sandbox
started from that state (edge/sandbox --seed): the gateway after a reboot, whose daemons
start as its service manager starts them (the plug-in's for a gateway without systemd,
else systemd's enabled units), and a new host whose plug-in finds everything it set up in
place.

    sb, host = restored(make_sandbox, build, Saved("writer", [writer()]), onboarded_seeds)
    values = flow(sb, host)

The saved states are shared by the run's pytest-xdist workers (the first one to need a
state makes it, the others wait for it); a test module imports the onboarded_seeds
fixture."""

import fcntl
import hashlib
import json
import os
import shutil

import pytest

from host_driver import (MAPPER, PROFILE, SHIM, Flow, NebHost, kill_all, onboarded, pids, wait_until,
                         writer)
from sandbox_fixtures import BUILD_DIR
from sandboxlib import Sandbox

HOST_FILE = "host.json"


class Saved:
    """What a saved gateway is: a name, its host's devices (default: one writer), the path
    the host loads the plug-in from (default: the build's; the file is put there before
    onboarding), then(sb, host), run after onboarding and before the state is saved, and
    the options of its sandboxes (Sandbox's, e.g. systemd=True), the saving one's and each
    restored one's."""

    def __init__(self, name, devices=None, plugin=None, then=None, sandbox=None):
        self.name = name
        self.devices = devices
        self.plugin = plugin
        self.then = then
        self.sandbox = dict(sandbox or {})

    def build(self, build):
        """The build dictionary whose plug-in the gateway's host loads."""
        return dict(build, plugin=self.plugin) if self.plugin else build

    def key(self, build):
        """Names the state: the name, the devices, the plug-in's path and the build's plug-in
        (a rebuilt plug-in onboards anew)."""
        stat = os.stat(build["plugin"])
        text = json.dumps([self.name, self.devices or [writer()], self.plugin, self.sandbox, build["plugin"],
                           stat.st_mtime_ns, stat.st_size], sort_keys=True)
        return "%s-%s" % (self.name, hashlib.sha256(text.encode()).hexdigest()[:12])


@pytest.fixture(scope="session")
def onboarded_seeds(tmp_path_factory):
    """Where this run keeps its saved states: pytest's directory of the run, which the
    xdist workers share (and pytest removes with the run's other files, in time)."""
    base = tmp_path_factory.getbasetemp()
    root = base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base
    os.makedirs(root / "onboarded", exist_ok=True)
    return str(root / "onboarded")


def place_plugin(sb, saved, build):
    if saved.plugin:
        sb.run("mkdir -p %s && cp %s %s" % (os.path.dirname(saved.plugin), build["plugin"], saved.plugin),
               check=True)


def shut_down(sb, host):
    """What a shutdown does: the host ends its plug-in, the service manager stops the
    daemons (the broker last, which writes its retained messages to disk as it ends)."""
    host.close(check=False)
    for pattern, exact in (("[t]edge-agent", False), (MAPPER, False), ("mosquitto", True)):
        kill_all(sb, pattern, exact=exact)


def save(saved, build, directory):
    """Onboards a gateway in a sandbox of its own and saves it to directory."""
    sb = new_sandbox(**saved.sandbox)
    try:
        place_plugin(sb, saved, build)
        host, _ = onboarded(sb, saved.build(build), saved.devices)
        if saved.then:
            saved.then(sb, host)
        shut_down(sb, host)
        partial = directory + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        sb.save_seed(partial)
        shutil.copyfile(os.path.join(sb.workdir, HOST_FILE), os.path.join(partial, HOST_FILE))
        os.rename(partial, directory)
    finally:
        sb.cleanup()


def seed(saved, build, root):
    """The directory of the saved state under root (onboarded_seeds), made on first use."""
    directory = os.path.join(root, saved.key(build))
    with open(directory + ".lock", "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(directory):
            save(saved, build, directory)
    return directory


def start_daemons(sb, systemd=False):
    """Broker, agent and the profile's mapper as the gateway starts them: without systemd
    as the plug-in's service manager starts them (the broker first); with systemd every
    enabled unit, after the broker the sandbox started at boot. Returns once each runs."""
    if systemd:
        for unit in sb.run("ls /run/edge/services/enabled", check=True).stdout.split():
            sb.run(["systemctl", "start", unit], check=True)
    else:
        sb.run([SHIM, "start", "mosquitto"], check=True)
    wait_until(lambda: sb.run("exec 3<>/dev/tcp/127.0.0.1/1883").returncode == 0, "the broker to listen")
    if not systemd:
        sb.run([SHIM, "start", "tedge-agent"], check=True)
        sb.run([SHIM, "start", "tedge-mapper-c8y@" + PROFILE], check=True)
    wait_until(lambda: pids(sb, "[t]edge-agent") and pids(sb, MAPPER), "agent and mapper to run")


def restored(start_sandbox, build, saved, root, host=True, daemons=True, name="neb-host", **options):
    """A fresh sandbox started from the saved gateway (kept under root, onboarded_seeds) by
    start_sandbox (e.g. the make_sandbox fixture) with the saved sandbox options and then
    options, its host's file as the saved host left it; with daemons the daemons run, with
    host a new host has loaded the plug-in (init, drain). Returns the sandbox and the host
    (None without host)."""
    directory = seed(saved, build, root)
    sb = start_sandbox(seed=directory, **dict(saved.sandbox, **options))
    shutil.copyfile(os.path.join(directory, HOST_FILE), os.path.join(sb.workdir, HOST_FILE))
    if daemons:
        start_daemons(sb, bool(saved.sandbox.get("systemd")))
    started = None
    if host:
        started = NebHost(sb, saved.build(build), name)
        started.init()
        started.drain()
    return sb, started


def flow(sb, host):
    """The value flow of a restored gateway's host, which goes on from onboarding's: its
    first value arrived before the state was saved."""
    values = Flow(sb, host)
    values.accepted = [1]
    values.next = 2
    return values


WRITER = Saved("writer")


def onboarded_writer(start_sandbox, build, root):
    """What onboarded(sb, build) leaves for one writer, from the saved gateway (kept under
    root, onboarded_seeds): the restored sandbox, its host and the value flow that goes on
    from onboarding's."""
    sb, host = restored(start_sandbox, build, WRITER, root)
    return sb, host, flow(sb, host)


def new_sandbox(**options):
    """A sandbox for restored() outside a test's make_sandbox (the caller cleans it up)."""
    options.setdefault("preserve", [BUILD_DIR])
    return Sandbox(**options).start()
