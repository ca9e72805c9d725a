#!/usr/bin/env bash
# Installs dependencies, then runs three stages:
#   1. Release build in $BUILD_DIR (default build), benchmarks included, every test through CTest;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build in $ASAN_BUILD_DIR (default build-asan), no benchmarks,
#      every test through CTest;
#   3. the libFuzzer targets built with clang (scripts/fuzz.sh --replay): each runs its seeds and a fixed number
#      of mutations of them (a few minutes in all).
# Every stage always runs; the script fails if any does. SKIP_ASAN=1 skips the second, SKIP_FUZZ=1 the third.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
JOBS=${JOBS:-$(nproc)}

# Runs one stage; its status is returned, never aborts the script, so the other stage still runs.
stage()
{
    local name=$1 dir=$2
    shift 2
    echo "=== stage ${name}: configure + build in ${dir}"
    rm -f "$dir/ctest.log"
    cmake -S . -B "$dir" -G Ninja "$@" || return 1
    cmake --build "$dir" -j "$JOBS" || return 1
    echo "=== stage ${name}: tests"
    ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 900 2>&1 | tee "$dir/ctest.log" || return 1
}

# Adds one stage's counts from CTest's "NN% tests passed, F tests failed out of T" line.
passed=0
failed=0
count()
{
    local line
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1/ctest.log" 2>/dev/null | tail -n 1) || return 0
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
}

status=0
release=ok
asan=skipped

if ! stage release "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release; then
    release=FAILED
    status=1
fi

if [ "${SKIP_ASAN:-0}" != 1 ]; then
    # Leaks count as failures; UBSan findings abort (-fno-sanitize-recover) with a stack.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    if stage asan "$ASAN_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTIS_SANITIZE=ON \
        -DORVANTIS_BUILD_BENCH=OFF; then
        asan=ok
    else
        asan=FAILED
        status=1
    fi
fi

fuzz=skipped
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
    # Needs stage 1's seed writers; a target that no longer builds fails here too.
    echo "=== stage fuzz: build the targets and replay their seeds"
    if BUILD_DIR="$BUILD_DIR" JOBS="$JOBS" bash scripts/fuzz.sh --replay; then
        fuzz=ok
    else
        fuzz=FAILED
        status=1
    fi
fi

count "$BUILD_DIR"
[ "$asan" = skipped ] || count "$ASAN_BUILD_DIR"
echo "=== summary: release ${release}, sanitizers ${asan}, fuzz targets ${fuzz}"
echo "${passed} passed, ${failed} failed"
exit "$status"
