#!/usr/bin/env bash
# Installs what the acceptance test needs: Node.js (Debian's nodejs and npm, only when the
# machine has no node) and Cumulocity's official JavaScript client at the version pinned in
# tests/acceptance/package-lock.json, into tests/acceptance/node_modules (git-ignored). Runs
# on the machine, not in the sandbox, which reaches nothing but its own loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/tests/acceptance"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi
echo "node $(node --version), npm $(npm --version)"

pinned=$(node -p "require('$dir/package-lock.json').packages['node_modules/@c8y/client'].version")
installed=$(node -p "try { require('$dir/node_modules/@c8y/client/package.json').version } catch (e) { '' }")
if [ "$installed" = "$pinned" ]; then
  echo "@c8y/client $pinned already installed"
  exit 0
fi
# npm ci installs exactly the lock file's versions and checks each package's integrity hash;
# no package's install script runs.
cd "$dir"
npm ci --ignore-scripts --no-audit --no-fund
echo "@c8y/client $pinned installed in $dir/node_modules"
