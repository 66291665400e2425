#!/usr/bin/env bash
# HTTP download benchmark: tovrell side by side with curl, axel and wget2 against a private nginx on
# loopback. Prints each figure and its ratio to the best peer (lower is better everywhere).
#
#   bench/http_download.sh
#
# Environment (sizes in MiB, for quick runs):
#   BENCH_BIG_MB=1024     unthrottled single file
#   BENCH_SLOW_MB=256     file served at 4 MiB/s per connection
#   BENCH_TAIL_MB=30      file served at 1 MiB/s per connection (how the last ranges end)
#                         Both throttled files come from bench/paced_server.py, which paces each TCP
#                         connection with a 64 KiB burst (nginx's limit_rate lets every request send a
#                         second's worth at once, more than a range).
#   BENCH_SMALL_COUNT=1000, BENCH_SMALL_KB=64   many small files from an input file
#   BENCH_RUNS=3          runs per tool; the median and the lowest wall and CPU time and the highest
#                         peak RSS are shown (a best run alone hides slow ones)
#   BENCH_TIMEOUT=600     seconds one download may take before it is killed
#   BENCH_ASKED_BYTES=4400000, BENCH_ASKED_RATE=204800
#                         (6) the bytes a paced server is asked for: a file of that size served at
#                         that many bytes per second per connection by bench/paced_server.py, once
#                         at once and once 300 ms after each request (a server far away); tovrell
#                         with the defaults and with -x4 -s4 beside curl, axel and wget2, each with
#                         its defaults
#   BENCH_ASKED_ONLY      when set: only (6)
#   BENCH_BIG_ONLY        when set: only (1) beside wget2, the tools run in turn (tovrell, wget2,
#                         tovrell, ...) BENCH_RUNS times each, so that a change of load meets all
#   BENCH_LARGE_MB="512 1024"
#                         (7) unthrottled files of these sizes, tovrell with the defaults beside the
#                         TOVRELL_BEFORE binary, curl, axel -n 16 and wget2, the tools in turn
#                         BENCH_RUNS times each so that a change of load meets all; medians
#   BENCH_LARGE_ONLY      when set: only (7)
#   BENCH_MIRROR_MB=64    (8) a file given as two mirrors on loopback, one served at full speed and
#                         one paced at 50 kB/s per connection (nginx limit_rate): tovrell with the
#                         defaults and with -x4 -s4, with the fast mirror alone and with both (either
#                         order), beside axel with both mirrors and curl, axel and wget2 with the
#                         fast one alone; wall time (median) and bytes both servers sent / file size
#                         (worst run). BENCH_MIRROR_RATE (default 50k) sets the slow mirror's pace.
#   BENCH_MIRROR_ONLY     when set: only (8)
#   BENCH_HUGE_MB         when set (e.g. 10240): one more unthrottled download of that size with the
#                         defaults, printing the bytes written each second (min, median, seconds below
#                         half the median)
#   TOVRELL_BUILD_DIR     build directory (default: build/)
#   TOVRELL_BEFORE        another tovrell binary (e.g. of the previous commit): its rows, labelled
#                         "tovrell-before", run right after the current binary's
# Every downloaded file is compared (sha256) with its source; a mismatch stops the run with exit 1.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/common.sh"
big_mb=${BENCH_BIG_MB:-1024}
slow_mb=${BENCH_SLOW_MB:-256}
tail_mb=${BENCH_TAIL_MB:-30}
huge_mb=${BENCH_HUGE_MB:-}
small_count=${BENCH_SMALL_COUNT:-1000}
small_kb=${BENCH_SMALL_KB:-64}
runs=${BENCH_RUNS:-3}
limit=${BENCH_TIMEOUT:-600}
rate_mib=4
conns=16

install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

install_missing nginx-light curl axel wget2 time python3 coreutils
"$root/scripts/setup.sh"
tovrell=${TOVRELL_BUILD_DIR:-$root/build}/tovrell
[ -x "$tovrell" ] || die "no binary at $tovrell"
before=${TOVRELL_BEFORE:-}
[ -z "$before" ] || [ -x "$before" ] || die "no binary at $before"

bench_workdir tovrell-bench
mkdir -p "$work/www/small"

asked_only=${BENCH_ASKED_ONLY:-}
mirror_only=${BENCH_MIRROR_ONLY:-}
mirror_mb=${BENCH_MIRROR_MB:-64}
mirror_rate=${BENCH_MIRROR_RATE:-50k}
big_only=${BENCH_BIG_ONLY:-}
large_only=${BENCH_LARGE_ONLY:-}
large_mb=${BENCH_LARGE_MB:-512 1024}
if [ -n "$asked_only" ] || [ -n "$large_only" ] || [ -n "$mirror_only" ]; then
  big_mb=0 slow_mb=0 tail_mb=0 small_count=0
fi
if [ -n "$big_only" ]; then slow_mb=0 tail_mb=0 small_count=0; fi
echo "Creating test files in $work ..." >&2
head -c "$((big_mb * 1048576))" /dev/urandom >"$work/www/big.bin"
head -c "$((slow_mb * 1048576))" /dev/urandom >"$work/www/slow.bin"
head -c "$((tail_mb * 1048576))" /dev/urandom >"$work/www/tail.bin"
python3 - "$work/www/small" "$small_count" "$((small_kb * 1024))" <<'EOF'
import os, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(size))
EOF
big_sum=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
slow_sum=$(sha256sum "$work/www/slow.bin" | cut -d' ' -f1)
tail_sum=$(sha256sum "$work/www/tail.bin" | cut -d' ' -f1)
[ "$small_count" -eq 0 ] || (cd "$work/www/small" && sha256sum -- *) >"$work/small.sha256"

port=$(bench_free_port)
# A second server of the same files paced per connection: the slow mirror of (8), with its own log.
slow_mirror_port=$(bench_free_port)
bench_nginx "$port" 4 4096 "log_format sent '\$uri \$body_bytes_sent \$connection';
  access_log $work/access.log sent; sendfile on; tcp_nopush on; keepalive_requests 10000;
  types { application/octet-stream bin; }
  server { listen 127.0.0.1:$slow_mirror_port; root $work/www; limit_rate $mirror_rate;
    access_log $work/slow-mirror.log sent; }"
base=http://127.0.0.1:$port
slow_mirror=http://127.0.0.1:$slow_mirror_port
# Four names for the throttled file (m1 to m4): mirrors of one file on one server.
paced_port=$(bench_free_port)
python3 "$root/bench/paced_server.py" "$work/www" "$paced_port" "limited=$((rate_mib * 1048576))" \
  limited1=1048576 m1=$((rate_mib * 1048576)) m2=$((rate_mib * 1048576)) m3=$((rate_mib * 1048576)) \
  m4=$((rate_mib * 1048576)) 2>"$work/paced.log" &
paced_pid=$!
asked_pid="" lagged_pid=""
bench_extra_cleanup='kill $paced_pid $asked_pid $lagged_pid 2>/dev/null; wait $paced_pid $asked_pid $lagged_pid 2>/dev/null'
# wait_port PORT PID LOG
wait_port() {
  local _
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null && return
    kill -0 "$2" 2>/dev/null || die "paced server did not start: $(cat "$3")"
    sleep 0.1
  done
  die "paced server does not answer on port $1"
}
wait_port "$paced_port" "$paced_pid" "$work/paced.log"
paced=http://127.0.0.1:$paced_port
for i in $(seq 0 $((small_count - 1))); do printf '%s/small/f%05d.bin\n' "$base" "$i"; done >"$work/small.list"

results=$work/results.tsv
: >"$results"
tov=("$tovrell" --no-conf -q --state-dir="$work/home/state" --show-console-readout=false)
tov_options=(--no-conf -q --state-dir="$work/home/state" --show-console-readout=false)

# measure SECTION LABEL CHECK CMD... : runs CMD in a fresh $out directory BENCH_RUNS times under
# /usr/bin/time, then CHECK verifies $out; records wall, user+sys and peak RSS of every run.
measure() {
  local section=$1 label=$2 check=$3
  shift 3
  local r
  for r in $(seq "$runs"); do
    out=$work/out
    rm -rf "$out"
    mkdir -p "$out"
    local cmd=("${@//@OUT@/$out}")
    if ! (cd "$out" && /usr/bin/time -v -o "$work/time.txt" timeout "$limit" "${cmd[@]}" \
            >"$work/tool.log" 2>&1); then
      cat "$work/tool.log" >&2
      die "$label failed (run $r): ${cmd[*]}"
    fi
    $check "$label"
    bench_time_row "$work/time.txt" "$section" "$label" >>"$results"
    printf '  %-34s run %d: %s\n' "$label" "$r" "$(tail -1 "$results" | cut -f3-)" >&2
  done
  rm -rf "$work/out"
}

# measure_tov SECTION LABEL CHECK ARGS... : the current binary, then the TOVRELL_BEFORE one.
measure_tov() {
  local section=$1 label=$2 check=$3
  shift 3
  measure "$section" "tovrell $label" "$check" "$tovrell" "${tov_options[@]}" "$@"
  [ -z "$before" ] || measure "$section" "tovrell-before $label" "$check" "$before" "${tov_options[@]}" "$@"
}

check_one() {  # LABEL EXPECTED_SUM NAME
  local f=$out/$3
  [ -f "$f" ] || { ls -la "$out" >&2; die "$1: $3 was not downloaded"; }
  [ "$(find "$out" -type f | wc -l)" -eq 1 ] || { ls -la "$out" >&2; die "$1: stray files in output"; }
  [ "$(sha256sum "$f" | cut -d' ' -f1)" = "$2" ] || die "$1: $3 DIFFERS FROM THE SOURCE (sha256)"
}
check_big() { check_one "$1" "$big_sum" big.bin; }
check_slow() { check_one "$1" "$slow_sum" slow.bin; }
check_tail() { check_one "$1" "$tail_sum" tail.bin; }
check_small() {
  [ "$(find "$out" -type f | wc -l)" -eq "$small_count" ] || die "$1: expected $small_count files, got $(find "$out" -type f | wc -l)"
  (cd "$out" && sha256sum --quiet -c "$work/small.sha256") || die "$1: downloaded files DIFFER FROM THE SOURCE (sha256)"
}

# (7) Large files with the defaults, every tool in turn.
large_rows() {
  local mb sum round
  for mb in $large_mb; do
    head -c "$((mb * 1048576))" /dev/urandom >"$work/www/large$mb.bin"
    sum=$(sha256sum "$work/www/large$mb.bin" | cut -d' ' -f1)
    check_large() { check_one "$1" "$sum" "large$mb.bin"; }
    echo "(7) ${mb} MiB unthrottled, the tools in turn" >&2
    for round in $(seq "$runs"); do
      runs=1 measure "7-$mb" "tovrell defaults" check_large "${tov[@]}" -d @OUT@ "$base/large$mb.bin"
      [ -z "$before" ] || runs=1 measure "7-$mb" "tovrell-before defaults" check_large "$before" \
        "${tov_options[@]}" -d @OUT@ "$base/large$mb.bin"
      runs=1 measure "7-$mb" "curl" check_large curl -sSf -o @OUT@/large$mb.bin "$base/large$mb.bin"
      runs=1 measure "7-$mb" "axel -n 16" check_large axel -q -n 16 -o @OUT@/large$mb.bin "$base/large$mb.bin"
      runs=1 measure "7-$mb" "wget2" check_large wget2 -q --no-config -O @OUT@/large$mb.bin "$base/large$mb.bin"
    done
    rm -f "$work/www/large$mb.bin"
  done
  python3 - "$results" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" <<'EOF7'
import statistics, sys
path, load, cores = sys.argv[1:]
samples = {}
for line in open(path):
    sec, label, wall, cpu, rss = line.rstrip("\n").split("\t")
    if sec.startswith("7-"):
        samples.setdefault((sec, label), []).append((float(wall), float(cpu), float(rss)))
print(f"\n(7) Unthrottled with the defaults, the tools in turn; medians. Load average at end {load} on {cores} cores.")
for sec in sorted({s for s, _ in samples}, key=lambda s: int(s[2:])):
    rows = [(label, v) for (s, label), v in samples.items() if s == sec]
    best = min(statistics.median(r[0] for r in v) for label, v in rows if not label.startswith("tovrell"))
    print(f"  {sec[2:]} MiB")
    print(f"    {'tool':26} {'wall s':>8} {'x best peer':>11} {'cpu s':>8} {'rss MiB':>8}  walls")
    for label, v in rows:
        wall = statistics.median(r[0] for r in v)
        cpu = statistics.median(r[1] for r in v)
        walls = " ".join(f"{r[0]:.2f}" for r in v)
        print(f"    {label:26} {wall:8.2f} {wall / best:11.2f} {cpu:8.2f} {max(r[2] for r in v):8.1f}  {walls}")
    mine = statistics.median(r[0] for r in samples[(sec, "tovrell defaults")])
    print(f"    Target: no slower than the best of curl, axel and wget2: {'met' if mine <= best else 'MISSED'}")
EOF7
}
if [ -n "$large_only" ]; then
  large_rows
  exit 0
fi

# (8) A fast mirror and a slow one.
mirror_rows() {
  head -c "$((mirror_mb * 1048576))" /dev/urandom >"$work/www/mirror.bin"
  mirror_sum=$(sha256sum "$work/www/mirror.bin" | cut -d' ' -f1)
  : >"$work/mirror.tsv"
  : >"$work/slow-mirror.log"
  # Lines of the fast server's log counted already (it logs the other sections too).
  mirror_seen=$(wc -l <"$work/access.log")
  # check_mirror LABEL: the file, then what both servers sent for it over its size.
  check_mirror() {
    check_one "$1" "$mirror_sum" mirror.bin
    sleep 1.5  # nginx logs a request cut short once a paced write meets the closed connection
    local lines
    lines=$(wc -l <"$work/access.log")
    { tail -n +"$((mirror_seen + 1))" "$work/access.log" | head -n "$((lines - mirror_seen))"
      cat "$work/slow-mirror.log"; } |
      awk -v l="$1" -v size="$((mirror_mb * 1048576))" \
        '$1 == "/mirror.bin" { sent += $2 } END { printf "8\t%s\t%.4f\n", l, sent / size }' >>"$work/mirror.tsv"
    mirror_seen=$lines
    : >"$work/slow-mirror.log"
  }
  local fast=$base/mirror.bin slow=$slow_mirror/mirror.bin
  echo "(8) ${mirror_mb} MiB from a fast mirror beside one paced at $mirror_rate per connection" >&2
  measure_tov 8 "defaults, fast alone" check_mirror -d @OUT@ "$fast"
  measure_tov 8 "defaults, fast + slow" check_mirror -d @OUT@ "$fast" "$slow"
  measure_tov 8 "defaults, slow + fast" check_mirror -d @OUT@ "$slow" "$fast"
  measure_tov 8 "-x4 -s4, fast alone" check_mirror -d @OUT@ -x 4 -s 4 "$fast"
  measure_tov 8 "-x4 -s4, fast + slow" check_mirror -d @OUT@ -x 4 -s 4 "$fast" "$slow"
  measure 8 "curl, fast alone" check_mirror curl -sSf -o @OUT@/mirror.bin "$fast"
  measure 8 "wget2, fast alone" check_mirror wget2 -q --no-config -O @OUT@/mirror.bin "$fast"
  measure 8 "axel -n 16, fast alone" check_mirror axel -q -n 16 -o @OUT@/mirror.bin "$fast"
  # axel splits the file evenly over its connections and waits for the slow ones: one run.
  runs=1 measure 8 "axel -n 16, fast + slow" check_mirror axel -q -n 16 -o @OUT@/mirror.bin "$fast" "$slow"
  rm -f "$work/www/mirror.bin"
  python3 - "$results" "$work/mirror.tsv" "$mirror_mb" "$mirror_rate" "$(cut -d' ' -f1-3 /proc/loadavg)" \
    "$(nproc)" <<'EOF8'
import statistics, sys
results, sent, size, rate, load, cores = sys.argv[1:]
walls, ratios = {}, {}
for line in open(results):
    sec, label, wall, cpu, rss = line.rstrip("\n").split("\t")
    if sec == "8":
        walls.setdefault(label, []).append(float(wall))
for line in open(sent):
    sec, label, ratio = line.rstrip("\n").split("\t")
    ratios.setdefault(label, []).append(float(ratio))
print(f"\n(8) {size} MiB from a fast mirror and one paced at {rate} per connection; wall: median,"
      f" sent: bytes both servers sent / file size (worst run). Load average at end {load} on {cores} cores.")
print(f"  {'tool':40} {'wall s':>8} {'sent':>6}  walls")
for label, w in walls.items():
    print(f"  {label:40} {statistics.median(w):8.2f} {max(ratios[label]):6.3f}  {' '.join(f'{x:.2f}' for x in w)}")
print("Targets")
for tool in ("tovrell", "tovrell-before"):
    for opts in ("defaults", "-x4 -s4"):
        alone = walls.get(f"{tool} {opts}, fast alone")
        if not alone:
            continue
        for order in ("fast + slow", "slow + fast"):
            both = walls.get(f"{tool} {opts}, {order}")
            if not both:
                continue
            x = statistics.median(both) / statistics.median(alone)
            worst = max(ratios[f"{tool} {opts}, {order}"])
            ok = "met" if x <= 2 and worst <= 1.1 else "MISSED"
            print(f"  {tool} {opts}, {order}: at most 2 x the fast mirror alone and 1.1 x the bytes:"
                  f" {ok} ({x:.2f} x, {worst:.3f} x)")
EOF8
}
if [ -n "$mirror_only" ]; then
  mirror_rows
  exit 0
fi

if [ -n "$big_only" ]; then
  echo "(1) ${big_mb} MiB unthrottled, tovrell and wget2 in turn" >&2
  for round in $(seq "$runs"); do
    runs=1 measure 1 "tovrell -s 16 -x 16" check_big "${tov[@]}" -d @OUT@ -s 16 -x 16 "$base/big.bin"
    runs=1 measure 1 "tovrell defaults" check_big "${tov[@]}" -d @OUT@ "$base/big.bin"
    runs=1 measure 1 "wget2" check_big wget2 -q --no-config -O @OUT@/big.bin "$base/big.bin"
  done
  python3 - "$results" "$big_mb" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" <<'EOF'
import statistics, sys
path, big, load, cores = sys.argv[1:]
samples = {}
for line in open(path):
    sec, label, wall, cpu, rss = line.rstrip("\n").split("\t")
    samples.setdefault(label, []).append((float(wall), float(cpu), float(rss)))
print(f"\n(1) {big} MiB unthrottled, {len(samples['wget2'])} run(s) each in turn; medians."
      f" Load average at end {load} on {cores} cores.")
print(f"  {'tool':24} {'wall s':>8} {'MiB/s':>8} {'x wget2':>8} {'cpu s':>8} {'rss MiB':>8}  walls")
ref = statistics.median(r[0] for r in samples["wget2"])
for label, runs in samples.items():
    wall = statistics.median(r[0] for r in runs)
    cpu = statistics.median(r[1] for r in runs)
    rss = max(r[2] for r in runs)
    walls = " ".join(f"{r[0]:.2f}" for r in runs)
    print(f"  {label:24} {wall:8.2f} {int(big) / wall:8.0f} {wall / ref:8.2f} {cpu:8.2f} {rss:8.1f}  {walls}")
ok = statistics.median(r[0] for r in samples["tovrell -s 16 -x 16"]) <= ref
print(f"Target: -s16 at least as fast as wget2: {'met' if ok else 'MISSED'}")
EOF
  exit 0
fi

# (6) Bytes asked of a paced server, on loopback and 300 ms away.
asked_bytes=${BENCH_ASKED_BYTES:-4400000}
asked_rate=${BENCH_ASKED_RATE:-204800}
head -c "$asked_bytes" /dev/urandom >"$work/www/asked.bin"
asked_sum=$(sha256sum "$work/www/asked.bin" | cut -d' ' -f1)
asked_port=$(bench_free_port)
PACED_LOG=$work/asked-sent.log python3 "$root/bench/paced_server.py" "$work/www" "$asked_port" \
  "p=$asked_rate" 2>"$work/asked.log" &
asked_pid=$!
wait_port "$asked_port" "$asked_pid" "$work/asked.log"
lagged_port=$(bench_free_port)
PACED_DELAY=0.3 PACED_LOG=$work/lagged-sent.log python3 "$root/bench/paced_server.py" "$work/www" \
  "$lagged_port" "p=$asked_rate" 2>"$work/lagged.log" &
lagged_pid=$!
wait_port "$lagged_port" "$lagged_pid" "$work/lagged.log"
: >"$work/asked.tsv"
# check_asked LABEL: the file, then the body bytes the server sent for it, over the file's size.
check_asked() {
  check_one "$1" "$asked_sum" asked.bin
  sleep 0.5  # a request cut short is logged once the server notices
  local log=$work/$asked_log
  awk -v s="$asked_section" -v l="$1" -v size="$asked_bytes" \
    '{ sent += $3; n++ } END { printf "%s\t%s\t%.4f\t%d\n", s, l, sent / size, n }' "$log" >>"$work/asked.tsv"
  : >"$log"
}
asked_rows() {  # SECTION LOG URL
  asked_section=$1 asked_log=$2
  local url=$3
  : >"$work/$asked_log"
  measure "$1" "tovrell defaults" check_asked "${tov[@]}" -d @OUT@ "$url"
  measure "$1" "tovrell -x4 -s4" check_asked "${tov[@]}" -d @OUT@ -x 4 -s 4 "$url"
  measure "$1" "curl" check_asked curl -sSf -o @OUT@/asked.bin "$url"
  measure "$1" "axel" check_asked axel -q -o @OUT@/asked.bin "$url"
  measure "$1" "wget2" check_asked wget2 -q --no-config -O @OUT@/asked.bin "$url"
}
echo "(6) ${asked_bytes} bytes at ${asked_rate} B/s per connection" >&2
asked_rows 6 asked-sent.log "http://127.0.0.1:$asked_port/p/asked.bin"
echo "(6) the same, 300 ms before each answer" >&2
asked_rows 6L lagged-sent.log "http://127.0.0.1:$lagged_port/p/asked.bin"
asked_summary() {
  python3 - "$results" "$work/asked.tsv" "$asked_bytes" "$asked_rate" "$runs" <<'EOF2'
import statistics, sys
results, asked, size, rate, runs = sys.argv[1:]
walls, ratios, requests = {}, {}, {}
for line in open(results):
    sec, label, wall, cpu, rss = line.rstrip("\n").split("\t")
    if sec in ("6", "6L"):
        walls.setdefault((sec, label), []).append(float(wall))
for line in open(asked):
    sec, label, ratio, n = line.rstrip("\n").split("\t")
    ratios.setdefault((sec, label), []).append(float(ratio))
    requests.setdefault((sec, label), []).append(int(n))
titles = {"6": "(6) answered at once", "6L": "(6) answered after 300 ms"}
print(f"\n(6) {int(size) / 1e6:.1f} MB at {int(rate) / 1024:.0f} KiB/s per connection, {runs} run(s):"
      " bytes sent / file size (worst run), requests (most), wall time (median)")
for sec in ("6", "6L"):
    rows = [k for k in walls if k[0] == sec]
    if not rows:
        continue
    print(titles[sec])
    print(f"  {'tool':20} {'asked':>8} {'requests':>9} {'wall s':>8}")
    for key in rows:
        print(f"  {key[1]:20} {max(ratios[key]):8.3f} {max(requests[key]):9d} {statistics.median(walls[key]):8.2f}")
print("Targets")
for sec in ("6", "6L"):
    if (sec, "tovrell defaults") not in walls:
        continue
    worst = max(ratios[(sec, "tovrell defaults")])
    ok = "met" if worst <= 1.02 else "MISSED"
    print(f"  {titles[sec]}: defaults ask at most 1.02 x the file: {ok} ({worst:.3f} x)")
    d, x = statistics.median(walls[(sec, "tovrell defaults")]), statistics.median(walls[(sec, "tovrell -x4 -s4")])
    ok = "met" if d <= x else "MISSED"
    print(f"  {titles[sec]}: defaults in no more time than -x4 -s4: {ok} ({d:.2f} s against {x:.2f} s)")
EOF2
}
if [ -n "$asked_only" ]; then
  asked_summary
  exit 0
fi

echo "(1) ${big_mb} MiB unthrottled" >&2
sent_before=$(awk '$1 == "/big.bin" { s += $2 } END { printf "%.0f\n", s }' "$work/access.log")
measure 1 "tovrell -s 16 -x 16" check_big "${tov[@]}" -d @OUT@ -s 16 -x 16 "$base/big.bin"
sleep 0.5  # nginx logs a request once its response has ended
sent_after=$(awk '$1 == "/big.bin" { s += $2 } END { printf "%.0f\n", s }' "$work/access.log")
echo "server bytes per run, tovrell -s 16 -x 16: $(((sent_after - sent_before) / runs))" >"$work/sent.txt"
# nginx numbers its connections: the distinct numbers of the run's requests are its TCP connections.
echo "connections per run, tovrell -s 16 -x 16: $(awk '$1 == "/big.bin" { print $3 }' "$work/access.log" |
  sort -u | wc -l | awk -v r="$runs" '{ printf "%.1f", $1 / r }')" >"$work/connections.txt"
[ -z "$before" ] || measure 1 "tovrell-before -s 16 -x 16" check_big "$before" "${tov_options[@]}" -d @OUT@ \
  -s 16 -x 16 "$base/big.bin"
measure_tov 1 "-s 1 -x 1" check_big -d @OUT@ -s 1 -x 1 "$base/big.bin"
measure 1 "curl" check_big curl -sSf -o @OUT@/big.bin "$base/big.bin"
measure 1 "axel -n 16" check_big axel -q -n 16 -o @OUT@/big.bin "$base/big.bin"
measure 1 "wget2" check_big wget2 -q --no-config -O @OUT@/big.bin "$base/big.bin"

echo "(2) ${slow_mb} MiB at ${rate_mib} MiB/s per connection, ${conns} connections" >&2
measure_tov 2 "-s 16 -x 16" check_slow -d @OUT@ -s 16 -x 16 "$paced/limited/slow.bin"
measure 2 "axel -n 16" check_slow axel -q -n 16 -o @OUT@/slow.bin "$paced/limited/slow.bin"
measure_tov 2 "4 mirrors -s 16 -x 4" check_slow -d @OUT@ -s 16 -x 4 \
  "$paced/m1/slow.bin" "$paced/m2/slow.bin" "$paced/m3/slow.bin" "$paced/m4/slow.bin"

echo "(2) ${tail_mb} MiB at 1 MiB/s per connection, ${conns} connections" >&2
measure_tov 4 "-s 16 -x 16" check_tail -d @OUT@ -s 16 -x 16 "$paced/limited1/tail.bin"
measure 4 "axel -n 16" check_tail axel -q -n 16 -o @OUT@/tail.bin "$paced/limited1/tail.bin"

echo "(3) ${small_count} files of ${small_kb} KiB, 16 at once" >&2
measure_tov 3 "-i list -j 16" check_small -d @OUT@ -i "$work/small.list" -j 16
measure 3 "wget2 --max-threads=16 -i list" check_small \
  wget2 -q --no-config --max-threads=16 -P @OUT@ -i "$work/small.list"

huge_line=""
if [ -n "$huge_mb" ]; then
  echo "(5) ${huge_mb} MiB unthrottled, defaults, bytes written each second" >&2
  head -c "$((huge_mb * 1048576))" /dev/urandom >"$work/www/huge.bin"
  huge_sum=$(sha256sum "$work/www/huge.bin" | cut -d' ' -f1)
  out=$work/out
  rm -rf "$out"
  mkdir -p "$out"
  (cd "$out" && exec "${tov[@]}" -d "$out" "$base/huge.bin") >"$work/tool.log" 2>&1 &
  huge_pid=$!
  # The process's write counter once a second: what went to the file in that second.
  huge_line=$(python3 - "$huge_pid" <<'EOF'
import statistics, sys, time
pid, last, rates = sys.argv[1], None, []
while True:
    try:
        with open(f"/proc/{pid}/io") as f:
            written = int(next(l for l in f if l.startswith("wchar:")).split()[1])
    except (OSError, StopIteration):
        break
    if last is not None:
        rates.append((written - last) / 1048576)
    last = written
    time.sleep(1)
rates = rates[1:-1]  # the start-up second and the partial last one
if rates:
    med = statistics.median(rates)
    low = sum(r < med / 2 for r in rates)
    print(f"{len(rates)} s sampled: min {min(rates):.0f} MiB/s, median {med:.0f} MiB/s, "
          f"{low} second(s) below half the median")
EOF
)
  wait "$huge_pid" || { cat "$work/tool.log" >&2; die "the ${huge_mb} MiB download failed"; }
  check_one "huge" "$huge_sum" huge.bin
  rm -rf "$out" "$work/www/huge.bin"
  huge_line="(5) ${huge_mb} MiB, tovrell with the defaults: ${huge_line:-too short to sample}"
fi

mirror_rows

load=$(cut -d' ' -f1-3 /proc/loadavg)
cat "$work/sent.txt" "$work/connections.txt"
[ -z "$huge_line" ] || echo "$huge_line"
python3 - "$results" "$runs" "$big_mb" "$slow_mb" "$small_count" "$small_kb" "$conns" "$rate_mib" "$load" "$(nproc)" "$(cut -d: -f2 "$work/sent.txt")" "$tail_mb" <<'EOF'
import statistics, sys
path, runs, big, slow, count, kb, conns, rate, load, cores, sent, tail = sys.argv[1:]
samples = {}
for line in open(path):
    sec, label, wall, cpu, rss = line.rstrip("\n").split("\t")
    samples.setdefault((sec, label), []).append((float(wall), float(cpu), float(rss)))
best = {k: [min(r[0] for r in v), min(r[1] for r in v), max(r[2] for r in v)] for k, v in samples.items()}
median = {k: [statistics.median(r[0] for r in v), statistics.median(r[1] for r in v)] for k, v in samples.items()}
print(f"\nWall and CPU: best and median of {runs} run(s); peak RSS: highest of them. Load average at end"
      f" {load} on {cores} cores. Ratio = figure / best peer's (medians against medians).\n")
titles = {"1": f"(1) {big} MiB unthrottled", "2": f"(2) {slow} MiB, {rate} MiB/s per connection",
          "4": f"(2) {tail} MiB, 1 MiB/s per connection", "3": f"(3) {count} files of {kb} KiB, 16 at once"}
for sec in "1243":
    rows = [(label, v) for (s, label), v in best.items() if s == sec]
    peers = [v for label, v in rows if not label.startswith("tovrell")]
    top = [min(v[i] for v in peers) for i in range(3)]
    print(titles[sec])
    mtop = [min(median[(sec, label)][i] for label, _ in rows if not label.startswith("tovrell")) for i in range(2)]
    print(f"  {'tool':34} {'wall s':>8} {'ratio':>6} {'median':>8} {'ratio':>6} {'cpu s':>8} {'ratio':>6}"
          f" {'rss MiB':>8} {'ratio':>6}")
    for label, v in rows:
        m = median[(sec, label)]
        cells = (f" {v[0]:8.2f} {v[0] / top[0]:6.2f} {m[0]:8.2f} {m[0] / mtop[0]:6.2f}"
                 f" {v[1]:8.2f} {v[1] / top[1]:6.2f} {v[2]:8.2f} {v[2] / top[2]:6.2f}")
        print(f"  {label:34}{cells}")
    if sec == "2":
        ideal = int(slow) / (int(conns) * int(rate))
        print(f"  {'ideal 16 x 4 MiB/s':34} {ideal:8.2f}")
        for label, v in rows:
            print(f"  {label}: {v[0] / ideal:.3f} x ideal, {int(slow) / v[0]:.1f} MiB/s")
    print()

def verdict(ok): return "met" if ok else "MISSED"
def med(sec, label): return median[(sec, label)][0]
print("Targets (medians)")
fastest = min(med("1", p) for p in ("curl", "axel -n 16", "wget2"))
print(f"  (1) -s16 no slower than the fastest peer:   {verdict(med('1', 'tovrell -s 16 -x 16') <= fastest)}")
cpu = median[("1", "tovrell -s 16 -x 16")][1] / median[("1", "wget2")][1]
print(f"  (1) -s16 CPU at most 1.1 x wget2's:         {verdict(cpu <= 1.1)} ({cpu:.2f} x)")
rss = max(best[("1", "tovrell -s 16 -x 16")][2], best[("1", "tovrell -s 1 -x 1")][2])
print(f"  (1) peak RSS under 32 MiB (-s16/-s1):       {verdict(rss < 32)}")
ratio = int(sent) / (int(big) * 1048576)
print(f"  (1) server bytes at most 1.05 x the file:   {verdict(ratio <= 1.05)} ({ratio:.3f} x)")
print(f"  (2) -s16 no slower than axel -n 16:         {verdict(med('2', 'tovrell -s 16 -x 16') <= med('2', 'axel -n 16'))}")
print(f"  (2) {tail} MiB -s16 no slower than axel -n 16:  {verdict(med('4', 'tovrell -s 16 -x 16') <= med('4', 'axel -n 16'))}")
print(f"  (2) 4 mirrors -x4 as fast as -s16 -x16:     "
      f"{verdict(med('2', 'tovrell 4 mirrors -s 16 -x 4') <= med('2', 'tovrell -s 16 -x 16') * 1.10)}")
print(f"  (3) at most 1.5 x wget2:                    "
      f"{verdict(med('3', 'tovrell -i list -j 16') <= 1.5 * med('3', 'wget2 --max-threads=16 -i list'))}")
EOF

# How the time grows with the list: BENCH_SMALL_SCALE (default 4; 0 skips it) times the small files
# of (3), whose first BENCH_SMALL_COUNT are those of (3), against the same growth for wget2.
scale=${BENCH_SMALL_SCALE:-4}
if [ "$scale" -gt 1 ]; then
  many=$((small_count * scale))
  python3 - "$work/www/small" "$small_count" "$many" "$((small_kb * 1024))" <<'EOF'
import os, sys
d, first, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for i in range(first, n):
    with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(size))
EOF
  (cd "$work/www/small" && sha256sum -- *) >"$work/many.sha256"
  for i in $(seq 0 $((many - 1))); do printf '%s/small/f%05d.bin\n' "$base" "$i"; done >"$work/many.list"
  check_many() {
    [ "$(find "$out" -type f | wc -l)" -eq "$many" ] || die "$1: expected $many files, got $(find "$out" -type f | wc -l)"
    (cd "$out" && sha256sum --quiet -c "$work/many.sha256") || die "$1: downloaded files DIFFER FROM THE SOURCE (sha256)"
  }
  echo "(3x) ${many} files of ${small_kb} KiB, 16 at once" >&2
  measure_tov 3x "-i list -j 16" check_many -d @OUT@ -i "$work/many.list" -j 16
  measure 3x "wget2 --max-threads=16 -i list" check_many \
    wget2 -q --no-config --max-threads=16 -P @OUT@ -i "$work/many.list"
  python3 - "$results" "$small_count" "$many" <<'EOF'
import statistics, sys
path, count, many = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
walls = {}
for line in open(path):
    sec, label, wall, cpu, rss = line.rstrip("\n").split("\t")
    walls.setdefault((sec, label.split()[0]), []).append(float(wall))
med = {k: statistics.median(v) for k, v in walls.items()}
scale = many / count
print(f"\n(3x) {many} files against {count}, medians")
for tool in [t for t in ("tovrell", "tovrell-before", "wget2") if ("3x", t) in med]:
    print(f"  {tool:34} {med[('3x', tool)]:8.2f} s  {med[('3x', tool)] / med[('3', tool)]:6.2f} x the time of {count}")
growth = med[("3x", "tovrell")] / med[("3", "tovrell")]
verdict = "met" if growth <= 1.05 * scale else "MISSED"
print(f"  (3x) {scale:g} x the files in at most {1.05 * scale:g} x the time: {verdict} ({growth:.2f} x)")
EOF
fi
asked_summary
large_rows
