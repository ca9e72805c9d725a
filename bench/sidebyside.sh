#!/bin/sh
# CpuAcc against ONNX Runtime for Node, side by side in one run (bench_sidebyside). Installs onnxruntime-node
# 1.30.0 into the build tree with npm --ignore-scripts (the package ships its native binding prebuilt, so no
# install script has to run) and hands its directory to the benchmark. Without Node or npm, or when the
# install fails, it says so and the benchmark runs without the ONNX Runtime column.
#
#   bench/sidebyside.sh [BUILD_DIR [bench_sidebyside arguments ...]]     (default BUILD_DIR: build)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
[ $# -gt 0 ] && shift
program=$build/bench/bench_sidebyside
if [ ! -x "$program" ]; then
    echo "sidebyside.sh: $program is missing; build it with: cmake --build $build --target bench_sidebyside" >&2
    exit 1
fi

version=1.30.0
ort=$build/bench/ort
skip() {
    echo "sidebyside.sh: $1: the ONNX Runtime column is skipped"
    exec "$program" "$@"
}
command -v node >/dev/null 2>&1 || skip "Node is missing (install nodejs)"
command -v npm >/dev/null 2>&1 || skip "npm is missing (install npm)"

installed=$(NODE_PATH=$ort/node_modules node -p "require('onnxruntime-node/package.json').version" 2>/dev/null || true)
if [ "$installed" != "$version" ]; then
    echo "sidebyside.sh: installing onnxruntime-node $version into $ort"
    mkdir -p "$ort"
    npm install --prefix "$ort" --ignore-scripts --no-audit --no-fund "onnxruntime-node@$version" >/dev/null ||
        skip "npm install onnxruntime-node@$version failed"
fi
exec "$program" --ort "$ort" "$@"
