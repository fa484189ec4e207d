"""Service definitions and plain process handling shared by the systemctl and tedgectl
stand-ins and by the sandbox init."""

import os
import pwd
import shutil
import signal
import subprocess
import time

from . import common

SERVICE_LOG_DIR = "/var/log/services"
# thin-edge.io's own account, the User= of its systemd units.
SERVICE_USER = "tedge"


def processes():
    """(pid, comm, argv) of every process in the sandbox."""
    result = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry, encoding="utf-8", errors="replace") as handle:
                comm = handle.read().strip()
            with open("/proc/%s/cmdline" % entry, "rb") as handle:
                argv = [a.decode(errors="replace") for a in handle.read().split(b"\0") if a]
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as handle:
                state = handle.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state == "Z" or not argv:
            continue
        result.append((int(entry), comm, argv))
    return result


def pids_named(comm):
    return [pid for pid, name, _ in processes() if name == comm]


def alive(pid, comm=None):
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as handle:
            stat = handle.read()
    except OSError:
        return False
    if stat.rsplit(")", 1)[1].split()[0] == "Z":
        return False
    if comm is not None:
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        return name == comm
    return True


class Service:
    """A daemon and how to find it. `user` is the account its systemd unit names (User=);
    None runs it as whoever starts it."""

    def __init__(self, unit, argv, comm, ready_port=None, matcher=None, user=None):
        self.unit = unit
        self.argv = argv
        self.comm = comm
        self.ready_port = ready_port
        self.matcher = matcher or (lambda argv: True)
        self.user = user

    def running_pids(self):
        """Processes of this service, whoever started them."""
        return [pid for pid, name, argv in processes()
                if name == self.comm and self.matcher(argv)]


def _mapper_matcher(profile):
    def match(argv):
        words = argv[1:] if argv and argv[0].endswith("python3") else argv
        if profile:
            return "--profile" in words and words[words.index("--profile") + 1:][:1] == [profile] \
                or any(w == "--profile=" + profile for w in words)
        return not any(w.startswith("--profile") for w in words)
    return match


def lookup(name):
    """The service for a unit name (with or without ".service"), or None."""
    unit = name[:-len(".service")] if name.endswith(".service") else name
    base, _, profile = unit.partition("@")
    if base == "mosquitto":
        return Service(unit, ["mosquitto", "-c", common.MOSQUITTO_CONF], "mosquitto",
                       ready_port=common.BROKER_PORT)
    if base == "tedge-agent":
        return Service(unit, ["tedge-agent"], "tedge-agent")
    if base == "tedge-mapper-c8y":
        # thin-edge.io's units tedge-mapper-c8y.service and tedge-mapper-c8y@.service
        # (configuration/init/systemd) run the mapper with User=tedge.
        argv = ["tedge-mapper", "c8y"] + (["--profile", profile] if profile else [])
        return Service(unit, argv, "tedge-mapper", matcher=_mapper_matcher(profile),
                       user=SERVICE_USER)
    return None


def program_path(service):
    return shutil.which(service.argv[0], path=os.environ.get("PATH") or common.STANDARD_PATH) \
        or shutil.which(service.argv[0], path=common.STANDARD_PATH)


def account(service, as_units):
    """Popen arguments that run the service as its unit's user: only systemd reads User=,
    and only root can switch to it. KeyError when the account does not exist."""
    if not as_units or not service.user or os.geteuid() != 0:
        return {}
    entry = pwd.getpwnam(service.user)
    env = dict(common.clean_env(), HOME=entry.pw_dir or "/", USER=service.user,
               LOGNAME=service.user)
    return {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": [], "env": env}


class Manager:
    """Tracks services it started by pid files in a state directory. A manager that is
    systemd (`as_units`) runs each service as the user its unit names."""

    def __init__(self, state_dir, as_units=False):
        self.state_dir = state_dir
        self.as_units = as_units
        os.makedirs(state_dir, exist_ok=True)

    def _pidfile(self, unit):
        return os.path.join(self.state_dir, unit + ".pid")

    def _failedfile(self, unit):
        return os.path.join(self.state_dir, unit + ".failed")

    def tracked_pid(self, service):
        try:
            with open(self._pidfile(service.unit), encoding="utf-8") as handle:
                pid = int(handle.read().strip())
        except (OSError, ValueError):
            return None
        return pid if alive(pid, service.comm) else None

    def state(self, service):
        if self.tracked_pid(service):
            return "active"
        if os.path.exists(self._failedfile(service.unit)):
            return "failed"
        return "inactive"

    def start(self, service, wait_seconds=3.0):
        """Returns (ok, message)."""
        if self.tracked_pid(service):
            return True, ""
        program = program_path(service)
        if not program:
            return False, "Unit %s.service not found." % service.unit
        busy = bool(service.ready_port) and common.port_open(common.BROKER_HOST,
                                                               service.ready_port, 0.1)
        try:
            run_as = account(service, self.as_units)
        except KeyError:
            return False, "Unit %s.service names the unknown user %s." % (service.unit, service.user)
        os.makedirs(SERVICE_LOG_DIR, exist_ok=True)
        log = open(os.path.join(SERVICE_LOG_DIR, service.unit + ".log"), "ab")
        argv = [program] + service.argv[1:]
        if self.as_units:
            # systemd starts a unit in its own mount namespace (process 1's), whatever the
            # caller's: a caller with a private /tmp does not hand it on. nsenter switches
            # to the unit's user after entering, which needs root's rights.
            prefix = ["nsenter", "--target", "1", "--mount", "--wd=/"]
            if "user" in run_as:
                prefix += ["--setuid", str(run_as.pop("user")), "--setgid", str(run_as.pop("group"))]
                run_as.pop("extra_groups", None)
            argv = prefix + ["--"] + argv
        try:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=subprocess.STDOUT,
                                       start_new_session=True, close_fds=True,
                                       **dict({"env": common.clean_env()}, **run_as))
        finally:
            log.close()
        with open(self._pidfile(service.unit), "w", encoding="utf-8") as handle:
            handle.write(str(process.pid))
        if busy:
            # Another process holds the port: ours can only fail to bind.
            time.sleep(0.5)
            ok = process.poll() is None
        else:
            ok = self._wait_ready(service, process, wait_seconds)
        if not ok:
            try:
                os.unlink(self._pidfile(service.unit))
            except OSError:
                pass
            open(self._failedfile(service.unit), "w").close()
            return False, "exited"
        try:
            os.unlink(self._failedfile(service.unit))
        except OSError:
            pass
        return True, ""

    @staticmethod
    def _wait_ready(service, process, wait_seconds):
        deadline = time.monotonic() + wait_seconds
        settle = time.monotonic() + 0.15
        while time.monotonic() < deadline:
            if process.poll() is not None:
                return False
            if service.ready_port:
                if common.port_open(common.BROKER_HOST, service.ready_port, 0.1):
                    return process.poll() is None
            elif time.monotonic() >= settle:
                return True
            time.sleep(0.03)
        return process.poll() is None and not service.ready_port

    def stop(self, service):
        pid = self.tracked_pid(service)
        try:
            os.unlink(self._failedfile(service.unit))
        except OSError:
            pass
        if not pid:
            return
        terminate([pid])
        try:
            os.unlink(self._pidfile(service.unit))
        except OSError:
            pass

    def signal(self, service, signum):
        pid = self.tracked_pid(service)
        if pid:
            os.kill(pid, signum)
        return bool(pid)


def terminate(pids, seconds=3.0):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and any(alive(p) for p in pids):
        time.sleep(0.03)
    for pid in pids:
        if alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
