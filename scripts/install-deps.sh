#!/usr/bin/env bash
# Installs the Debian packages (Debian 12 bookworm) that the project needs:
#   scripts/install-deps.sh --demo   what building the plug-in and running the demo need
#   scripts/install-deps.sh [--test] the above plus what the tests need (GoogleTest, Google
#                                    Benchmark, pytest, clang for fuzzing, clang-format,
#                                    lintian)
# It only installs: it never starts, stops or disables a service of this machine. The
# demo and the tests run their own broker inside the sandbox (edge/), whatever runs here.
set -euo pipefail
demo=(
  build-essential cmake pkg-config qtbase5-dev dpkg-dev
  mosquitto mosquitto-clients curl openssl ca-certificates
  python3 python3-paho-mqtt
  util-linux procps iproute2 psmisc
)
test=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3-pytest python3-pytest-xdist
  clang libclang-rt-14-dev clang-format
  lintian
  systemd
)
mode=${1:---test}
case "$mode" in
  --demo) packages=("${demo[@]}") ;;
  --test) packages=("${demo[@]}" "${test[@]}") ;;
  -h|--help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "usage: scripts/install-deps.sh [--demo|--test]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The tests check the shipped sudoers files with visudo. sudo itself is not installed here:
# the sandbox tests decide whether a sudo is on the path. Its package is unpacked into
# .tools/sudo of the checkout instead, where the tests look for visudo.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$mode" = --test ] && ! command -v visudo >/dev/null 2>&1 \
        && [ ! -x "$root/.tools/sudo/usr/sbin/visudo" ]; then
  download=$(mktemp -d)
  chmod 0777 "$download"   # apt's download user writes there
  (cd "$download" && apt-get download -q sudo)
  mkdir -p "$root/.tools/sudo"
  dpkg-deb -x "$download"/sudo_*.deb "$root/.tools/sudo"
  rm -rf "$download"
fi
