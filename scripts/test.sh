#!/usr/bin/env bash
# Installs what is needed, builds from scratch and runs every test: the unit
# tests (GoogleTest, each in private namespaces) and the system tests (pytest,
# each in a fresh edge sandbox with a real broker).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh || { echo "dependency installation failed"; exit 1; }

build="$root/build"
rm -rf "$build"
bash scripts/build.sh "$build" || { echo "build failed"; exit 1; }

failed=0
echo "== unit tests"
ctest --test-dir "$build" --output-on-failure -j2 || failed=1

echo "== unit tests with AddressSanitizer and UndefinedBehaviorSanitizer"
rm -rf "$root/build-asan"
if bash scripts/build.sh "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DNEB_SANITIZE=address,undefined \
        -DNEB_BUILD_BENCHMARKS=OFF; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$root/build-asan" --output-on-failure -j2 || failed=1
else
    echo "sanitizer build failed"; failed=1
fi

echo "== concurrency tests with ThreadSanitizer"
rm -rf "$root/build-tsan"
if bash scripts/build.sh "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DNEB_SANITIZE=thread \
        -DNEB_BUILD_BENCHMARKS=OFF; then
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "$root/build-tsan" --output-on-failure -L concurrency || failed=1
else
    echo "thread sanitizer build failed"; failed=1
fi

echo "== fuzz targets (bounded time)"
bash scripts/fuzz.sh || failed=1

echo "== acceptance test with the official client"
if bash scripts/install-acceptance.sh; then
    NEB_BUILD_DIR="$build" /usr/bin/python3 -m pytest -q tests/acceptance || failed=1
else
    echo "official client installation failed"; failed=1
fi

echo "== system tests"
if [ -d tests/system ] && ls tests/system/test_*.py >/dev/null 2>&1; then
    NEB_BUILD_DIR="$build" /usr/bin/python3 -m pytest -q tests/system
    rc=$?
    # 5 means no test was collected, which is a failure of the suite itself.
    [ $rc -eq 0 ] || failed=1
else
    echo "no system tests found"
    failed=1
fi

if [ $failed -ne 0 ]; then
    echo "TESTS FAILED"
    exit 1
fi
echo "ALL TESTS PASSED"
