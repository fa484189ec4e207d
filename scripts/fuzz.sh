#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time from its seed
# corpus, under edge/isolate (the intake target writes the fixed spool
# directory). Exits non-zero on any crash, sanitizer report, leak, time-out or
# broken invariant; the input that did it is kept under
# <build>/fuzz-run/<target>/artifacts/.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]
#   SECONDS_PER_TARGET  default 20 (or FUZZ_SECONDS)
#   FUZZ_BUILD_DIR      default <repo>/build-fuzz
#   FUZZ_JOBS           targets run at the same time, default 2
#   FUZZ_TARGETS        space-separated subset of the targets
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${FUZZ_BUILD_DIR:-"$root/build-fuzz"}")
seconds=${1:-${FUZZ_SECONDS:-20}}
jobs=${FUZZ_JOBS:-2}
targets=(${FUZZ_TARGETS:-fuzz_command_output fuzz_profile_listing fuzz_json_text fuzz_spool_intake})

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ not found (scripts/install-deps.sh installs clang and libclang-rt-14-dev)"
    exit 1
fi

echo "== building fuzz targets in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DNEB_SANITIZE=fuzzer-no-link,address,undefined -DNEB_BUILD_FUZZERS=ON \
    -DNEB_BUILD_TESTS=OFF -DNEB_BUILD_BENCHMARKS=OFF >/dev/null ||
    { echo "fuzz: configure failed"; exit 1; }
cmake --build "$build" --target fuzzers -j"$(nproc)" || { echo "fuzz: build failed"; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: a fresh working corpus (new inputs land there, the seeds in the
# source tree stay untouched), its dictionary, a fixed seed, bounded time and
# input size.
run_target() {
    local target=$1
    local work="$build/fuzz-run/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    # Started from its own directory, so isolate never keeps a real /tmp
    # visible (it keeps the working directory); the build stays visible.
    cd "$work" || return 1
    NEB_ISOLATE_PRESERVE="$build" "$root/edge/isolate" "$build/fuzz/$target" \
        -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
        -print_final_stats=1 -dict="$root/fuzz/dict/$target.dict" \
        -artifact_prefix="$work/artifacts/" "$work/corpus" "$root/fuzz/corpus/$target" \
        >"$work/log" 2>&1
    local rc=$?
    local findings
    findings=$(find "$work/artifacts" -type f | wc -l)
    if [ $rc -ne 0 ] || [ "$findings" -ne 0 ] \
        || grep -qE "runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)" "$work/log"; then
        echo "FAIL $target (exit $rc); log: $work/log"
        grep -A12 -E "FUZZ INVARIANT BROKEN|runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)" \
            "$work/log" | grep -vE "^    #[0-9]+ " | head -30
        find "$work/artifacts" -type f -printf "  input kept: %p\n"
        return 1
    fi
    echo "ok   $target: $(grep -E '^stat::number_of_executed_units' "$work/log" | awk '{print $2}') runs"
    return 0
}

echo "== fuzzing ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
failed=0
running=0
for target in "${targets[@]}"; do
    if [ ! -x "$build/fuzz/$target" ]; then
        echo "FAIL $target: not built"; failed=1; continue
    fi
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    run_target "$target" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done

if [ $failed -ne 0 ]; then
    echo "FUZZING FAILED"
    exit 1
fi
echo "FUZZING PASSED"
