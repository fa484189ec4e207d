"""A sandbox's saved state, from which another sandbox starts (edge/sandbox --seed DIR):
DIR/files.tar holds the sandbox's private paths (what a gateway keeps on its disk), DIR/
tenant.json the simulated tenant's state (its save()). Processes, pid files and the
tenant's device sessions are not kept: a sandbox started from a seed is the gateway after a
reboot, with nothing running yet."""

import os
import shutil
import subprocess
import sys

from . import common

FILES = "files.tar"
TENANT = "tenant.json"
# systemctl's enabled units survive a reboot, as systemd's links in /etc/systemd do.
ENABLED_DIR = common.SERVICE_STATE_DIR + "/enabled"


def saved_paths(private_dirs):
    return list(private_dirs) + ["/tmp", ENABLED_DIR]


def mount_points():
    points = set()
    with open("/proc/self/mountinfo", encoding="utf-8") as handle:
        for line in handle:
            points.add(line.split()[4].encode().decode("unicode_escape"))
    return points


def entries(top, points):
    """Every entry under top, as tar names (relative to /), but for mount points and the
    directories made only to hold one (the paths the sandbox binds back in)."""
    found = []
    holders = {os.path.dirname(p) for p in points if p.startswith(top + "/")}
    while True:
        more = {os.path.dirname(h) for h in holders if h.startswith(top + "/")} - holders
        if not more:
            break
        holders |= more
    for directory, subdirs, files in os.walk(top):
        kept = []
        for name in subdirs:
            path = os.path.join(directory, name)
            if path in points:
                continue
            kept.append(name)
            if path not in holders:
                found.append(path)
        subdirs[:] = kept
        found += [os.path.join(directory, name) for name in files]
    return [p.lstrip("/") for p in found]


def save(archive, private_dirs):
    """Writes the private paths (they must exist) to the tar file archive."""
    points = mount_points()
    names = []
    for top in saved_paths(private_dirs):
        if os.path.isdir(top):
            names.append(top.lstrip("/"))
            names += entries(top, points)
    # Names end in a null byte, so any name (a line break in one too) passes as it is; the
    # posix format keeps the fractions of the times.
    listing = "".join(n + "\0" for n in names).encode("utf-8", "surrogateescape")
    subprocess.run(["tar", "--format=posix", "--numeric-owner", "--no-recursion", "-C", "/", "-cpf", archive,
                    "--null", "-T", "-"], input=listing, check=True)


def restore(seed_dir, private_dirs):
    """Empties the private paths (but for what is mounted there) and unpacks the saved
    ones; puts the tenant's saved state where the tenant starts from it."""
    points = mount_points()
    for top in saved_paths(private_dirs):
        if not os.path.isdir(top):
            continue
        for name in os.listdir(top):
            path = os.path.join(top, name)
            if any(p == path or p.startswith(path + "/") for p in points):
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
    with open(os.path.join(seed_dir, FILES), "rb") as archive:
        subprocess.run(["tar", "--numeric-owner", "-C", "/", "-xpf", "-"], stdin=archive, check=True)
    tenant = os.path.join(seed_dir, TENANT)
    if os.path.exists(tenant):
        shutil.copyfile(tenant, common.TENANT_SEED)


def run():
    """sandbox-seed save ARCHIVE: the running sandbox's private paths into the tar file
    ARCHIVE (a path inside the sandbox, e.g. under /run/sandbox)."""
    from .init import PRIVATE_DIRS
    if len(sys.argv) != 3 or sys.argv[1] != "save":
        sys.exit("usage: sandbox-seed save ARCHIVE")
    save(sys.argv[2], PRIVATE_DIRS)
