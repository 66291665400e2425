#!/usr/bin/env bash
# BitTorrent download benchmark: tovrell beside a bare python3-libtorrent leecher, both fetching one
# torrent (256 KiB pieces) from a libtorrent seeder on 127.0.0.1 found through the test tracker.
# DHT, local discovery, UPnP and NAT-PMP are off everywhere; nothing leaves the machine.
#
#   bench/bt_download.sh
#
# Environment:
#   BENCH_BT_MB=1024      size of the torrent's one file in MiB
#   BENCH_RUNS=3          runs per leecher; the lowest wall and CPU time and the highest peak are kept
#   BENCH_TIMEOUT=600     seconds one download may take before it is killed
#   TOVRELL_BUILD_DIR     build directory (default: build/)
# Peak memory is the highest RssAnon seen (sampled every 20 ms): libtorrent maps the files it
# writes, so RSS would count page cache. Every download is compared (sha256) with its source.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mb=${BENCH_BT_MB:-1024}
runs=${BENCH_RUNS:-3}
limit=${BENCH_TIMEOUT:-600}

die() { echo "bench: $*" >&2; exit 1; }
# The system interpreter: python3-libtorrent is a Debian package.
py=/usr/bin/python3

"$root/scripts/setup.sh"
"$py" -c 'import libtorrent' 2>/dev/null || die "needs the package python3-libtorrent"
tovrell=${TOVRELL_BUILD_DIR:-$root/build}/tovrell
[ -x "$tovrell" ] || die "no binary at $tovrell"

work=$(mktemp -d "${TMPDIR:-/tmp}/tovrell-btbench.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.local/state
mkdir -p "$HOME" "$work/seed"

free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Session settings shared by the seeder and the bare leecher ($1: "tcp" or "both").
cat >"$work/ltcommon.py" <<'EOF'
import libtorrent as lt

def session(port, transport):
    utp = transport != "tcp"
    s = lt.session({
        "listen_interfaces": "127.0.0.1:%d" % port, "outgoing_interfaces": "127.0.0.1",
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "dht_bootstrap_nodes": "", "enable_incoming_utp": utp, "enable_outgoing_utp": utp,
        "enable_incoming_tcp": True, "enable_outgoing_tcp": True, "alert_mask": 0})
    return s
EOF

cat >"$work/seeder.py" <<'EOF'
import sys, time
sys.path.insert(0, sys.argv[1])
import libtorrent as lt, ltcommon
port, torrent, save = int(sys.argv[2]), sys.argv[3], sys.argv[4]
s = ltcommon.session(port, "both")
h = s.add_torrent({"ti": lt.torrent_info(torrent), "save_path": save})
while not h.status().is_seeding:
    time.sleep(0.1)
print("seeding", flush=True)
while True:
    time.sleep(3600)
EOF

cat >"$work/leecher.py" <<'EOF'
import sys, time
sys.path.insert(0, sys.argv[1])
import libtorrent as lt, ltcommon
port, torrent, save, transport = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
s = ltcommon.session(port, transport)
h = s.add_torrent({"ti": lt.torrent_info(torrent), "save_path": save})
while not h.status().is_seeding:
    time.sleep(0.05)
s.remove_torrent(h)
EOF

# Runs a command, samples its RssAnon, prints "wall cpu peak_rss_anon_mib".
cat >"$work/measure.py" <<'EOF'
import os, sys, time, subprocess
limit, cmd = float(sys.argv[1]), sys.argv[2:]
start = time.monotonic()
p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(os.environ["BENCH_LOG"], "w"))
peak = 0
while True:
    try:
        for line in open("/proc/%d/status" % p.pid):
            if line.startswith("RssAnon:"):
                peak = max(peak, int(line.split()[1]))
    except OSError:
        pass
    pid, status, usage = os.wait4(p.pid, os.WNOHANG)
    if pid:
        break
    if time.monotonic() - start > limit:
        p.kill()
    time.sleep(0.02)
wall = time.monotonic() - start
if status != 0:
    sys.exit("exit status %d" % status)
print("%.3f %.3f %.1f" % (wall, usage.ru_utime + usage.ru_stime, peak / 1024))
EOF

echo "Creating ${size_mb} MiB of test data in $work ..." >&2
head -c "$((size_mb * 1048576))" /dev/urandom >"$work/seed/big.bin"
sum=$(sha256sum "$work/seed/big.bin" | cut -d' ' -f1)
tracker_port=$(free_port)
"$py" "$root/tests/support/bt_tracker.py" "$tracker_port" 1 &
pids+=($!)
"$py" - "$work/seed/big.bin" "$work/big.torrent" "http://127.0.0.1:$tracker_port/announce" <<'EOF'
import sys, libtorrent as lt
fs = lt.file_storage()
lt.add_files(fs, sys.argv[1])
t = lt.create_torrent(fs, 262144, flags=lt.create_torrent.v1_only)
t.add_tracker(sys.argv[3])
lt.set_piece_hashes(t, sys.argv[1].rsplit("/", 1)[0])
open(sys.argv[2], "wb").write(lt.bencode(t.generate()))
EOF
seed_port=$(free_port)
"$py" "$work/seeder.py" "$work" "$seed_port" "$work/big.torrent" "$work/seed" >"$work/seeder.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do grep -q seeding "$work/seeder.log" && break; sleep 0.5; done
grep -q seeding "$work/seeder.log" || die "the seeder did not start: $(cat "$work/seeder.log")"

results=$work/results.tsv
: >"$results"
# measure LABEL CMD... : @OUT@ is a fresh output directory, @STATE@ a fresh state directory.
measure() {
  local label=$1 r
  shift
  for r in $(seq "$runs"); do
    local out=$work/out state=$work/state
    rm -rf "$out" "$state"
    mkdir -p "$out" "$state"
    local cmd=("${@//@OUT@/$out}")
    cmd=("${cmd[@]//@STATE@/$state}")
    local figures
    figures=$(BENCH_LOG=$work/tool.log "$py" "$work/measure.py" "$limit" "${cmd[@]}") ||
      { cat "$work/tool.log" >&2; die "$label failed (run $r)"; }
    [ "$(sha256sum "$out/big.bin" | cut -d' ' -f1)" = "$sum" ] || die "$label: big.bin DIFFERS FROM THE SOURCE"
    printf '%s\t%s\n' "$label" "${figures// /$'\t'}" >>"$results"
    printf '  %-28s run %d: %s\n' "$label" "$r" "$figures" >&2
  done
}

tov_common=("$tovrell" --no-conf -q --show-console-readout=false --state-dir=@STATE@ --dir=@OUT@
  --bt-interface=127.0.0.1 --disable-ipv6=true --enable-dht=false --bt-enable-lpd=false
  --bt-port-mapping=false --bt-dht-bootstrap-nodes= --seed-time=0)
echo "${size_mb} MiB torrent, 256 KiB pieces, from a libtorrent seeder on 127.0.0.1" >&2
measure "bare leecher, TCP" "$py" "$work/leecher.py" "$work" "$(free_port)" "$work/big.torrent" @OUT@ tcp
measure "tovrell --bt-transport=tcp" "${tov_common[@]}" --listen-port="$(free_port)" --bt-transport=tcp \
  "$work/big.torrent"
measure "tovrell (defaults: both)" "${tov_common[@]}" --listen-port="$(free_port)" "$work/big.torrent"

load=$(cut -d' ' -f1-3 /proc/loadavg)
"$py" - "$results" "$runs" "$size_mb" "$load" "$(nproc)" <<'EOF'
import sys
path, runs, size, load, cores = sys.argv[1:]
best = {}
for line in open(path):
    label, wall, cpu, rss = line.rstrip("\n").split("\t")
    b = best.setdefault(label, [float("inf"), float("inf"), 0.0])
    best[label] = [min(b[0], float(wall)), min(b[1], float(cpu)), max(b[2], float(rss))]
print(f"\n{size} MiB torrent. Wall and CPU: best of {runs} run(s); peak RssAnon: highest of them."
      f" Load average at end {load} on {cores} cores. Ratio = figure / bare leecher's.\n")
ref = best["bare leecher, TCP"]
print(f"  {'leecher':30} {'wall s':>8} {'ratio':>6} {'cpu s':>8} {'ratio':>6} {'anon MiB':>9} {'ratio':>6}")
for label, v in best.items():
    cells = "".join(f" {v[i]:8.2f} {v[i] / ref[i]:6.2f}" if ref[i] else f" {v[i]:8.2f}      -" for i in range(3))
    print(f"  {label:30}{cells}")
tcp = best["tovrell --bt-transport=tcp"]
print(f"\nTarget: tovrell (TCP) wall within 10% of the bare leecher: "
      f"{'met' if tcp[0] <= ref[0] * 1.10 else 'MISSED'} ({tcp[0] / ref[0]:.2f})")
EOF
