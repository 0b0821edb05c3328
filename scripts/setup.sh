#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, only what is missing.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build g++ pkg-config
  libasan8 libubsan1 libtsan2 util-linux
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl3 libssl-dev zlib1g-dev libboost-dev
  python3 python3-websockets python3-hpack python3-h2 curl openssl chromium wrk
  clang-14 libclang-rt-14-dev
  qt6-base-dev xvfb xdotool imagemagick
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node and the npm packages of the node peers (pinned by their lock file).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: nodejs npm"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi
NODE_DIR="$(dirname "$0")/../tests/integration/node"
if [ ! -d "$NODE_DIR/node_modules/ws" ] || [ ! -d "$NODE_DIR/node_modules/playwright-core" ]; then
  (cd "$NODE_DIR" && npm ci --no-audit --no-fund)
fi
# The browser libraries rallyhost embeds (pinned by their lock file).
WEB_DIR="$(dirname "$0")/../apps/rallyhost/web"
if [ ! -f "$WEB_DIR/node_modules/jquery/tmp/jquery.js" ] || [ ! -d "$WEB_DIR/node_modules/jquery-mobile/dist" ]; then
  (cd "$WEB_DIR" && npm ci --no-audit --no-fund --ignore-scripts)
fi
