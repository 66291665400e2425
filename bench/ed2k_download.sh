#!/usr/bin/env bash
# eD2k transfer benchmark: one copy of tovrell seeds a file and another downloads it on loopback, then
# the other way round, beside the HTTP download of the same file from a private nginx; then the check
# of an existing file before seeding it, beside alcc hashing the same file.
#
#   bench/ed2k_download.sh
#
# Environment:
#   BENCH_MIB=1024          file size in MiB
#   BENCH_TIMEOUT=900       seconds one download may take before it is killed
#   BENCH_AMULED=0          1: also download from a private amuled (slow: amuled's own pace, below)
#   BENCH_UPLOAD_KB=60000   amuled's upload limit in kB/s
#   TOVRELL_BUILD_DIR       build directory (default: build/)
# Each downloaded file is compared (sha256) with its source; a mismatch stops the run with exit 1.
#
# Figures of a download: wall time and MB/s (10^6 bytes) until the file is complete, the downloader's
# CPU seconds (user + system) and peak RSS up to then, and its RSS two seconds later while it still
# runs (seeding). HTTP ends at completion: its RSS after is not measured. The seeder's CPU seconds are
# shown too. The check is the run over the existing file until it starts seeding, beside alcc's time.
#
# An amuled figure is amuled's, not ours: amuled 2.3.3 reads the next 180 KB block for an upload slot
# only on a tick of its main loop once the previous block has gone out, and hands each 10 KB packet
# through that loop, so one slot moves about 0.4 MB/s whatever its limits (UploadCapacity and
# SlotAllocation change nothing; MaxUpload=0 is slower still). tovrell keeps three blocks requested
# at all times and asks for the next the moment one completes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mib=${BENCH_MIB:-1024}
limit=${BENCH_TIMEOUT:-900}
with_amuled=${BENCH_AMULED:-0}
upload_kb=${BENCH_UPLOAD_KB:-60000}
tovrell=${TOVRELL_BUILD_DIR:-$root/build}/tovrell
size_bytes=$((size_mib * 1048576))

. "$root/bench/common.sh"
[ -x "$tovrell" ] || die "no binary at $tovrell"
command -v alcc >/dev/null || die "alcc is missing: install the package amule-utils"
command -v nginx >/dev/null || die "nginx is missing: install the package nginx-light"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing: install the package time"
[ "$with_amuled" = 0 ] || command -v amuled >/dev/null || die "amuled is missing: install the package amule-daemon"

amuled_pid=""
seeder_pid=""
bench_extra_cleanup='for p in $seeder_pid $amuled_pid; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done'
bench_workdir tovrell-ed2k-bench
mkdir -p "$work/www" "$work/a" "$work/b"

echo "Creating a ${size_mib} MiB file ..." >&2
head -c "$size_bytes" /dev/urandom >"$work/www/x.bin"
sum=$(sha256sum "$work/www/x.bin" | cut -d' ' -f1)
# alcc (amule-utils) prints the link with the file's MD4 hash.
file_link="$(alcc "$work/www/x.bin" | head -1 | sed 's/|\/$//')"
case "$file_link" in ed2k://*) ;; *) die "alcc did not print a link: $file_link" ;; esac

http=$(bench_free_port)
bench_nginx "$http" 1 64 "access_log off; sendfile on; types { application/octet-stream bin; }"

ed2k_args=(--no-conf --ed2k-listen-port=0 --ed2k-udp-listen-port=0 --ed2k-port-mapping=false)

# utime + stime of a process in seconds.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"
}
kib_of() {  # PID FIELD
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

# Starts a seeding copy in DIR (which holds x.bin) and waits until it has checked the file; sets
# $seeder_pid and $seeder_port.
start_seeder() {
  local dir=$1
  rm -rf "$dir/state" "$dir/seed.log"
  "$tovrell" "${ed2k_args[@]}" -q --dir="$dir" --state-dir="$dir/state" --log="$dir/seed.log" \
    --log-level=info --console-log-level=error --seed-ratio=0 --seed-time=60 "$file_link|/" \
    >"$dir/seed.out" 2>&1 &
  seeder_pid=$!
  local _
  for _ in $(seq 1200); do
    seeder_port=$(sed -n 's/.*TCP port \([0-9][0-9]*\),.*/\1/p' "$dir/seed.log" 2>/dev/null | head -1 || true)
    if [ -n "$seeder_port" ] && grep -q "ED2K parts" "$dir/seed.log"; then return; fi
    kill -0 "$seeder_pid" 2>/dev/null || die "the seeder ended: $(cat "$dir/seed.out" "$dir/seed.log")"
    sleep 0.1
  done
  die "the seeder did not start: $(cat "$dir/seed.log")"
}

stop_seeder() {
  kill "$seeder_pid" 2>/dev/null || true
  wait "$seeder_pid" 2>/dev/null || true
  seeder_pid=""
}

report() {  # LABEL WALL CPU PEAK_KIB AFTER_KIB
  local after="      -"
  [ -z "$5" ] || after=$(printf '%6.1f' "$(echo "$5 / 1024" | bc -l)")
  printf '%-30s wall %7.2f s %7.1f MB/s  cpu %6.2f s  peak RSS %6.1f MiB  RSS after %s MiB%s\n' "$1" "$2" \
    "$(echo "$size_bytes / 1000000 / $2" | bc -l)" "$3" "$(echo "$4 / 1024" | bc -l)" "$after" "${6:-}"
}

# Downloads with a copy that keeps running (seeding) after the file is complete, so its RSS can be
# read afterwards. OUTDIR LABEL SOURCE_ARGS...
measure_ed2k() {
  local out=$1 label=$2
  shift 2
  rm -rf "$out" && mkdir -p "$out"
  local start now pid cpu peak after="" seeder_cpu
  start=$(date +%s.%N)
  "$tovrell" "${ed2k_args[@]}" -q --dir="$out" --state-dir="$out/state" --log="$out/get.log" \
    --log-level=notice --console-log-level=error --seed-ratio=0 --seed-time=60 "$@" >"$out/get.out" 2>&1 &
  pid=$!
  while ! grep -q "Download complete" "$out/get.log" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || die "$label: the downloader ended: $(cat "$out/get.out" "$out/get.log")"
    [ "$(echo "$(date +%s.%N) - $start > $limit" | bc)" = 0 ] || { kill "$pid"; die "$label: timed out"; }
    sleep 0.05
  done
  now=$(date +%s.%N)
  cpu=$(cpu_of "$pid")
  seeder_cpu=""
  [ -z "$seeder_pid" ] || seeder_cpu="  (seeder cpu $(cpu_of "$seeder_pid") s)"
  sleep 2
  peak=$(kib_of "$pid" VmHWM)
  after=$(kib_of "$pid" VmRSS)
  kill "$pid"
  wait "$pid" || true
  [ "$(sha256sum "$out/x.bin" | cut -d' ' -f1)" = "$sum" ] || die "$label: x.bin DIFFERS FROM THE SOURCE"
  report "$label" "$(echo "$now - $start" | bc)" "$cpu" "$peak" "$after" "$seeder_cpu"
}

measure_http() {
  local out=$work/http
  rm -rf "$out" && mkdir -p "$out"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" timeout "$limit" "$tovrell" --no-conf -q \
    --dir="$out" --state-dir="$out/state" --show-console-readout=false "http://127.0.0.1:$http/x.bin" \
    >"$out/get.log" 2>&1 || { cat "$out/get.log" >&2; die "HTTP failed"; }
  [ "$(sha256sum "$out/x.bin" | cut -d' ' -f1)" = "$sum" ] || die "HTTP: x.bin DIFFERS FROM THE SOURCE"
  local wall user sys peak
  read -r wall user sys peak <"$work/time.txt"
  report "tovrell HTTP from nginx" "$wall" "$(echo "$user + $sys" | bc)" "$peak" ""
}

echo "${size_mib} MiB; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
measure_http

cp "$work/www/x.bin" "$work/a/x.bin"
start_seeder "$work/a"
measure_ed2k "$work/b" "tovrell eD2k A -> B" "$file_link|/|sources,127.0.0.1:$seeder_port|/"
stop_seeder
rm -f "$work/a/x.bin"
start_seeder "$work/b"
measure_ed2k "$work/a" "tovrell eD2k B -> A" "$file_link|/|sources,127.0.0.1:$seeder_port|/"
stop_seeder

# The check of an existing complete file: from the start until it is seeding (seed time 0 ends the
# run there), beside alcc over the same file. Both read from the page cache.
check_dir=$work/b
rm -rf "$check_dir/state"
/usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" timeout "$limit" "$tovrell" "${ed2k_args[@]}" -q \
  --dir="$check_dir" --state-dir="$check_dir/state" --show-console-readout=false --seed-time=0 \
  "$file_link|/" >"$work/check.log" 2>&1 || { cat "$work/check.log" >&2; die "the check failed"; }
read -r check_wall check_user check_sys check_peak <"$work/time.txt"
/usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" alcc "$check_dir/x.bin" >/dev/null
read -r alcc_wall alcc_user alcc_sys alcc_peak <"$work/time.txt"
printf '%-30s wall %7.2f s  cpu %6.2f s  peak RSS %6.1f MiB\n' "tovrell check before seeding" "$check_wall" \
  "$(echo "$check_user + $check_sys" | bc)" "$(echo "$check_peak / 1024" | bc -l)"
printf '%-30s wall %7.2f s  cpu %6.2f s  peak RSS %6.1f MiB  (tovrell / alcc: %.2f)\n' "alcc" "$alcc_wall" \
  "$(echo "$alcc_user + $alcc_sys" | bc)" "$(echo "$alcc_peak / 1024" | bc -l)" \
  "$(echo "$check_wall / $alcc_wall" | bc -l)"

[ "$with_amuled" != 0 ] || exit 0

mkdir -p "$work/amule/Incoming" "$work/amule/Temp"
ln "$work/www/x.bin" "$work/amule/Incoming/x.bin"
tcp=$(bench_free_port); udp=$(bench_free_port); ec=$(bench_free_port)
cat >"$work/amule/amule.conf" <<CONF
[eMule]
Port=$tcp
UDPPort=$udp
UDPEnable=1
MaxUpload=$upload_kb
MaxDownload=0
Nick=bench
ConnectToKad=0
ConnectToED2K=0
Autoconnect=0
Reconnect=0
FilterLanIPs=0
IPFilterAutoLoad=0
Address=127.0.0.1
UPnPEnabled=0
NewVersionCheck=0
Serverlist=0
TempDir=$work/amule/Temp
IncomingDir=$work/amule/Incoming
[ExternalConnect]
AcceptExternalConnections=1
ECPassword=$(head -c 16 /dev/urandom | md5sum | cut -d' ' -f1)
ECAddress=127.0.0.1
ECPort=$ec
[WebServer]
Enabled=0
CONF
amuled --config-dir="$work/amule" >"$work/amuled.log" 2>&1 &
amuled_pid=$!
# amuled appends the block hashes of each file it has hashed to this file at once.
echo "Waiting for amuled to hash the file ..." >&2
for _ in $(seq 1200); do
  [ "$(stat -c %s "$work/amule/known2_64.met" 2>/dev/null || echo 0)" -gt 64 ] && break
  sleep 0.5
done
[ "$(stat -c %s "$work/amule/known2_64.met" 2>/dev/null || echo 0)" -gt 64 ] || die "amuled did not hash the file"
measure_ed2k "$work/amuled-out" "tovrell eD2k from amuled" "$file_link|/|sources,127.0.0.1:$tcp|/"
