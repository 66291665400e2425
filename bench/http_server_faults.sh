#!/usr/bin/env bash
# HTTP downloads from a server that misbehaves, tovrell side by side with axel and wget2, each with
# its default retries: the wall time, the exit status, the body bytes the server sent over the
# file's size (1.0000 = every byte once) and whether the file is the source's ("same").
#
#   bench/http_server_faults.sh
#
# Cases, each against bench/paced_server.py on loopback serving one file at a paced rate per
# connection:
#   restart   the server process ends a third of the way through (every connection reset) and a new
#             one listens on the same port 0.2 s later
#   reset     every answer stops after BENCH_FAULT_RESET bytes and its connection is reset
# Environment:
#   BENCH_FAULT_MB=64          the file's size in MiB
#   BENCH_FAULT_RATE=4194304   bytes per second per connection
#   BENCH_FAULT_RESET=500000   bytes of each answer before the reset
#   BENCH_TIMEOUT=300          seconds one download may take before it is killed
#   TOVRELL_BUILD_DIR          build directory (default: build/)
# A peer that is not installed (apt-get install axel wget2) is skipped with a note. A
# tovrell download that ends 0 with a file that differs from the source stops the run with exit 1;
# a peer's is shown in the table.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/common.sh"
size_mb=${BENCH_FAULT_MB:-64}
rate=${BENCH_FAULT_RATE:-4194304}
reset_bytes=${BENCH_FAULT_RESET:-500000}
limit=${BENCH_TIMEOUT:-300}
tovrell=${TOVRELL_BUILD_DIR:-$root/build}/tovrell
[ -x "$tovrell" ] || die "no tovrell binary at $tovrell (build first, or set TOVRELL_BUILD_DIR)"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (apt-get install time)"

bench_workdir tovrell-faults
server_pid=""
bench_extra_cleanup='[ -n "$server_pid" ] && kill -9 $server_pid 2>/dev/null; wait 2>/dev/null'
mkdir -p "$work/www"
head -c $((size_mb * 1048576)) /dev/urandom >"$work/www/f.bin"
sum=$(sha256sum "$work/www/f.bin" | cut -d' ' -f1)
size=$((size_mb * 1048576))
port=$(bench_free_port)
url="http://127.0.0.1:$port/p/f.bin"

start_server() {  # extra environment for the server
  env "$@" PACED_LOG="$work/sent.log" python3 "$root/bench/paced_server.py" "$work/www" "$port" "p=$rate" \
    2>>"$work/server.log" &
  server_pid=$!
  local _
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && return
    sleep 0.05
  done
  die "the paced server does not answer: $(cat "$work/server.log")"
}

stop_server() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

peers=("tovrell" "axel -n 16" "wget2")
command_for() {  # LABEL OUTDIR
  case $1 in
    tovrell) echo "$tovrell --no-conf --dir=$2 --state-dir=$work/state --console-log-level=error -q $url" ;;
    "axel -n 16") echo "axel -q -n 16 -o $2/f.bin $url" ;;
    wget2) echo "wget2 -q --no-config -O $2/f.bin $url" ;;
  esac
}

printf 'case\ttool\twall-s\tstatus\tsent/size\tfile\n'
for case_ in restart reset; do
  for label in "${peers[@]}"; do
    program=${label%% *}
    if [ "$program" != tovrell ] && ! command -v "$program" >/dev/null; then
      echo "# $label skipped: not installed (apt-get install $program)" >&2
      continue
    fi
    out=$work/out-$case_-${program}
    rm -rf "$out" "$work/state" "$work/sent.log"
    mkdir -p "$out"
    if [ "$case_" = reset ]; then start_server PACED_RESET_AFTER="$reset_bytes"; else start_server; fi
    # shellcheck disable=SC2046
    /usr/bin/time -v -o "$work/time.txt" timeout "$limit" $(command_for "$label" "$out") \
      >"$work/tool.log" 2>&1 &
    tool_pid=$!
    if [ "$case_" = restart ]; then
      # A third of the way through at the file's pace with 16 connections.
      sleep "$(python3 -c "print(max(0.3, $size / ($rate * 16) / 3))")"
      stop_server
      sleep 0.2
      start_server
    fi
    status=0
    wait "$tool_pid" || status=$?
    stop_server
    file=missing
    if [ -f "$out/f.bin" ]; then
      if [ "$(sha256sum "$out/f.bin" | cut -d' ' -f1)" = "$sum" ]; then file=same; else file=differs; fi
    fi
    if [ "$status" -eq 0 ] && [ "$file" != same ]; then
      [ "$program" = tovrell ] && die "$label ($case_) ended 0 with a file that is $file"
      echo "# $label ($case_) ended 0 with a file that $file from the source" >&2
    fi
    wall=$(bench_time_row "$work/time.txt" "$case_" "$label" | cut -f3)
    sent=$(awk -v size="$size" '{ s += $3 } END { printf "%.4f", s / size }' "$work/sent.log" 2>/dev/null || echo 0)
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$case_" "$label" "$wall" "$status" "$sent" "$file"
  done
done
