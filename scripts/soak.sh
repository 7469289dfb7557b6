#!/usr/bin/env bash
# Long runs for what a green suite hides (not part of CI): the suite under ThreadSanitizer,
# the whole suite repeated under load, two Release builds with the tests that must print no
# warning (every unit alone, and in unity batches as the README builds them), and every fuzz
# target for minutes on its corpus.
# Prints one summary line per part and exits non-zero on any finding.
#   scripts/soak.sh [minutes per fuzz target, default 5]
#   scripts/soak.sh --ci-timing
# --ci-timing runs only CI's test part at CI's timing: the builds of scripts/test.sh, then the
# suite and the ThreadSanitizer programs under `taskset -c 0,1` with `ctest -j2`, QV_SOAK_REPEATS
# times with the other cores idle and as often again with a busy loop pinned on each of cores 0
# and 1. A failure is never run again; each test that failed is reported with its count.
# QV_SOAK_CORES (default 0,1) names the two cores, so a soak can run beside other work;
# QV_SOAK_SETTINGS (default "idle busy") picks the settings, and QV_SOAK_OUT (default build/soak)
# the folder, so the settings can run at once on separate cores.
# QV_SOAK_REPEATS (default 20) sets the repeats, QV_JOBS the parallelism (default: all cores);
# the fuzz targets run QV_JOBS at a time.
# Logs, grown corpora and fuzz findings stay in build/soak/.
set -uo pipefail
cd "$(dirname "$0")/.."
CI_TIMING=0
if [ "${1:-}" = --ci-timing ]; then
  CI_TIMING=1
  shift
fi
MINUTES=${1:-5}
REPEATS=${QV_SOAK_REPEATS:-20}
JOBS=${QV_JOBS:-$(nproc)}
CORES=${QV_SOAK_CORES:-0,1}
FUZZ_MAX_LEN=${QV_FUZZ_MAX_LEN:-1048576}
OUT=${QV_SOAK_OUT:-build/soak}
SETTINGS=${QV_SOAK_SETTINGS:-idle busy}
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

# ---- CI's timing ----

busy=()
stop_busy() {
  if [ ${#busy[@]} -gt 0 ]; then
    kill "${busy[@]}" 2>/dev/null
    wait "${busy[@]}" 2>/dev/null
  fi
  busy=()
}
trap stop_busy EXIT
trap 'stop_busy; exit 130' INT TERM

# What failed in one ctest log, once each: the ctest tests (programs) from its closing list,
# then "case Suite.Case" for each GoogleTest case the output shows failing.
failures_in() {
  sed -n '/The following tests FAILED:/,$s/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' "$1"
  grep -o '^\[  FAILED  \] [A-Za-z0-9_/]*\.[A-Za-z0-9_/.]*' "$1" | sed 's/^\[  FAILED  \] /case /' | sort -u
}

ci_run() {  # ci_run dir log ctest-args...: one run on two cores, never repeated
  local dir=$1 log=$2
  shift 2
  (cd "$dir" && taskset -c "$CORES" ctest --output-on-failure -j2 --timeout 900 "$@") >"$log" 2>&1
}

ci_setting() {  # ci_setting name label: QV_SOAK_REPEATS runs of the suite and the threaded programs
  local name=$1 label=$2 run passed=0 started=$SECONDS counts="$OUT/logs/ci-$1.failures"
  : >"$counts"
  for run in $(seq 1 "$REPEATS"); do
    local ok=1 part
    for part in asan tsan; do
      local log="$OUT/logs/ci-$name-$run-$part.log"
      if [ $part = asan ]; then
        ci_run build/test "$log" || ok=0
      else
        ci_run build/tsan "$log" -R "^($(IFS='|'; echo "${THREADED_TESTS[*]}"))\$" || ok=0
      fi
      failures_in "$log" | sed "s/^/$part /" >>"$counts"
    done
    [ $ok = 1 ] && passed=$((passed + 1))
    echo "-- $label: run $run of $REPEATS $([ $ok = 1 ] && echo passed || echo failed)"
  done
  local text="ci timing, $label: $passed of $REPEATS runs passed in $((SECONDS - started)) s"
  if [ $passed = "$REPEATS" ]; then
    report PASS "$text"
  else
    report FAIL "$text (logs: $OUT/logs/ci-$name-*.log)"
    # "asan session_test" and "asan case Suite.Case", with the number of runs they failed in.
    local count what
    while read -r count what; do
      summary+=("      $what: failed $count of $REPEATS")
      echo "      $what: failed $count of $REPEATS"
    done < <(sort "$counts" | uniq -c | sort -rn)
  fi
}

if [ $CI_TIMING = 1 ]; then
  if ! build_test >"$OUT/logs/ci-build.log" 2>&1 || ! build_tsan "${THREADED_TESTS[@]}" >>"$OUT/logs/ci-build.log" 2>&1; then
    echo "== the builds failed (see $OUT/logs/ci-build.log)"
    exit 1
  fi
  if [[ " $SETTINGS " == *" idle "* ]]; then ci_setting idle "other cores idle"; fi
  if [[ " $SETTINGS " == *" busy "* ]]; then
    for core in ${CORES//,/ }; do
      taskset -c $core sh -c 'while :; do :; done' &
      busy+=($!)
    done
    ci_setting busy "a busy loop on cores $CORES"
    stop_busy
  fi
  echo
  echo "== soak summary"
  printf '%s\n' "${summary[@]}"
  exit "$status"
fi

# ---- The long runs ----

run_suite "thread sanitizer suite" build_tsan build/tsan tsan -j "$JOBS"
run_suite "suite x$REPEATS under load" build_test build/test repeat -j "$JOBS" --repeat "until-fail:$REPEATS"

# Every unit is compiled again, so a warning of one that did not change is printed too.
release_warnings() {  # release_warnings name build-function folder
  local name=$1 build=$2 dir=$3 log="$OUT/logs/$(basename "$3")-build.log" started=$SECONDS
  if [ -f "$dir/build.ninja" ]; then cmake --build "$dir" --target clean >/dev/null; fi
  if ! "$build" >"$log" 2>&1; then
    report FAIL "$name: the build failed (see $log)"
  elif grep -q 'warning:' "$log"; then
    report FAIL "$name: $(grep -c 'warning:' "$log") warning lines (see $log)"
  else
    report PASS "$name: no warning, in $((SECONDS - started)) s"
  fi
}
release_warnings "release build without unity batches" build_release_units build/relnu
release_warnings "release build in unity batches, tests included" build_release_tests build/relt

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
  if fuzz_alone "$target" "$exe" -max_total_time=$((MINUTES * 60)) -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$OUT/findings/$target-" "$work" </dev/null >"$log" 2>&1; then
    local runs speed
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    echo "PASS|fuzz $target: ${MINUTES} min, ${runs:-?} inputs, ${speed:-?}/s" >"$result"
  elif [ -n "$FUZZ_LEFT" ]; then
    echo "FAIL|fuzz $target: left in its TMPDIR: $FUZZ_LEFT" >"$result"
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
