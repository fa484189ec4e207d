#!/bin/bash
# Service manager for thin-edge.io in containers without systemd, run as
# "tedge-service-manager ACTION SERVICE"; SERVICE may end in "@" + profile.
set -euo pipefail

ACTION="${1:-}"
SERVICE="${2:-}"
BASE_SERVICE="${SERVICE%%@*}"
# Everything after the first "@" is the profile, further "@" signs included.
if [[ "$SERVICE" == *@* ]]; then PROFILE="${SERVICE#*@}"; else PROFILE=""; fi

# The profile ends at a blank or the line's end: name never matches name2.
MAPPER_PATTERN='tedge-mapper.*c8y.*--profile[ =]'"${PROFILE}"'( |$)'

start_mapper() {
    if [ -z "$PROFILE" ]; then
        nohup tedge-mapper c8y >/dev/null 2>&1 &
    else
        nohup tedge-mapper c8y --profile "$PROFILE" >/dev/null 2>&1 &
    fi
}

# A mapper started as "env TEDGE_CLOUD_PROFILE=<profile> tedge-mapper c8y" has
# the profile only in its environment. Only the mapper program itself counts,
# never a command line that merely names the service (like this script's).
env_mapper_pids() {
    local pid
    for pid in $(pgrep -f '(^|/)tedge-mapper[ -]c8y( |$)' 2>/dev/null || true); do
        if grep -qzxF "TEDGE_CLOUD_PROFILE=${PROFILE}" "/proc/$pid/environ" 2>/dev/null; then
            echo "$pid"
        fi
    done
}

mapper_pids() {
    if [ -z "$PROFILE" ]; then
        pgrep -x tedge-mapper 2>/dev/null || true
    else
        pgrep -f "$MAPPER_PATTERN" 2>/dev/null || true
        env_mapper_pids
    fi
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

mapper_running() {
    if [ -z "$PROFILE" ]; then
        pgrep -x tedge-mapper >/dev/null 2>&1
    else
        [ -n "$(mapper_pids)" ]
    fi
}

start_mosquitto() { nohup mosquitto -c /etc/mosquitto/mosquitto.conf >/dev/null 2>&1 & }

# The agent's log starts afresh with every start.
start_agent() { nohup tedge-agent >/var/log/tedge-agent.log 2>&1 & }

case "$BASE_SERVICE" in
    tedge-mapper-c8y | tedge-mapper-bridge-c8y) KIND=mapper ;;
    mosquitto | tedge-agent) KIND="$BASE_SERVICE" ;;
    *) KIND=other ;;
esac

case "$ACTION" in
    start)
        case "$KIND" in
            mosquitto) pgrep -x mosquitto >/dev/null 2>&1 || start_mosquitto ;;
            tedge-agent) pgrep -x tedge-agent >/dev/null 2>&1 || start_agent ;;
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
                if pgrep -x mosquitto >/dev/null 2>&1; then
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
            mosquitto) pgrep -x mosquitto >/dev/null 2>&1 || exit $? ;;
            tedge-agent) pgrep -x tedge-agent >/dev/null 2>&1 || exit $? ;;
            mapper) mapper_running || exit $? ;;
        esac
        ;;
esac
# is_available, enable, disable and every other action succeed as they are.
exit 0
