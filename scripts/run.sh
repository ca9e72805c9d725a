#!/usr/bin/env bash
# Builds if needed, then loads the bundled TensorFlow Lite model (models/tiny_convnet.tflite: input "input"
# [1,8,8,3] float32, output "output" [1,5]), runs it on each CPU backend and prints its outputs and timing.
# With arguments, they are passed to orvantis-run as they are (orvantis-run --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
# Quiet when the build succeeds; when it fails, its output says why.
buildLog=$(mktemp)
trap 'rm -f "$buildLog"' EXIT
quiet()
{
    if ! "$@" >"$buildLog" 2>&1; then
        cat "$buildLog" >&2
        echo "run.sh: failed: $*" >&2
        exit 1
    fi
}
if [ ! -x "$BUILD_DIR/tools/orvantis-run" ]; then
    bash scripts/install-deps.sh
    quiet cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
quiet cmake --build "$BUILD_DIR" -j "$(nproc)" --target orvantis-run

if [ $# -gt 0 ]; then
    rm -f "$buildLog"
    exec "$BUILD_DIR/tools/orvantis-run" "$@"
fi

for backend in CpuAcc CpuRef; do
    echo "== $backend =="
    "$BUILD_DIR/tools/orvantis-run" --model models/tiny_convnet.tflite --frontend tflite \
        --input input --output output --backends "$backend" --runs 5
done
