#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, the unit tests again under
# ThreadSanitizer, the fuzz targets for 30 seconds each (FUZZ_SECONDS), then the link,
# integration and benchmark tests optimised. The sanitizer builds hold
# only the test programs they run (no benchmarks, examples or link tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=$(nproc)
CTEST=(ctest -j "$JOBS" --output-on-failure --timeout 300)

# Runs a command built with a sanitizer. GCC 12's sanitizers cannot place
# their shadow memory under the larger address randomisation of newer kernels
# (vm.mmap_rnd_bits above 28: "unexpected memory mapping"); there the
# command runs with randomisation off for its own process tree. probe is one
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

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNYX_SANITIZE=address -DNYX_BUILD_BENCH=OFF
cmake --build build-asan -j "$JOBS" --target tests_all fuzz_all
(cd build-asan && run_sanitized tests/tests_platform "${CTEST[@]}" -L unit)

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNYX_SANITIZE=thread -DNYX_BUILD_BENCH=OFF
cmake --build build-tsan -j "$JOBS" --target tests_all
# The 5,000-connection hold test needs about a minute and 13 GB under TSan.
(cd build-tsan && run_sanitized tests/tests_platform "${CTEST[@]}" -L unit -E '^fuzz\.|^framework\.TIdTCPServerHold\.')

# The fuzz targets under clang's libFuzzer (ASan+UBSan), FUZZ_SECONDS each,
# starting from their seed corpus (copied: new inputs stay out of the tree).
# fuzz/CMakeLists.txt lists them; fuzz_all builds them and targets.txt names
# them here.
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DNYX_FUZZ=ON -DNYX_BUILD_TESTS=OFF -DNYX_BUILD_BENCH=OFF
cmake --build build-fuzz -j "$JOBS" --target fuzz_all
mapfile -t fuzz_targets < build-fuzz/fuzz/targets.txt
for name in "${fuzz_targets[@]}"; do
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$name/." "$work/"
  fuzzer=(build-fuzz/fuzz/${name}_fuzz "$work" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1
          -artifact_prefix=build-fuzz/crash-$name-)
  if "${fuzzer[0]}" -runs=0 >/dev/null 2>&1; then
    "${fuzzer[@]}"
  else
    setarch "$(uname -m)" -R "${fuzzer[@]}"
  fi
  rm -rf "$work"
done

# The unit tests ran under both sanitizers above; the optimised build holds
# everything else (examples, benchmarks, the demo programs) and runs the
# link, integration and benchmark tests.
# Everything on: scripts/rallyhost.sh may have configured build/ for the
# demo programs alone.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNYX_UNIT_TESTS=OFF \
  -DNYX_BUILD_TESTS=ON -DNYX_BUILD_BENCH=ON -DNYX_BUILD_APPS=ON
cmake --build build -j "$JOBS"
cd build && "${CTEST[@]}"
