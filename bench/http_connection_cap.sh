#!/usr/bin/env bash
# A server that caps connections per client: tovrell (its defaults, 16 connections asked for) side by
# side with axel -n 8 against a private nginx on loopback with "limit_conn addr 2" and a per-connection
# limit_rate, once refusing extra requests with 503 (nginx's default) and once closing them unanswered
# (limit_conn_status 444). Prints the wall time to complete (lower is better) per tool and case.
#
#   bench/http_connection_cap.sh
#
# Environment:
#   BENCH_CAP_MB=8         file size in MiB
#   BENCH_CAP_RATE=2m      nginx limit_rate per connection
#   BENCH_RUNS=3           runs per tool and case; the median wall time is shown
#   BENCH_TIMEOUT=300      seconds one download may take before it is killed (shown as "timeout")
#   TOVRELL_BUILD_DIR      build directory (default: build/)
# Every downloaded file is compared (sha256) with its source; a mismatch stops the run with exit 1.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/bench/common.sh"
size_mb=${BENCH_CAP_MB:-8}
rate=${BENCH_CAP_RATE:-2m}
runs=${BENCH_RUNS:-3}
limit=${BENCH_TIMEOUT:-300}
tovrell=${TOVRELL_BUILD_DIR:-$root/build}/tovrell
[ -x "$tovrell" ] || die "no tovrell binary at $tovrell (build first)"

missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v axel >/dev/null || missing+=(axel)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
export PATH=$PATH:/usr/sbin

bench_workdir tovrell-cap
mkdir -p "$work/www/l503" "$work/www/l444" "$work/out"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/www/l503/f.bin"
cp "$work/www/l503/f.bin" "$work/www/l444/f.bin"
want=$(sha256sum <"$work/www/l503/f.bin" | cut -d' ' -f1)
port=$(bench_free_port)
bench_nginx "$port" 1 1024 "limit_conn_zone \$binary_remote_addr zone=addr:1m; access_log off;" \
  "limit_rate $rate;
    location /l503/ { limit_conn addr 2; }
    location /l444/ { limit_conn addr 2; limit_conn_status 444; }"

# Seconds one download takes, or "timeout"/"failed"; the file must match its source.
one_run() {
  local tool=$1 url=$2 start end status=0
  rm -rf "$work/out" && mkdir -p "$work/out"
  start=$(date +%s.%N)
  case $tool in
    tovrell)
      timeout "$limit" "$tovrell" --no-conf --dir="$work/out" --state-dir="$work/state" \
        --console-log-level=error --summary-interval=0 "$url" >/dev/null 2>&1 || status=$?
      ;;
    axel)
      timeout "$limit" axel -q -n 8 -o "$work/out/f.bin" "$url" >/dev/null 2>&1 || status=$?
      ;;
  esac
  end=$(date +%s.%N)
  if [ "$status" -eq 124 ]; then echo timeout; return; fi
  if [ "$status" -ne 0 ]; then echo "failed($status)"; return; fi
  [ "$(sha256sum <"$work/out/f.bin" | cut -d' ' -f1)" = "$want" ] || die "$tool: $url gave a wrong file"
  python3 -c "print(f'{$end - $start:.2f}')"
}

median() { python3 -c 'import sys, statistics
v = sys.argv[1:]
n = [float(x) for x in v if x[0].isdigit()]
print(f"{statistics.median(n):.2f}" if len(n) == len(v) else " ".join(v))' "$@"; }

printf 'case\ttool\tmedian-wall-s\truns\n'
for case in l503 l444; do
  for tool in tovrell axel; do
    times=()
    for _ in $(seq "$runs"); do times+=("$(one_run "$tool" "http://127.0.0.1:$port/$case/f.bin")"); done
    printf '%s\t%s\t%s\t%s\n' "limit_conn 2 ($case)" "$tool" "$(median "${times[@]}")" "${times[*]}"
  done
done
