#!/usr/bin/env bash
# eD2k download benchmark: tovrell fetches one file from a private amuled on loopback at amuled's
# upload limit, beside the same file from a private nginx over HTTP for scale.
#
#   bench/ed2k_download.sh
#
# Environment:
#   BENCH_MB=200            file size in MB (10^6 bytes)
#   BENCH_UPLOAD_KB=60000   amuled's upload limit in kB/s
#   BENCH_TIMEOUT=900       seconds one download may take before it is killed
#   TOVRELL_BUILD_DIR       build directory (default: build/)
# Each downloaded file is compared (sha256) with its source; a mismatch stops the run with exit 1.
#
# The eD2k figure is amuled's, not ours: amuled 2.3.3 reads the next 180 KB block for an upload slot
# only on a tick of its main loop once the previous block has gone out, and hands each 10 KB packet
# through that loop, so one slot moves about 0.4 MB/s whatever its limits (UploadCapacity and
# SlotAllocation change nothing; MaxUpload=0 is slower still). tovrell keeps three blocks requested
# at all times and asks for the next the moment one completes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mb=${BENCH_MB:-200}
upload_kb=${BENCH_UPLOAD_KB:-60000}
limit=${BENCH_TIMEOUT:-900}
tovrell=${TOVRELL_BUILD_DIR:-$root/build}/tovrell

. "$root/bench/common.sh"
[ -x "$tovrell" ] || die "no binary at $tovrell"
command -v amuled >/dev/null || die "amuled is missing: install the package amule-daemon"
command -v alcc >/dev/null || die "alcc is missing: install the package amule-utils"
command -v nginx >/dev/null || die "nginx is missing: install the package nginx-light"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing: install the package time"

amuled_pid=""
bench_extra_cleanup='[ -z "$amuled_pid" ] || { kill "$amuled_pid" 2>/dev/null; wait "$amuled_pid" 2>/dev/null; }'
bench_workdir tovrell-ed2k-bench
mkdir -p "$work/amule/Incoming" "$work/amule/Temp" "$work/www"

echo "Creating a ${size_mb} MB file ..." >&2
head -c "$((size_mb * 1000000))" /dev/urandom >"$work/amule/Incoming/x.bin"
ln "$work/amule/Incoming/x.bin" "$work/www/x.bin"
sum=$(sha256sum "$work/www/x.bin" | cut -d' ' -f1)

tcp=$(bench_free_port); udp=$(bench_free_port); ec=$(bench_free_port); http=$(bench_free_port)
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
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  types { application/octet-stream bin; }
  server { listen 127.0.0.1:$http; root $work/www; }
}
CONF
bench_start_nginx "$http"

# amuled appends the block hashes of each file it has hashed to this file at once.
echo "Waiting for amuled to hash the file ..." >&2
for _ in $(seq 1200); do
  [ "$(stat -c %s "$work/amule/known2_64.met" 2>/dev/null || echo 0)" -gt 64 ] && break
  sleep 0.5
done
[ "$(stat -c %s "$work/amule/known2_64.met" 2>/dev/null || echo 0)" -gt 64 ] || die "amuled did not hash the file"

# alcc (amule-utils) prints the link with the file's MD4 hash.
link="$(alcc "$work/www/x.bin" | head -1 | sed 's/|\/$//')|/|sources,127.0.0.1:$tcp|/"
case "$link" in ed2k://*) ;; *) die "alcc did not print a link: $link" ;; esac

measure() {  # LABEL ARGS...
  local label=$1
  shift
  rm -rf "$work/out" "$work/state"
  mkdir -p "$work/out"
  /usr/bin/time -f '%e %U %S' -o "$work/time.txt" timeout "$limit" "$tovrell" --no-conf -q \
    --dir="$work/out" --state-dir="$work/state" --show-console-readout=false "$@" >"$work/tool.log" 2>&1 ||
    { cat "$work/tool.log" >&2; die "$label failed"; }
  [ "$(sha256sum "$work/out/x.bin" | cut -d' ' -f1)" = "$sum" ] || die "$label: x.bin DIFFERS FROM THE SOURCE"
  read -r wall user sys <"$work/time.txt"
  printf '%-28s wall %7.2f s  cpu %6.2f s  %7.1f MB/s\n' "$label" "$wall" "$(echo "$user + $sys" | bc)" \
    "$(echo "$size_mb / $wall" | bc -l)"
}

echo "${size_mb} MB, amuled upload limit ${upload_kb} kB/s; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
measure "tovrell eD2k from amuled" --ed2k-listen-port=0 --ed2k-udp-listen-port=0 --ed2k-port-mapping=false \
  --seed-time=0 "$link"
measure "tovrell HTTP from nginx" "http://127.0.0.1:$http/x.bin"
