#!/usr/bin/env bash
# Builds every fuzz target and runs each for FUZZ_SECONDS seconds (default 60), as many at a time
# as there are cores. A crash, a broken invariant, a leak or a hang (an input taking more than 10 s)
# fails the run; the input that caused it is kept in <build>/fuzz-artifacts/<target>/ and the
# fuzzer's log is printed. The corpus grows in <build>/fuzz-corpus/<target>/ from run to run and
# starts from the checked-in seeds in fuzz/seeds/<target>/ (written by fuzz/make_seeds.py).
#   fuzz/run.sh [build-dir]        (make fuzz, make test use build/fuzz)
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(realpath -m "${1:-$SRC/build/fuzz}")
SECONDS_EACH=${FUZZ_SECONDS:-60}
# FUZZ_RUNS=N runs a fixed number of inputs from a fixed seed instead: the same inputs every time,
# for the smoke run of `make test`.
if [[ -n "${FUZZ_RUNS:-}" ]]; then LIMIT="-runs=$FUZZ_RUNS -seed=1"; else LIMIT="-max_total_time=$SECONDS_EACH"; fi
JOBS=${JOBS:-$(nproc)}

CXX=clang++ cmake -S "$SRC" -B "$BUILD_DIR" -G Ninja -DZQ_TARGET=host -DZQ_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD_DIR" --target fuzz_all -j "$JOBS"

run_one() {
  local exe=$1 name=${1##*/fuzz_}
  local corpus="$BUILD_DIR/fuzz-corpus/$name" artifacts="$BUILD_DIR/fuzz-artifacts/$name"
  local log="$BUILD_DIR/fuzz-logs/$name.log" seeds=()
  mkdir -p "$corpus" "$artifacts" "${log%/*}"
  [[ -d "$SRC/fuzz/seeds/$name" ]] && seeds=("$SRC/fuzz/seeds/$name")
  if "$exe" "$corpus" "${seeds[@]}" $LIMIT -timeout=10 \
       -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1; then
    echo "fuzz_$name: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz_$name: FAILED (log $log, inputs in $artifacts)"
    tail -n 60 "$log"
    return 1
  fi
}
export -f run_one
export BUILD_DIR SRC SECONDS_EACH LIMIT

for src in "$SRC"/fuzz/*_fuzz.cpp; do
  name=${src##*/}
  echo "$BUILD_DIR/fuzz_${name%_fuzz.cpp}"
done | xargs -P "$JOBS" -I{} bash -c 'run_one {}'
