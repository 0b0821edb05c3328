#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=$(nproc)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNYX_SANITIZE=ON -DNYX_BUILD_BENCH=OFF
cmake --build build-asan -j "$JOBS"
(cd build-asan && ctest -L unit -j "$JOBS" --output-on-failure --timeout 300)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
cd build && ctest -j "$JOBS" --output-on-failure --timeout 300
