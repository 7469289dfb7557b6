#!/usr/bin/env bash
# Builds everything and runs the whole suite: unit and integration tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the benchmarks (briefly, for their
# ratios) and each fuzz target for a few seconds on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${QV_JOBS:-$(nproc)}
FUZZ_SECONDS=${QV_FUZZ_SECONDS:-5}
# Room for the large and deeply nested seeds, and for inputs grown from them.
FUZZ_MAX_LEN=${QV_FUZZ_MAX_LEN:-1048576}

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DCMAKE_CXX_FLAGS="-O0 -g1"
cmake --build build/test -j "$JOBS"

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON
cmake --build build/bench -j "$JOBS" --target qv_benchmarks

# -O1 with line tables: what libFuzzer needs for speed and reports, at less compile time than -O2 -g.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DQV_TESTS=OFF -DQV_FUZZ=ON
cmake --build build/fuzz -j "$JOBS" --target qv_fuzzers

echo "== benchmarks"
while read -r bench; do
  [ -n "$bench" ] || continue
  exe=$(find build/bench -type f -name "$bench" -perm -u+x | head -n 1)
  echo "-- $bench"
  "$exe" --benchmark_min_time=0.05 --benchmark_format=console
done < build/bench/bench_targets.txt
# A whole desktop session in Chromium; its figures are printed, only a broken run fails.
echo "-- sharing"
bench/sharing/run --seconds 1

echo "== fuzz targets (${FUZZ_SECONDS}s each)"
while IFS='|' read -r target corpus; do
  [ -n "$target" ] || continue
  exe=$(find build/fuzz -type f -name "$target" -perm -u+x | head -n 1)
  work=$(mktemp -d)
  if [ -d "$corpus" ]; then cp -r "$corpus"/. "$work"/; fi
  echo "-- $target"
  "$exe" -max_total_time="$FUZZ_SECONDS" -max_len="$FUZZ_MAX_LEN" -print_final_stats=0 "$work" 2>&1 | tail -n 3
  rm -rf "$work"
done < build/fuzz/fuzz_targets.txt

echo "== tests"
cd build/test
ctest --output-on-failure -j "$JOBS" --timeout 900
