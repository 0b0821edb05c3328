#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose loopback sends at
# RATE (tc's units: 80mbit, 10mbit...) with an MTU of 1500, as a real link
# would, instead of at memory speed.
#
#   netpace.sh RATE COMMAND [ARGS...]
#
# Exits with the command's status, or 77 (a skip for ctest and the test
# scripts) where namespaces or traffic control are not allowed.
set -u
if [ $# -lt 2 ]; then
  echo "usage: netpace.sh RATE COMMAND [ARGS...]" >&2
  exit 2
fi
rate=$1
shift
command -v unshare >/dev/null && command -v ip >/dev/null && command -v tc >/dev/null || exit 77
# A namespace made for the command alone goes away with it: nothing to clean up.
unshare --net true 2>/dev/null || exit 77
exec unshare --net bash -c '
  rate=$1
  shift
  ip link set lo mtu 1500 up 2>/dev/null || exit 77
  tc qdisc add dev lo root tbf rate "$rate" burst 256kb latency 500ms 2>/dev/null || exit 77
  exec "$@"
' netpace "$rate" "$@"
