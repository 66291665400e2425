#!/usr/bin/env bash
# Kad under a spoofed flood: our node (the program) beside two amuled nodes and a probe, each in a
# network namespace of its own on one bridge, while a raw sender floods the node from spoofed
# addresses spread over 10.0.0.0/8: pings and hellos, then source publications of 250 tags each
# for targets the node keeps. The node's answers to those addresses go to a gateway that never
# answers ARP, so they hold its send buffer for seconds, as on a saturated uplink. Meanwhile each
# amuled is made to search twice (each search asks our node first) and the probe, a verified
# contact, pings every 250 ms.
#
#   sudo bench/kad_flood.sh
#   sudo BENCH_BASE_PROGRAM=/path/to/other/build/tovrell bench/kad_flood.sh
#
# Environment:
#   BENCH_RATES=0,5000      spoofed datagrams a second, one row each, in one run of the node
#                           (0: no flood, for comparison)
#   BENCH_FLOODS=pings,fat  which floods to run, each a run of its own
#   BENCH_BASE_PROGRAM      another build of the program (such as the commit before a change),
#                           run the same way; its rows come beside this build's
#   TOVRELL_BUILD_DIR       build directory (default: build/), configured with -DTOVRELL_TESTS=ON
# Needs root (namespaces, raw sockets), amuled (amule-daemon) and iproute2.
#
# Figures of a row, over about 7 s of flood: spoofed datagrams sent; amuled's requests that are
# owed an answer (bootstrap, hello, lookup, ping), how many were answered within 2 s and the
# slowest of those answers, read on the wire by a packet socket on the node's link; the probe's
# pings answered within 2 s; the node's CPU seconds (user + system, from /proc/PID/stat) during the
# row, and its resident set (VmRSS) before and after the row and its peak (VmHWM), in kB.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rates=${BENCH_RATES:-0,5000}
floods=${BENCH_FLOODS:-pings,fat}
base=${BENCH_BASE_PROGRAM:-}
tests=${TOVRELL_BUILD_DIR:-$root/build}/tests/ed2k_integration_tests

die() { echo "bench: $*" >&2; exit 1; }
[ -x "$tests" ] || die "no test binary at $tests: configure with -DTOVRELL_TESTS=ON and build"
[ "$(id -u)" = 0 ] || die "needs root: network namespaces and raw sockets"
command -v amuled >/dev/null || die "amuled is missing: install the package amule-daemon"
[ -z "$base" ] || [ -x "$base" ] || die "no program at $base"

status=0
rows=""
# run LABEL FLOOD PROGRAM: one run of the node; appends its figures to $rows.
run() {
  local label=$1 flood=$2 program=$3 fat=0 out code=0
  [ "$flood" = fat ] && fat=1
  out=$(TOVRELL_KAD_FLOOD_RATES=$rates TOVRELL_KAD_FLOOD_FAT=$fat TOVRELL_BENCH_PROGRAM=$program "$tests" \
    --gtest_filter=KadAmuleInteropTest.AmuledNodesAreAnsweredThroughASpoofedFlood 2>&1) || code=$?
  grep -q '^kad flood:' <<<"$out" || { echo "$out" >&2; die "the $label run ($flood) printed no figures"; }
  rows+=$(grep '^kad flood:' <<<"$out" | sed "s/^/$label $flood /")$'\n'
  if [ "$code" != 0 ]; then
    status=$code
    echo "bench: $label, $flood: not every request was answered while the flood lasted (the test's failure follows)" >&2
    grep -v '^kad flood:' <<<"$out" | grep -A3 'Failure' >&2 || true
  fi
}

IFS=, read -ra kinds <<<"$floods"
for flood in "${kinds[@]}"; do
  run this "$flood" ""
  [ -z "$base" ] || run base "$flood" "$base"
done

python3 - <<'PY' "$rows"
import re, sys
line = re.compile(
    r"(\w+) (\w+) kad flood: (\d+) spoofed datagrams in ([\d.]+) s \((\d+)/s\); amuled requests answered within 2 s: "
    r"(\d+) of (\d+), the slowest after (\d+) ms; probe pings answered within 2 s: (\d+) of (\d+); node CPU ([\d.e-]+) s \(([\d.e-]+)%\), "
    r"RSS (\d+) -> (\d+) kB, peak (\d+) kB")
print("build\tflood\trate/s\tsent\tseconds\tamuled answered\tslowest ms\tprobe answered\tnode CPU s\tCPU %\tRSS before kB\tRSS after kB\tpeak kB")
for m in line.finditer(sys.argv[1]):
    label, flood, sent, secs, rate, a_ok, a_all, slowest, p_ok, p_all, cpu, pct, before, after, peak = m.groups()
    print(f"{label}\t{flood}\t{rate}\t{sent}\t{float(secs):.1f}\t{a_ok}/{a_all}\t{slowest}\t{p_ok}/{p_all}\t{float(cpu):.2f}"
          f"\t{float(pct):.1f}\t{before}\t{after}\t{peak}")
PY
exit "$status"
