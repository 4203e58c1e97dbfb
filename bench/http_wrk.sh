#!/usr/bin/env bash
# wrk against the HTTP server (landing page and a small JSON route) and against nginx serving the
# same bytes on the same machine in the same run; prints requests/s and the ratio.
#   bench/http_wrk.sh [build-dir] [seconds] [connections] [threads]
set -euo pipefail
build="${1:-build}"
secs="${2:-10}"
conns="${3:-64}"
threads="${4:-4}"
server_bin="$(realpath "$build/bench/http_bench_server")"
tmp="$(mktemp -d /tmp/ostrivel-wrk.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

ours="$(free_port)"
theirs="$(free_port)"
"$server_bin" "127.0.0.1:$ours" "$threads" >"$tmp/server.log" 2>&1 &
pids+=("$!")

# nginx with its own prefix and configuration, serving the very bytes our server answers.
mkdir -p "$tmp/html/api" "$tmp/logs"
for i in $(seq 50); do curl -s "http://127.0.0.1:$ours/" -o "$tmp/html/index.html" && break; sleep 0.1; done
curl -s "http://127.0.0.1:$ours/api/ping" -o "$tmp/html/api/ping"
cat >"$tmp/nginx.conf" <<NGINX
worker_processes $threads;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body; proxy_temp_path $tmp/proxy; fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi; scgi_temp_path $tmp/scgi;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$theirs;
    root $tmp/html;
    location = / { default_type text/html; try_files /index.html =404; }
    location = /api/ping { default_type application/json; }
  }
}
NGINX
nginx -p "$tmp" -c "$tmp/nginx.conf"
sleep 0.5

run() {  # run <url> -> requests/s
  wrk -t"$threads" -c"$conns" -d"${secs}s" -H 'Connection: close' "$1" | awk '/Requests\/sec/ {print $2}'
}
printf '%-12s %14s %14s %8s\n' route ostrivel nginx ratio
for route in / /api/ping; do
  a="$(run "http://127.0.0.1:$ours$route")"
  b="$(run "http://127.0.0.1:$theirs$route")"
  printf '%-12s %14s %14s %8.2f\n' "$route" "$a" "$b" "$(echo "$a / $b" | bc -l)"
done
