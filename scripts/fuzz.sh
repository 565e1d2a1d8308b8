#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs each
# for the given number of seconds (default 60), starting from its committed
# seed inputs in fuzz/corpus/<name>/. Exits non-zero as soon as a fuzzer
# finds a crash; the input that caused it is left in build-fuzz/artifacts/.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build=build-fuzz

# The newest clang installed.
cxx=clang++
for version in 19 18 17 16 15; do
  if command -v "clang++-$version" >/dev/null; then
    cxx="clang++-$version"
    break
  fi
done

# The preset build-fuzz (CMakePresets.json), with that clang.
cmake --preset build-fuzz -DCMAKE_CXX_COMPILER="$cxx"

fuzzers=()
for src in fuzz/*_fuzzer.cc; do
  fuzzers+=("$(basename "$src" .cc)")
done
cmake --build "$build" --target "${fuzzers[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts"
for name in "${fuzzers[@]}"; do
  seeds="fuzz/corpus/${name%_fuzzer}"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$seeds"
  echo "== $name for ${seconds}s"
  log="$build/$name.log"
  # New inputs go to the scratch corpus; the committed seeds stay as they are.
  if ! "$build/bin/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name: crash; the input is in $build/artifacts/"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$log" || true
done
echo "fuzzing done: no crash"
