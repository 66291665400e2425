#!/usr/bin/env bash
# Holds the README to what the program does: every option it names must exist,
# and every command it shows is run, against nginx and the program's own RPC
# service on loopback, with the exit status the README states ("# exit status
# N" after a command; 0 otherwise). The README's hosts and ports are rewritten
# to the servers started here; nothing leaves the machine.
#
#   scripts/check-readme.sh BINARY [README]
#
# Exits 77 (skipped) when a server or tool it needs is missing.
set -uo pipefail
bin=$(realpath "$1")
readme=$(realpath "${2:-$(dirname "${BASH_SOURCE[0]}")/../README.md}")

for need in nginx:nginx-light openssl:openssl curl:curl python3:python3 ffmpeg:ffmpeg; do
  command -v "${need%%:*}" >/dev/null || [ -x "/usr/sbin/${need%%:*}" ] || {
    echo "SKIP: needs ${need%%:*} (package ${need#*:})"
    exit 77
  }
done

work=$(mktemp -d)
nginx_pid=""
rpc_pid=""
cleanup() {
  [ -n "$rpc_pid" ] && kill "$rpc_pid" 2>/dev/null && wait "$rpc_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# No configuration file of the user's, and state in the scratch directory.
mkdir -p "$work/home" "$work/run" "$work/www" "$work/temp"
export HOME=$work/home
unset XDG_CONFIG_HOME XDG_STATE_HOME

# Options the README names exist: the help for a name lists it.
for option in $(grep -o -- '--[a-z][a-z0-9-]*' "$readme" | sort -u); do
  name=${option#--}
  "$bin" --help="$name" | grep -q -- "--$name\b" || fail "README names $option, which is no option"
done
for short in $(grep -oE '`-[A-Za-z]( [^`]*)?`' "$readme" | grep -oE '^`-[A-Za-z]' | tr -d '`' | sort -u); do
  "$bin" --help=#all | grep -q -- "^ $short, --" || fail "README names $short, which is no option"
done

read -r p8080 p8081 p8443 p6800 < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout "$work/key.pem" -out "$work/run/server.pem" \
  >/dev/null 2>&1 || { echo "SKIP: openssl cannot make a certificate"; exit 77; }
head -c 300000 /dev/urandom >"$work/www/file.iso"
echo a >"$work/www/a.bin"
echo b >"$work/www/b.bin"
echo hello >"$work/www/hello.txt"
# A short presentation in both forms for the recording examples.
mkdir -p "$work/www/show"
for form in "-f hls -hls_time 1 -hls_playlist_type vod $work/www/show/master.m3u8" \
  "-f dash -seg_duration 1 $work/www/show/manifest.mpd"; do
  # shellcheck disable=SC2086
  ffmpeg -loglevel error -f lavfi -i testsrc=size=320x180:rate=25 -f lavfi -i sine=frequency=440 -t 2 \
    -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac $form </dev/null ||
    { echo "SKIP: ffmpeg cannot make a presentation"; exit 77; }
done

user=""
[ "$(id -u)" -eq 0 ] && user="user root;"
cat >"$work/nginx.conf" <<EOF
daemon off; master_process off; $user
pid $work/nginx.pid; error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/temp; proxy_temp_path $work/temp; fastcgi_temp_path $work/temp;
  uwsgi_temp_path $work/temp; scgi_temp_path $work/temp;
  server { listen 127.0.0.1:$p8080; root $work/www; }
  server { listen 127.0.0.1:$p8081; root $work/www; }
  server { listen 127.0.0.1:$p8443 ssl; root $work/www;
           ssl_certificate $work/run/server.pem; ssl_certificate_key $work/key.pem; }
}
EOF
nginx=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!

"$bin" --enable-rpc --rpc-secret=TEXT --rpc-listen-port="$p6800" >"$work/rpc.log" 2>&1 &
rpc_pid=$!

# Both listen within a generous bound, or the check cannot run.
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$p8080/a.bin" && curl -s -o /dev/null "http://127.0.0.1:$p6800/" \
    && break
  sleep 0.1
done

# The README's commands: indented lines, joined where they end in a backslash.
commands=$(awk '
  /^    / { line = substr($0, 5); if (pending != "") line = pending " " line; pending = "" }
  /^    / && line ~ /\\$/ { sub(/\\$/, "", line); pending = line; next }
  /^    / { print line }' "$readme")

ran=0
while IFS= read -r command; do
  # Usage lines show the syntax; the scripts build and test the tree (run by CI).
  case "$command" in
    *"[OPTIONS]"* | ./scripts/*) continue ;;
  esac
  expected=0
  if [[ $command =~ \#\ exit\ status\ ([0-9]+) ]]; then expected=${BASH_REMATCH[1]}; fi
  line=${command%%#*}
  line=${line//127.0.0.1:8080/127.0.0.1:$p8080}
  line=${line//127.0.0.1:8081/127.0.0.1:$p8081}
  line=${line//127.0.0.1:8443/127.0.0.1:$p8443}
  line=${line//127.0.0.1:6800/127.0.0.1:$p6800}
  line=${line/#tovrell /\"\$bin\" }
  out=$(cd "$work/run" && eval "$line" 2>&1 </dev/null)
  status=$?
  ran=$((ran + 1))
  if [ "$status" -ne "$expected" ]; then
    fail "\`$command\` ended with status $status, not $expected:"
    echo "$out" | sed 's/^/    /'
  elif [[ $line == curl* ]] && [[ $out != *'"result"'* ]]; then
    fail "\`$command\` got no result: $out"
  fi
done <<<"$commands"

[ "$ran" -gt 0 ] || fail "no command found in $readme"
echo "$ran README commands run, $failures failure(s)"
[ "$failures" -eq 0 ]
