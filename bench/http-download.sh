#!/usr/bin/env bash
# HTTP download figures of tovrell side by side with curl, axel and wget2
# against nginx on loopback. Peers that are not installed are skipped
# (apt-get install axel wget2). Usage: bench/http-download.sh [path/to/tovrell]
#   1. a 1 GiB file, unthrottled: wall time, CPU time, peak RSS
#   2. a 256 MiB file, 4 MiB/s per connection, 16 connections (ideal: 64 MiB/s)
#   3. 1000 files of 64 KiB from an input file, 16 at once
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tovrell=${1:-$root/build/tovrell}
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
trap 'kill "$(cat "$work/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www/small" "$work/out" "$work/logs"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/logs;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /slow/ { alias $work/www/; limit_rate 4m; }
  }
}
EOF
head -c 1G /dev/urandom >"$work/www/1G.bin"
head -c 256M /dev/urandom >"$work/www/256M.bin"
for i in $(seq 1 1000); do head -c 64K /dev/urandom >"$work/www/small/$i.bin"; done
nginx -c "$work/nginx.conf" -p "$work" &
url=http://127.0.0.1:$port
for _ in $(seq 50); do curl -sf "$url/small/1.bin" >/dev/null && break; sleep 0.1; done
curl -sf "$url/small/1.bin" >/dev/null || { cat "$work/logs/error.log" >&2; exit 1; }

# measure NAME COMMAND...: prints "NAME wall cpu rss_kib" after emptying the output directory.
measure() {
  local name=$1; shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/logs/$name.out" 2>&1 ||
    { echo "$name failed:" >&2; tail -3 "$work/logs/$name.out" >&2; }
  read -r wall user sys rss <"$work/time"
  echo "$name $wall $(echo "$user + $sys" | bc) $rss"
}

have() { command -v "$1" >/dev/null; }
ours=(--no-conf --dir="$work/out" --state-dir="$work/state" --console-log-level=error --allow-overwrite=true)

table() {
  # Columns: tool, wall s, cpu s, rss MiB, wall ratio to the best peer.
  awk 'NR==1 {next} {w[$1]=$2; c[$1]=$3; r[$1]=$4; order[n++]=$1}
       END {best=0; for (i=0;i<n;i++) if (order[i]!="tovrell" && (best==0 || w[order[i]]<best)) best=w[order[i]];
            printf "%-22s %8s %8s %9s %8s\n", "tool", "wall s", "cpu s", "rss MiB", "ratio";
            for (i=0;i<n;i++) { t=order[i]; printf "%-22s %8.2f %8.2f %9.1f %8.2f\n", t, w[t], c[t], r[t]/1024, best ? w[t]/best : 0 }}'
}

echo "== 1 GiB, unthrottled"
{
  echo header
  measure tovrell "$tovrell" "${ours[@]}" -s 16 -x 16 "$url/1G.bin"
  measure "curl" curl -s -o "$work/out/1G.bin" "$url/1G.bin"
  have axel && measure "axel-n16" axel -q -n 16 -o "$work/out/1G.bin" "$url/1G.bin"
  have wget2 && measure "wget2" wget2 -q -O "$work/out/1G.bin" "$url/1G.bin"
} | table

echo "== 256 MiB at 4 MiB/s per connection, 16 connections (ideal $((256 / 64)).00 s)"
{
  echo header
  measure tovrell "$tovrell" "${ours[@]}" -s 16 -x 16 --min-split-size=1M "$url/slow/256M.bin"
  have axel && measure "axel-n16" axel -q -n 16 -o "$work/out/256M.bin" "$url/slow/256M.bin"
  echo "ideal 4.00 0 0"
} | table

echo "== 1000 files of 64 KiB, 16 at once"
for i in $(seq 1 1000); do echo "$url/small/$i.bin"; done >"$work/list.txt"
{
  echo header
  measure tovrell "$tovrell" "${ours[@]}" -j 16 -i "$work/list.txt"
  have wget2 && measure "wget2-threads16" wget2 -q --max-threads=16 -P "$work/out" -i "$work/list.txt"
  measure "curl-parallel16" curl -s --parallel --parallel-max 16 --remote-name-all --output-dir "$work/out" \
    $(cat "$work/list.txt")
} | table
