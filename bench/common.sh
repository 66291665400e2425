# Shared by the bench scripts (sourced): a private work directory removed at exit, with every tool's
# configuration and state inside it, and an nginx on a free loopback port.
#
#   bench_workdir PREFIX      sets $work (mode 755, so nginx workers may read it) and the exit trap
#   bench_free_port           prints a free loopback TCP port
#   bench_start_nginx PORT    starts nginx with $work/nginx.conf and waits until PORT accepts
#   bench_nginx PORT WORKERS CONNECTIONS HTTP [SERVER]
#                             writes $work/nginx.conf serving $work/www on PORT, with the directives
#                             HTTP in its http block and SERVER in its server block, and starts it
#   bench_time_row TIMEFILE SECTION LABEL
#                             prints "SECTION LABEL wall cpu peak-MiB" (tab-separated) from the output
#                             of /usr/bin/time -v
# A script may set $bench_extra_cleanup to a command run at exit before nginx is stopped.

die() { echo "bench: $*" >&2; exit 1; }

bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  chmod 755 "$work"
  nginx_pid=""
  bench_extra_cleanup=${bench_extra_cleanup:-}
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.local/state
  export XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
  mkdir -p "$HOME" "$work/tmp"
}

bench_cleanup() {
  if [ -n "$bench_extra_cleanup" ]; then eval "$bench_extra_cleanup" || true; fi
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

bench_start_nginx() {
  nginx -c "$work/nginx.conf" -p "$work" &
  nginx_pid=$!
  local _
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null && return
    kill -0 "$nginx_pid" 2>/dev/null || die "nginx did not start: $(cat "$work/nginx-error.log")"
    sleep 0.1
  done
  die "nginx does not answer on port $1"
}

bench_nginx() {
  cat >"$work/nginx.conf" <<EOF
worker_processes $2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections $3; }
http {
  $4
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$1;
    root $work/www;
    ${5:-}
  }
}
EOF
  bench_start_nginx "$1"
}

bench_time_row() {
  python3 - "$@" <<'EOF'
import sys
t = {}
for line in open(sys.argv[1]):
    k, _, v = line.strip().rpartition(": ")
    t[k] = v
h, m, s = (["0"] * 3 + t["Elapsed (wall clock) time (h:mm:ss or m:ss)"].split(":"))[-3:]
wall = int(h) * 3600 + int(m) * 60 + float(s)
cpu = float(t["User time (seconds)"]) + float(t["System time (seconds)"])
rss = int(t["Maximum resident set size (kbytes)"]) / 1024
print(f"{sys.argv[2]}\t{sys.argv[3]}\t{wall:.3f}\t{cpu:.3f}\t{rss:.1f}")
EOF
}
