#!/usr/bin/env bash
# BitTorrent download benchmark: tovrell beside a bare python3-libtorrent leecher, both fetching one
# torrent (256 KiB pieces) from a libtorrent seeder on 127.0.0.1 found through the test tracker.
# As root, the same torrent also comes from a transmission-daemon (uTP on) in a network namespace
# of its own, joined to the leechers' namespace by a veth pair (MTU 1500), as from another machine.
# DHT, local discovery, UPnP and NAT-PMP are off everywhere; nothing leaves the machine.
#
#   bench/bt_download.sh
#
# Environment:
#   BENCH_BT_MB=1024      size of the torrent's one file in MiB
#   BENCH_RUNS=3          rounds; each round runs every leecher of a section once, in turn, and
#                         the tables give the median of each figure over the rounds
#   BENCH_TIMEOUT=600     seconds one download may take before it is killed
#   BENCH_BT_CAP_MB       --max-overall-download-limit in MiB/s of the capped run (default: the
#                         torrent's size / 40, at least 1, so that start-up weighs little), whose
#                         wall time is set against size / cap
#   BENCH_TRANSMISSION=1  0 leaves out the downloads from Transmission; one of them that does not
#                         end within BENCH_TIMEOUT counts as stalled, not as a failure
#   TOVRELL_BUILD_DIR     build directory (default: build/)
#   BENCH_BASELINE        other tovrell binaries (earlier builds), separated by blanks, measured
#                         beside this one; each row is named after its file
#   BENCH_BT_FILES=5000   files of 4 KiB in a second torrent, whose download is mostly start-up:
#                         naming, claiming and opening every file; 0 leaves it out. The same files,
#                         complete, are also checked where no record of them is (another client's
#                         copy, a lost state directory): the "foreign" rows
#   BENCH_BT_CLAIMS=40000 files of a torrent that another run of the same user holds claimed
#                         (waiting for peers that never come) while the same check runs again:
#                         the "claims" row; 0 leaves it out
#   BENCH_BT_FILES_BIG=20000  files of 4 KiB in a third torrent, found complete with no record
#                         and checked beside the "foreign" check: the "foreign big" row; 0 leaves it out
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
read -r -a baselines <<<"${BENCH_BASELINE:-}"
for b in "${baselines[@]}"; do [ -x "$b" ] || die "no binary at $b"; done
many_files=${BENCH_BT_FILES:-5000}
claims_held=${BENCH_BT_CLAIMS:-40000}
big_files=${BENCH_BT_FILES_BIG:-20000}

work=$(mktemp -d "${TMPDIR:-/tmp}/tovrell-btbench.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ -n "${ns:-}" ]; then
    ip netns del "${ns}a" 2>/dev/null || true
    ip netns del "${ns}b" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.local/state
mkdir -p "$HOME" "$work/seed"

free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Session settings shared by the seeder and the bare leecher ($1: "tcp" or "both"); libtorrent's
# own defaults otherwise. Every peer shares 127.0.0.1: with one connection per address, what the
# seeder holds against an earlier run's endpoint (a ban, a connection not yet gone) would shut
# every later leecher out.
cat >"$work/ltcommon.py" <<'EOF'
import libtorrent as lt

def session(port, transport, address="127.0.0.1"):
    utp = transport != "tcp"
    s = lt.session({
        "listen_interfaces": "%s:%d" % (address, port), "outgoing_interfaces": address,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "dht_bootstrap_nodes": "", "enable_incoming_utp": utp, "enable_outgoing_utp": utp,
        "enable_incoming_tcp": True, "enable_outgoing_tcp": True, "alert_mask": 0,
        "allow_multiple_connections_per_ip": True})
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
s = ltcommon.session(port, transport, *sys.argv[6:7])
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
timed_out = False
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
    if time.monotonic() - start > limit and not timed_out:
        p.kill()
        timed_out = True
    time.sleep(0.02)
wall = time.monotonic() - start
if timed_out:
    open(os.environ["BENCH_LOG"], "a").write("timed out after %d s\n" % limit)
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
# make_torrent OUT ANNOUNCE: version 1 only, which Transmission 3 reads.
make_torrent() {
  "$py" - "$work/seed/big.bin" "$1" "$2" <<'EOF'
import sys, libtorrent as lt
fs = lt.file_storage()
lt.add_files(fs, sys.argv[1])
t = lt.create_torrent(fs, 262144, flags=lt.create_torrent.v1_only)
t.add_tracker(sys.argv[3])
lt.set_piece_hashes(t, sys.argv[1].rsplit("/", 1)[0])
open(sys.argv[2], "wb").write(lt.bencode(t.generate()))
EOF
}
make_torrent "$work/big.torrent" "http://127.0.0.1:$tracker_port/announce"
seed_port=$(free_port)
: >"$work/seeder.log"
"$py" "$work/seeder.py" "$work" "$seed_port" "$work/big.torrent" "$work/seed" >"$work/seeder.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do grep -q seeding "$work/seeder.log" && break; sleep 0.5; done
grep -q seeding "$work/seeder.log" || die "the seeder did not start: $(cat "$work/seeder.log")"

results=$work/results.tsv
: >"$results"
# The leechers of a section are measured in turn, round after round, so that the load of the
# machine falls on each alike. add_case LABEL CMD... : @OUT@ is a fresh output directory, @STATE@
# a fresh state directory. $prefill (a directory copied into @OUT@ first), $before_run (run before
# each run), $stall_ok and $many_sum hold for the cases added while they are set.
labels=()
declare -A case_cmd case_prefill case_before case_stall case_sum
add_case() {
  local label=$1
  shift
  labels+=("$label")
  case_cmd[$label]=$(printf '%q ' "$@")
  case_prefill[$label]=${prefill:-}
  case_before[$label]=${before_run:-}
  case_stall[$label]=${stall_ok:-}
  case_sum[$label]=${many_sum:-}
}
measure_once() {
  local label=$1 r=$2
  [ -z "${case_before[$label]}" ] || ${case_before[$label]}
  local out=$work/out state=$work/state
  rm -rf "$out" "$state"
  mkdir -p "$out" "$state"
  [ -z "${case_prefill[$label]}" ] || cp -a "${case_prefill[$label]}" "$out/"
  local cmd
  eval "cmd=(${case_cmd[$label]})"
  cmd=("${cmd[@]//@OUT@/$out}")
  cmd=("${cmd[@]//@STATE@/$state}")
  local figures
  if ! figures=$(BENCH_LOG=$work/tool.log "$py" "$work/measure.py" "$limit" "${cmd[@]}"); then
    if [ -n "${case_stall[$label]}" ] && grep -q 'timed out after' "$work/tool.log"; then
      printf '%s\tinf\tinf\t0\n' "$label" >>"$results"
      printf '  %-32s run %d: stalled (not done in %s s)\n' "$label" "$r" "$limit" >&2
      return
    fi
    cat "$work/tool.log" >&2
    die "$label failed (run $r)"
  fi
  if [ -n "${case_sum[$label]}" ]; then
    [ "$(cd "$out" && find many -type f -print0 | sort -z | xargs -0 cat | sha256sum | cut -d' ' -f1)" = \
      "${case_sum[$label]}" ] || die "$label: the many files DIFFER FROM THE SOURCE"
  else
    [ "$(sha256sum "$out/big.bin" | cut -d' ' -f1)" = "$sum" ] || die "$label: big.bin DIFFERS FROM THE SOURCE"
  fi
  printf '%s\t%s\n' "$label" "${figures// /$'\t'}" >>"$results"
  printf '  %-32s run %d: %s\n' "$label" "$r" "$figures" >&2
}
# Runs the cases added so far, then forgets them.
run_rounds() {
  local r label
  for r in $(seq "$runs"); do
    for label in "${labels[@]}"; do measure_once "$label" "$r"; done
  done
  labels=()
}

tov_common=("$tovrell" --no-conf -q --show-console-readout=false --state-dir=@STATE@ --dir=@OUT@
  --bt-interface=127.0.0.1 --disable-ipv6=true --enable-dht=false --bt-enable-lpd=false
  --bt-port-mapping=false --bt-dht-bootstrap-nodes= --seed-time=0)
# add_tcp_leechers PREFIX TORRENT: the bare leecher, tovrell and each baseline, all over TCP. A
# baseline that does not end within BENCH_TIMEOUT counts as stalled (an earlier build may have
# lost the seeder behind a stale port), not as a failure.
add_tcp_leechers() {
  local b stall_ok=${stall_ok:-}
  add_case "${1}bare leecher, TCP" "$py" "$work/leecher.py" "$work" "$(free_port)" "$2" @OUT@ tcp
  add_case "${1}tovrell, TCP" "${tov_common[@]}" --listen-port="$(free_port)" --bt-transport=tcp "$2"
  stall_ok=1
  for b in "${baselines[@]}"; do
    add_case "$1$(basename "$b"), TCP" "${tov_common[@]/#$tovrell/$b}" --listen-port="$(free_port)" \
      --bt-transport=tcp "$2"
  done
}
echo "${size_mb} MiB torrent, 256 KiB pieces, from a libtorrent seeder on 127.0.0.1" >&2
add_tcp_leechers "" "$work/big.torrent"
add_case "tovrell (defaults: both)" "${tov_common[@]}" --listen-port="$(free_port)" "$work/big.torrent"
# The overall limit holds for a peer on loopback too: the run takes about size / cap.
cap_mb=${BENCH_BT_CAP_MB:-$(( size_mb / 40 > 0 ? size_mb / 40 : 1 ))}
add_case "tovrell capped" "${tov_common[@]}" --listen-port="$(free_port)" \
  --max-overall-download-limit="${cap_mb}M" "$work/big.torrent"
run_rounds

if [ "$many_files" -gt 0 ]; then
  # make_files DIR COUNT SIZE: COUNT files of SIZE bytes beneath DIR, in 50 directories.
  make_files() {
    "$py" - "$1" "$2" "$3" <<'EOF'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    d = os.path.join(root, "d%02d" % (i % 50))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
EOF
  }
  # make_many_torrent DIR TORRENT: a v1 torrent of DIR's files, 256 KiB pieces.
  make_many_torrent() {
    "$py" - "$1" "$2" "http://127.0.0.1:$tracker_port/announce" <<'EOF'
import sys, libtorrent as lt
fs = lt.file_storage()
lt.add_files(fs, sys.argv[1])
t = lt.create_torrent(fs, 262144, flags=lt.create_torrent.v1_only)
t.add_tracker(sys.argv[3])
lt.set_piece_hashes(t, sys.argv[1].rsplit("/", 1)[0])
open(sys.argv[2], "wb").write(lt.bencode(t.generate()))
EOF
  }
  echo "Creating $many_files files of 4 KiB ..." >&2
  make_files "$work/seed/many" "$many_files" 4096
  many_sum=$(cd "$work/seed" && find many -type f -print0 | sort -z | xargs -0 cat | sha256sum | cut -d' ' -f1)
  make_many_torrent "$work/seed/many" "$work/many.torrent"
  : >"$work/seeder2.log"
  "$py" "$work/seeder.py" "$work" "$(free_port)" "$work/many.torrent" "$work/seed" >"$work/seeder2.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do grep -q seeding "$work/seeder2.log" && break; sleep 0.5; done
  grep -q seeding "$work/seeder2.log" || die "the second seeder did not start: $(cat "$work/seeder2.log")"
  echo "$many_files files of 4 KiB in one torrent: downloaded, and found complete with no record" >&2
  for prefill in "" "$work/seed/many"; do
    kind=many
    [ -z "$prefill" ] || kind=foreign
    add_tcp_leechers "$kind: " "$work/many.torrent"
  done
  prefill=
  run_rounds
  # The same check beside a run of the same user that holds many files claimed: a torrent of
  # that many files with no peer, which claims each file as it makes it and then waits.
  if [ "$claims_held" -gt 0 ]; then
    echo "Creating a torrent of $claims_held files for another run to hold claimed ..." >&2
    make_files "$work/heldseed/held" "$claims_held" 16
    make_many_torrent "$work/heldseed/held" "$work/held.torrent"
    mkdir -p "$work/held" "$work/heldstate"
    "$tovrell" --no-conf -q --show-console-readout=false --state-dir="$work/heldstate" --dir="$work/held" \
      --bt-interface=127.0.0.1 --disable-ipv6=true --enable-dht=false --bt-enable-lpd=false \
      --bt-port-mapping=false --bt-dht-bootstrap-nodes= --bt-exclude-tracker='*' \
      --listen-port="$(free_port)" "$work/held.torrent" >"$work/held.log" 2>&1 &
    holder=$!
    pids+=("$holder")
    held_files() { find "$work/held" -type f | wc -l; }
    for _ in $(seq 1200); do
      [ "$(held_files)" -ge "$claims_held" ] && break
      kill -0 "$holder" 2>/dev/null || die "the run holding claims ended: $(cat "$work/held.log")"
      sleep 0.5
    done
    [ "$(held_files)" -ge "$claims_held" ] || die "the run holding claims made too few files"
    # Its files made, it holds their claims once libtorrent has the torrent.
    sleep 5
    prefill=$work/seed/many
    add_case "claims: tovrell, TCP" "${tov_common[@]}" --listen-port="$(free_port)" --bt-transport=tcp \
      "$work/many.torrent"
    prefill=
    run_rounds
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
  fi
  many_sum=
  # A bigger torrent of such files, found complete with no record of them.
  if [ "$big_files" -gt 0 ]; then
    echo "Creating $big_files files of 4 KiB ..." >&2
    make_files "$work/bigseed/many" "$big_files" 4096
    make_many_torrent "$work/bigseed/many" "$work/manybig.torrent"
    many_sum=$(cd "$work/bigseed" && find many -type f -print0 | sort -z | xargs -0 cat | sha256sum | cut -d' ' -f1)
    prefill=$work/bigseed/many
    add_case "foreign big: tovrell, TCP" "${tov_common[@]}" --listen-port="$(free_port)" --bt-transport=tcp \
      "$work/manybig.torrent"
    prefill=
    run_rounds
    many_sum=
  fi
fi

# From Transmission, whose uTP is libutp's: namespace "a" holds the leechers and the tracker,
# namespace "b" the daemon. The bare leecher keeps libtorrent's own defaults.
if [ "${BENCH_TRANSMISSION:-1}" = 1 ]; then
  if [ "$(id -u)" != 0 ] || [ ! -x /usr/bin/transmission-daemon ] || ! command -v ip >/dev/null; then
    echo "bench: downloads from Transmission need root, iproute2 and transmission-daemon: left out" >&2
  else
    ns=tvbench$$
    near=198.18.$((RANDOM % 256)).1
    far=${near%.1}.2
    ip netns add "${ns}a" && ip netns add "${ns}b" || die "cannot make network namespaces"
    ip link add "${ns}a" type veth peer name "${ns}b"
    for side in a b; do
      ip link set "$ns$side" netns "$ns$side"
      ip -n "$ns$side" link set lo up
      ip -n "$ns$side" link set "$ns$side" up
    done
    ip -n "${ns}a" addr add "$near/24" dev "${ns}a"
    ip -n "${ns}b" addr add "$far/24" dev "${ns}b"
    in_a=(ip netns exec "${ns}a")
    far_tracker=$(free_port)
    "${in_a[@]}" "$py" "$root/tests/support/bt_tracker.py" "$far_tracker" 1 "$near" &
    pids+=($!)
    make_torrent "$work/far.torrent" "http://$near:$far_tracker/announce"
    mkdir -p "$work/transmission/watch"
    cat >"$work/transmission/settings.json" <<EOF
{"bind-address-ipv4": "$far", "dht-enabled": false, "lpd-enabled": false, "pex-enabled": false,
 "port-forwarding-enabled": false, "utp-enabled": true, "blocklist-enabled": false, "peer-port": 51413,
 "rpc-enabled": false, "message-level": 1}
EOF
    cp "$work/far.torrent" "$work/transmission/watch/"
    far_hash=$("$py" -c 'import sys, libtorrent as lt; print(lt.torrent_info(sys.argv[1]).info_hash())' \
      "$work/far.torrent")
    # A fresh daemon for every run: Transmission takes one peer per address and keeps a uTP peer
    # that stopped answering for minutes, so a stalled run that was killed would shut out the next.
    daemon_pid=""
    restart_transmission() {
      if [ -n "$daemon_pid" ]; then
        kill "$daemon_pid" 2>/dev/null || true
        wait "$daemon_pid" 2>/dev/null || true
      fi
      ip netns exec "${ns}b" /usr/bin/transmission-daemon --foreground --config-dir "$work/transmission" \
        --download-dir "$work/seed" --watch-dir "$work/transmission/watch" --no-dht --no-lpd --no-portmap \
        --peerport 51413 >>"$work/transmission.log" 2>&1 &
      daemon_pid=$!
      pids+=($!)
      # It announces once it has checked its copy; an earlier daemon's entry names the same port.
      local _
      for _ in $(seq 600); do
        "${in_a[@]}" "$py" -c '
import socket, sys, urllib.request
socket.create_connection((sys.argv[2], 51413), 1).close()
sys.exit(not urllib.request.urlopen(sys.argv[1]).read())' \
          "http://$near:$far_tracker/peers?info_hash=$far_hash" "$far" 2>/dev/null && return
        sleep 0.5
      done
      die "transmission-daemon did not start: $(tail -5 "$work/transmission.log")"
    }
    before_run=restart_transmission
    echo "The same torrent from transmission-daemon across two network namespaces" >&2
    tov_far=("${tov_common[@]/--bt-interface=127.0.0.1/--bt-interface=$near}")
    stall_ok=1
    add_case "T: bare leecher, TCP" "${in_a[@]}" "$py" "$work/leecher.py" "$work" "$(free_port)" \
      "$work/far.torrent" @OUT@ tcp "$near"
    add_case "T: bare leecher, both" "${in_a[@]}" "$py" "$work/leecher.py" "$work" "$(free_port)" \
      "$work/far.torrent" @OUT@ both "$near"
    add_case "T: tovrell --bt-transport=tcp" "${in_a[@]}" "${tov_far[@]}" --listen-port="$(free_port)" \
      --bt-transport=tcp "$work/far.torrent"
    add_case "T: tovrell (defaults: both)" "${in_a[@]}" "${tov_far[@]}" --listen-port="$(free_port)" \
      "$work/far.torrent"
    run_rounds
    stall_ok=
    before_run=
  fi
fi

load=$(cut -d' ' -f1-3 /proc/loadavg)
"$py" - "$results" "$runs" "$size_mb" "$load" "$(nproc)" "$cap_mb" "$claims_held" "$big_files" "$many_files" <<'EOF'
import statistics, sys
path, runs, size, load, cores, cap, held, big_count, many_count = sys.argv[1:]
figures = {}
for line in open(path):
    label, wall, cpu, rss = line.rstrip("\n").split("\t")
    figures.setdefault(label, []).append((float(wall), float(cpu), float(rss)))
# Each figure's median over the rounds; a stalled run counts as endless.
median = {label: [statistics.median(run[i] for run in rounds) for i in range(3)]
          for label, rounds in figures.items()}
print(f"\n{size} MiB torrent. Wall, CPU and peak RssAnon: medians of {runs} interleaved round(s)."
      f" Load average at end {load} on {cores} cores. Ratio = figure / bare leecher's.\n")
def table(labels, ref):
    print(f"  {'leecher':36} {'wall s':>8} {'ratio':>6} {'cpu s':>8} {'ratio':>6} {'anon MiB':>9} {'ratio':>6}")
    for label in labels:
        v = median[label]
        if v[0] == float("inf"):
            print(f"  {label:36} stalled in most runs")
            continue
        cells = "".join(f" {v[i]:8.2f} {v[i] / ref[i]:6.2f}" if ref[i] not in (0, float("inf"))
                        else f" {v[i]:8.2f}      -" for i in range(3))
        print(f"  {label:36}{cells}")

sections = ("many: ", "foreign: ", "T: ", "claims: ", "foreign big: ")
ref = median["bare leecher, TCP"]
table([label for label in median if not label.startswith(sections) and label != "tovrell capped"], ref)
for kind, title in (("many", "The torrent of many small files, downloaded (mostly start-up: naming,"
                             " claiming, opening each file)"),
                    ("foreign", "The same files complete on disk with no record of them (another client's"
                                " copy, a lost state directory): checked, nothing fetched")):
    rows = [label for label in median if label.startswith(kind + ": ")]
    if rows:
        print(f"\n{title}; ratio = figure / the bare leecher's.\n")
        table(rows, median[kind + ": bare leecher, TCP"])
foreign = median.get("foreign: tovrell, TCP")
claims = median.get("claims: tovrell, TCP")
if foreign and claims:
    print(f"\nThe check of the {many_count} files found complete, while another run of the same user holds"
          f" {held} files claimed: wall {claims[0]:.2f} s against {foreign[0]:.2f} s without them"
          f" ({claims[0] / foreign[0]:.2f}; target within 1.3: {'met' if claims[0] <= foreign[0] * 1.3 else 'MISSED'})")
big = median.get("foreign big: tovrell, TCP")
if foreign and big:
    print(f"\nThe check of {big_count} files found complete with no record: wall {big[0]:.2f} s against"
          f" {foreign[0]:.2f} s for {many_count} ({big[0] / foreign[0]:.2f};"
          f" target within 5: {'met' if big[0] <= foreign[0] * 5 else 'MISSED'})")
far = [label for label in median if label.startswith("T: ")]
if far:
    print("\nFrom transmission-daemon (uTP on) across two network namespaces; T: rows,"
          " ratio = figure / the bare TCP leecher's there.\n")
    table(far, median["T: bare leecher, TCP"])
capped, expected = median["tovrell capped"][0], float(size) / float(cap)
print(f"\nCapped at --max-overall-download-limit={cap}M from the loopback seeder: wall {capped:.2f} s,"
      f" size / cap {expected:.2f} s: {'met' if abs(capped - expected) <= expected * 0.10 else 'MISSED'}"
      f" (within 10%; {capped / expected:.2f})")
tcp = median["tovrell, TCP"]
print(f"\nTarget: tovrell (TCP) wall within 10% of the bare leecher: "
      f"{'met' if tcp[0] <= ref[0] * 1.10 else 'MISSED'} ({tcp[0] / ref[0]:.2f})")
EOF
