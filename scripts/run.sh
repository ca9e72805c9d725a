#!/usr/bin/env bash
# Builds if needed, then runs orvantis-run (without arguments: its --demo network) and prints its outputs
# and timing.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
if [ ! -x "$BUILD_DIR/tools/orvantis-run" ]; then
    bash scripts/install-deps.sh
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD_DIR" -j "$(nproc)" --target orvantis-run >/dev/null

if [ $# -eq 0 ]; then
    set -- --demo
fi
exec "$BUILD_DIR/tools/orvantis-run" "$@"
