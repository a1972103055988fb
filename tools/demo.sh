#!/bin/bash
# The demo: builds the release preset and runs QUOLL on the bundled example
# root, with its console on this terminal, in a network namespace
# "quoll-demo" holding the tap quoll0 (the kernel's side is 192.0.2.1/24,
# QUOLL's address 192.0.2.2). The namespace goes away when QUOLL ends.
#
# Run as root: bash tools/demo.sh [extra quoll options]

set -euo pipefail
cd "$(dirname "$0")/.."

NS=quoll-demo
TAP=quoll0
KERNEL_ADDR=192.0.2.1
QUOLL_ADDR=192.0.2.2
ROOT=${QUOLL_DEMO_ROOT:-example}

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run it as root (it makes a network namespace and a tap): sudo bash tools/demo.sh" >&2
  exit 1
fi

# shellcheck source=tools/install-deps.sh
source tools/install-deps.sh
quoll_install_deps

cmake --preset release
# Only the program: the demo needs no tests or benchmarks.
cmake --build --preset release -j "$(nproc)" --target quoll
QUOLL=$PWD/build/release/quoll

if ip netns list | grep -qw "^$NS"; then
  if [ -n "$(ip netns pids "$NS")" ]; then
    echo "demo.sh: another demo is running in namespace $NS; end it first" >&2
    exit 1
  fi
  ip netns del "$NS"
fi

# Programs run with "ip netns exec" in the namespace read this folder's
# resolv.conf: they ask QUOLL's name server, which serves quoll.example (the
# name QUOLL's redirects lead to).
NETNS_ETC=/etc/netns/$NS

cleanup() {
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$NETNS_ETC"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

ip netns add "$NS"
ip -n "$NS" link set lo up
ip -n "$NS" tuntap add dev "$TAP" mode tap
ip -n "$NS" addr add "$KERNEL_ADDR/24" dev "$TAP"
ip -n "$NS" link set "$TAP" up
mkdir -p "$NETNS_ETC"
echo "nameserver $QUOLL_ADDR" > "$NETNS_ETC/resolv.conf"

echo
echo "QUOLL runs on $ROOT/ in network namespace $NS; its card is the tap $TAP."
echo "Its console is this terminal; \"exit\" (answered y) ends it, and so do"
echo "SIGTERM and SIGINT. From another terminal, as root, try:"
echo
try() { printf '  %-58s %s\n' "$1" "$2"; }
try "ip netns exec $NS ip neigh" "the kernel's ARP cache"
try "ip netns exec $NS arping -c 3 -I $TAP $QUOLL_ADDR" "QUOLL answers ARP"
try "ip netns exec $NS ping -c 3 $QUOLL_ADDR" "QUOLL answers ping"
try "ip netns exec $NS curl http://$QUOLL_ADDR/" "the example's web page"
try "ip netns exec $NS curl -L http://$QUOLL_ADDR/files" "a redirect to quoll.example, a listing"
try "ip netns exec $NS dig @$QUOLL_ADDR quoll.example" "the name server"
try "ip netns exec $NS curl ftp://$QUOLL_ADDR/readme.txt" "the FTP area, anonymous"
try "ip netns exec $NS curl -T file ftp://demo:quoll@$QUOLL_ADDR/" "an upload as \"demo\""
try "ip netns exec $NS swaks --server $QUOLL_ADDR --to staff@quoll.example" "mail to an alias (spool/mail)"
echo
echo "At the console: ps, arp, ifconfig, route, tcp status, socket, http, memory."
echo

# Not exec: the trap removes the namespace when QUOLL ends.
status=0
# Drive F: is the example's FTP area (the user file grants F:/pub and F:/incoming).
VEXDRIVES="F=$(cd "$ROOT" && pwd)/ftp" VEXPKTDRV="0x60=tap:$TAP" ip netns exec "$NS" "$QUOLL" -d "$ROOT" "$@" || status=$?
echo "demo.sh: QUOLL ended with status $status"
exit "$status"
