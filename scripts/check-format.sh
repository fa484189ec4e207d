#!/usr/bin/env bash
# Checks that every C++ source in the repository is laid out as .clang-format says.
#   scripts/check-format.sh          report each file that differs, status 1 if any
#   scripts/check-format.sh --fix    rewrite them in place
set -uo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "no clang-format: run scripts/install-deps.sh"; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
bad=0
for f in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
        echo "not formatted: $f (scripts/check-format.sh --fix)"
        bad=1
    fi
done
[ $bad -eq 0 ] && echo "all ${#files[@]} C++ sources formatted"
exit $bad
