#!/bin/bash
# Installs the Debian packages that building, testing and the demo need;
# with --bench, also those that only the benchmarks under bench/ use (the
# servers measured beside QUOLL and the profilers), which the test command
# does not install. Used by tools/test.sh and tools/demo.sh; safe to run
# again (only what is missing is installed). Needs root, or sudo, when
# something is missing. Sourced, it only defines quoll_install_deps and
# leaves the caller's shell options alone; run, it installs.

QUOLL_PACKAGES=(
  # build
  cmake ninja-build gcc-12 g++-12 pkg-config
  libboost-context-dev libncurses-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # integration tests: namespaces, taps and the Linux clients used as peers
  python3 iproute2 iputils-ping arping curl netcat-openbsd dnsutils procps lftp
  # the time client's test time service
  openbsd-inetd
  # packet loss for the TCP and socket tests; ab and a browser for the web server's
  nftables apache2-utils chromium
  # the Linux FTP server: the FTP client's test peer
  vsftpd
  # ImageMagick reads the web server's counter images (X bitmaps) back
  imagemagick
  # the router tests' path beside QUOLL's
  traceroute
  # the name server's upstream peer
  dnsmasq
  # readers of the tracer's pcap files, and the kernel side's own capture
  tcpdump tshark
  # the mail peers: swaks, and Postfix (private instances only) with its
  # smtp-source
  swaks postfix
  # terminal emulators that the tty console is drawn on in its tests
  python3-pyte tmux
  # a clock that starts at a fixed time, for the scheduled commands' test
  faketime
)

# Only the benchmarks: the Linux servers measured beside QUOLL's, the load
# generators and the profilers.
QUOLL_BENCH_PACKAGES=(
  nginx vsftpd dnsperf nsd
  valgrind linux-perf
)

# The missing ones of the packages named.
quoll_missing_packages() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      echo "$p"
    fi
  done
}

# quoll_install_deps [--bench]
quoll_install_deps() {
  local missing wanted=("${QUOLL_PACKAGES[@]}")
  if [ "${1:-}" = "--bench" ]; then
    wanted+=("${QUOLL_BENCH_PACKAGES[@]}")
  fi
  missing=$(quoll_missing_packages "${wanted[@]}" | tr '\n' ' ')
  if [ -z "${missing// /}" ]; then
    echo "install-deps: all packages present"
    return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "install-deps: missing packages ($missing) and not root; install them or run as root" >&2
      return 1
    fi
  fi
  echo "install-deps: installing $missing"
  export DEBIAN_FRONTEND=noninteractive
  # tshark would ask whether ordinary users may capture: they may not.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | "${sudo[@]}" debconf-set-selections || true
  # Postfix without a configuration: no system instance starts; tests and
  # benchmarks run private ones.
  echo "postfix postfix/main_mailer_type select No configuration" | "${sudo[@]}" debconf-set-selections || return 1
  "${sudo[@]}" apt-get update -q || return 1
  # shellcheck disable=SC2086
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
    --no-install-recommends $missing || return 1
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  quoll_install_deps "$@"
fi
