#!/usr/bin/env bash
# Checks the formatting, builds everything with warnings as errors and runs the whole suite:
# unit and integration tests under AddressSanitizer and UndefinedBehaviorSanitizer, the
# benchmarks (briefly, for their ratios), each fuzz target for a few seconds on its seed
# corpus, and the tests whose code crosses threads under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${QV_JOBS:-$(nproc)}
FUZZ_SECONDS=${QV_FUZZ_SECONDS:-5}
# Room for the large and deeply nested seeds, and for inputs grown from them; a target may
# set a smaller cap of its own.
FUZZ_MAX_LEN=${QV_FUZZ_MAX_LEN:-1048576}

echo "== formatting and folder layering"
bash scripts/check_format.sh
python3 scripts/check_folders.py

. scripts/builds.sh
build_test
# A user's build prints no warning at all. The log is read as well, since -Werror passes over
# a warning that is not the compiler's (the linker's).
build_bench 2>&1 | tee build/bench.log
if grep -q 'warning:' build/bench.log; then
  echo "The Release build printed warnings:"
  grep 'warning:' build/bench.log
  exit 1
fi
build_fuzz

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
fuzz_briefly() {
  local target=$1 exe=$2 corpus=$3 max_len=$4 work status=0
  work=$(mktemp -d)
  if [ -d "$corpus" ]; then cp -r "$corpus"/. "$work"/; fi
  echo "-- $target"
  fuzz_alone "$target" "$exe" -max_total_time="$FUZZ_SECONDS" -max_len="$max_len" -print_final_stats=0 "$work" \
    </dev/null 2>&1 | tail -n 3 || status=$?
  rm -rf "$work"
  if [ $status -ne 0 ]; then
    echo "FAILED: fuzz target $target"
    exit 1
  fi
}
each_fuzz_target fuzz_briefly

# A test program that fails is run once more: when the rerun passes, CI passes and names it
# in a FLAKY line at the end; a program that fails twice fails CI. scripts/soak.sh never reruns.
flaky=()
failed_twice=()
failed_tests() {  # the names ctest's last run in $1 recorded as failed, one a line
  sed -n 's/^[0-9]*://p' "$1/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true
}
programs=0
run_suite() {  # run_suite build-dir ctest-args...
  local dir=$1 first again name
  shift
  programs=$((programs + $(cd "$dir" && ctest -N "$@" | sed -n 's/^Total Tests: //p')))
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  if (cd "$dir" && ctest --output-on-failure "$@"); then return 0; fi
  first=$(failed_tests "$dir")
  if [ -z "$first" ]; then  # ctest itself failed: nothing to run again
    failed_twice+=("ctest in $dir")
    return 0
  fi
  echo "== running once more: $(echo $first)"
  if (cd "$dir" && ctest --output-on-failure "$@" --rerun-failed); then
    again=""
  else
    again=$(failed_tests "$dir")
    [ -n "$again" ] || again=$first  # ctest itself failed on the rerun
  fi
  for name in $first; do
    if grep -qx "$name" <<<"$again"; then failed_twice+=("$name"); else flaky+=("$name"); fi
  done
}

echo "== tests"
run_suite build/test -j "$JOBS" --timeout 900

echo "== tests that cross threads, under ThreadSanitizer"
build_tsan "${THREADED_TESTS[@]}"
run_suite build/tsan -j "$JOBS" --timeout 900 -R "^($(IFS='|'; echo "${THREADED_TESTS[*]}"))\$"

echo "== summary"
for name in "${flaky[@]}"; do echo "FLAKY: $name"; done
for name in "${failed_twice[@]}"; do echo "FAILED: $name"; done
# The closing line counts test programs, the ThreadSanitizer runs apart from the others.
echo "programs: $((programs - ${#failed_twice[@]})) passed, ${#failed_twice[@]} failed"
if [ ${#failed_twice[@]} -gt 0 ]; then exit 1; fi
