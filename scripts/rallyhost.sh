#!/usr/bin/env bash
# Builds the project and runs the rallyhost demo server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ -x build/apps/rallyhost/rallyhost ]; then
  exec build/apps/rallyhost/rallyhost "$@"
fi
echo "rallyhost is not built yet: the library and its tests were built in build/."
