# Shared by the bench scripts (sourced): a private work directory removed at exit, with every tool's
# configuration and state inside it, and an nginx on a free loopback port.
#
#   bench_workdir PREFIX      sets $work (mode 755, so nginx workers may read it) and the exit trap
#   bench_free_port           prints a free loopback TCP port
#   bench_start_nginx PORT    starts nginx with $work/nginx.conf and waits until PORT accepts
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
