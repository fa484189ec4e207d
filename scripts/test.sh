#!/usr/bin/env bash
# Installs what is needed, builds and runs the tests.
#   scripts/test.sh               every stage, from fresh build directories (what .ci/run runs)
#   scripts/test.sh STAGE...      only these stages, reusing the build directories
# Stages: format (every C++ source laid out as .clang-format says), unit (GoogleTest, each
# in private namespaces), sanitizers (the unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests with
# ThreadSanitizer), fuzz (the libFuzzer targets for a bounded time), acceptance (the
# official Cumulocity client against a device the plug-in onboarded, in the sandbox),
# system (pytest, each test in a fresh edge sandbox with a real broker; it includes the
# Debian package, lintian and the diagnostics command), edge (pytest, the stand-ins of
# thin-edge.io and Cumulocity and the sandbox itself; it runs beside the other stages),
# soak (two minutes of the real plug-in under a fixed schedule of faults, every value and
# cloud write accounted for; it runs beside the other stages). One test: see the README.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all=(format unit sanitizers fuzz acceptance system edge soak)
case "${1:-}" in
    -h|--help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
if [ $# -eq 0 ]; then
    stages=("${all[@]}")
    fresh=1
else
    stages=("$@")
    fresh=0
    for stage in "${stages[@]}"; do
        case " ${all[*]} " in
            *" $stage "*) ;;
            *) echo "unknown stage '$stage' (stages: ${all[*]})" >&2; exit 2 ;;
        esac
    done
fi
wants() { case " ${stages[*]} " in *" $1 "*) return 0 ;; esac; return 1; }

bash scripts/install-deps.sh --test || { echo "dependency installation failed"; exit 1; }

build="$root/build"
if wants unit || wants acceptance || wants system || wants edge || wants soak; then
    [ $fresh -eq 0 ] || rm -rf "$build"
    bash scripts/build.sh "$build" || { echo "build failed"; exit 1; }
fi

failed=()
# A stage that fails is named once in the verdict.
failed_stage() { case " ${failed[*]} " in *" $1 "*) ;; *) failed+=("$1") ;; esac; }
# The soak runs in a sandbox of its own beside the stages below; its table comes at the end.
soak_pid=
if wants soak; then
    echo "== soak (2 minutes, in the background)"
    NEB_BUILD_DIR="$build" /usr/bin/python3 benchmarks/soak.py --minutes 2 --seed 7 --spare-known-limits \
        --json "$build/soak.json" >"$build/soak.log" 2>&1 &
    soak_pid=$!
fi

# The stand-ins' tests run beside the stages below, in sandboxes of their own, on one worker
# (NEB_EDGE_JOBS) so that they take little of two cores; their summary comes at the end.
edge_pid=
if wants edge; then
    echo "== stand-in tests (in the background)"
    NEB_BUILD_DIR="$build" /usr/bin/python3 -m pytest -q -n "${NEB_EDGE_JOBS:-1}" --dist loadfile \
        tests/edge >"$build/edge.log" 2>&1 &
    edge_pid=$!
fi

if wants format; then
    echo "== layout of the C++ sources"
    bash scripts/check-format.sh || failed_stage format
fi

if wants unit; then
    echo "== unit tests"
    ctest --test-dir "$build" --output-on-failure -j2 || failed_stage unit
fi

if wants sanitizers; then
    echo "== unit tests with AddressSanitizer and UndefinedBehaviorSanitizer"
    [ $fresh -eq 0 ] || rm -rf "$root/build-asan"
    if bash scripts/build.sh "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DNEB_SANITIZE=address,undefined \
            -DNEB_BUILD_BENCHMARKS=OFF; then
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
            UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            ctest --test-dir "$root/build-asan" --output-on-failure -j2 || failed_stage sanitizers
    else
        echo "sanitizer build failed"; failed_stage sanitizers
    fi

    echo "== concurrency tests with ThreadSanitizer"
    [ $fresh -eq 0 ] || rm -rf "$root/build-tsan"
    if bash scripts/build.sh "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DNEB_SANITIZE=thread \
            -DNEB_BUILD_BENCHMARKS=OFF; then
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
            ctest --test-dir "$root/build-tsan" --output-on-failure -L concurrency || failed_stage sanitizers
    else
        echo "thread sanitizer build failed"; failed_stage sanitizers
    fi
fi

if wants fuzz; then
    echo "== fuzz targets (bounded time)"
    bash scripts/fuzz.sh || failed_stage fuzz
fi

if wants acceptance; then
    echo "== acceptance test with the official client"
    if bash scripts/install-acceptance.sh; then
        NEB_BUILD_DIR="$build" /usr/bin/python3 -m pytest -q tests/acceptance || failed_stage acceptance
    else
        echo "official client installation failed"; failed_stage acceptance
    fi
fi

if wants system; then
    echo "== system tests"
    if [ -d tests/system ] && ls tests/system/test_*.py >/dev/null 2>&1; then
        # Each test has its own sandbox (namespaces, work directory), so several run side by
        # side; a file's tests stay on one worker. Three workers keep two cores busy while a
        # test waits for its daemons. NEB_SYSTEM_JOBS=1 runs them one after another.
        NEB_BUILD_DIR="$build" /usr/bin/python3 -m pytest -q -n "${NEB_SYSTEM_JOBS:-3}" --dist loadfile \
            tests/system
        rc=$?
        # 5 means no test was collected, which is a failure of the suite itself.
        [ $rc -eq 0 ] || failed_stage system
    else
        echo "no system tests found"
        failed_stage system
    fi
fi

if [ -n "$edge_pid" ]; then
    echo "== stand-in tests"
    # Any status but 0 fails, also 5: no test collected.
    wait "$edge_pid" || failed_stage edge
    cat "$build/edge.log"
fi

if [ -n "$soak_pid" ]; then
    echo "== soak"
    wait "$soak_pid" || failed_stage soak
    cat "$build/soak.log"
fi

if [ ${#failed[@]} -ne 0 ]; then
    echo "TESTS FAILED (${failed[*]}; stages run: ${stages[*]})"
    exit 1
fi
echo "ALL TESTS PASSED (${stages[*]})"
