#!/usr/bin/env bash
# Configures and builds the project.
#   scripts/build.sh [BUILD_DIR] [CMAKE_ARGS...]
# BUILD_DIR defaults to build; tests and benchmarks are built unless CMAKE_ARGS say
# otherwise. CMAKE_ARGS go to the configure step, for example
# -DNEB_BUILD_TESTS=OFF -DNEB_BUILD_BENCHMARKS=OFF (no test libraries needed),
# -DNEB_SANITIZE=address,undefined or -DCMAKE_CXX_COMPILER_LAUNCHER=ccache.
# NEB_BUILD_JOBS sets the parallel jobs (default: the number of processors).
set -euo pipefail
case "${1:-}" in
    -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
shift || true
# The defaults come first so that CMAKE_ARGS override them, and a directory that the demo
# configured without tests gets them back.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEB_BUILD_TESTS=ON \
    -DNEB_BUILD_BENCHMARKS=ON "$@" >/dev/null
cmake --build "$build" -j"${NEB_BUILD_JOBS:-$(nproc)}"
