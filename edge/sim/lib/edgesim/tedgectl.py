"""tedgectl: thin-edge.io's service control wrapper. Uses systemd where process 1 is
systemd, and manages the daemons as plain background processes otherwise."""

import os
import shutil

from . import common, services, systemctl

USAGE = "Usage: tedgectl [start|stop|restart|enable|disable|is_active|status] SERVICE"


def _pid1():
    try:
        with open("/proc/1/comm", encoding="utf-8") as handle:
            return handle.read().strip()
    except OSError:
        return ""


def main(argv):
    if len(argv) < 2:
        common.eprint(USAGE)
        return 1
    action, name = argv[0].replace("-", "_"), argv[1]
    if _pid1() == "systemd" and shutil.which("systemctl"):
        verb = {"is_active": "is-active"}.get(action, action)
        return systemctl.main([verb, name])
    service = services.lookup(name)
    if service is None:
        common.eprint("Unknown service: %s" % name)
        return 1
    manager = services.Manager(os.path.join(common.EDGE_RUN, "tedgectl"))
    if action == "start":
        if manager.tracked_pid(service) or service.running_pids():
            return 0
        ok, message = manager.start(service)
        if not ok:
            common.eprint("Failed to start %s: %s" % (name, message))
            return 1
        return 0
    if action == "stop":
        manager.stop(service)
        services.terminate(service.running_pids())
        return 0
    if action == "restart":
        manager.stop(service)
        services.terminate(service.running_pids())
        ok, message = manager.start(service)
        if not ok:
            common.eprint("Failed to start %s: %s" % (name, message))
            return 1
        return 0
    if action in ("enable", "disable"):
        return 0
    if action in ("is_active", "status"):
        running = bool(service.running_pids())
        print("active" if running else "inactive")
        return 0 if running else 3
    common.eprint(USAGE)
    return 1


def run():
    common.run_traced("tedgectl", main)
