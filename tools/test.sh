#!/bin/bash
# Installs what is needed, builds the dev and asan presets and runs the tests:
# every test (unit, fuzz corpus replays, integration) on the dev build; the
# unit tests and the console integration tests on the
# AddressSanitizer/UndefinedBehaviorSanitizer build. Prints a summary; the
# exit status is non-zero when anything failed.
#
# Integration tests need root (network namespaces, TAP devices); without it
# they are reported as skipped.

set -uo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# shellcheck source=tools/install-deps.sh
source tools/install-deps.sh

JOBS=${QUOLL_JOBS:-$(nproc)}
# Integration tests spend most of their time waiting for quoll; run more of
# them at once than there are cores.
TEST_JOBS=$(( JOBS < 4 ? 4 : JOBS ))
LOGS=build/test-logs
START=$(date +%s)

declare -a STEPS=()
FAILED=0

step() {
  local name=$1
  shift
  local t0=$SECONDS
  echo
  echo "=== $name: $*"
  if "$@"; then
    STEPS+=("$(printf '%-14s ok      %4ds' "$name" $((SECONDS - t0)))")
    return 0
  fi
  STEPS+=("$(printf '%-14s FAILED  %4ds' "$name" $((SECONDS - t0)))")
  FAILED=1
  return 1
}

# Counts of a ctest JUnit file: "passed failed skipped".
junit_counts() {
  python3 - "$1" <<'EOF'
import sys, xml.etree.ElementTree as ET
try:
    root = ET.parse(sys.argv[1]).getroot()
except (OSError, ET.ParseError):
    print("0 0 0"); sys.exit()
suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
tests = sum(int(s.get("tests", 0)) for s in suites)
failed = sum(int(s.get("failures", 0)) + int(s.get("errors", 0)) for s in suites)
skipped = sum(int(s.get("skipped", 0)) + int(s.get("disabled", 0)) for s in suites)
print(tests - failed - skipped, failed, skipped)
EOF
}

step install quoll_install_deps || { echo "test.sh: cannot install the build packages" >&2; exit 1; }
mkdir -p "$LOGS"
rm -f "$LOGS"/*.xml

if step configure-dev cmake --preset dev &&
  step build-dev cmake --build --preset dev -j "$JOBS"; then
  step test-dev ctest --preset dev -j "$TEST_JOBS" --output-junit "$PWD/$LOGS/dev.xml"
fi

if step configure-asan cmake --preset asan &&
  step build-asan cmake --build --preset asan -j "$JOBS"; then
  step test-asan ctest --preset asan -j "$JOBS" --output-junit "$PWD/$LOGS/asan.xml"
  # The console tests (bad input at the console and in scripts), the IP
  # host tests (crafted datagrams), the crafted frames to ping, hop and
  # the tracer, and the shutdown with screens in expanded and extended
  # memory (the sanitized program checks for leaks as it stops) also run on
  # the sanitized program; the other network tests stay on the dev build.
  step console-asan ctest --test-dir build/asan -L integration -R '^integration_test_(console|ip$|sockets|trace_input|expanded_memory$)' \
    -j "$TEST_JOBS" --output-on-failure --output-junit "$PWD/$LOGS/console-asan.xml"
fi

echo
echo "=== summary ($(( $(date +%s) - START )) s)"
for s in "${STEPS[@]}"; do echo "  $s"; done
total_p=0 total_f=0 total_s=0
for run in dev asan console-asan; do
  if [ -f "$LOGS/$run.xml" ]; then
    read -r p f s < <(junit_counts "$LOGS/$run.xml")
    echo "  $run tests: $p passed, $f failed, $s skipped"
    total_p=$((total_p + p)) total_f=$((total_f + f)) total_s=$((total_s + s))
  fi
done
if [ "$FAILED" -ne 0 ] && [ "$total_f" -eq 0 ]; then
  # A build or configure step failed: that is a failure too.
  total_f=1
fi
echo "tests: $total_p passed, $total_f failed, $total_s skipped"
exit "$FAILED"
