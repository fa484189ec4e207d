"""Installs the thin-edge.io stand-ins into a sandbox, as a package install would."""

import os
import sys

from . import common

TOOLS = ("tedge", "tedge-mapper", "tedge-agent", "tedgectl")
BIN_DIR = "/usr/local/bin"


def sim_bin(name):
    return os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.realpath(__file__)))), "bin", name)


def install(with_tedgectl=True):
    for directory in (common.TEDGE_DIR, common.BRIDGE_DIR, common.OPERATIONS_DIR,
                      common.DEVICE_CERTS_DIR, "/var/log/tedge"):
        os.makedirs(directory, exist_ok=True)
    if not os.path.exists(common.TEDGE_TOML):
        open(common.TEDGE_TOML, "w").close()
    for tool in TOOLS:
        if tool == "tedgectl" and not with_tedgectl:
            continue
        link = os.path.join(BIN_DIR, tool)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(sim_bin(tool), link)


def run():
    args = sys.argv[1:]
    options = common.load_options()
    print("Installing thin-edge.io packages: tedge, tedge-mapper, tedge-agent", flush=True)
    if "--skip-fleet-manager-config" in args:
        print("Skipping the default fleet manager configuration.", flush=True)
    install(options.get("tedgectl", True))
    print("thin-edge.io is installed (tedge 1.4.2~sim).", flush=True)
    common.trace("thinedge_install.sh", args, 0)
    sys.exit(0)
