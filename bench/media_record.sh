#!/usr/bin/env bash
# Media recording benchmark: tovrell records the same on-demand HLS and DASH presentations as
# ffmpeg (-c copy), yt-dlp and streamlink, from a private nginx on loopback, once directly and once
# through a small proxy that holds every request back by 50 ms (the latency of a distant server).
# Prints the medians side by side and each tool's ratio to ffmpeg (lower is better). A peer that is
# not installed (packages yt-dlp, streamlink) is left out, and the table says so. HLS comes twice: muxed audio in the video segments
# (hls), and audio as a rendition of its own (hls-split), which makes as many requests as the DASH
# presentation with its separate audio adaptation set.
#
#   bench/media_record.sh
#
# Environment:
#   BENCH_SECONDS=300     length of the presentations (2 s segments)
#   BENCH_SIZE=1280x720   picture size
#   BENCH_DELAY_MS=50     delay the proxy adds to every request
#   BENCH_RUNS=3          runs per tool and case; the median is shown
#   BENCH_TIMEOUT=600     seconds one recording may take before it is killed
#   TOVRELL_BUILD_DIR     build directory (default: build/)
#   TOVRELL_BASE=BINARY   another tovrell build (say, the one before a change), timed beside it as
#                         "base"
#   BENCH_NO_SHA=1        every tool runs as on a processor without SHA instructions: OpenSSL is
#                         told the feature is absent (OPENSSL_ia32cap); the SHA-256 speed with
#                         and without is printed, and the run stops when the mask has no effect
# Every output is checked with ffprobe (a video and an audio stream, the length within 1 s); a
# failed check stops the run with exit 1, except a peer's output of another length, which is
# timed and marked in the table with the length it holds. While tovrell cannot record HLS or DASH
# yet, its rows say so and only ffmpeg's figures are printed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${BENCH_SECONDS:-300}
size=${BENCH_SIZE:-1280x720}
delay_ms=${BENCH_DELAY_MS:-50}
runs=${BENCH_RUNS:-3}
limit=${BENCH_TIMEOUT:-600}
tovrell=${TOVRELL_BUILD_DIR:-$root/build}/tovrell
base_bin=${TOVRELL_BASE:-}

. "$root/bench/common.sh"
[ -x "$tovrell" ] || die "no binary at $tovrell"
for tool in ffmpeg ffprobe nginx python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (packages ffmpeg, nginx-light, python3)"
done
[ -x /usr/bin/time ] || die "/usr/bin/time is missing: install the package time"
[ -z "$base_bin" ] || [ -x "$base_bin" ] || die "no binary at $base_bin"

# SHA-256 throughput of OpenSSL's digest (MB/s of 16 KiB blocks), as the tools here would get it.
sha_speed() {
  openssl speed -seconds 1 -bytes 16384 -evp sha256 2>/dev/null |
    awk '$1 == "sha256" { sub(/k$/, "", $NF); printf "%.0f", $NF / 1000 }'
}
sha_note=""
if [ "${BENCH_NO_SHA:-0}" = 1 ]; then
  command -v openssl >/dev/null || die "openssl is missing (package openssl)"
  with=$(sha_speed)
  # The second word of the capability vector is CPUID leaf 7 (EBX, ECX); SHA is EBX bit 29.
  export OPENSSL_ia32cap=":~0x20000000"
  without=$(sha_speed)
  python3 -c "import sys; sys.exit($without * 1.2 > $with)" &&
    [ -n "$with" ] && [ -n "$without" ] ||
    echo "  (the processor has no SHA instructions to mask, or the mask is not honoured)" >&2
  sha_note="SHA instructions masked for OpenSSL: SHA-256 at ${without:-?} MB/s, ${with:-?} MB/s unmasked."
fi

proxy_pid=""
bench_extra_cleanup='[ -z "$proxy_pid" ] || { kill "$proxy_pid" 2>/dev/null; wait "$proxy_pid" 2>/dev/null; }'
bench_workdir tovrell-media-bench
mkdir -p "$work/www/hls" "$work/www/hls-split" "$work/www/dash"

echo "Making ${seconds} s presentations of ${size} ..." >&2
ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)
src=(-f lavfi -i "testsrc2=size=$size:rate=25:duration=$seconds"
     -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds")
enc=(-c:v libx264 -preset ultrafast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p
     -c:a aac -b:a 128k)
"${ff[@]}" "${src[@]}" "${enc[@]}" -f hls -hls_time 2 -hls_playlist_type vod \
  -hls_segment_filename "$work/www/hls/s%d.ts" "$work/www/hls/index.m3u8"
"${ff[@]}" "${src[@]}" -map 0:v -map 1:a "${enc[@]}" -f hls -hls_time 2 -hls_playlist_type vod \
  -var_stream_map "v:0,agroup:aud a:0,agroup:aud,default:yes" -master_pl_name index.m3u8 \
  -hls_segment_filename "$work/www/hls-split/%v_s%d.ts" "$work/www/hls-split/%v.m3u8"
"${ff[@]}" "${src[@]}" -map 0:v -map 1:a "${enc[@]}" -f dash -seg_duration 2 -use_template 1 \
  -use_timeline 1 -adaptation_sets "id=0,streams=v id=1,streams=a" "$work/www/dash/manifest.mpd"

port=$(bench_free_port)
bench_nginx "$port" 2 1024 "access_log off; sendfile on; keepalive_requests 10000;
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; application/dash+xml mpd; video/iso.segment m4s; }"

# The delaying proxy: every request waits BENCH_DELAY_MS before it goes to nginx, and the answer
# streams back as it comes. One thread per connection, keep-alive kept.
proxy_port=$(bench_free_port)
python3 - "$proxy_port" "$port" "$delay_ms" >"$work/proxy.log" 2>&1 <<'EOF' &
import http.client, http.server, socketserver, sys, time
listen, upstream, delay = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) / 1000

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # As a web server does: without it, an answer shorter than one TCP segment
    # waits for the client's delayed ACK of the header (about 40 ms more than
    # the delay above), which would charge small segments, such as separate
    # audio, far more latency than large ones.
    disable_nagle_algorithm = True
    def log_message(self, *args):
        pass
    def do_GET(self):
        time.sleep(delay)
        if not hasattr(self, "upstream"):
            self.upstream = http.client.HTTPConnection("127.0.0.1", upstream)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "keep-alive")}
        self.upstream.request("GET", self.path, headers=headers)
        answer = self.upstream.getresponse()
        self.send_response(answer.status)
        for k, v in answer.getheaders():
            if k.lower() not in ("connection", "keep-alive", "transfer-encoding"):
                self.send_header(k, v)
        self.end_headers()
        while True:
            block = answer.read(65536)
            if not block:
                break
            self.wfile.write(block)

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

Server(("127.0.0.1", listen), Handler).serve_forever()
EOF
proxy_pid=$!
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $proxy_port), 1)" 2>/dev/null && break
  kill -0 "$proxy_pid" 2>/dev/null || die "the delaying proxy did not start: $(cat "$work/proxy.log")"
  sleep 0.1
done

results=$work/results.tsv
: >"$results"
tov=("$tovrell" --no-conf -q --state-dir="$work/home/state" --show-console-readout=false)

lengths=$work/lengths.tsv
: >"$lengths"
check_output() {  # CASE LABEL FILE
  [ -s "$3" ] || die "$2: no output"
  local kinds duration
  kinds=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$3" | grep . | sort -u | tr '\n' ' ')
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$3")
  [ "$kinds" = "audio video " ] || die "$2: streams are '$kinds', not one audio and one video"
  # ffprobe says N/A for a container that does not tell its length.
  if ! python3 -c "import sys; sys.exit('$duration' == 'N/A' or abs(float('$duration') - $seconds) > 1)"; then
    [ "$2" != tovrell ] || die "$2: $duration s recorded of $seconds s"
    printf '%s\t%s\t%s\n' "$1" "$2" "$duration" >>"$lengths"
    echo "  $1 $2: $duration s recorded of $seconds s" >&2
  fi
}

# record CASE LABEL CMD... : runs CMD once in a fresh $out under /usr/bin/time and checks
# $out/rec.mp4 (the file $file names, where set); returns 1 when the command fails (the caller
# decides what that means).
record() {
  local case=$1 label=$2 made=${file:-rec.mp4}
  shift 2
  out=$work/out
  rm -rf "$out" "$work/home/state"
  mkdir -p "$out"
  local cmd=("${@//@OUT@/$out}")
  if ! (cd "$out" && /usr/bin/time -v -o "$work/time.txt" timeout "$limit" "${cmd[@]}" \
          >"$work/tool.log" 2>&1); then
    return 1
  fi
  check_output "$case" "$label" "$out/$made"
  bench_time_row "$work/time.txt" "$case" "$label" >>"$results"
  printf '  %-28s run %d: %s\n' "$case $label" "$round" "$(tail -1 "$results" | cut -f3-4)" >&2
  rm -rf "$work/out"
}

peers=()
missing=()
for peer in yt-dlp streamlink; do
  if command -v "$peer" >/dev/null; then peers+=("$peer"); else missing+=("$peer"); fi
done
failed=()

# The tools take turns, round after round, so that a change of the machine's load falls on all.
waiting=""
for way in direct delayed; do
  if [ "$way" = direct ]; then base=http://127.0.0.1:$port; else base=http://127.0.0.1:$proxy_port; fi
  for kind in hls hls-split dash; do
    if [ "$kind" = dash ]; then url=$base/dash/manifest.mpd; else url=$base/$kind/index.m3u8; fi
    case="$kind-$way"
    echo "($case) $url" >&2
    declare -A gave_up=()
    for round in $(seq "$runs"); do
      record "$case" ffmpeg ffmpeg -hide_banner -loglevel error -nostdin -y -i "$url" -c copy @OUT@/rec.mp4 ||
        { cat "$work/tool.log" >&2; die "ffmpeg failed on $url"; }
      if [ -z "$waiting" ] &&
         ! record "$case" tovrell "${tov[@]}" -d @OUT@ -o rec.mp4 --media-format=mp4 "$url"; then
        waiting="tovrell cannot record HLS or DASH in this build yet: $(tail -3 "$work/tool.log" | tr '\n' ' ')"
        echo "  $waiting" >&2
      fi
      contenders=("${peers[@]}")
      [ -z "$base_bin" ] || contenders+=(base)
      for peer in "${contenders[@]}"; do
        [ -z "${gave_up[$peer]:-}" ] || continue
        case $peer in
          base) record "$case" base "$base_bin" "${tov[@]:1}" -d @OUT@ -o rec.mp4 --media-format=mp4 "$url" ;;
          # Its own HLS and DASH downloader, best video and audio merged into MP4 by ffmpeg.
          yt-dlp) file=rec.mp4 record "$case" yt-dlp yt-dlp -q --no-warnings --no-progress --no-part \
                    --no-cache-dir -f 'bv*+ba/b' --merge-output-format mp4 -o '@OUT@/rec.%(ext)s' "$url" ;;
          # The stream as it comes (separate audio and DASH muxed by ffmpeg into Matroska).
          streamlink)
            if [ "$kind" = dash ]; then scheme=dash; else scheme=hls; fi
            file=rec.media record "$case" streamlink streamlink --loglevel error \
              -o @OUT@/rec.media "$scheme://$url" best ;;
        esac || {
          gave_up[$peer]=1
          failed+=("$peer on $case: $(tail -2 "$work/tool.log" | tr '\n' ' ')")
          echo "  ${failed[-1]}" >&2
        }
      done
    done
    unset gave_up
  done
done

load=$(cut -d' ' -f1-3 /proc/loadavg)
notes=""
[ ${#missing[@]} -eq 0 ] || notes+="Left out, not installed: ${missing[*]}."$'\n'
for f in "${failed[@]}"; do notes+="Failed: $f"$'\n'; done
python3 - "$results" "$runs" "$seconds" "$size" "$delay_ms" "$load" "$(nproc)" "$waiting" "$notes" "$lengths" \
  "$sha_note" <<'EOF'
import statistics, sys
path, runs, seconds, size, delay, load, cores, waiting, notes, lengths_path, sha_note = sys.argv[1:]
walls, cpus, lengths = {}, {}, {}
for line in open(lengths_path):
    case, label, duration = line.rstrip("\n").split("\t")
    lengths.setdefault((case, label), []).append(duration)
for line in open(path):
    case, label, wall, cpu, _ = line.rstrip("\n").split("\t")
    walls.setdefault((case, label), []).append(float(wall))
    cpus.setdefault((case, label), []).append(float(cpu))
print(f"\n{seconds} s of {size} (2 s segments), median of {runs} run(s); 'delayed': every request"
      f" held back {delay} ms. Load average at end {load} on {cores} cores.")
if sha_note:
    print(sha_note)
print()
tools = ("tovrell", "ffmpeg", "yt-dlp", "streamlink", "base")
present = [t for t in tools if any(label == t for _, label in walls)]
print("  wall seconds (cpu seconds) and the ratios of wall and cpu time to ffmpeg's\n")
print(f"  {'case':18}" + "".join(f" {t:>29}" for t in present))
for case in ("hls-direct", "hls-split-direct", "dash-direct",
             "hls-delayed", "hls-split-delayed", "dash-delayed"):
    ref = statistics.median(walls[(case, "ffmpeg")])
    row = f"  {case:18}"
    for tool in present:
        if (case, tool) not in walls:
            row += f" {'-':>29}"
            continue
        w = statistics.median(walls[(case, tool)])
        c = statistics.median(cpus[(case, tool)])
        mark = "*" if (case, tool) in lengths else " "
        cref = statistics.median(cpus[(case, "ffmpeg")])
        row += f" {f'{w:.2f} ({c:.2f}) {w / ref:.2f}x/{c / cref:.2f}x{mark}':>29}"
    print(row)
print()
for (case, tool), found in sorted(lengths.items()):
    held = ", ".join("an untold length" if d == "N/A" else f"{float(d):.1f} s" for d in found)
    print(f"  * {tool} on {case}: the output holds {held} of {seconds} s")
if lengths:
    print()
if notes.strip():
    print("  " + notes.strip().replace("\n", "\n  ") + "\n")
if waiting:
    print(f"  {waiting}")
    sys.exit(0)
def med(case, tool): return statistics.median(walls[(case, tool)])
def verdict(ok): return "met" if ok else "MISSED"
print("Targets (medians)")
def cpu(case, tool): return statistics.median(cpus[(case, tool)])
for kind in ("hls", "dash"):
    print(f"  {kind + ' on loopback within 1.2x ffmpeg:':46} "
          f"{verdict(med(kind + '-direct', 'tovrell') <= 1.2 * med(kind + '-direct', 'ffmpeg'))}")
for kind in ("hls", "dash"):
    print(f"  {kind + ' on loopback within 2x ffmpeg cpu:':46} "
          f"{verdict(cpu(kind + '-direct', 'tovrell') <= 2 * cpu(kind + '-direct', 'ffmpeg'))}")
for kind in ("hls", "hls-split", "dash"):
    others = [med(kind + '-delayed', t) for t in tools[1:4] if (kind + '-delayed', t) in walls]
    print(f"  {kind + ' with latency the fastest of all:':46} "
          f"{verdict(med(kind + '-delayed', 'tovrell') <= min(others))}")
for kind in ("hls", "hls-split", "dash"):
    print(f"  {kind + ' with latency no slower than ffmpeg:':46} "
          f"{verdict(med(kind + '-delayed', 'tovrell') <= med(kind + '-delayed', 'ffmpeg'))}")
for kind in ("hls", "hls-split"):
    print(f"  {'dash with latency no slower than ' + kind + ':':46} "
          f"{verdict(med('dash-delayed', 'tovrell') <= med(kind + '-delayed', 'tovrell'))}")
EOF
