#!/usr/bin/env bash
# Runs a command on a loopback that sends at a real network's rate: a network
# namespace of its own whose lo has an MTU of 1500 and a token bucket (tc tbf)
# at RATE, so a server and its clients started inside meet an Ethernet-like
# link instead of loopback's tens of Gbit/s.
#
#   netpace.sh RATE COMMAND [ARGS...]      e.g.  netpace.sh 80mbit curl ...
#
# RATE is tc's notation (80mbit, 10mbit, 500kbit). The namespace is removed at
# the end and the command's exit status returned. Exits 77 (a skip for ctest)
# where namespaces or tbf are not allowed: it needs root or CAP_NET_ADMIN.
set -u
[ $# -ge 2 ] || { echo "usage: netpace.sh RATE COMMAND [ARGS...]" >&2; exit 2; }
rate=$1
shift
ns="nyx-pace-$$-$RANDOM"
if ! ip netns add "$ns" 2>/dev/null; then
  echo "netpace.sh: no network namespace allowed here (needs root or CAP_NET_ADMIN)" >&2
  exit 77
fi
trap 'ip netns delete "$ns" 2>/dev/null' EXIT
if ! ip netns exec "$ns" ip link set lo mtu 1500 up 2>/dev/null ||
   ! ip netns exec "$ns" tc qdisc add dev lo root tbf rate "$rate" burst 256kb latency 500ms 2>/dev/null; then
  echo "netpace.sh: cannot shape the namespace's loopback (no tbf queueing discipline?)" >&2
  exit 77
fi
ip netns exec "$ns" "$@"
