#!/usr/bin/env bash
# Installs dependencies, then runs four stages:
#   1. Release build in $BUILD_DIR (default build), benchmarks included, every test through CTest;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build in $ASAN_BUILD_DIR (default build-asan), no benchmarks,
#      every test through CTest;
#   3. AArch64 Release cross build in $AARCH64_BUILD_DIR (default build-aarch64), no benchmarks, every test run
#      under qemu-user; installs its packages first (scripts/install-deps.sh --aarch64);
#   4. the libFuzzer targets built with clang (scripts/fuzz.sh --replay): each runs its seeds and a fixed number
#      of mutations of them (a few minutes in all).
# Every stage always runs; the script fails if any does. SKIP_ASAN=1, SKIP_AARCH64=1 and SKIP_FUZZ=1 leave out
# those stages.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
AARCH64_BUILD_DIR=${AARCH64_BUILD_DIR:-build-aarch64}
JOBS=${JOBS:-$(nproc)}

# Runs one stage; its status is returned, never aborts the script, so the other stages still run. Prints how long
# the configure + build and the tests took. --no-tests=error: a build that registered no test is no green stage.
stage()
{
    local name=$1 dir=$2 start=$SECONDS t_build result=0
    shift 2
    echo "=== stage ${name}: configure + build in ${dir}"
    rm -f "$dir/ctest.log"
    cmake -S . -B "$dir" -G Ninja "$@" || return 1
    cmake --build "$dir" -j "$JOBS" || return 1
    t_build=$((SECONDS - start))
    start=$SECONDS
    echo "=== stage ${name}: tests"
    ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 900 --no-tests=error 2>&1 |
        tee "$dir/ctest.log" || result=1
    echo "=== stage ${name}: configure + build ${t_build} s, tests $((SECONDS - start)) s"
    return "$result"
}

# The AArch64 stage: installs the cross toolchain, qemu-user and the arm64 libraries, then cross-builds the
# libraries and the test programs and runs the whole CTest suite under qemu-user (the toolchain file sets it as
# the emulator).
aarch64_stage()
{
    local start=$SECONDS tool
    echo "=== stage aarch64: install-deps.sh --aarch64"
    if ! bash scripts/install-deps.sh --aarch64; then
        echo "=== stage aarch64: the cross toolchain, qemu-user and the arm64 packages could not be installed;" \
            "run scripts/install-deps.sh --aarch64 as root (or SKIP_AARCH64=1 to leave this stage out)" >&2
        return 1
    fi
    for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
        if ! command -v "$tool" >/dev/null; then
            echo "=== stage aarch64: $tool is missing after install-deps.sh --aarch64" >&2
            return 1
        fi
    done
    echo "=== stage aarch64: install $((SECONDS - start)) s"
    stage aarch64 "$AARCH64_BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DORVANTIS_BUILD_BENCH=OFF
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
aarch64=skipped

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

if [ "${SKIP_AARCH64:-0}" != 1 ]; then
    if aarch64_stage; then
        aarch64=ok
    else
        aarch64=FAILED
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
[ "$aarch64" = skipped ] || count "$AARCH64_BUILD_DIR"
echo "=== summary: release ${release}, sanitizers ${asan}, aarch64 ${aarch64}, fuzz targets ${fuzz}"
echo "${passed} passed, ${failed} failed"
exit "$status"
