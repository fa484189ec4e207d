#!/usr/bin/env bash
# The demo: installs what is missing, builds the runner and the plug-in, and runs them in an
# edge sandbox against the simulated Cumulocity (examples/demo.py). The build directory is
# $NEB_BUILD_DIR (default: build). Extra arguments go to examples/demo.py (e.g. --keep).
# The exit status is non-zero when a step fails; the demo ends with neb-cumulocity-doctor.
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build=${NEB_BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
if [ "$(id -u)" -eq 0 ]; then
    bash "$root/scripts/install-deps.sh" --demo
fi
mkdir -p "$build"
echo "Building neb-host and the plug-in in $build ..."
# The demo needs no test libraries: its set of packages has none.
if ! { cmake -S "$root" -B "$build" -DNEB_BUILD_TESTS=OFF -DNEB_BUILD_BENCHMARKS=OFF &&
       make -C "$build" -j2 neb-host cumulocity; } \
        >"$build/demo-build.log" 2>&1; then
    tail -n 40 "$build/demo-build.log" >&2
    exit 1
fi
exec /usr/bin/python3 "$root/examples/demo.py" --build "$build" "$@"
