#!/usr/bin/env bash
# Runs scripts/check-skips on real ctest runs of a small project whose tests exit as the test
# programs do: passed, or skipped with their "skipped test" lines. Each case runs some of its
# tests and checks the status and what the check printed.
set -uo pipefail
script="$(cd "$(dirname "$0")" && pwd)/check-skips"
work=$(mktemp -d "${TMPDIR:-/tmp}/check-skips-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# name|lines printed (\n between)|exit code
tests=(
  "pellmora_base||0"
  "pellmora_quic|skipped test QuicTest.MappedPeerAddressShownAsIPv4: no IPv6: Address family not supported by protocol|77"
  "pellmora_netlab|[ RUN      ] Netlab.Runs\nskipped test Netlab.Runs: SKIPPED LOUDLY: network namespaces cannot be made here|77"
  "pellmora_coord|skipped test CoordServeTest.RepeatedConnectionFloodsReachAPlateau: the descriptor limit 4096 is below 4512\nskipped test CoordServeTest.CurlSeesTheSameAnswers: curl is not installed (scripts/install-deps)|77"
  "pellmora_desktop|skipped test QuicTest.MappedPeerAddressShownAsIPv4: no IPv6: Address family not supported by protocol\nskipped test PreferencesTest.LoadReadsOnlyPastTheLimit: no ui.json here|77"
  "pellmora_launcher|skipped test Launch.InstalledGameExpectsDefaultPortsAndStopsWithItsContext: UDP 10999 or 10998 is busy here; default ports not observed|77"
  "quiet||77"
)
{
  echo 'cmake_minimum_required(VERSION 3.25)'
  echo 'project(skips NONE)'
  echo 'enable_testing()'
  for t in "${tests[@]}"; do
    IFS='|' read -r name lines code <<<"$t"
    printf '%b\n' "$lines" >"$work/$name.out"
    echo "add_test(NAME $name COMMAND sh -c \"cat $work/$name.out; exit $code\")"
    echo "set_tests_properties($name PROPERTIES SKIP_RETURN_CODE 77)"
  done
} >"$work/CMakeLists.txt"
if ! cmake -S "$work" -B "$work/build" >/dev/null; then
  echo "FAIL: the fixture project does not configure"
  exit 1
fi

failures=0
# check NAME TESTS_REGEX WANT_STATUS WANT_STDOUT_REGEX WANT_STDERR_REGEX [OUTPUT]
# The regexes are extended ones over the whole output (newlines joined by '|'); '^$' means empty.
# OUTPUT is the file handed to the check as ctest's output (by default the run's own).
check() {
  local name=$1 tests=$2 want_status=$3 want_out=$4 want_err=$5 output=${6:-$work/ctest.out}
  (cd "$work/build" && ctest -R "$tests" >"$work/ctest.out" 2>&1)
  bash "$script" "$work/build" "$output" >"$work/out" 2>"$work/err"
  local status=$?
  local out err
  out=$(paste -sd'|' "$work/out")
  err=$(paste -sd'|' "$work/err")
  if [ "$status" -eq "$want_status" ] && [[ "$out" =~ $want_out ]] && [[ "$err" =~ $want_err ]]; then
    echo "ok   $name"
  else
    failures=$((failures + 1))
    echo "FAIL $name: status $status (want $want_status)"
    echo "  stdout: $out"
    echo "  stderr: $err"
  fi
}

allowed='check-skips: skipped for a reason of this machine.s own: '
equipped='^check-skips: tests skipped on a machine that the README.s set-up equips for them:'
check "nothing skipped" '^pellmora_base$' 0 '^$' '^$'
check "the machine's own reasons" '^pellmora_(base|quic|launcher)$' 0 \
  "^${allowed}pellmora_quic: QuicTest.MappedPeerAddressShownAsIPv4: no IPv6: Address family not supported by protocol[|]${allowed}pellmora_launcher: Launch[.]Installed.*busy here; default ports not observed$" '^$'
check "an equipped machine's" '^pellmora_(base|netlab)$' 1 '^$' \
  "$equipped[|]  pellmora_netlab: Netlab.Runs: SKIPPED LOUDLY: network namespaces cannot be made here$"
check "one reason of two allowed" '^pellmora_coord$' 1 \
  "^${allowed}pellmora_coord: CoordServeTest.RepeatedConnectionFloodsReachAPlateau: the descriptor limit 4096 is below 4512$" \
  "$equipped[|]  pellmora_coord: CoordServeTest.CurlSeesTheSameAnswers: curl is not installed [(]scripts/install-deps[)]$"
check "a reason allowed for another test, another reason for this test" '^pellmora_desktop$' 1 '^$' \
  "$equipped[|]  pellmora_desktop: QuicTest.MappedPeerAddressShownAsIPv4: no IPv6: [^|]*[|]  pellmora_desktop: PreferencesTest.LoadReadsOnlyPastTheLimit: no ui.json here$"
check "no reason given" '^(quiet|pellmora_quic)$' 1 "^${allowed}pellmora_quic: " \
  "$equipped[|]  quiet: [(]no reason given[)]$"
# A run that left no output, or output without ctest's summary, is no proof of anything.
check "no ctest output" '^pellmora_base$' 1 '^$' "^check-skips: cannot read the ctest output $work/missing.out$" \
  "$work/missing.out"
: >"$work/empty.out"
check "output without a summary" '^pellmora_base$' 1 '^$' "^check-skips: no ctest summary in $work/empty.out$" \
  "$work/empty.out"

[ $failures -eq 0 ] || exit 1
