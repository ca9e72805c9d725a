#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan + UBSan, writes their seeds and runs every target.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]      (default 300 s, every fuzz/fuzz_*.cpp)
#   scripts/fuzz.sh --replay [TARGET...]                  (the CI stage of scripts/test.sh)
# Needs the normal build in $BUILD_DIR (default build) for the TensorFlow Lite and TensorFlow seed writers of the
# tests.
# Fuzzing: findings land in $FUZZ_DIR/artifacts_<target>/ (default fuzz-out); the corpora grow in
# $FUZZ_DIR/corpus_<target>/. Its length is set by the clock, so it is not part of CI.
# Replay: seeds written afresh, every target runs each of its seeds and then $REPLAY_RUNS (default 2000)
# mutations of them from the fixed libFuzzer seed 1, in one process; a target that crashes, leaks, times out or
# exceeds the memory limit makes the script fail. The same code gives the same inputs on every run.
set -euo pipefail
cd "$(dirname "$0")/.."

MODE=fuzz
if [ "${1:-}" = --replay ]; then
    MODE=replay
    shift
    SECONDS_PER_TARGET=0
else
    SECONDS_PER_TARGET=${1:-300}
    shift || true
fi
REPLAY_RUNS=${REPLAY_RUNS:-2000}
BUILD_DIR=${BUILD_DIR:-build}
FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
FUZZ_DIR=${FUZZ_DIR:-fuzz-out}
JOBS=${JOBS:-8}
# Two workers per target; the targets run one after another.
WORKERS=${WORKERS:-2}
ONNX_DATA=/usr/share/libonnx-testdata/data/node

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$FUZZ_BUILD_DIR" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTIS_BUILD_FUZZ=ON -DORVANTIS_SANITIZE=ON \
    -DORVANTIS_BUILD_TESTS=OFF -DORVANTIS_BUILD_BENCH=OFF
cmake --build "$FUZZ_BUILD_DIR" -j "$JOBS"

mkdir -p "$FUZZ_DIR"
seeds="$FUZZ_DIR/seeds"
# A replay checks the seeds that today's writers make.
[ "$MODE" = replay ] && rm -rf "$seeds"
if [ ! -d "$seeds" ]; then
    mkdir -p "$seeds"/{tflite,onnx,onnx_binary,deserializer,tf_binary,tf_text,caffe}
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
    if [ -x "$BUILD_DIR/tests/caffe/caffe_write_seeds" ]; then
        "$BUILD_DIR/tests/caffe/caffe_write_seeds" "$seeds/caffe" >/dev/null
    else
        echo "fuzz.sh: no $BUILD_DIR/tests/caffe/caffe_write_seeds: the Caffe target starts empty" >&2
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

if [ "$MODE" = replay ]; then
    failures=0
    for target in "${targets[@]}"; do
        scratch="$FUZZ_DIR/replay_$target"
        rm -rf "$scratch"
        mkdir -p "$scratch"
        seedDir="$seeds/${target%_run}"
        [ -d "$seedDir" ] || seedDir=""
        log="$FUZZ_DIR/replay_$target.txt"
        # New inputs go to the scratch directory (the first); the seeds stay as written.
        if "$FUZZ_BUILD_DIR/fuzz/fuzz_$target" -seed=1 -runs="$REPLAY_RUNS" -max_len=65536 -rss_limit_mb=2048 \
            -malloc_limit_mb=256 -timeout=10 -artifact_prefix="$scratch/" "$scratch" $seedDir >"$log" 2>&1; then
            seedCount=0
            [ -n "$seedDir" ] && seedCount=$(find "$seedDir" -type f | wc -l)
            echo "fuzz_$target: $seedCount seeds and $REPLAY_RUNS runs, ok"
        else
            echo "fuzz_$target: FAILED (log $log)"
            grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -n 5 || true
            failures=$((failures + 1))
        fi
    done
    [ "$failures" -eq 0 ]
    exit
fi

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
