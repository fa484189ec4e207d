#!/bin/bash
# Service manager for thin-edge.io in containers without systemd, run as
# "tedge-service-manager ACTION SERVICE"; SERVICE may end in "@" + profile.
set -euo pipefail

# @NEB_SHARED_CONSTANTS@ MAPPER_PROGRAM THIN_EDGE_USER

ACTION="${1:-}"
SERVICE="${2:-}"
BASE_SERVICE="${SERVICE%%@*}"
# Everything after the first "@" is the profile, further "@" signs included.
if [[ "$SERVICE" == *@* ]]; then PROFILE="${SERVICE#*@}"; else PROFILE=""; fi

# Mappers are recognised by MAPPER_PROGRAM, and only root's, thin-edge.io's and
# our own user's processes are looked at.
TRUSTED_USERS="0,$(id -u "$THIN_EDGE_USER" 2>/dev/null || true),$(id -u)"
# The profile as a literal inside the pattern; it ends at a blank or the line's
# end, so name never matches name2.
PROFILE_LITERAL="$(printf '%s' "$PROFILE" | sed 's/[^A-Za-z0-9_]/\\&/g')"

# Of the given pids (one a line), those of processes that still run: a daemon
# that ended but that its parent has not reaped yet, which a container's first
# process may never do, runs no more.
live_pids() {
    local pid stat
    while read -r pid; do
        stat="$(cat "/proc/$pid/stat" 2>/dev/null || true)"
        stat="${stat##*) }"
        if [ -n "$stat" ] && [ "${stat%% *}" != Z ]; then echo "$pid"; fi
    done
}

# Whether a process of that exact name runs.
named_running() { [ -n "$(pgrep -x "$1" 2>/dev/null | live_pids || true)" ]; }

start_mapper() {
    if [ -z "$PROFILE" ]; then
        setsid nohup tedge-mapper c8y >/dev/null 2>&1 &
    else
        setsid nohup tedge-mapper c8y --profile "$PROFILE" >/dev/null 2>&1 &
    fi
}

# The profile's mappers: by their --profile option, or, without that option, by
# TEDGE_CLOUD_PROFILE in their environment. Without a profile, thin-edge.io's
# default one: a mapper that names no profile either way.
mapper_pids() {
    local pid
    if [ -n "$PROFILE" ]; then
        pgrep -u "$TRUSTED_USERS" -f "${MAPPER_PROGRAM}( .*)? --profile[ =]${PROFILE_LITERAL}( |\$)" 2>/dev/null | live_pids || true
    fi
    for pid in $(pgrep -u "$TRUSTED_USERS" -f "${MAPPER_PROGRAM}( |\$)" 2>/dev/null | live_pids || true); do
        if grep -qzE '^--profile(=|$)' "/proc/$pid/cmdline" 2>/dev/null; then
            continue
        fi
        if [ -n "$PROFILE" ]; then
            if grep -qzxF "TEDGE_CLOUD_PROFILE=${PROFILE}" "/proc/$pid/environ" 2>/dev/null; then echo "$pid"; fi
        elif ! grep -qzE '^TEDGE_CLOUD_PROFILE=.' "/proc/$pid/environ" 2>/dev/null; then
            echo "$pid"
        fi
    done
}

# Never signals this script or the process that called it.
stop_mapper() {
    local pid
    for pid in $(mapper_pids); do
        if [ "$pid" != "$$" ] && [ "$pid" != "$PPID" ]; then
            kill "$pid" 2>/dev/null || true
        fi
    done
}

mapper_running() { [ -n "$(mapper_pids)" ]; }

start_mosquitto() { setsid nohup mosquitto -c /etc/mosquitto/mosquitto.conf >/dev/null 2>&1 & }

# A log is written only where it is missing or a regular file of ours with one
# name: a link or another account's file at its name gets nothing.
log_target() {
    if [ -L "$1" ] || { [ -e "$1" ] && { [ ! -f "$1" ] || [ "$(stat -c '%u %h' -- "$1" 2>/dev/null)" != "$(id -u) 1" ]; }; }; then
        echo /dev/null
    else
        echo "$1"
    fi
}

# The agent's log starts afresh with every start.
start_agent() { setsid nohup tedge-agent >"$(log_target /var/log/tedge-agent.log)" 2>&1 & }

case "$BASE_SERVICE" in
    tedge-mapper-c8y | tedge-mapper-bridge-c8y) KIND=mapper ;;
    mosquitto | tedge-agent) KIND="$BASE_SERVICE" ;;
    *) KIND=other ;;
esac

case "$ACTION" in
    start)
        case "$KIND" in
            mosquitto) named_running mosquitto || start_mosquitto ;;
            tedge-agent) named_running tedge-agent || start_agent ;;
            mapper) mapper_running || start_mapper ;;
        esac
        ;;
    stop)
        case "$KIND" in
            mosquitto) pkill -x mosquitto >/dev/null 2>&1 || true ;;
            tedge-agent) pkill -x tedge-agent >/dev/null 2>&1 || true ;;
            mapper) stop_mapper ;;
        esac
        ;;
    restart)
        case "$KIND" in
            mosquitto)
                # A running broker only reloads on a hang-up and keeps running.
                if named_running mosquitto; then
                    pkill -HUP -x mosquitto >/dev/null 2>&1 || true
                else
                    start_mosquitto
                fi
                ;;
            tedge-agent) pkill -x tedge-agent >/dev/null 2>&1 || true; start_agent ;;
            mapper) stop_mapper; sleep 1; start_mapper ;;
            other) "$0" stop "$SERVICE"; sleep 1; "$0" start "$SERVICE" ;;
        esac
        ;;
    is_active)
        case "$KIND" in
            mosquitto) named_running mosquitto || exit 1 ;;
            tedge-agent) named_running tedge-agent || exit 1 ;;
            mapper) mapper_running || exit $? ;;
        esac
        ;;
esac
# is_available, enable, disable and every other action succeed as they are.
exit 0
