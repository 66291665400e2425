#!/usr/bin/env bash
# Wall time of RPC requests whose one object holds many keys: a JSON-RPC request and an
# XML-RPC struct, sent to the service on loopback without a token. Printed beside Python's own
# json and XML readers on the same text, as a reference for what linear parsing costs.
#
#   bench/rpc_many_keys.sh
#
# Environment: BENCH_KEYS (default 200000), BENCH_RUNS (default 3; the lowest time is kept),
# TOVRELL_BUILD_DIR (default build/).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOVRELL_BUILD_DIR:-$root/build}
keys=${BENCH_KEYS:-200000}
runs=${BENCH_RUNS:-3}
binary=$build/tovrell
[[ -x $binary ]] || { echo "bench: build $binary first" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "$service" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$keys" "$work" <<'PY'
import sys
keys, work = int(sys.argv[1]), sys.argv[2]
with open(work + "/request.json", "w") as f:
    f.write("{" + ",".join('"k%07d":0' % i for i in range(keys)) + "}")
members = "".join("<member><name>m%d</name><value>x</value></member>" % i for i in range(keys))
with open(work + "/request.xml", "w") as f:
    f.write("<?xml version='1.0'?><methodCall><methodName>quarn.getVersion</methodName><params>"
            "<param><value><struct>" + members + "</struct></value></param></params></methodCall>")
PY

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$binary" --no-conf=true --dir="$work" --state-dir="$work/state" --enable-rpc=true \
  --rpc-listen-port="$port" --rpc-max-request-size=64M --quiet=true &
service=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/jsonrpc?method=quarn.getVersion" && break
  sleep 0.1
done

best() {  # runs "$@" $runs times, prints the lowest wall time in seconds
  local lowest=""
  for _ in $(seq "$runs"); do
    local t
    t=$("$@")
    if [[ -z $lowest ]] || awk -v a="$t" -v b="$lowest" 'BEGIN{exit !(a<b)}'; then lowest=$t; fi
  done
  echo "$lowest"
}
post() { curl -s -o /dev/null -w '%{time_total}' --data-binary "@$work/$1" "http://127.0.0.1:$port/$2"; }
python_json() { python3 -c 'import json,sys,time; t=open(sys.argv[1]).read(); s=time.perf_counter(); json.loads(t); print("%.6f" % (time.perf_counter()-s))' "$work/request.json"; }
python_xml() { python3 -c 'import sys,time,xmlrpc.client as x; t=open(sys.argv[1]).read(); s=time.perf_counter(); x.loads(t); print("%.6f" % (time.perf_counter()-s))' "$work/request.xml"; }

printf '%-34s %12s %12s\n' "request ($keys keys)" "tovrell s" "python3 s"
printf '%-34s %12s %12s\n' "JSON-RPC object" "$(best post request.json jsonrpc)" "$(best python_json)"
printf '%-34s %12s %12s\n' "XML-RPC struct" "$(best post request.xml rpc)" "$(best python_xml)"
