#!/usr/bin/env bash
# Writes the media test fixtures into $1: short H.264 + AAC presentations made
# by ffmpeg from lavfi sources (2-second segments), encrypted and byte-ranged
# variants, a DASH MPD with SegmentBase around ffmpeg's fragmented files, and
# hand-written WebVTT segments. Used by tests/support/MediaFixtures.
set -euo pipefail
out=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$out"
cd "$out"
ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)
src=(-f lavfi -i "testsrc=size=320x180:rate=25:duration=6" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=6")
enc=(-c:v libx264 -preset ultrafast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k)
key_a=000102030405060708090a0b0c0d0e0f
key_b=f0e0d0c0b0a090807060504030201000
iv=11111111111111111111111111111111
bytes() { printf "$(printf '%s' "$1" | sed 's/../\\x&/g')"; }

# HLS MPEG-TS, two variants under one master playlist.
mkdir -p hls_ts
"${ff[@]}" "${src[@]}" -filter_complex "[0:v]split=2[a][b];[b]scale=160:90[c]" \
  -map "[a]" -map 1:a -map "[c]" -map 1:a "${enc[@]}" \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename "hls_ts/v%v_%d.ts" \
  -master_pl_name master.m3u8 -var_stream_map "v:0,a:0 v:1,a:1" "hls_ts/v%v.m3u8"

# The second segment of variant 0 with its audio at 44.1 kHz on the same
# clock: what an encoder whose audio changes its rate without a
# discontinuity publishes.
"${ff[@]}" -i hls_ts/v0_1.ts -map 0 -c:v copy -c:a aac -ar 44100 -b:a 64k -copyts -muxdelay 0 -muxpreload 0 \
  -f mpegts hls_ts/v0_1_44k.ts

# HLS fMP4 with EXT-X-MAP and the audio as a separate rendition.
mkdir -p hls_fmp4
"${ff[@]}" "${src[@]}" -map 0:v -map 1:a "${enc[@]}" \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_type fmp4 \
  -hls_fmp4_init_filename "init_%v.mp4" -hls_segment_filename "hls_fmp4/s%v_%d.m4s" \
  -master_pl_name master.m3u8 -var_stream_map "v:0,agroup:aud a:0,agroup:aud,default:yes" "hls_fmp4/p%v.m3u8"

# HLS single file with byte ranges.
mkdir -p hls_single
"${ff[@]}" "${src[@]}" "${enc[@]}" -f hls -hls_time 2 -hls_playlist_type vod -hls_flags single_file \
  hls_single/index.m3u8

# HLS AES-128 by ffmpeg with an explicit IV.
mkdir -p hls_aes_iv
bytes "$key_a" > hls_aes_iv/key.bin
printf 'key.bin\nhls_aes_iv/key.bin\n%s\n' "$iv" > hls_aes_iv/keyinfo
"${ff[@]}" "${src[@]}" "${enc[@]}" -f hls -hls_time 2 -hls_playlist_type vod \
  -hls_key_info_file hls_aes_iv/keyinfo -hls_segment_filename "hls_aes_iv/s%d.ts" hls_aes_iv/index.m3u8
rm hls_aes_iv/keyinfo

# HLS AES-128 made from the clear variant with openssl, the playlist written
# here: "seq" has no IV attribute, so each segment's IV is its media sequence
# number (from 100); "rekey" changes the key after the second segment, from
# the sequence IV under key A to an explicit IV under key B.
mkdir -p hls_aes_seq hls_aes_rekey
bytes "$key_a" > hls_aes_seq/key.bin
bytes "$key_a" > hls_aes_rekey/a.bin
bytes "$key_b" > hls_aes_rekey/b.bin
header() { printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:%s\n#EXT-X-PLAYLIST-TYPE:VOD\n' "$1"; }
header 100 > hls_aes_seq/index.m3u8
echo '#EXT-X-KEY:METHOD=AES-128,URI="key.bin"' >> hls_aes_seq/index.m3u8
header 0 > hls_aes_rekey/index.m3u8
echo '#EXT-X-KEY:METHOD=AES-128,URI="a.bin"' >> hls_aes_rekey/index.m3u8
n=0
for seg in hls_ts/v0_0.ts hls_ts/v0_1.ts hls_ts/v0_2.ts; do
  seq=$((n + 100))
  openssl aes-128-cbc -e -K "$key_a" -iv "$(printf '%032x' $seq)" -in "$seg" -out "hls_aes_seq/s$seq.ts"
  printf '#EXTINF:2.000000,\ns%s.ts\n' "$seq" >> hls_aes_seq/index.m3u8
  if [ $n -lt 2 ]; then
    openssl aes-128-cbc -e -K "$key_a" -iv "$(printf '%032x' $n)" -in "$seg" -out "hls_aes_rekey/s$n.ts"
  else
    [ $n -eq 2 ] && echo "#EXT-X-KEY:METHOD=AES-128,URI=\"b.bin\",IV=0x$iv" >> hls_aes_rekey/index.m3u8
    openssl aes-128-cbc -e -K "$key_b" -iv "$iv" -in "$seg" -out "hls_aes_rekey/s$n.ts"
  fi
  printf '#EXTINF:2.000000,\ns%s.ts\n' "$n" >> hls_aes_rekey/index.m3u8
  n=$((n + 1))
done
echo '#EXT-X-ENDLIST' >> hls_aes_seq/index.m3u8
echo '#EXT-X-ENDLIST' >> hls_aes_rekey/index.m3u8

# DASH: SegmentTemplate with SegmentTimeline, SegmentTemplate with $Number$
# and @duration, and one file per representation with a SegmentList of ranges.
for kind in timeline number list; do
  mkdir -p "dash_$kind"
  case $kind in
    timeline) opts=(-use_template 1 -use_timeline 1) ;;
    number) opts=(-use_template 1 -use_timeline 0) ;;
    list) opts=(-use_template 0 -single_file 1) ;;
  esac
  "${ff[@]}" "${src[@]}" -map 0:v -map 1:a "${enc[@]}" -f dash -seg_duration 2 "${opts[@]}" \
    -adaptation_sets "id=0,streams=v id=1,streams=a" "dash_$kind/manifest.mpd"
done

# DASH with SegmentBase: one fragmented file per representation whose index
# is a sidx box right after the movie box; the MPD names both byte ranges.
mkdir -p dash_base
frag=(-movflags +frag_keyframe+empty_moov+default_base_moof+global_sidx -frag_duration 2000000)
"${ff[@]}" "${src[@]}" -map 0:v "${enc[@]}" "${frag[@]}" dash_base/video.mp4
"${ff[@]}" "${src[@]}" -map 1:a "${enc[@]}" "${frag[@]}" dash_base/audio.mp4
python3 "$here/segment_base_mpd.py" dash_base

# WebVTT segments of an HLS subtitle rendition: the cue times are local and
# the timestamp map places them on the transport stream's clock.
mkdir -p vtt
printf 'WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:900000\n\n00:00:00.500 --> 00:00:01.500\nfirst\n\n' \
  > vtt/s0.vtt
printf 'WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:02.000\n\n00:00:02.500 --> 00:00:03.500\nsecond\n\n' \
  > vtt/s1.vtt
# WebVTT segments on the clock of ffmpeg's transport streams: local 0 is
# their start (1.4 s, the first audio packet), and each cue begins with a
# video frame of hls_ts (the first one is at 1.421 s).
mkdir -p vtt_ts
for n in 0 1 2; do
  printf 'WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n\n00:00:0%d.021 --> 00:00:0%d.500\ncue %d\n\n' \
    $((n * 2)) $((n * 2)) $n > "vtt_ts/s$n.vtt"
done
# A live HLS recording whose first segment has a second of audio before its
# first picture: the video source starts one second after the audio.
mkdir -p live_audio_ahead
"${ff[@]}" -f lavfi -i "testsrc=size=320x180:rate=25:duration=5" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=6" -vf "setpts=PTS+1/TB" -fps_mode passthrough \
  "${enc[@]}" \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename "live_audio_ahead/s%d.ts" \
  live_audio_ahead/index.m3u8

# Whole recordings at 1280x720: 4 seconds in 2-second segments.
hd=(-f lavfi -i "testsrc=size=1280x720:rate=25:duration=4" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=4")

# HLS transport streams, video and audio in one variant, with a WebVTT
# subtitle rendition on the streams' clock (local 0 is 1.4 s), cues 0.5 s
# into each segment. The master playlist is written here.
mkdir -p rec_ts
"${ff[@]}" "${hd[@]}" "${enc[@]}" -f hls -hls_time 2 -hls_playlist_type vod \
  -hls_segment_filename "rec_ts/v%d.ts" rec_ts/video.m3u8
printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n' > rec_ts/subs.m3u8
for n in 0 1; do
  printf 'WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n\n00:00:0%d.500 --> 00:00:0%d.900\ncue %d\n\n' \
    $((n * 2)) $((n * 2)) $n > "rec_ts/s$n.vtt"
  printf '#EXTINF:2.000000,\ns%d.vtt\n' $n >> rec_ts/subs.m3u8
done
echo '#EXT-X-ENDLIST' >> rec_ts/subs.m3u8
cat > rec_ts/master.m3u8 <<'M3U'
#EXTM3U
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",NAME="English",LANGUAGE="en",URI="subs.m3u8"
#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,CODECS="avc1.42c01f,mp4a.40.2",SUBTITLES="subs"
video.m3u8
M3U

# HLS fMP4 with the audio as a separate rendition; the master playlist names
# no CODECS, so only the rendition tells that there is separate audio.
mkdir -p rec_fmp4
"${ff[@]}" "${hd[@]}" -map 0:v -map 1:a "${enc[@]}" \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_type fmp4 \
  -hls_fmp4_init_filename "init_%v.mp4" -hls_segment_filename "rec_fmp4/s%v_%d.m4s" \
  -var_stream_map "v:0 a:0" "rec_fmp4/p%v.m3u8"
cat > rec_fmp4/master.m3u8 <<'M3U'
#EXTM3U
#EXT-X-VERSION:7
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="main",DEFAULT=YES,URI="p1.m3u8"
#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,AUDIO="aud"
p0.m3u8
M3U

# DASH with a SegmentTimeline, and two periods of 2 seconds each made from
# two such presentations.
mkdir -p rec_dash rec_dash2/a rec_dash2/b
"${ff[@]}" "${hd[@]}" -map 0:v -map 1:a "${enc[@]}" -f dash -seg_duration 2 -use_template 1 -use_timeline 1 \
  -adaptation_sets "id=0,streams=v id=1,streams=a" rec_dash/manifest.mpd
for part in a b; do
  "${ff[@]}" -f lavfi -i "testsrc=size=1280x720:rate=25:duration=2" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=2" -map 0:v -map 1:a "${enc[@]}" \
    -f dash -seg_duration 2 -use_template 1 -use_timeline 1 \
    -adaptation_sets "id=0,streams=v id=1,streams=a" "rec_dash2/$part/manifest.mpd"
done
python3 - rec_dash2 <<'PY'
import re, sys
root = sys.argv[1]
def period(part, start):
    text = open(f"{root}/{part}/manifest.mpd").read()
    body = re.search(r"<Period[^>]*>(.*?)</Period>", text, re.S).group(1)
    return f'  <Period id="{part}" start="PT{start}S">\n    <BaseURL>{part}/</BaseURL>{body}</Period>\n'
first = open(f"{root}/a/manifest.mpd").read()
head = first[: first.index("<Period")]
head = re.sub(r'mediaPresentationDuration="[^"]*"', 'mediaPresentationDuration="PT4.0S"', head)
open(f"{root}/manifest.mpd", "w").write(head + period("a", 0) + period("b", 2) + "</MPD>\n")
PY

# Live material: 40 seconds of transport stream segments with one running
# clock, for tests that publish them as a live playlist over time.
mkdir -p rec_live
"${ff[@]}" -f lavfi -i "testsrc=size=1280x720:rate=25:duration=40" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=40" "${enc[@]}" \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename "rec_live/v%d.ts" rec_live/all.m3u8
# 60 seconds with the video and the audio in segments of their own (v%d.ts
# and a%d.ts, listed in v.m3u8 and a.m3u8): separate renditions.
mkdir -p rec_live_split
"${ff[@]}" -f lavfi -i "testsrc=size=640x360:rate=25:duration=60" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=60" -map 0:v -map 1:a "${enc[@]}" \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename "rec_live_split/%v%d.ts" \
  -var_stream_map "v:0,name:v a:0,name:a" "rec_live_split/%v.m3u8"
# The same for 80 seconds: a live playlist of 40 segments.
mkdir -p rec_live_long
"${ff[@]}" -f lavfi -i "testsrc=size=1280x720:rate=25:duration=80" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=80" "${enc[@]}" \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename "rec_live_long/v%d.ts" \
  rec_live_long/all.m3u8
# What an encoder restarted with another picture size publishes: 20 seconds
# at 640x360, like rec_live otherwise.
mkdir -p rec_live_small
"${ff[@]}" -f lavfi -i "testsrc=size=640x360:rate=25:duration=20" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=20" "${enc[@]}" \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename "rec_live_small/v%d.ts" \
  rec_live_small/all.m3u8
# Two 6-second DASH presentations in 1-second segments: the periods of a
# live presentation that a test writes the manifest of.
mkdir -p rec_dash_periods/a rec_dash_periods/b
for part in a b; do
  "${ff[@]}" -f lavfi -i "testsrc=size=1280x720:rate=25:duration=6" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=6" -map 0:v -map 1:a \
    -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k \
    -f dash -seg_duration 1 -use_template 1 -use_timeline 1 \
    -adaptation_sets "id=0,streams=v id=1,streams=a" "rec_dash_periods/$part/manifest.mpd"
done
# The media client's fixtures under client/: 64x48 at 10 frames a second, a
# key frame every 2 seconds, 6 seconds, each in a directory of its own.
client_av=(-f lavfi -i "testsrc=size=64x48:rate=10" -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 6
           -c:v libx264 -g 20 -keyint_min 20 -sc_threshold 0 -c:a aac -b:a 32k)
client_v=(-f lavfi -i "testsrc=size=64x48:rate=10" -t 6 -c:v libx264 -g 20 -keyint_min 20 -sc_threshold 0)
mkdir -p client/hls-fmp4 client/hls-aes client/dash-timeline client/dash-number client/dash-list client/dash-base
# HLS, fragmented MP4 segments with an init section: v.m3u8, init.mp4, seg0..2.m4s.
(cd client/hls-fmp4 && "${ff[@]}" "${client_av[@]}" -f hls -hls_time 2 -hls_playlist_type vod \
  -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 -hls_segment_filename "seg%d.m4s" v.m3u8)
# HLS master with a video variant and two audio renditions (en, de), each one
# MPEG-TS file addressed by byte ranges, AES-128 encrypted, dated.
bytes "$key_a" > client/hls-aes/k.bin
(cd client/hls-aes && printf 'k.bin\n%s/k.bin\n00112233445566778899aabbccddeeff\n' "$PWD" > keyinfo &&
  "${ff[@]}" "${client_av[@]}" -map 0:v -map 1:a -map 1:a -f hls -hls_time 2 -hls_playlist_type vod \
    -hls_key_info_file keyinfo -hls_flags single_file+program_date_time -master_pl_name master.m3u8 \
    -var_stream_map "v:0,agroup:aud a:0,agroup:aud,language:en,default:yes a:1,agroup:aud,language:de" \
    "out_%v.m3u8" && rm -f keyinfo ./*.tmp)
# DASH with SegmentTemplate: with a timeline, or with @duration.
for kind in timeline number; do
  [ $kind = timeline ] && timeline=1 || timeline=0
  (cd "client/dash-$kind" && "${ff[@]}" "${client_av[@]}" -map 0:v -map 1:a -f dash -seg_duration 2 \
    -use_template 1 -use_timeline $timeline m.mpd)
done
# DASH with a SegmentList over one file: media ranges and an Initialization
# range without a source URL.
(cd client/dash-list && "${ff[@]}" "${client_v[@]}" -f dash -seg_duration 2 -single_file 1 -use_template 0 \
  -use_timeline 0 m.mpd)
# A fragmented MP4 with one sidx for all fragments (for SegmentBase).
(cd client/dash-base && "${ff[@]}" "${client_v[@]}" \
  -movflags +empty_moov+separate_moof+frag_keyframe+global_sidx+default_base_moof whole.mp4)
# Whole movies for the ISO readers: a plain movie, a fragmented one, and one
# whose fragments follow a movie header that holds samples too.
mkdir -p client/movies
(cd client/movies && "${ff[@]}" "${client_v[@]}" movie.mp4 &&
  "${ff[@]}" "${client_v[@]}" -movflags +frag_keyframe+empty_moov+default_base_moof fragments.mp4 &&
  "${ff[@]}" "${client_v[@]}" -movflags +frag_keyframe fragment-header.mp4)
# Streams whose playlists list other durations than their segments hold, at
# 160x90: ffmpeg's rounded durations (1.5-second segments listed as 2), a
# version 2 playlist of whole seconds rounded half up (2.5-second segments
# listed as 3), and a slide show with one picture every 2 seconds.
small=(-c:v libx264 -preset ultrafast -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 32k)
tone() { echo -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$1"; }
mkdir -p rounded integer slides
"${ff[@]}" -f lavfi -i "testsrc=size=160x90:rate=10:duration=30" $(tone 30) "${small[@]}" -g 15 -keyint_min 15 \
  -f hls -hls_time 1.5 -hls_flags round_durations -hls_playlist_type vod -hls_segment_filename "rounded/s%d.ts" \
  rounded/all.m3u8
"${ff[@]}" -f lavfi -i "testsrc=size=160x90:rate=10:duration=60" $(tone 60) "${small[@]}" -g 25 -keyint_min 25 \
  -f hls -hls_time 2.5 -hls_playlist_type vod -hls_segment_filename "integer/s%d.ts" integer/exact.m3u8
awk -F'[:,]' 'BEGIN { print "#EXTM3U\n#EXT-X-VERSION:2\n#EXT-X-TARGETDURATION:3\n#EXT-X-PLAYLIST-TYPE:VOD" }
  /^#EXTINF:/ { printf "#EXTINF:%d,\n", int($2 + 0.5) } /^s[0-9]+\.ts$/ { print } END { print "#EXT-X-ENDLIST" }' \
  integer/exact.m3u8 > integer/all.m3u8
rm integer/exact.m3u8
# The slide show keeps its source's 10 frames a second as its frame rate.
"${ff[@]}" -f lavfi -i "testsrc=size=160x90:rate=10:duration=30" $(tone 30) -vf "select='not(mod(n,20))'" \
  -fps_mode passthrough "${small[@]}" -g 1 \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename "slides/s%d.ts" slides/all.m3u8

# Masters that list an audio rendition as an audio-only variant too: as
# authoring guidelines recommend (over rec_fmp4's media playlists), and as
# ffmpeg writes it when the audio comes first in its stream map.
cat > rec_fmp4/listed_audio.m3u8 <<'M3U'
#EXTM3U
#EXT-X-VERSION:7
#EXT-X-INDEPENDENT-SEGMENTS
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="main",DEFAULT=YES,AUTOSELECT=YES,URI="p1.m3u8"
#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,CODECS="avc1.42c01f,mp4a.40.2",AUDIO="aud"
p0.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=70000,CODECS="mp4a.40.2",AUDIO="aud"
p1.m3u8
M3U
mkdir -p audio_first
"${ff[@]}" -f lavfi -i "testsrc=size=160x90:rate=10:duration=4" $(tone 4) -map 0:v -map 1:a "${small[@]}" -g 20 \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename "audio_first/s%v_%d.ts" \
  -master_pl_name master.m3u8 -var_stream_map "a:0,agroup:aud v:0,agroup:aud" "audio_first/p%v.m3u8"

touch "$out/.complete"
