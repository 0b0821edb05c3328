#!/usr/bin/env bash
# Runs the unit tests of the sanitizer builds under load, to find tests that
# read their result too early or too tightly: three test processes per core
# beside a CPU burner on every core, ROUNDS times (default 3), under
# ASan+UBSan and then TSan. Builds nothing: it uses build-asan/ and
# build-tsan/ as scripts/test.sh leaves them. Prints each failing test with
# its output and a summary per round; exits 1 if any test failed.
#
#   scripts/stress-tests.sh [ROUNDS]
#   STRESS_JOBS=N      test processes at a time (default 3 per core)
#   STRESS_BURNERS=N   busy loops beside them (default one per core)
#   STRESS_BUILDS="build-asan"  the builds to run (default both)
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${1:-3}
CORES=$(nproc)
JOBS=${STRESS_JOBS:-$((3 * CORES))}
BURNERS=${STRESS_BURNERS:-$CORES}
BUILDS=${STRESS_BUILDS:-build-asan build-tsan}

for dir in $BUILDS; do
  if [[ ! -x $dir/tests/tests_platform ]]; then
    echo "error: $dir/tests/tests_platform is missing; scripts/test.sh builds $dir (this script builds nothing)" >&2
    exit 2
  fi
done

# As scripts/test.sh.
export LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp"
burner_pids=()
stop_burners() {
  local pid
  for pid in "${burner_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  burner_pids=()
}
trap stop_burners EXIT
for ((i = 0; i < BURNERS; i++)); do
  (while :; do :; done) &
  burner_pids+=($!)
done
echo "stress: $ROUNDS round(s), $JOBS test processes at a time beside $BURNERS busy loop(s) on $CORES core(s)"

# As scripts/test.sh: the sanitizers of clang 14 may need address
# randomisation off to start.
sanitized_prefix() {
  local probe=$1
  if "$probe" --gtest_list_tests >/dev/null 2>&1; then
    echo ""
  elif setarch "$(uname -m)" -R "$probe" --gtest_list_tests >/dev/null 2>&1; then
    echo "setarch $(uname -m) -R"
  else
    echo "error: $probe does not start here, not even under setarch -R" >&2
    return 2
  fi
}

# Prints the output ctest --output-on-failure gave for each failed test.
failed_outputs() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      show = ($0 ~ /\*\*\*(Failed|Timeout|Exception|Not Run)/)
      if (show) print "---- " $0
      next
    }
    /^ *Start +[0-9]+: / { show = 0; next }
    /^[0-9]+% tests passed/ { show = 0 }
    show { print }
  ' "$1"
}

failures=()
start=$SECONDS
for ((round = 1; round <= ROUNDS; round++)); do
  for dir in $BUILDS; do
    prefix=$(sanitized_prefix "$dir/tests/tests_platform")
    exclude='^$'
    # As scripts/test.sh: TSan leaves out the fuzz replays and the
    # 5,000-connection hold test.
    [[ $dir == build-tsan ]] && exclude='^fuzz\.|^framework\.TIdTCPServerHold\.'
    log=$dir/stress-round-$round.log
    round_start=$SECONDS
    rc=0
    # The passes of scripts/test.sh: everything but the real-time checks in
    # parallel, then those one at a time (still beside the burners).
    (cd "$dir" && $prefix ctest -j "$JOBS" --output-on-failure --timeout 300 -L unit -LE timing -E "$exclude") \
      >"$log" 2>&1 || rc=$?
    (cd "$dir" && $prefix ctest -j 1 --output-on-failure --timeout 300 -L timing -E "$exclude") \
      >>"$log" 2>&1 || rc=$?
    failed=$(grep -E '^\s+[0-9]+ - .* \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)' "$log" \
             | sed -E 's/^\s+[0-9]+ - //' || true)
    echo "== round $round, $dir: $((SECONDS - round_start)) s, $(grep -E '^[0-9]+% tests passed' "$log" | tail -n 2 | tr '\n' ' ')"
    if ((rc != 0)); then
      failed_outputs "$log"
      if [[ -z $failed ]]; then failed="(ctest exited $rc; see $log)"; fi
      while IFS= read -r line; do failures+=("round $round $dir: $line"); done <<<"$failed"
    fi
  done
done
stop_burners

echo "== stress: $ROUNDS round(s) in $((SECONDS - start)) s"
if ((${#failures[@]})); then
  printf '%s\n' "${failures[@]}"
  exit 1
fi
echo "no failures"
