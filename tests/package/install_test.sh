#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds and runs an application against the installed files
# only: once through the CMake package (find_package(orvantis CONFIG)), once through pkg-config.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR CXX_COMPILER VERSION [CXX_FLAGS]
# CXX_FLAGS carries the sanitizer flags of a sanitizer build: its libraries need the same runtime.
set -euo pipefail

build=$1
consumerSource=$2
cxx=$3
version=$4
flags=${5:-}

prefix=$(mktemp -d "${TMPDIR:-/tmp}/orvantis-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail()
{
    echo "install_test: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; fail "install failed"; }
rm -f "$prefix.log"

libdir=$(dirname "$(find "$prefix" -name "liborvantis.so.${version%%.*}" | head -n 1)")
[ -d "$libdir" ] || fail "no liborvantis.so.${version%%.*} installed"
for file in "$libdir/liborvantis.so" "$libdir/liborvantis_core.so" "$libdir/liborvantis_core.so.${version%%.*}" \
    "$libdir/cmake/orvantis/orvantisConfig.cmake" "$libdir/cmake/orvantis/orvantisConfigVersion.cmake" \
    "$libdir/pkgconfig/orvantis.pc" "$prefix/bin/orvantis-run" "$prefix/include/velkar/IOrvantis.hpp" \
    "$prefix/include/velkar/OrvantisVersion.hpp" "$prefix/include/norvi/INetwork.hpp" \
    "$prefix/include/norviOnnxParser/IOnnxParser.hpp"; do
    [ -e "$file" ] || fail "not installed: ${file#"$prefix"/}"
done
# Only the public headers and libraries: nothing of src/, core/ or the tests' library.
extra=$(find "$prefix" \( -name "*internal*" -o -name "*.pb.h" -o -name "*_generated.h" -o -name "*.a" \) -print)
[ -z "$extra" ] || fail "installed what is not public: $extra"

for elf in "$libdir"/liborvantis*.so.*.* "$prefix/bin/orvantis-run"; do
    soname=$(readelf -d "$elf" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    case "$elf" in
        *.so.*) [ "$soname" = "$(basename "${elf%%.so.*}").so.${version%%.*}" ] || fail "$elf has SONAME '$soname'" ;;
    esac
    if readelf -d "$elf" | grep -E 'R(UN)?PATH' | grep -qF "$(cd "$build" && pwd)"; then
        fail "$elf keeps a run path into the build tree: $(readelf -d "$elf" | grep -E 'R(UN)?PATH')"
    fi
done

# The generated code and the libraries' own dependencies stay inside (a template of ours that returns one of
# their types is ours).
leaked=$(nm -D --defined-only -C "$libdir"/liborvantis.so "$libdir"/liborvantis_core.so | cut -d ' ' -f 3- |
    grep -E '^((typeinfo|typeinfo name|vtable) for )?(onnx|orvantis::onnx|tflite|caffe|tensorflow|google|flatbuffers|fmt|boost)::' |
    grep -vE '^[^(]* (norvi[A-Za-z]*|velkar|OrvantisUtils)::' | head -n 5 || true)
[ -z "$leaked" ] || fail "exported: $leaked"

expected="Orvantis Version:$version missing=6 caught=1 run=1 out=0,0,2,0"
check()
{
    local how=$1 out got
    out=$("${@:2}") || fail "$how: the consumer failed: $out"
    # The facade's own console lines come first.
    got=$(tail -n 1 <<<"$out")
    [ "$got" = "$expected" ] || fail "$how: the consumer printed '$got', expected '$expected'"
    echo "install_test: $how: $got"
}

unset LD_LIBRARY_PATH
consumerBuild="$prefix/consumer-build"
cmake -S "$consumerSource" -B "$consumerBuild" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_BUILD_TYPE=Release >"$prefix/cmake.log" 2>&1 ||
    { cat "$prefix/cmake.log"; fail "the consumer does not configure with find_package(orvantis)"; }
cmake --build "$consumerBuild" >>"$prefix/cmake.log" 2>&1 || { cat "$prefix/cmake.log"; fail "the consumer does not build"; }
check "CMake package" "$consumerBuild/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion orvantis)" = "$version" ] || fail "pkg-config reports version $(pkg-config --modversion orvantis)"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags "$consumerSource/consumer.cpp" -o "$prefix/consumer-pc" $(pkg-config --cflags --libs orvantis) \
    "-Wl,-rpath,$libdir" || fail "the consumer does not build with pkg-config"
check "pkg-config" "$prefix/consumer-pc"

# The installed runner finds the installed libraries by itself.
runnerVersion=$("$prefix/bin/orvantis-run" --version) || fail "the installed orvantis-run does not start"
grep -qF "$version" <<<"$runnerVersion" || fail "orvantis-run --version printed '$runnerVersion'"
echo "install_test: orvantis-run --version: $runnerVersion"
