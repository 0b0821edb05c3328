#!/usr/bin/env bash
# Installs what is missing on Debian 12 (as root, or through sudo).
#
#   scripts/setup.sh              what the build and every test need
#   scripts/setup.sh --rallyhost  only what building and running rallyhost needs:
#                                 compiler, CMake, Ninja, zlib, OpenSSL, Qt 6, and
#                                 node and npm for the chat page's jQuery
set -euo pipefail

RALLYHOST_PACKAGES=(
  g++ cmake ninja-build zlib1g-dev libssl3 qt6-base-dev nodejs npm
)
TEST_PACKAGES=(
  build-essential pkg-config
  libasan8 libubsan1 libtsan2 util-linux
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libboost-dev
  python3 python3-websockets python3-hpack python3-h2 python3-jwt python3-jwcrypto python3-requests-oauthlib curl openssl chromium wrk nghttp2-client nghttp2-server
  dante-server microsocks tinyproxy nginx-light apache2 apache2-utils
  clang-14 libclang-rt-14-dev
  xvfb xdotool imagemagick iproute2
)

mode=all
case "${1:-}" in
  "") ;;
  --rallyhost) mode=rallyhost ;;
  *) echo "usage: scripts/setup.sh [--rallyhost]" >&2; exit 2 ;;
esac
APT_PACKAGES=("${RALLYHOST_PACKAGES[@]}")
[ "$mode" = all ] && APT_PACKAGES+=("${TEST_PACKAGES[@]}")

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's node may be installed without its package (by hand, say).
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  kept=()
  for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || kept+=("$p"); done
  missing=("${kept[@]}")
fi
# Another apt or dpkg (an unattended upgrade on a fresh machine) holds the
# package lock: wait for it, saying so, instead of failing on the lock.
wait_for_dpkg() {
  command -v pgrep >/dev/null || return 0
  local said=""
  while pgrep -x 'apt|apt-get|dpkg|aptitude|unattended-upgr' >/dev/null; do
    if [ -z "$said" ]; then
      echo "Another apt or dpkg is running ($(pgrep -x -l 'apt|apt-get|dpkg|aptitude|unattended-upgr' | \
        awk '{print $2}' | sort -u | tr '\n' ' ')): waiting for it to finish..."
      said=1
    fi
    sleep 5
  done
  [ -n "$said" ] && echo "It finished; going on."
  return 0
}

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing ${#missing[@]} packages: ${missing[*]}"
  wait_for_dpkg
  # apt itself waits too, should another start in between.
  $SUDO apt-get -o DPkg::Lock::Timeout=1800 update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=1800 install -y -q \
    --no-install-recommends "${missing[@]}"
else
  echo "Every package needed is installed."
fi
[ "$mode" = rallyhost ] && exit 0

# The npm packages of the node peers (pinned by their lock file).
NODE_DIR="$(dirname "$0")/../tests/integration/node"
if [ ! -d "$NODE_DIR/node_modules/ws" ] || [ ! -d "$NODE_DIR/node_modules/playwright-core" ]; then
  (cd "$NODE_DIR" && npm ci --no-audit --no-fund)
fi
# The browser libraries rallyhost embeds (pinned by their lock file); the
# build runs the same when they are missing.
WEB_DIR="$(dirname "$0")/../apps/rallyhost/web"
if [ ! -f "$WEB_DIR/node_modules/jquery/tmp/jquery.js" ] || [ ! -d "$WEB_DIR/node_modules/jquery-mobile/dist" ]; then
  (cd "$WEB_DIR" && npm ci --no-audit --no-fund --ignore-scripts)
fi
