#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan + UBSan, writes their seeds and runs every target.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]      (default 300 s, every fuzz/fuzz_*.cpp)
# Needs the normal build in $BUILD_DIR (default build) for the TensorFlow Lite and TensorFlow seed writers of the
# tests.
# Findings land in $FUZZ_DIR/artifacts_<target>/ (default fuzz-out); the corpora grow in $FUZZ_DIR/corpus_<target>/.
# Not part of CI: a run's length is set by the clock, not by the code.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-300}
shift || true
BUILD_DIR=${BUILD_DIR:-build}
FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
FUZZ_DIR=${FUZZ_DIR:-fuzz-out}
JOBS=${JOBS:-8}
# Two workers per target; the targets run one after another.
WORKERS=${WORKERS:-2}
ONNX_DATA=/usr/share/libonnx-testdata/data/node

cmake -S . -B "$FUZZ_BUILD_DIR" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTIS_BUILD_FUZZ=ON -DORVANTIS_SANITIZE=ON \
    -DORVANTIS_BUILD_TESTS=OFF -DORVANTIS_BUILD_BENCH=OFF
cmake --build "$FUZZ_BUILD_DIR" -j "$JOBS"

mkdir -p "$FUZZ_DIR"
seeds="$FUZZ_DIR/seeds"
if [ ! -d "$seeds" ]; then
    mkdir -p "$seeds"/{tflite,onnx,onnx_binary,deserializer,tf_binary,tf_text}
    if [ -x "$BUILD_DIR/tests/tflite/tflite_write_models" ]; then
        "$BUILD_DIR/tests/tflite/tflite_write_models" "$seeds/tflite" >/dev/null
    else
        echo "fuzz.sh: no $BUILD_DIR/tests/tflite/tflite_write_models: TensorFlow Lite targets start empty" >&2
    fi
    if [ -x "$BUILD_DIR/tests/tf/tf_write_graphs" ]; then
        "$BUILD_DIR/tests/tf/tf_write_graphs" "$seeds/tf_binary" >/dev/null
        mv "$seeds"/tf_binary/*.pbtxt "$seeds/tf_text"/
    else
        echo "fuzz.sh: no $BUILD_DIR/tests/tf/tf_write_graphs: TensorFlow targets start empty" >&2
    fi
    # Test models up to 64 KiB, binary and as text.
    for model in "$ONNX_DATA"/*/model.onnx; do
        [ -f "$model" ] && [ "$(stat -c %s "$model")" -le 65536 ] || continue
        name=$(basename "$(dirname "$model")")
        cp "$model" "$seeds/onnx_binary/$name.onnx"
        protoc --decode=onnx.ModelProto -I/usr/include onnx/onnx.proto <"$model" >"$seeds/onnx/$name.txt" 2>/dev/null ||
            rm -f "$seeds/onnx/$name.txt"
    done
    "$FUZZ_BUILD_DIR/fuzz/fuzz_write_seeds" "$seeds/deserializer" "$seeds"/tflite/* "$seeds"/onnx_binary/*
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in fuzz/fuzz_*.cpp; do
        name=$(basename "$source" .cpp)
        targets+=("${name#fuzz_}")
    done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in "${targets[@]}"; do
    corpus="$FUZZ_DIR/corpus_$target"
    artifacts="$FUZZ_DIR/artifacts_$target"
    mkdir -p "$corpus" "$artifacts"
    # The run targets share their reader's seeds.
    seedDir="$seeds/${target%_run}"
    [ -d "$seedDir" ] && cp -n "$seedDir"/* "$corpus"/ 2>/dev/null || true
    echo "=== fuzz_$target for ${SECONDS_PER_TARGET} s"
    # A file of at most 64 KiB may ask for far less than 256 MiB: more is a finding.
    "$FUZZ_BUILD_DIR/fuzz/fuzz_$target" -fork="$WORKERS" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_len=65536 -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10 \
        -max_total_time="$SECONDS_PER_TARGET" -artifact_prefix="$artifacts/" "$corpus" \
        >"$FUZZ_DIR/log_$target.txt" 2>&1 || true
    grep -E '^#[0-9]+' "$FUZZ_DIR/log_$target.txt" | tail -n 1 || true
    found=$(find "$artifacts" -type f | wc -l)
    echo "fuzz_$target: $found findings in $artifacts"
done
