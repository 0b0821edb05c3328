#!/usr/bin/env bash
# Builds the project and runs the rallyhost demo server (installing what is
# missing first). Without a display the window runs on Qt's offscreen
# platform and what it shows is written to the terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target rallyhost
if [ ! -x build/apps/rallyhost/rallyhost ]; then
  echo "rallyhost was not built: Qt 6 Widgets (qt6-base-dev) is missing." >&2
  exit 1
fi
echo "Chat page: http://127.0.0.1:5422/ (open it in a browser; stop rallyhost with Ctrl+C)"
exec build/apps/rallyhost/rallyhost "$@"
