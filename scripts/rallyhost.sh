#!/usr/bin/env bash
# Builds the demo programs and runs the rallyhost demo server (rallyjoin, the
# client, is built beside it), installing first only what that
# needs (scripts/setup.sh --rallyhost; the test command installs the rest).
# Without a display, or with one that cannot be opened, the window runs on
# Qt's offscreen platform and what it shows is written to the terminal.
# Arguments go to rallyhost (--help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== 1/4 packages: installing what is missing (compiler, CMake, Ninja, zlib, OpenSSL, Qt 6, node, npm)"
bash scripts/setup.sh --rallyhost
echo "== 2/4 configure: build/ (the libraries and the demo programs only; npm ci for the chat page if needed)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DNYX_BUILD_APPS=ON \
  -DNYX_BUILD_TESTS=OFF -DNYX_BUILD_BENCH=OFF
echo "== 3/4 build: rallyhost and rallyjoin (the first build takes a while; later runs build only what changed)"
cmake --build build -j "$(nproc)" --target rallyhost rallyjoin
if [ ! -x build/apps/rallyhost/rallyhost ]; then
  echo "rallyhost was not built: Qt 6 Widgets (qt6-base-dev) is missing." >&2
  exit 1
fi
echo "== 4/4 run: build/apps/rallyhost/rallyhost $* (the chat page's address follows; stop it with Ctrl+C)"
exec build/apps/rallyhost/rallyhost "$@"
