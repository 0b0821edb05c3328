#!/usr/bin/env bash
# Screenshots of rallyhost, rallyjoin and the chat page, taken under Xvfb:
# the real windows are clicked with xdotool as a user would (Stop and Start,
# the port field and Connect, Broadcast Message) and captured with
# ImageMagick's import; the chat page is headless Chromium on the same
# server. Checks that each picture has the window's size and is not blank.
#
#   bash scripts/screenshots.sh [BUILD_DIR [OUT_DIR]]   (defaults: build, docs)
#
# Without a rallyjoin build only rallyhost and the chat page are taken.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
out=${2:-$root/docs}
host=$build/apps/rallyhost/rallyhost
join=$build/apps/rallyjoin/rallyjoin
for tool in Xvfb xdotool import identify node; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$host" ] || { echo "no rallyhost in $build" >&2; exit 1; }
mkdir -p "$out"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Runs its command until it succeeds; fails the script after 20 s.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 200); do
    if "$@" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for $what" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
  exit 1
}
# True when file $1 holds line $2 at least $3 times.
at_least() { [ "$(grep -cx -- "$2" "$1" || true)" -ge "$3" ]; }
xdo() { timeout 20 xdotool "$@"; }
# Clicks window $1 at ($2, $3), client coordinates from the form tables.
click() { xdo mousemove --sync --window "$1" "$2" "$3" click 1; }
window() { xdo search --sync --onlyvisible --name "^$1\$" | head -1; }

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
wait_for "Xvfb" test -s "$work/display"
export DISPLAY=":$(head -1 "$work/display")"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

# The default port when it is free (the pictures then show 5422), else any.
port=$(/usr/bin/python3 -c '
import socket
s = socket.socket()
try:
    s.bind(("127.0.0.1", 5422))
except OSError:
    s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
"$host" --bind 127.0.0.1 --port "$port" >"$work/host.out" 2>"$work/host.err" &
pids+=($!)
wait_for "the rallyhost window" grep -qx 'window "Rally Host" shown' "$work/host.out"
hwin=$(window "Rally Host")
# No window manager: place the windows apart so neither hides the other.
xdo windowmove --sync "$hwin" 20 20
# The server started with the window; Stop, then Start again.
click "$hwin" 61 206
wait_for "Stop" at_least "$work/host.out" 'btnStart: enabled' 1
click "$hwin" 61 39
wait_for "Start" at_least "$work/host.out" 'btnStart: disabled' 2

# The page stays open (a member) until its standard input closes.
mkfifo "$work/chat.in"
node "$root/scripts/screenshot_chat.mjs" "http://127.0.0.1:$port/" "$out/chat-page.png" \
  <"$work/chat.in" >"$work/chat.out" 2>"$work/chat.err" &
chat=$!
pids+=($chat)
exec 4>"$work/chat.in"
wait_for "the chat page's welcome" grep -q '^joined' "$work/chat.out"

joined=""
if [ -x "$join" ]; then
  "$join" >"$work/join.out" 2>"$work/join.err" 4>&- &
  pids+=($!)
  wait_for "the rallyjoin window" grep -qx 'window "Rally Join" shown' "$work/join.out"
  jwin=$(window "Rally Join")
  xdo windowmove --sync "$jwin" 20 320
  # The port field: focus, select all, type.
  xdo windowfocus --sync "$jwin"
  click "$jwin" 273 37
  xdo key --clearmodifiers ctrl+a
  xdo type --delay 20 "$port"
  wait_for "the port typed" grep -qx "txtPort: text \"$port\"" "$work/join.out"
  click "$jwin" 61 37
  wait_for "rallyjoin's welcome" grep -q '^Log: line "Welcome to new member: ' "$work/join.out"
  joined=yes
else
  echo "no rallyjoin in $build: its screenshot is not taken"
fi

click "$hwin" 189 39
wait_for "the chat page's screenshot" grep -qx written "$work/chat.out"
if [ -n "$joined" ]; then
  wait_for "rallyjoin's broadcast line" grep -qx 'Log: line "Hello members group"' "$work/join.out"
  # Focus into the log, so no field shows a selection.
  click "$jwin" 270 170
fi

# Let the last changes paint, then take the windows.
sleep 1
timeout 20 import -window "$hwin" "$out/rallyhost.png"
if [ -n "$joined" ]; then timeout 20 import -window "$jwin" "$out/rallyjoin.png"; fi
exec 4>&-
wait "$chat" || { cat "$work/chat.err" >&2; exit 1; }

# Each picture: the window's size and more than a handful of colours.
check_png() {
  local file=$1 size=$2 info
  info=$(identify -format '%wx%h %k' "$file")
  if [ -n "$size" ] && [ "${info% *}" != "$size" ]; then
    echo "$file is ${info% *}, not $size" >&2
    exit 1
  fi
  if [ "${info#* }" -lt 8 ]; then
    echo "$file looks blank (${info#* } colours)" >&2
    exit 1
  fi
  echo "$file: $info"
}
check_png "$out/rallyhost.png" 472x252
if [ -n "$joined" ]; then check_png "$out/rallyjoin.png" 543x286; fi
check_png "$out/chat-page.png" ""
echo "screenshots written to $out"
