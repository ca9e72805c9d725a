#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Skips apt when everything is present.
set -euo pipefail

packages=(
    cmake ninja-build g++
    libprotobuf-dev protobuf-compiler
    libflatbuffers-dev flatbuffers-compiler
    libfmt-dev
    libboost-dev libboost-filesystem-dev libboost-system-dev
    libxnnpack-dev libpthreadpool-dev libcpuinfo-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libonnx-dev tiny-dnn libonnx-testdata
    pkgconf
    clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
