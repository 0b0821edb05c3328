#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests under AddressSanitizer
# and UndefinedBehaviorSanitizer (clang, whose build also makes the fuzz
# targets), the unit tests again under ThreadSanitizer (clang), the fuzz
# targets for 30 seconds each (FUZZ_SECONDS, one per core at a time), then
# the link, integration and benchmark tests optimised. The sanitizer builds
# hold only the test programs they run (no benchmarks, examples or link
# tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=$(nproc)
# How long each stage took, printed as it ends, to keep the run's time in view.
stage_start=$SECONDS
stage() {
  echo "== stage $1: $((SECONDS - stage_start)) s (total $SECONDS s)"
  stage_start=$SECONDS
}
stage "setup"
CTEST=(ctest -j "$JOBS" --output-on-failure --timeout 300)
CTEST_SERIAL=(ctest -j 1 --output-on-failure --timeout 300)

# Runs a command built with a sanitizer. The sanitizers of GCC 12 and clang 14
# cannot place their shadow memory under the larger address randomisation of
# newer kernels (vm.mmap_rnd_bits above 28: "unexpected memory mapping");
# there the command runs with randomisation off for its own process tree. probe is one
# of the sanitised programs. Returns 2 when neither way runs it.
run_sanitized() {
  local probe=$1
  shift
  if "$probe" --gtest_list_tests >/dev/null 2>&1; then
    "$@"
  elif setarch "$(uname -m)" -R "$probe" --gtest_list_tests >/dev/null 2>&1; then
    echo "note: running $probe's build with address randomisation off (setarch -R)"
    setarch "$(uname -m)" -R "$@"
  else
    echo "error: $probe does not start here, not even under setarch -R:" >&2
    "$probe" --gtest_list_tests 2>&1 | head -5 >&2 || true
    return 2
  fi
}

# ASan+UBSan under clang: the one build of the library serves the unit
# tests and the libFuzzer targets (clang's alone), at -O1 so both run fast.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
  -DCMAKE_CXX_COMPILER=clang++-14 -DNYX_SANITIZE=address -DNYX_FUZZ=ON -DNYX_BUILD_BENCH=OFF
cmake --build build-asan -j "$JOBS" --target tests_all fuzz_all
stage "ASan build"
# The real-time checks (label timing) run after the rest, one at a time;
# the heavy tests run one at a time beside the rest (tests/support/TestLabels.cmake).
# OpenSSL's per-thread state half freed by a thread still ending at exit is
# not a leak of ours (tests/support/lsan.supp).
export LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp"
(cd build-asan && run_sanitized tests/tests_platform "${CTEST[@]}" -L unit -LE timing)
(cd build-asan && run_sanitized tests/tests_platform "${CTEST_SERIAL[@]}" -L timing)
stage "ASan tests"

# TSan under clang too: at -O0 it builds the test programs in a third of
# GCC's time.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
  -DNYX_SANITIZE=thread -DNYX_BUILD_BENCH=OFF
cmake --build build-tsan -j "$JOBS" --target tests_all
stage "TSan build"
# The 5,000-connection hold test needs about a minute and 13 GB under TSan.
(cd build-tsan && run_sanitized tests/tests_platform "${CTEST[@]}" -L unit -LE timing -E '^fuzz\.|^framework\.TIdTCPServerHold\.')
(cd build-tsan && run_sanitized tests/tests_platform "${CTEST_SERIAL[@]}" -L timing)
stage "TSan tests"

# The fuzz targets of the ASan build (libFuzzer, ASan+UBSan), FUZZ_SECONDS
# each, starting from their seed corpus (copied: new inputs stay out of the
# tree). fuzz/CMakeLists.txt lists them; fuzz_all builds them and
# targets.txt names them here.
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
mapfile -t fuzz_targets < build-asan/fuzz/targets.txt
# One fuzzer per core at a time, each for its full FUZZ_SECONDS; a target's
# output is shown once it ends.
run_fuzzer() {
  local name=$1 work
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$name/." "$work/"
  local fuzzer=(build-asan/fuzz/${name}_fuzz "$work" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1
                -artifact_prefix=build-asan/crash-$name-)
  local rc=0
  if "${fuzzer[0]}" -runs=0 >/dev/null 2>&1; then
    "${fuzzer[@]}" >"build-asan/fuzz-$name.log" 2>&1 || rc=$?
  else
    setarch "$(uname -m)" -R "${fuzzer[@]}" >"build-asan/fuzz-$name.log" 2>&1 || rc=$?
  fi
  rm -rf "$work"
  return $rc
}
declare -A fuzz_pids=()
fuzz_failed=()
wait_fuzzer() {
  local name=$1
  if wait "${fuzz_pids[$name]}"; then
    tail -n 12 "build-asan/fuzz-$name.log"
  else
    cat "build-asan/fuzz-$name.log"
    fuzz_failed+=("$name")
  fi
  unset "fuzz_pids[$name]"
}
running=()
for name in "${fuzz_targets[@]}"; do
  if ((${#running[@]} >= JOBS)); then
    wait_fuzzer "${running[0]}"
    running=("${running[@]:1}")
  fi
  run_fuzzer "$name" &
  fuzz_pids[$name]=$!
  running+=("$name")
done
for name in "${running[@]}"; do wait_fuzzer "$name"; done
if ((${#fuzz_failed[@]})); then
  echo "error: fuzz targets failed: ${fuzz_failed[*]}" >&2
  exit 1
fi
stage "fuzz"

# The unit tests ran under both sanitizers above; the optimised build holds
# everything else (examples, benchmarks, the demo programs) and runs the
# link, integration and benchmark tests.
# Everything on: scripts/rallyhost.sh may have configured build/ for the
# demo programs alone. Line tables only (-g1), as there: backtraces keep
# their lines at much less to compile and link, and the two share build/.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DNYX_UNIT_TESTS=OFF \
  -DNYX_BUILD_TESTS=ON -DNYX_BUILD_BENCH=ON -DNYX_BUILD_APPS=ON
cmake --build build -j "$JOBS"
stage "optimised build"
cd build && "${CTEST[@]}"
stage "integration tests"
