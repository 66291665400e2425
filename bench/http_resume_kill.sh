#!/usr/bin/env bash
# Crash-safety of HTTP resume: a throttled download from a private nginx on loopback is killed with
# SIGKILL at random moments, then continued with -c; every result is compared (sha256) with the
# source. Prints, per run, the kill moment and the bytes the server sent for both runs together, then
# the number of runs, of corrupted results and the median of the bytes fetched more than once.
#
#   bench/http_resume_kill.sh
#
# Environment:
#   KILL_RUNS=20         runs
#   KILL_WITHIN=10       the kill moment is drawn uniformly from (0, KILL_WITHIN] seconds
#   KILL_AT              a fixed kill moment in seconds instead (e.g. 11)
#   KILL_MB=256          file size in MiB
#   KILL_RATE=1m         nginx limit_rate per connection
#   KILL_CONNECTIONS=16  -s and -x
#   KILL_SAVE=2          --state-save-interval
#   KILL_MIN_SPLIT       --min-split-size (e.g. 4M with KILL_MB=4: a download that one request covers)
#   TOVRELL_BUILD_DIR    build directory (default: build/)
# Exit status 1 when any result is corrupted or a continued run does not end with status 0.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/common.sh"
runs=${KILL_RUNS:-20}
within=${KILL_WITHIN:-10}
fixed=${KILL_AT:-}
size_mb=${KILL_MB:-256}
rate=${KILL_RATE:-1m}
conns=${KILL_CONNECTIONS:-16}
save=${KILL_SAVE:-2}
min_split=${KILL_MIN_SPLIT:-}

command -v nginx >/dev/null || die "nginx is missing (apt-get install nginx-light)"
tovrell=${TOVRELL_BUILD_DIR:-$root/build}/tovrell
[ -x "$tovrell" ] || die "no binary at $tovrell"

tov_pid=""
bench_extra_cleanup='[ -z "$tov_pid" ] || kill -9 "$tov_pid" 2>/dev/null'
bench_workdir tovrell-kill
mkdir -p "$work/www"
head -c "$((size_mb * 1048576))" /dev/urandom >"$work/www/f.bin"
size=$(stat -c %s "$work/www/f.bin")
sum=$(sha256sum "$work/www/f.bin" | cut -d' ' -f1)

port=$(bench_free_port)
bench_nginx "$port" 2 1024 "log_format sent '\$request_uri \$body_bytes_sent';
  access_log $work/access.log sent; types { application/octet-stream bin; }" "limit_rate $rate;"

corrupted=0
failed=0
refetched=()
printf '%4s %8s %14s %14s %s\n' run kill_s server_bytes refetched result
for run in $(seq "$runs"); do
  out=$work/out$run
  mkdir -p "$out"
  url="http://127.0.0.1:$port/f.bin?run=$run"
  args=(--no-conf -q --show-console-readout=false --state-dir="$work/state$run" -d "$out"
        -s "$conns" -x "$conns" --state-save-interval="$save" ${min_split:+-k "$min_split"} "$url")
  moment=${fixed:-$(python3 -c "import random; print(round(random.uniform(0.05, $within), 2))")}
  "$tovrell" "${args[@]}" >/dev/null 2>&1 &
  tov_pid=$!
  sleep "$moment"
  kill -9 "$tov_pid" 2>/dev/null || true
  wait "$tov_pid" 2>/dev/null || true
  tov_pid=""
  status=0
  "$tovrell" "${args[@]}" -c >"$work/continue$run.log" 2>&1 || status=$?
  # nginx logs a request once its response ends; the killed run's requests end with it.
  sleep 0.5
  sent=$(awk -v u="/f.bin?run=$run" '$1 == u { s += $2 } END { printf "%.0f\n", s }' "$work/access.log")
  extra=$((sent - size))
  result=ok
  if [ "$status" -ne 0 ]; then
    result="exit $status"
    failed=$((failed + 1))
  elif [ "$(sha256sum "$out/f.bin" | cut -d' ' -f1)" != "$sum" ]; then
    result=CORRUPTED
    corrupted=$((corrupted + 1))
  fi
  refetched+=("$extra")
  printf '%4d %8s %14d %14d %s\n' "$run" "$moment" "$sent" "$extra" "$result"
  rm -rf "$out" "$work/state$run"
done

median=$(printf '%s\n' "${refetched[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }')
max=$(printf '%s\n' "${refetched[@]}" | sort -n | tail -1)
echo
echo "file: $size bytes, $conns connections at $rate each, state saved every ${save} s${min_split:+, min-split-size $min_split}"
echo "runs: $runs  corrupted: $corrupted  failed: $failed"
echo "re-fetched bytes: median $median ($((median / 1048576)) MiB), max $max ($((max / 1048576)) MiB)"
[ "$corrupted" -eq 0 ] && [ "$failed" -eq 0 ]
