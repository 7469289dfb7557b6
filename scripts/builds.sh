# The build configurations the scripts share; source it from the repository root with JOBS set.
# Each function configures its folder under build/ and builds the named targets (all without).

build_targets() {
  local dir=$1
  shift
  if [ $# -eq 0 ]; then
    cmake --build "$dir" -j "$JOBS"
  else
    cmake --build "$dir" -j "$JOBS" --target "$@"
  fi
}

# The programs whose code crosses threads, which also run under ThreadSanitizer: executors,
# HTTP and WebSocket clients, the voice capture buffer and synthesizer, the phone link's
# queue, the capture queue and frame store.
THREADED_TESTS=(base_test net_test voice_test remote_link_relay_test remote_share_test remote_share_webrtc_test)

# Both sanitizer builds set Debug's flags to line tables only: enough for reports and stacks,
# and faster to compile and link than Debug's own -g, which would otherwise come last and win.

# The tests under AddressSanitizer and UndefinedBehaviorSanitizer, unoptimised.
build_test() {
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_WERROR=ON -DCMAKE_CXX_FLAGS="-O0" \
    -DCMAKE_CXX_FLAGS_DEBUG="-g1"
  build_targets build/test "$@"
}

# The tests under ThreadSanitizer; -O1, since unoptimised they run several times slower.
build_tsan() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -DQV_WERROR=ON -DCMAKE_CXX_FLAGS="-O1" \
    -DCMAKE_CXX_FLAGS_DEBUG="-g1"
  build_targets build/tsan "$@"
}

# The benchmarks, and the application and pagelift as scripts/run.sh builds them (Release,
# unity batches), so that CI sees what a user's build prints.
build_bench() {
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON -DQV_WERROR=ON
  build_targets build/bench qv_benchmarks quorvel pagelift
}

# Release without unity batches, the tests included: every unit compiled alone at Release's
# optimisation, where GCC's flow warnings (-Wmaybe-uninitialized) show that a batch can hide.
# Warnings are not errors here, so that one build lists them all.
build_release_units() {
  cmake -S . -B build/relnu -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_UNITY=OFF -DQV_TESTS=ON
  build_targets build/relnu "$@"
}

# Release in unity batches, the tests included: the README's build with its tests, where what
# GCC warns of in a unit can depend on the units its batch shares.
build_release_tests() {
  cmake -S . -B build/relt -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=ON
  build_targets build/relt "$@"
}

# -O1 with line tables: what libFuzzer needs for speed and reports, at less compile time than -O2 -g.
build_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DQV_TESTS=OFF -DQV_FUZZ=ON -DQV_WERROR=ON
  build_targets build/fuzz qv_fuzzers
}

# Runs one fuzz target, `fuzz_alone target command...`, with TMPDIR an empty folder of its own,
# and fails when the target ended well but left anything there: what a target makes in TMPDIR
# must go with it whichever way it exits, or a long run fills the disk. What was left is named
# in FUZZ_LEFT (empty otherwise) and in one line on stderr; the target's own failure is its
# status, with nothing checked, since a crash skips the clean-up at exit.
fuzz_alone() {
  local target=$1 tmp status=0
  shift
  FUZZ_LEFT=""
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-fuzz-$target.XXXXXX")
  TMPDIR=$tmp "$@" || status=$?
  if [ $status -eq 0 ]; then
    FUZZ_LEFT=$(find "$tmp" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | paste -sd ' ')
  fi
  chmod -R u+rwx "$tmp" 2>/dev/null || true
  rm -rf "$tmp"
  if [ -n "$FUZZ_LEFT" ]; then
    echo "fuzz target $target left in its TMPDIR: $FUZZ_LEFT" >&2
    return 1
  fi
  return $status
}

# Calls `run_one target executable corpus max_len` for each fuzz target build/fuzz built.
each_fuzz_target() {
  local run_one=$1 target corpus max_len exe
  while IFS='|' read -r target corpus max_len; do
    [ -n "$target" ] || continue
    exe=$(find build/fuzz -type f -name "$target" -perm -u+x | head -n 1)
    "$run_one" "$target" "$exe" "$corpus" "${max_len:-$FUZZ_MAX_LEN}"
  done < build/fuzz/fuzz_targets.txt
}
