"""systemctl stand-in for sandboxes whose process 1 is "systemd".

Starting `tedge-mapper-c8y@P` also starts the renewal timer its unit wants, by the version the
stand-ins play (thin-edge.io's configuration/init/systemd/tedge-mapper-c8y@.service):
1.7.0 and later want `tedge-cert-renewer-c8y@P.timer`, whose service renews the profile P;
1.5.0 to 1.6.x want `tedge-cert-renewer@P.timer`, whose service runs `tedge cert
needs-renewal P` with the profile as the cloud's name and so never renews a profile. Before
1.7.0 the unit `tedge-cert-renewer-c8y@.timer` does not exist: `is-active` answers inactive,
`start` and `enable` fail with "Unit ... not found"."""

import os
import re
import signal

from . import common, services

ENABLED_DIR = common.SERVICE_STATE_DIR + "/enabled"
TIMERS_DIR = common.SERVICE_STATE_DIR + "/timers"
# thin-edge.io's certificate renewal timers (configuration/init/systemd/
# tedge-cert-renewer-c8y@.timer). The stand-in keeps only whether one is started: its hourly
# run of the renewal service is not simulated.
TIMER_RE = re.compile(r"^tedge-cert-renewer(-c8y)?@[A-Za-z0-9_-]+\.timer$")


def wanted_timer(profile):
    """The renewal timer the mapper unit of the profile wants, by version."""
    if common.plays_before("1.7.0"):
        return "tedge-cert-renewer@%s.timer" % profile
    return "tedge-cert-renewer-c8y@%s.timer" % profile


def _timer_exists(name):
    return not (name.startswith("tedge-cert-renewer-c8y@") and common.plays_before("1.7.0"))


def _timer(action, name, quiet, now):
    """One action on a renewal timer; its exit status."""
    if not _timer_exists(name) and action not in ("is-active", "is-enabled"):
        common.eprint("Failed to %s %s: Unit %s not found." % (action, name, name))
        return 5
    path = os.path.join(TIMERS_DIR, name)
    active = os.path.exists(path)
    if action in ("is-active", "is-enabled"):
        word = ("active" if active else "inactive") if action == "is-active" else \
            ("enabled" if _enabled(name) else "disabled")
        if not quiet:
            print(word)
        return 0 if word in ("active", "enabled") else (3 if action == "is-active" else 1)
    if action in ("enable", "disable"):
        _set_enabled(name, action == "enable")
        if not now:
            return 0
        action = "start" if action == "enable" else "stop"
    os.makedirs(TIMERS_DIR, exist_ok=True)
    if action in ("start", "restart"):
        open(path, "w").close()
    elif action == "stop" and active:
        os.unlink(path)
    return 0


def _enabled(unit):
    return os.path.exists(os.path.join(ENABLED_DIR, unit))


def _set_enabled(unit, on):
    os.makedirs(ENABLED_DIR, exist_ok=True)
    path = os.path.join(ENABLED_DIR, unit)
    if on:
        open(path, "w").close()
    elif os.path.exists(path):
        os.unlink(path)


def main(argv):
    quiet = False
    now = False
    words = []
    for arg in argv:
        if arg in ("-q", "--quiet"):
            quiet = True
        elif arg == "--now":
            now = True
        elif arg.startswith("-"):
            continue
        else:
            words.append(arg)
    if not words:
        print("UNIT LOAD ACTIVE SUB DESCRIPTION")
        return 0
    action, units = words[0], words[1:]
    if action in ("daemon-reload", "reset-failed"):
        return 0
    manager = services.Manager(common.SERVICE_STATE_DIR, as_units=True)
    status = 0
    for name in units:
        if TIMER_RE.match(name):
            status = status or _timer(action, name, quiet, now)
            continue
        service = services.lookup(name)
        unit = service.unit if service else (name[:-8] if name.endswith(".service") else name)
        if action in ("is-active", "is-failed"):
            state = manager.state(service) if service else "inactive"
            if not quiet:
                print(state)
            # Not in the asked state: is-active exits 3 (LSB "not running"), is-failed 1.
            wanted, otherwise = ("active", 3) if action == "is-active" else ("failed", 1)
            status = status or (0 if state == wanted else otherwise)
            continue
        if action == "is-enabled":
            on = bool(service) and _enabled(unit)
            if not quiet:
                print("enabled" if on else "disabled")
            status = status or (0 if on else 1)
            continue
        if service is None:
            common.eprint("Failed to %s %s.service: Unit %s.service not found." % (action, unit, unit))
            status = 5
            continue
        if action in ("enable", "disable"):
            _set_enabled(unit, action == "enable")
            if action == "enable" and not quiet:
                common.eprint("Created symlink /etc/systemd/system/multi-user.target.wants/%s.service"
                              " \u2192 /lib/systemd/system/%s.service." % (unit, unit))
            if now:
                action = "start" if action == "enable" else "stop"
            else:
                continue
        if action == "start":
            status = status or _start(manager, service)
        elif action == "stop":
            manager.stop(service)
        elif action in ("restart", "try-restart", "reload-or-restart"):
            if action == "try-restart" and manager.state(service) != "active":
                continue
            manager.stop(service)
            status = status or _start(manager, service)
        elif action == "reload":
            if not manager.signal(service, signal.SIGHUP):
                common.eprint("%s.service is not active, cannot reload." % unit)
                status = status or 1
        elif action == "status":
            state = manager.state(service)
            pid = manager.tracked_pid(service)
            print("\u25cf %s.service" % unit)
            print("     Active: %s%s" % (state, (" (running)" if pid else "")))
            if pid:
                print("   Main PID: %d (%s)" % (pid, service.comm))
            status = status or (0 if state == "active" else 3)
        elif action == "kill":
            manager.signal(service, signal.SIGTERM)
        else:
            common.eprint("Unknown command verb %s." % action)
            return 1
    return status


def _start(manager, service):
    ok, message = manager.start(service)
    if ok:
        base, _, profile = service.unit.partition("@")
        if base == "tedge-mapper-c8y" and profile:
            _timer("start", wanted_timer(profile), True, False)
        return 0
    if message.startswith("Unit "):
        common.eprint("Failed to start %s.service: %s" % (service.unit, message))
        return 5
    common.eprint("Job for %s.service failed because the control process exited with error code."
                  % service.unit)
    common.eprint("See \"systemctl status %s.service\" and \"journalctl -xeu %s.service\" for details."
                  % (service.unit, service.unit))
    return 1


def run():
    common.run_traced("systemctl", main)
