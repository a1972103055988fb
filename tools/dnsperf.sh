#!/usr/bin/env bash
# dnsperf against QUOLL's name server (answering from its memory cache, and
# from the domain file), and against dnsmasq answering the same names between
# two namespaces over a veth pair, in the same run. Needs root, dnsperf and
# dnsmasq (tools/install-deps.sh).
#
#   tools/dnsperf.sh [seconds] [quoll program]
#
# dnsperf keeps 100 queries in flight, so QUOLL runs with "domain maxclients
# 200" and a cache of 1000 records (or 1 for the domain file run).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
quoll=${2:-$root/build/release/quoll}
[ -x "$quoll" ] || quoll=$root/build/dev/quoll
names=200
inflight=100

work=$(mktemp -d /tmp/quoll-dnsperf-XXXXXX)
nsq=qbench-q$$
nsa=qbench-a$$
nsb=qbench-b$$
pids=()

cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for n in "$nsq" "$nsa" "$nsb"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM HUP

# The names, as a domain file, a hosts file and a dnsperf query file.
{
  echo '$origin example.'
  for i in $(seq 0 $((names - 1))); do echo "host$i 3600 IN A 10.0.$((i / 256)).$((i % 256))"; done
} > "$work/domain.txt"
for i in $(seq 0 $((names - 1))); do echo "10.0.$((i / 256)).$((i % 256)) host$i.example"; done > "$work/hosts"
for i in $(seq 0 $((names - 1))); do echo "host$i.example A"; done > "$work/queries"

report() { # label, dnsperf output
  local sent lost qps
  sent=$(sed -n 's/^ *Queries sent: *\([0-9]*\).*/\1/p' "$2")
  lost=$(sed -n 's/^ *Queries lost: *\([0-9]*\).*/\1/p' "$2")
  qps=$(sed -n 's/^ *Queries per second: *\([0-9.]*\).*/\1/p' "$2")
  printf '%-28s %12s queries/s  sent %8s  lost %6s\n' "$1" "${qps:-?}" "${sent:-?}" "${lost:-?}"
}

run_quoll() { # label, cache size
  local r=$work/root-$2 fifo=$work/stdin-$2
  mkdir -p "$r"
  cp "$work/domain.txt" "$r/domain.txt"
  cat > "$r/autoexec.vex" <<EOF
attach packet 0x60 eth0 5 1500 192.0.2.2
ifconfig eth0 netmask ffffff00
domain maxclients 200
domain cache size $2
domain dns on
EOF
  ip netns add "$nsq"
  ip -n "$nsq" link set lo up
  ip -n "$nsq" tuntap add dev quoll0 mode tap
  ip -n "$nsq" addr add 192.0.2.1/24 dev quoll0
  ip -n "$nsq" link set quoll0 up
  mkfifo "$fifo"
  ip netns exec "$nsq" env VEXCONSOLE=plain VEXPKTDRV=0x60=tap:quoll0 "$quoll" -d "$r" < "$fifo" > "$work/quoll-$2.log" 2>&1 &
  local qpid=$!
  pids+=("$qpid")
  exec 9> "$fifo"
  local i up=
  for i in $(seq 20); do
    if ip netns exec "$nsq" dig @192.0.2.2 host0.example +tries=1 +time=1 +short 2>/dev/null | grep -q 10.0.0.0; then
      up=1
      break
    fi
    sleep 0.2
  done
  if [ -n "$up" ]; then
    # Warm the cache with every name once.
    ip netns exec "$nsq" dnsperf -s 192.0.2.2 -d "$work/queries" -n 1 -q 10 -t 1 > /dev/null 2>&1 || true
    # PERF_OUT=<file>: a CPU profile of quoll during the run.
    local ppid=
    if [ -n "${PERF_OUT:-}" ]; then
      perf record -g -p "$qpid" -o "$PERF_OUT-$2" -- sleep "$seconds" > /dev/null 2>&1 &
      ppid=$!
    fi
    ip netns exec "$nsq" dnsperf -s 192.0.2.2 -d "$work/queries" -l "$seconds" -q "$inflight" -c 1 > "$work/perf-$2" 2>&1 || true
    [ -z "$ppid" ] || wait "$ppid" 2>/dev/null || true
    report "$1" "$work/perf-$2"
  else
    printf '%-28s no answer from the name server (see %s)\n' "$1" "$work/quoll-$2.log"
    tail -5 "$work/quoll-$2.log" || true
  fi
  kill "$qpid" 2>/dev/null || true
  wait "$qpid" 2>/dev/null || true
  exec 9>&-
  ip netns del "$nsq"
}

run_dnsmasq() {
  ip netns add "$nsa"
  ip netns add "$nsb"
  ip link add qb-a$$ netns "$nsa" type veth peer name qb-b$$ netns "$nsb"
  ip -n "$nsa" addr add 198.51.100.1/24 dev qb-a$$
  ip -n "$nsb" addr add 198.51.100.2/24 dev qb-b$$
  for n in "$nsa" "$nsb"; do ip -n "$n" link set lo up; done
  ip -n "$nsa" link set qb-a$$ up
  ip -n "$nsb" link set qb-b$$ up
  ip netns exec "$nsb" dnsmasq --no-daemon --no-resolv --no-hosts --addn-hosts="$work/hosts" \
      --listen-address=198.51.100.2 --bind-interfaces --port=53 --local-ttl=3600 \
      --cache-size=1000 --pid-file= --user=root > "$work/dnsmasq.log" 2>&1 &
  pids+=("$!")
  local i
  for i in $(seq 50); do
    ip netns exec "$nsa" dig @198.51.100.2 host0.example +tries=1 +time=1 +short 2>/dev/null | grep -q 10.0.0.0 && break
    sleep 0.2
  done
  ip netns exec "$nsa" dnsperf -s 198.51.100.2 -d "$work/queries" -l "$seconds" -q "$inflight" -c 1 > "$work/perf-dnsmasq" 2>&1 || true
  report "dnsmasq (veth)" "$work/perf-dnsmasq"
}

echo "dnsperf: $seconds s per run, $inflight queries in flight, $names names"
[ -n "${SKIP_DNSMASQ:-}" ] || run_dnsmasq
run_quoll "quoll from the cache" 1000
run_quoll "quoll from the domain file" 1
