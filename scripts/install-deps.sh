#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Skips apt when everything is present.
# --aarch64 installs what the AArch64 cross build and its tests need instead (aarch64_packages, aarch64_unpacked).
set -euo pipefail
cd "$(dirname "$0")/.."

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
    python3-opencv python3-protobuf  # the cross-check against OpenCV (tests/crosscheck)
)

# The cross toolchain, qemu-user to run its programs here, and the arm64 builds of the libraries, installed
# beside the native ones through multiarch. Benchmarks are not cross-built: no libbenchmark-dev:arm64.
aarch64_packages=(
    g++-aarch64-linux-gnu qemu-user
    libprotobuf-dev:arm64 libflatbuffers-dev:arm64 libfmt-dev:arm64
    libboost-dev:arm64 libboost-filesystem-dev:arm64 libboost-system-dev:arm64
    libgtest-dev:arm64 libgmock-dev:arm64
)
# Not Multi-Arch "same" in Debian, so their arm64 builds would replace (remove) the native ones that the native
# build links; libcpuinfo-dev says "same", but its two builds ship different copies of
# /usr/lib/cmake/cpuinfo/cpuinfo-targets-none.cmake, so dpkg refuses the second. They are unpacked with dpkg-deb
# into $ORVANTIS_AARCH64_ROOT instead, where cmake/aarch64-linux-gnu.cmake links them and the emulator finds them.
aarch64_unpacked=(libxnnpack-dev libxnnpack0 libpthreadpool-dev libpthreadpool0 libcpuinfo-dev libcpuinfo0)
aarch64_root=${ORVANTIS_AARCH64_ROOT:-$PWD/.deps/aarch64}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Installs those of the given packages that are not installed yet.
install_missing()
{
    local missing=() p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        echo "install-deps: all packages present"
        return 0
    fi
    echo "install-deps: installing ${missing[*]}"
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
}

# Unpacks the arm64 builds of aarch64_unpacked into $aarch64_root, once per set of versions.
unpack_aarch64()
{
    local stamp=$aarch64_root/.packages want p
    want=$(for p in "${aarch64_unpacked[@]}"; do
        printf '%s=%s\n' "$p" "$(apt-cache policy "$p:arm64" | sed -n 's/^ *Candidate: //p')"
    done)
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        echo "install-deps: arm64 ${aarch64_unpacked[*]} present in $aarch64_root"
        return 0
    fi
    if grep -q '=$\|=(none)$' <<<"$want"; then
        echo "install-deps: apt knows no arm64 build of ${aarch64_unpacked[*]}" >&2
        return 1
    fi
    echo "install-deps: unpacking arm64 ${aarch64_unpacked[*]} into $aarch64_root"
    local debs
    debs=$(mktemp -d)
    (cd "$debs" && apt-get download $(sed 's/=/:arm64=/' <<<"$want")) || { rm -rf "$debs"; return 1; }
    rm -rf "$aarch64_root"
    mkdir -p "$aarch64_root"
    for p in "$debs"/*.deb; do
        dpkg-deb -x "$p" "$aarch64_root"
    done
    rm -rf "$debs"
    printf '%s\n' "$want" >"$stamp"
}

if [ "${1:-}" = --aarch64 ]; then
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        echo "install-deps: adding the arm64 architecture to dpkg"
        $SUDO dpkg --add-architecture arm64
        $SUDO apt-get update
    fi
    install_missing "${aarch64_packages[@]}"
    unpack_aarch64
    exit 0
fi

install_missing "${packages[@]}"
