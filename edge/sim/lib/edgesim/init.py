"""Process 1 of an edge sandbox. Sets up the private file system, brings up the
simulated cloud (and, on request, services), runs the given command, reaps orphans and
ends everything when asked to or when the command ends."""

import time
T0 = time.monotonic()
import ctypes
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import fcntl

from . import common, install, seed, services

MS_NOSUID, MS_NODEV, MS_NOEXEC = 2, 4, 8
MS_BIND, MS_REC, MS_PRIVATE = 4096, 16384, 1 << 18
SETUP_DONE = "/run/edge/setup-done"
# The sandbox's own account files, bound over /etc/passwd and /etc/group.
ACCOUNTS_DIR = "/run/sandbox-accounts"
PRIVATE_DIRS = ("/etc/tedge", "/etc/mosquitto", "/opt/NEB", "/var/log", "/usr/local/bin",
                "/var/lib/mosquitto", "/var/tmp")
# Open to all with the sticky bit, as on a gateway (the others are root's, 0755).
STICKY_DIRS = ("/var/tmp",)
# Directories of the machine that installing the package (dpkg -i) or the fleet tools
# write to: each gets a private overlay in every mode, so what is written stays inside.
OVERLAID_DIRS = ("/usr/bin", "/usr/sbin", "/usr/share", "/var/lib/dpkg", "/var/cache/man",
                 "/etc/systemd", "/etc/sudoers.d")
MOSQUITTO_TEXT = """# Local broker of the edge sandbox.
per_listener_settings false
persistence true
persistence_location /var/lib/mosquitto/
log_dest file /var/log/mosquitto/mosquitto.log
log_type error
log_type warning
log_type notice
user root
listener 1883 127.0.0.1
allow_anonymous true
include_dir /etc/tedge/mosquitto-conf
"""

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                        ctypes.c_char_p]


def mount(source, target, fstype, flags=0, data=None):
    if _libc.mount(source.encode() if source else None, target.encode(),
                   fstype.encode() if fstype else None, flags,
                   data.encode() if data else None) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "mount %s on %s: %s" % (fstype or source, target, os.strerror(error)))


class Stage:
    """Overlays directories of the machine so that missing entries can be added privately."""

    def __init__(self):
        self.done = set()

    def overlay(self, directory):
        if directory in self.done:
            return
        name = directory.strip("/").replace("/", "_") or "root"
        upper, work = "/tmp/.stage/%s/upper" % name, "/tmp/.stage/%s/work" % name
        os.makedirs(upper)
        os.makedirs(work)
        mount("overlay", directory, "overlay", 0,
              "lowerdir=%s,upperdir=%s,workdir=%s" % (directory, upper, work))
        self.done.add(directory)

    def ensure_dir(self, path):
        if os.path.isdir(path):
            return
        parent = os.path.dirname(path)
        while not os.path.isdir(parent):
            parent = os.path.dirname(parent)
        self.overlay(parent)
        os.makedirs(path)


TEDGE_USER = "tedge"


def private_accounts():
    """Gives the sandbox its own /etc/passwd and /etc/group: the machine's accounts plus
    thin-edge.io's user `tedge` (a free system id), bound over the machine's files in the
    private mount namespace, so the mapper stand-in can run handlers as that user without
    the machine ever having it."""
    texts = {}
    for name in ("passwd", "group"):
        with open("/etc/" + name, encoding="utf-8") as handle:
            texts[name] = handle.read()
    taken = set()
    for name in ("passwd", "group"):
        for line in texts[name].splitlines():
            fields = line.split(":")
            if len(fields) > 2 and fields[2].isdigit():
                taken.add(int(fields[2]))
    has_user = any(line.split(":")[0] == TEDGE_USER for line in texts["passwd"].splitlines())
    has_group = any(line.split(":")[0] == TEDGE_USER for line in texts["group"].splitlines())
    ident = next(n for n in range(990, 100, -1) if n not in taken)
    if not has_group:
        texts["group"] = texts["group"].rstrip("\n") + "\n%s:x:%d:\n" % (TEDGE_USER, ident)
    if not has_user:
        gid = ident
        for line in texts["group"].splitlines():
            fields = line.split(":")
            if fields[0] == TEDGE_USER and len(fields) > 2 and fields[2].isdigit():
                gid = int(fields[2])
        texts["passwd"] = texts["passwd"].rstrip("\n") + (
            "\n%s:x:%d:%d:thin-edge.io:/var/lib/tedge:/usr/sbin/nologin\n" % (TEDGE_USER, ident, gid))
    os.makedirs(ACCOUNTS_DIR, exist_ok=True)
    for name in ("passwd", "group"):
        path = os.path.join(ACCOUNTS_DIR, name)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(texts[name])
        os.chmod(path, 0o644)
        mount(path, "/etc/" + name, None, MS_BIND)


def loopback_up():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(sock, 0x8913, request))[1]
        fcntl.ioctl(sock, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1))
    finally:
        sock.close()


def host_pid():
    with open("/proc/self/status", encoding="utf-8") as handle:
        for line in handle:
            if line.startswith("NSpid:"):
                return int(line.split()[1])
    return os.getpid()


def setup(workdir, options):
    sim_dir = os.path.dirname(install.sim_bin("x"))[:-len("/bin")]
    # Paths of the machine that the sandbox must keep seeing (the work directory, the
    # source tree, a build tree) are held open, so they can be bound back in when a
    # private mount below hides them.
    keep = {}
    for path in [workdir, sim_dir] + list(options.get("preserve") or []):
        path = os.path.realpath(path)
        if os.path.isdir(path) and path not in keep:
            keep[path] = os.open(path, os.O_PATH | os.O_DIRECTORY)
    # The saved state a seeded sandbox starts from, reached through this fd once mounts hide it.
    seed_fd = os.open(os.path.realpath(options["seed"]), os.O_PATH | os.O_DIRECTORY) if options.get("seed") else None
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777")
    stage = Stage()
    for path in PRIVATE_DIRS:
        stage.ensure_dir(path)
    systemd = options.get("systemd", False)
    # Programs of the machine that must look absent are removed from overlays of their
    # directories (a file that is merely not executable still answers "command -v").
    hidden = []
    if not options.get("openssl", True):
        hidden += [shutil.which("openssl", path=common.STANDARD_PATH)]
    if not options.get("sudo", True):
        hidden += [shutil.which("sudo", path=common.STANDARD_PATH)]
    hidden = sorted({os.path.realpath(p) for p in hidden if p})
    real_openssl = shutil.which("openssl", path=common.STANDARD_PATH)
    real_sudo = shutil.which("sudo", path=common.STANDARD_PATH)
    if real_openssl:
        shutil.copy2(real_openssl, "/tmp/.stage-openssl")
    for path in OVERLAID_DIRS:
        if os.path.isdir(path) and not os.path.islink(path):
            stage.overlay(path)
        else:
            stage.ensure_dir(path)
    for path in hidden:
        stage.overlay(os.path.dirname(path))
        os.unlink(path)
    for path in PRIVATE_DIRS + ("/run",):
        mount("tmpfs", path, "tmpfs", 0, "mode=1777" if path in STICKY_DIRS else "mode=0755")
    # The first /tmp (overlay layers, the openssl copy) stays reachable through this fd.
    stage_fd = os.open("/tmp", os.O_PATH | os.O_DIRECTORY)
    stage_openssl = "/proc/self/fd/%d/.stage-openssl" % stage_fd
    mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777")
    os.makedirs(common.SANDBOX_DIR)
    mount("/proc/self/fd/%d" % keep[os.path.realpath(workdir)], common.SANDBOX_DIR, None, MS_BIND)
    for path, fd in sorted(keep.items()):
        try:
            same = os.path.samestat(os.stat(path), os.fstat(fd))
        except OSError:
            same = False
        if not same:
            os.makedirs(path, exist_ok=True)
            mount("/proc/self/fd/%d" % fd, path, None, MS_BIND | MS_REC)
    for directory in (common.EDGE_RUN, common.SERVICE_STATE_DIR, common.LOCK_DIR,
                      "/var/log/mosquitto", common.BRIDGE_DIR, "/opt/NEB/scripts",
                      common.RUN_DIR, common.LOG_DIR, common.SANDBOX_DIR + "/home"):
        os.makedirs(directory, exist_ok=True)
    # As on Debian, any daemon may take its lock there, also one running as `tedge`.
    os.chmod(common.LOCK_DIR, 0o1777)
    os.symlink(sim_dir, common.SIM_LINK)
    if real_openssl:
        shutil.copy2(stage_openssl, common.OPENSSL)
    if options.get("sudo", True) and not real_sudo:
        os.symlink(install.sim_bin("sudo"), "/usr/local/bin/sudo")
    # The simulated tenant's own tool, in every mode.
    os.symlink(install.sim_bin("c8y-register-otp"), "/usr/local/bin/c8y-register-otp")
    if systemd:
        os.makedirs("/run/systemd/system")
        for old in ("/usr/bin/systemctl",):
            if os.path.lexists(old):
                os.unlink(old)
        os.symlink(install.sim_bin("systemctl"), "/usr/bin/systemctl")
    loopback_up()
    private_accounts()
    with open(common.MOSQUITTO_CONF, "w", encoding="utf-8") as handle:
        handle.write(MOSQUITTO_TEXT)
    thinedge = options.get("thinedge", "installed")
    script = "/opt/NEB/scripts/thinedge_install.sh"
    if thinedge in ("installed", "script"):
        with open(script, "w", encoding="utf-8") as handle:
            handle.write("#!/bin/bash\n# NEB platform: installs thin-edge.io from the platform "
                         "package feed.\nexec %s/bin/thinedge-install \"$@\"\n" % common.SIM_LINK)
        os.chmod(script, 0o755)
    elif thinedge == "failing":
        with open(script, "w", encoding="utf-8") as handle:
            handle.write("#!/bin/bash\n# NEB platform: installs thin-edge.io from the platform "
                         "package feed.\necho 'Installing thin-edge.io packages...'\n"
                         "echo 'E: Unable to locate package tedge' >&2\nexit 100\n")
        os.chmod(script, 0o755)
    if thinedge == "installed":
        install.install(options.get("tedgectl", True))
    if seed_fd is not None:
        seed.restore("/proc/self/fd/%d" % seed_fd, PRIVATE_DIRS)


def child_env(options):
    env = {"PATH": common.STANDARD_PATH, "HOME": common.SANDBOX_DIR + "/home",
           "LANG": "C.UTF-8", "USER": "root", "LOGNAME": "root", "SHELL": "/bin/bash",
           "EDGE_SANDBOX": common.SANDBOX_DIR}
    if os.environ.get("TERM"):
        env["TERM"] = os.environ["TERM"]
    env.update(options.get("env") or {})
    return env


_marks = []


def mark(label):
    _marks.append("%.3f %s" % (time.monotonic() - T0, label))


def parse(argv):
    """Options as edge/sandbox passes them; returns (workdir, options, command)."""
    options = {"systemd": False, "thinedge": "installed", "sudo": True, "openssl": True,
               "tedgectl": True, "start": None, "faults": {}, "preserve": [], "env": {},
               "cwd": "/", "seed": None}
    workdir, args = None, list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--":
            break
        if arg in ("--systemd",):
            options["systemd"] = True
        elif arg in ("--no-sudo", "--sudo"):
            options["sudo"] = arg == "--sudo"
        elif arg == "--no-openssl":
            options["openssl"] = False
        elif arg == "--no-tedgectl":
            options["tedgectl"] = False
        else:
            value = args.pop(0)
            if arg == "--workdir":
                workdir = value
            elif arg == "--cwd":
                options["cwd"] = value
            elif arg == "--thinedge":
                if value not in ("installed", "script", "failing", "absent"):
                    raise SystemExit("edge/sandbox: unknown --thinedge mode %s" % value)
                options["thinedge"] = value
            elif arg == "--start":
                options["start"] = [s for s in value.split(",") if s]
            elif arg == "--fault":
                key, _, text = value.partition("=")
                try:
                    options["faults"][key] = json.loads(text)
                except ValueError:
                    options["faults"][key] = text
            elif arg == "--preserve":
                options["preserve"].append(value)
            elif arg == "--seed":
                options["seed"] = value
            elif arg == "--env":
                key, _, text = value.partition("=")
                options["env"][key] = text
            else:
                raise SystemExit("edge/sandbox: unknown option %s" % arg)
    if options["start"] is None:
        options["start"] = ["mosquitto"] if options["systemd"] else []
    return workdir, options, args


def main(argv):
    workdir, options, command = parse(argv)
    command_file = os.path.join(workdir, "run", "command")
    if not command and os.path.exists(command_file):
        with open(command_file, "rb") as handle:
            command = [a.decode() for a in handle.read().split(b"\0")[:-1]]
        os.unlink(command_file)
    options["preserve"].append(options["cwd"])
    for stale in ("run/ready", "run/init.pid", "cloud.sock", "cloud-state.json"):
        try:
            os.unlink(os.path.join(workdir, stale))
        except FileNotFoundError:
            pass
    with open(os.path.join(workdir, "options.json"), "w", encoding="utf-8") as handle:
        json.dump(options, handle, indent=1)
    # The cloud loads while the file system is set up; it waits for SETUP_DONE.
    cloud_log = open(os.path.join(workdir, "logs", "cloud.out"), "ab")
    # Popen objects are kept: a dropped one reaps its child behind the loop below.
    keep_alive = [subprocess.Popen([install.sim_bin("c8y-sim")], stdin=subprocess.DEVNULL, stdout=cloud_log,
                     stderr=subprocess.STDOUT, env=child_env(options), close_fds=True)]
    cloud_log.close()
    mark("cloud spawned")
    pid_on_host = host_pid()
    with open(os.path.join(workdir, "run", "init.pid"), "w", encoding="utf-8") as handle:
        handle.write(str(pid_on_host))
    stop = {"signal": None}

    def on_signal(signum, _frame):
        stop["signal"] = signum

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)
    try:
        setup(workdir, options)
    except Exception as exc:  # report and end: a half-built sandbox is of no use
        sys.stderr.write("sandbox setup failed: %s\n" % exc)
        return 125
    env = child_env(options)
    os.environ.clear()
    os.environ.update(env)
    mark("setup done")
    open(SETUP_DONE, "w").close()
    # The simulated tenant is ready once its control socket takes connections: the socket
    # file appears at its bind, a moment before it listens. A busy machine gets time.
    deadline = time.monotonic() + 30
    while not common.socket_accepts(common.CONTROL_SOCKET) and time.monotonic() < deadline:
        time.sleep(0.01)
    if not common.socket_accepts(common.CONTROL_SOCKET):
        sys.stderr.write("sandbox: the simulated tenant's control socket %s takes no connection\n"
                         % common.CONTROL_SOCKET)
        return 125
    mark("cloud ready")
    state_dir = common.SERVICE_STATE_DIR if options.get("systemd") else common.EDGE_RUN + "/boot"
    manager = services.Manager(state_dir, as_units=bool(options.get("systemd")))
    for name in options.get("start") or []:
        service = services.lookup(name)
        ok = bool(service) and manager.start(service)[0]
        if not ok:
            sys.stderr.write("sandbox: service %s did not start\n" % name)
    with open(os.path.join(common.RUN_DIR, "ready"), "w", encoding="utf-8") as handle:
        json.dump({"pid": pid_on_host, "time": time.time()}, handle)
    mark("ready")
    with open(common.LOG_DIR + "/init.log", "w", encoding="utf-8") as handle:
        handle.write("\n".join(_marks) + "\n")
    command_pid = None
    if command:
        keep_alive.append(subprocess.Popen(command, env=env, cwd=options.get("cwd") or "/"))
        command_pid = keep_alive[-1].pid
    status = 0
    while stop["signal"] is None:
        try:
            pid, code = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            pid, code = 0, 0
        if pid:
            if pid == command_pid:
                status = os.waitstatus_to_exitcode(code)
                status = status if status >= 0 else 128 - status
                break
            continue
        time.sleep(0.05)
    return shutdown(status)


def shutdown(status):
    try:
        os.kill(-1, signal.SIGTERM)
    except OSError:
        pass
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if not pid:
            time.sleep(0.02)
    try:
        os.kill(-1, signal.SIGKILL)
    except OSError:
        pass
    return status


def run():
    sys.exit(main(sys.argv[1:]))
