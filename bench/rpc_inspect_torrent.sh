#!/usr/bin/env bash
# How long "quarn.inspectTorrent" of a torrent with very many files takes, and the slowest
# answer another client got to "quarn.getVersion" (asked every 20 ms) meanwhile: what the
# inspection holds up the service's event loop by (reading the request included). Printed
# beside an idle service's answer.
#
#   bench/rpc_inspect_torrent.sh
#
# Environment: BENCH_FILES (default 300000), TOVRELL_BUILD_DIR (default build/).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOVRELL_BUILD_DIR:-$root/build}
files=${BENCH_FILES:-300000}
binary=$build/tovrell
[[ -x $binary ]] || { echo "bench: build $binary first" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "$service" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$binary" --no-conf=true --dir="$work" --state-dir="$work/state" --enable-rpc=true \
  --rpc-listen-port="$port" --rpc-max-request-size=256M --quiet=true &
service=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/jsonrpc?method=quarn.getVersion" && break
  sleep 0.1
done

python3 - "$files" "$port" <<'PY'
import base64, hashlib, json, sys, threading, time, urllib.request
count, port = int(sys.argv[1]), int(sys.argv[2])
url = "http://127.0.0.1:%d/jsonrpc" % port

def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"

# One byte per file: the pieces are few, the file list is what is large.
piece = 16384
content = b"\0" * count
pieces = b"".join(hashlib.sha1(content[i:i + piece]).digest() for i in range(0, count, piece))
files = [{"length": 1, "path": ["d%d" % (i // 1000), "f%d.bin" % i]} for i in range(count)]
torrent = bencode({"info": {"name": "many", "piece length": piece, "pieces": pieces, "files": files}})
body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "quarn.inspectTorrent",
                   "params": [base64.b64encode(torrent).decode()]}).encode()

def version():
    start = time.perf_counter()
    urllib.request.urlopen(url + "?method=quarn.getVersion", timeout=120).read()
    return time.perf_counter() - start

idle = max(version() for _ in range(20))
done = threading.Event()
slowest = [0.0]
def ask():
    while not done.is_set():
        slowest[0] = max(slowest[0], version())
        time.sleep(0.02)
asker = threading.Thread(target=ask)
asker.start()
start = time.perf_counter()
reply = urllib.request.urlopen(url, body, timeout=600).read()
took = time.perf_counter() - start
done.set()
asker.join()
# Read only now: decoding the reply here would hold up this script's own asking thread.
assert len(json.loads(reply)["result"]["files"]) == count
print("%-44s %12s" % ("measure (%d files)" % count, "seconds"))
print("%-44s %12.3f" % ("quarn.inspectTorrent", took))
print("%-44s %12.3f" % ("slowest quarn.getVersion meanwhile", slowest[0]))
print("%-44s %12.3f" % ("slowest quarn.getVersion, idle service", idle))
PY
