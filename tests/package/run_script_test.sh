#!/usr/bin/env bash
# scripts/run.sh: quiet while the build succeeds, and a failing build shows what failed.
#   run_script_test.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
source=$1
build=$2
version=$3

fail()
{
    echo "run_script_test: $*" >&2
    exit 1
}

# A build that is up to date: only the runner's own line.
out=$(BUILD_DIR="$build" bash "$source/scripts/run.sh" --version 2>&1) || fail "run.sh --version failed: $out"
[ "$out" = "orvantis-run $version" ] || fail "run.sh --version printed: $out"

# A build directory whose build cannot run (no CMake cache behind a runner that seems built).
broken=$(mktemp -d "${TMPDIR:-/tmp}/orvantis-runsh.XXXXXX")
trap 'rm -rf "$broken"' EXIT
mkdir -p "$broken/tools"
printf '#!/bin/sh\nexit 0\n' >"$broken/tools/orvantis-run"
chmod +x "$broken/tools/orvantis-run"
status=0
out=$(BUILD_DIR="$broken" bash "$source/scripts/run.sh" --version 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "run.sh succeeded on a broken build: $out"
grep -q "could not load cache" <<<"$out" || fail "run.sh did not show the build's output: $out"
grep -q "run.sh: failed: cmake --build" <<<"$out" || fail "run.sh did not say what failed: $out"
echo "run_script_test: quiet on success, the build's output on failure"
