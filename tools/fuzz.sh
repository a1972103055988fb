#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#
#   tools/fuzz.sh [seconds] [target ...]
#
# seconds: run time of each target (default 60). Targets are the names of
# <folder>/fuzz/<name>.cpp files (default: all of them). Everything goes to
# build/fuzz: the binaries, a working corpus per target (seeded from the
# target's <name>_corpus folder, which is left as it is), and the inputs that
# crashed (<name>_artifacts/). The exit status is non-zero when a target
# found something.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
shift || true

CXX=${CXX:-clang++-14}
command -v "$CXX" >/dev/null || CXX=clang++
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -I"$root"
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

# The sources each target needs beside itself; a target not listed here is
# built with every source of its folder.
declare -A sources=(
  [fuzz_dns_message]="domain/dns_message.cpp domain/domain_file_format.cpp"
  [fuzz_domain_file]="domain/dns_message.cpp domain/domain_file_format.cpp"
  [fuzz_arp]="link/arp_format.cpp link/ethernet_format.cpp ip/address.cpp"
  # The link layer's input runs on the whole system but its entry point.
  [fuzz_link_input]="$(ls {platform,kernel,link,ip,transport,socket,domain,mail,ftp,http,clients,console}/*.cpp \
                       2>/dev/null | grep -v console/main.cpp | tr '\n' ' ') -lboost_context -lncurses -lcrypto"
  [ftp_paths]="ftp/ftp_protocol.cpp"
  [fuzz_mail_index]="mail/mail_index_format.cpp mail/mail_header.cpp"
  [fuzz_mail_header]="mail/mail_header.cpp"
  [fuzz_mail_match]="mail/mail_match.cpp"
  # The tracer's decoders read the codecs of every layer and the socket layer's helpers.
  [fuzz_trace_decode]="$(ls {platform,kernel,link,ip,transport,socket,domain,mail,ftp,http,clients,console}/*.cpp \
                         2>/dev/null | grep -v console/main.cpp | tr '\n' ' ') -lboost_context -lncurses -lcrypto"
  [fuzz_http_directive]="http/http_directive.cpp"
  # The answer runs on the kernel, sockets and configuration.
  [fuzz_dns_answer]="-DQUOLL_ASAN=1 $(ls {platform,kernel,link,ip,transport,socket,domain,mail,ftp,http,clients,console}/*.cpp 2>/dev/null | grep -v console/main.cpp | tr '\n' ' ') -lboost_context -lcrypto -lncurses"
)

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in */fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

out=build/fuzz
mkdir -p "$out"
found=0
for name in "${targets[@]}"; do
  file=$(ls */fuzz/"$name".cpp 2>/dev/null | head -n1 || true)
  if [ -z "$file" ]; then
    echo "fuzz: no target $name" >&2
    exit 2
  fi
  folder=$(dirname "$(dirname "$file")")
  extra=${sources[$name]:-$(ls "$folder"/*.cpp)}
  echo "== $name: building"
  # shellcheck disable=SC2086
  "$CXX" "${flags[@]}" "$file" $extra -o "$out/$name"

  work="$out/${name}_corpus"
  artifacts="$out/${name}_artifacts"
  mkdir -p "$work" "$artifacts"
  seeds=$(dirname "$file")/${name}_corpus
  echo "== $name: running ${seconds}s"
  status=0
  "$out/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$seeds" \
      > "$out/$name.log" 2>&1 || status=$?
  grep -E "^(stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb)" "$out/$name.log" || true
  echo "   corpus: $(ls "$work" | wc -l) inputs; artifacts: $(ls "$artifacts" | wc -l); exit $status"
  if [ "$status" -ne 0 ]; then
    found=1
    grep -E "ERROR|SUMMARY|deadly|Test unit written" "$out/$name.log" | head -n 20 || true
  fi
done
exit $found
