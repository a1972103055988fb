#!/usr/bin/env bash
# dnsperf against QUOLL's name server and, in the same run, against NSD (one
# server process) answering the same names between two namespaces over a veth
# pair. QUOLL answers from its memory cache and from its domain file, over UDP;
# then both are asked over TCP (dnsperf -m tcp). Needs root, dnsperf and nsd
# (tools/install-deps.sh bench). Prints queries per second, queries lost and
# QUOLL's rate as a share of NSD's.
#
#   tools/dnsperf.sh [seconds] [quoll program]
#
# Seconds 0 skips the timed runs (for CALLGRIND or STRACE alone).
#
# CALLGRIND=1: also runs QUOLL (from the cache, over UDP) under callgrind for a
# fixed number of queries and prints the instructions per query; then the same
# from the domain file (a cache of 1 record). CALLGRIND_KEEP=<dir> keeps the
# callgrind files there (callgrind_annotate them; the second of each pair is
# the longer run).
# STRACE=1: also counts QUOLL's system calls per query during a UDP run.
# PERF_OUT=<file>: a CPU profile of QUOLL during each of its runs.
# KEEP_WORK=1: the work folder (logs, zone, QUOLL's roots) is left in /tmp.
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
tcp_clients=4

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
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT INT TERM HUP

# The names: QUOLL's domain file, NSD's zone and dnsperf's query file.
{
  echo '$origin example.'
  for i in $(seq 0 $((names - 1))); do echo "host$i 3600 IN A 10.0.$((i / 256)).$((i % 256))"; done
} > "$work/domain.txt"
{
  echo '$ORIGIN example.'
  echo '$TTL 3600'
  echo '@ IN SOA ns.example. admin.example. 1 3600 600 86400 3600'
  echo '@ IN NS ns.example.'
  echo 'ns IN A 198.51.100.2'
  for i in $(seq 0 $((names - 1))); do echo "host$i IN A 10.0.$((i / 256)).$((i % 256))"; done
} > "$work/example.zone"
for i in $(seq 0 $((names - 1))); do echo "host$i.example A"; done > "$work/queries"

declare -A rate completed instructions
report() { # key, label, dnsperf output
  local sent lost qps
  sent=$(sed -n 's/^ *Queries sent: *\([0-9]*\).*/\1/p' "$3")
  lost=$(sed -n 's/^ *Queries lost: *\([0-9]*\).*/\1/p' "$3")
  qps=$(sed -n 's/^ *Queries per second: *\([0-9.]*\).*/\1/p' "$3")
  rate[$1]=${qps:-0}
  printf '%-34s %12s queries/s  sent %8s  lost %6s\n' "$2" "${qps:-?}" "${sent:-?}" "${lost:-?}"
}

ratio() { # label, key, anchor key
  awk -v a="${rate[$2]:-0}" -v b="${rate[$3]:-0}" -v l="$1" \
    'BEGIN { if (b > 0) printf "%-34s %12.2f x\n", l, a / b; else printf "%-34s %12s\n", l, "?" }'
}

run_quoll() { # key, label, cache size, dnsperf options...
  local key=$1 label=$2 cache=$3
  shift 3
  local r=$work/root-$key fifo=$work/stdin-$key
  mkdir -p "$r"
  cp "$work/domain.txt" "$r/domain.txt"
  cat > "$r/autoexec.vex" <<EOF
attach packet 0x60 eth0 5 1500 192.0.2.2
ifconfig eth0 netmask ffffff00
domain maxclients 200
domain cache size $cache
domain dns on
EOF
  ip netns add "$nsq"
  ip -n "$nsq" link set lo up
  ip -n "$nsq" tuntap add dev quoll0 mode tap
  ip -n "$nsq" addr add 192.0.2.1/24 dev quoll0
  ip -n "$nsq" link set quoll0 up
  mkfifo "$fifo"
  local wrap=()
  case $key in
    callgrind*) wrap=(valgrind --tool=callgrind --callgrind-out-file="$work/$key.out") ;;
  esac
  ip netns exec "$nsq" env VEXCONSOLE=plain VEXPKTDRV=0x60=tap:quoll0 "${wrap[@]}" "$quoll" -d "$r" \
      < "$fifo" > "$work/quoll-$key.log" 2>&1 &
  local qpid=$!
  pids+=("$qpid")
  exec 9> "$fifo"
  local i up=
  for i in $(seq 100); do
    if ip netns exec "$nsq" dig @192.0.2.2 host0.example +tries=1 +time=1 +short 2>/dev/null | grep -q 10.0.0.0; then
      up=1
      break
    fi
    sleep 0.2
  done
  if [ -n "$up" ]; then
    # Warm the cache with every name once.
    ip netns exec "$nsq" dnsperf -s 192.0.2.2 -d "$work/queries" -n 1 -q 10 -t 1 > /dev/null 2>&1 || true
    local ppid= spid=
    if [ -n "${PERF_OUT:-}" ]; then
      perf record -g -p "$qpid" -o "$PERF_OUT-$key" -- sleep "$seconds" > /dev/null 2>&1 &
      ppid=$!
    fi
    if [ "$key" = strace ]; then
      strace -c -f -p "$(pgrep -P "$qpid" -n || echo "$qpid")" -o "$work/strace.out" > /dev/null 2>&1 &
      spid=$!
      sleep 1
    fi
    ip netns exec "$nsq" dnsperf -s 192.0.2.2 -d "$work/queries" "$@" > "$work/perf-$key" 2>&1 || true
    [ -z "$ppid" ] || wait "$ppid" 2>/dev/null || true
    if [ -n "$spid" ]; then
      kill -INT "$spid" 2>/dev/null || true
      wait "$spid" 2>/dev/null || true
    fi
    report "$key" "$label" "$work/perf-$key"
  else
    printf '%-34s no answer from the name server (see %s)\n' "$label" "$work/quoll-$key.log"
    tail -5 "$work/quoll-$key.log" || true
  fi
  kill "$qpid" 2>/dev/null || true
  wait "$qpid" 2>/dev/null || true
  exec 9>&-
  ip netns del "$nsq"
  case $key in
    callgrind*)
      # The whole run's instructions, start-up included; two runs of
      # different lengths give the cost of one query.
      completed[$key]=$(sed -n 's/^ *Queries completed: *\([0-9]*\).*/\1/p' "$work/perf-$key")
      instructions[$key]=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$work/$key.out" | head -1)
      ;;
  esac
  if [ "$key" = strace ] && [ -s "$work/strace.out" ]; then
    local completed calls
    completed=$(sed -n 's/^ *Queries completed: *\([0-9]*\).*/\1/p' "$work/perf-$key")
    calls=$(awk '$NF == "total" { print $4 }' "$work/strace.out")
    awk -v c="${calls:-0}" -v q="${completed:-0}" 'BEGIN { if (q > 0) printf "%-34s %12.2f system calls/query\n", "quoll (cache, UDP) under strace", c / q }'
    grep -E '^ +[0-9]' "$work/strace.out" | sort -k4 -n -r | head -6 | awk '{ printf "    %-20s %10s calls\n", $NF, $4 }'
  fi
}

start_nsd() {
  ip netns add "$nsa"
  ip netns add "$nsb"
  ip link add qb-a$$ netns "$nsa" type veth peer name qb-b$$ netns "$nsb"
  ip -n "$nsa" addr add 198.51.100.1/24 dev qb-a$$
  ip -n "$nsb" addr add 198.51.100.2/24 dev qb-b$$
  for n in "$nsa" "$nsb"; do ip -n "$n" link set lo up; done
  ip -n "$nsa" link set qb-a$$ up
  ip -n "$nsb" link set qb-b$$ up
  cat > "$work/nsd.conf" <<EOF
server:
  server-count: 1
  ip-address: 198.51.100.2
  port: 53
  username: ""
  chroot: ""
  zonesdir: "$work"
  database: ""
  zonelistfile: "$work/zone.list"
  xfrdfile: "$work/xfrd.state"
  xfrdir: "$work"
  pidfile: "$work/nsd.pid"
  logfile: "$work/nsd.log"
  verbosity: 0
  tcp-count: 200
  # No response rate limiting: one client asks as fast as it can.
  rrl-ratelimit: 0
  rrl-whitelist-ratelimit: 0
remote-control:
  control-enable: no
zone:
  name: example
  zonefile: "$work/example.zone"
EOF
  ip netns exec "$nsb" nsd -d -c "$work/nsd.conf" > "$work/nsd.out" 2>&1 &
  pids+=("$!")
  local i
  for i in $(seq 50); do
    ip netns exec "$nsa" dig @198.51.100.2 host0.example +tries=1 +time=1 +short 2>/dev/null | grep -q 10.0.0.0 && return 0
    sleep 0.2
  done
  echo "nsd did not answer (see $work/nsd.out)"
  cat "$work/nsd.out" || true
  return 1
}

run_nsd() { # key, label, dnsperf options...
  local key=$1 label=$2
  shift 2
  ip netns exec "$nsa" dnsperf -s 198.51.100.2 -d "$work/queries" "$@" > "$work/perf-$key" 2>&1 || true
  report "$key" "$label" "$work/perf-$key"
}

udp=(-l "$seconds" -q "$inflight" -c 1)
tcp=(-m tcp -l "$seconds" -q "$inflight" -c "$tcp_clients")
if [ "$seconds" != 0 ]; then
  echo "dnsperf: $seconds s per run, $inflight queries in flight, $names names; TCP with $tcp_clients connections"
  start_nsd
  run_nsd nsd_udp "nsd (veth, UDP)" "${udp[@]}"
  run_quoll cache "quoll from the cache (UDP)" 1000 "${udp[@]}"
  run_quoll file "quoll from the domain file (UDP)" 1 "${udp[@]}"
  run_nsd nsd_tcp "nsd (veth, TCP)" "${tcp[@]}"
  run_quoll tcp "quoll from the cache (TCP)" 1000 "${tcp[@]}"
  ratio "cache/nsd (UDP)" cache nsd_udp
  ratio "file/nsd (UDP)" file nsd_udp
  ratio "tcp/nsd (TCP)" tcp nsd_tcp
fi
if [ -n "${STRACE:-}" ]; then
  run_quoll strace "quoll from the cache (UDP, strace)" 1000 -l $((seconds > 0 ? seconds : 5)) -q "$inflight" -c 1
fi
if [ -n "${CALLGRIND:-}" ]; then
  for source in cache file; do
    size=1000
    [ "$source" = cache ] || size=1
    run_quoll "callgrind1$source" "quoll from the $source (UDP, callgrind)" "$size" -n 10 -q 20 -c 1
    run_quoll "callgrind2$source" "quoll from the $source (UDP, callgrind)" "$size" -n 60 -q 20 -c 1
    awk -v i1="${instructions[callgrind1$source]:-0}" -v i2="${instructions[callgrind2$source]:-0}" \
        -v q1="${completed[callgrind1$source]:-0}" -v q2="${completed[callgrind2$source]:-0}" -v l="quoll ($source, UDP) under callgrind" \
        'BEGIN { if (q2 > q1 && i2 > i1) printf "%-34s %12.0f instructions/query\n", l, (i2 - i1) / (q2 - q1) }'
    if [ -n "${CALLGRIND_KEEP:-}" ]; then
      mkdir -p "$CALLGRIND_KEEP"
      cp "$work/callgrind1$source.out" "$work/callgrind2$source.out" "$CALLGRIND_KEEP/"
    fi
  done
fi
