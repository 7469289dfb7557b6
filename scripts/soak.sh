#!/usr/bin/env bash
# Long runs for what a green suite hides (not part of CI): the suite under ThreadSanitizer,
# the whole suite repeated under load, and every fuzz target for minutes on its corpus.
# Prints one summary line per part and exits non-zero on any finding.
#   scripts/soak.sh [minutes per fuzz target, default 5]
# QV_SOAK_REPEATS (default 20) sets the repeats, QV_JOBS the parallelism (default: all cores);
# the fuzz targets run QV_JOBS at a time.
# Logs, grown corpora and fuzz findings stay in build/soak/.
set -uo pipefail
cd "$(dirname "$0")/.."
MINUTES=${1:-5}
REPEATS=${QV_SOAK_REPEATS:-20}
JOBS=${QV_JOBS:-$(nproc)}
FUZZ_MAX_LEN=${QV_FUZZ_MAX_LEN:-1048576}
OUT=build/soak
rm -rf "$OUT/logs" "$OUT/findings"
mkdir -p "$OUT/logs" "$OUT/findings" "$OUT/corpus"
. scripts/builds.sh

summary=()
status=0
report() {  # report PASS|FAIL text
  summary+=("$1  $2")
  echo "== $1  $2"
  [ "$1" = PASS ] || status=1
}

# The line ctest ends with: "100% tests passed, 0 tests failed out of 30".
ctest_result() {
  grep -E "tests passed, [0-9]+ tests? failed out of" "$1" | tail -n 1 || echo "no result (see $1)"
}

run_suite() {  # run_suite name build-function build-dir log ctest-args...
  local name=$1 build=$2 dir=$3 log=$4
  shift 4
  if ! "$build" >"$OUT/logs/$log-build.log" 2>&1; then
    report FAIL "$name: the build failed (see $OUT/logs/$log-build.log)"
    return
  fi
  local started=$SECONDS
  if (cd "$dir" && ctest --output-on-failure "$@") >"$OUT/logs/$log.log" 2>&1; then
    report PASS "$name: $(ctest_result "$OUT/logs/$log.log") in $((SECONDS - started)) s"
  else
    report FAIL "$name: $(ctest_result "$OUT/logs/$log.log") (see $OUT/logs/$log.log)"
  fi
}

run_suite "thread sanitizer suite" build_tsan build/tsan tsan -j "$JOBS"
run_suite "suite x$REPEATS under load" build_test build/test repeat -j "$JOBS" --repeat "until-fail:$REPEATS"

# Each target writes its summary line to a file of its own, so they can run side by side.
fuzz_for_minutes() {
  local target=$1 exe=$2 corpus=$3 max_len=$4 work="$OUT/corpus/$1" log="$OUT/logs/fuzz-$1.log"
  local result="$OUT/logs/fuzz-$1.result"
  if [ ! -x "$exe" ]; then
    echo "FAIL|fuzz $target: not built (see $OUT/logs/fuzz-build.log)" >"$result"
    return
  fi
  mkdir -p "$work"
  if [ -d "$corpus" ]; then cp -r "$corpus"/. "$work"/; fi
  if "$exe" -max_total_time=$((MINUTES * 60)) -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$OUT/findings/$target-" "$work" </dev/null >"$log" 2>&1; then
    local runs speed
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    echo "PASS|fuzz $target: ${MINUTES} min, ${runs:-?} inputs, ${speed:-?}/s" >"$result"
  else
    echo "FAIL|fuzz $target: a finding after ${MINUTES} min or less (see $log and $OUT/findings)" >"$result"
  fi
}
fuzz_in_background() {
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n; done
  fuzz_for_minutes "$@" &
}
if build_fuzz >"$OUT/logs/fuzz-build.log" 2>&1; then
  rm -f "$OUT"/logs/fuzz-*.result
  each_fuzz_target fuzz_in_background
  wait
  for result in "$OUT"/logs/fuzz-*.result; do
    [ -e "$result" ] || continue
    IFS='|' read -r verdict text <"$result"
    report "$verdict" "$text"
  done
else
  report FAIL "fuzz targets: the build failed (see $OUT/logs/fuzz-build.log)"
fi

echo
echo "== soak summary"
printf '%s\n' "${summary[@]}"
exit "$status"
