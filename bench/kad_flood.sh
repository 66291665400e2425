#!/usr/bin/env bash
# Kad under a spoofed flood: our node (the program) beside two amuled nodes and a probe, each in a
# network namespace of its own on one bridge, while a raw sender floods the node with pings and
# hellos from spoofed addresses spread over 10.0.0.0/8. The node's answers to those addresses go to
# a gateway that never answers ARP, so they hold its send buffer for seconds, as on a saturated
# uplink. Meanwhile each amuled is made to search twice (each search asks our node first) and the
# probe, a verified contact, pings every 250 ms.
#
#   sudo bench/kad_flood.sh
#
# Environment:
#   BENCH_RATES=0,5000      spoofed datagrams a second, one row each, in one run of the node
#                           (0: no flood, for comparison)
#   TOVRELL_BUILD_DIR       build directory (default: build/), configured with -DTOVRELL_TESTS=ON
# Needs root (namespaces, raw sockets), amuled (amule-daemon) and iproute2.
#
# Figures of a row, over about 7 s of flood: spoofed datagrams sent; amuled's requests that are
# owed an answer (bootstrap, hello, lookup, ping), how many were answered within 2 s and the
# slowest of those answers, read on the wire by a packet socket on the node's link; the probe's pings answered within 2 s; the
# node's CPU seconds (user + system, from /proc/PID/stat) during the row, and its resident set
# (VmRSS) before and after the row and its peak (VmHWM), in kB.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rates=${BENCH_RATES:-0,5000}
tests=${TOVRELL_BUILD_DIR:-$root/build}/tests/ed2k_integration_tests

die() { echo "bench: $*" >&2; exit 1; }
[ -x "$tests" ] || die "no test binary at $tests: configure with -DTOVRELL_TESTS=ON and build"
[ "$(id -u)" = 0 ] || die "needs root: network namespaces and raw sockets"
command -v amuled >/dev/null || die "amuled is missing: install the package amule-daemon"

status=0
out=$(TOVRELL_KAD_FLOOD_RATES=$rates "$tests" \
  --gtest_filter=KadAmuleInteropTest.AmuledNodesAreAnsweredThroughASpoofedFlood 2>&1) || status=$?
grep -q '^kad flood:' <<<"$out" || { echo "$out" >&2; die "the run printed no figures"; }

python3 - <<'PY' "$out"
import re, sys
line = re.compile(
    r"kad flood: (\d+) spoofed datagrams in ([\d.]+) s \((\d+)/s\); amuled requests answered within 2 s: "
    r"(\d+) of (\d+), the slowest after (\d+) ms; probe pings answered within 2 s: (\d+) of (\d+); node CPU ([\d.e-]+) s \(([\d.e-]+)%\), "
    r"RSS (\d+) -> (\d+) kB, peak (\d+) kB")
print("rate/s\tsent\tseconds\tamuled answered\tslowest ms\tprobe answered\tnode CPU s\tCPU %\tRSS before kB\tRSS after kB\tpeak kB")
for m in line.finditer(sys.argv[1]):
    sent, secs, rate, a_ok, a_all, slowest, p_ok, p_all, cpu, pct, before, after, peak = m.groups()
    print(f"{rate}\t{sent}\t{float(secs):.1f}\t{a_ok}/{a_all}\t{slowest}\t{p_ok}/{p_all}\t{float(cpu):.2f}\t{float(pct):.1f}"
          f"\t{before}\t{after}\t{peak}")
PY
if [ "$status" != 0 ]; then
  echo "bench: not every request was answered within 2 s (the test's failure follows)" >&2
  grep -v '^kad flood:' <<<"$out" | grep -A3 'Failure' >&2 || true
fi
exit "$status"
