#!/usr/bin/env bash
# wrk against the server binary itself (build/bin/ostrivel with its default start-up, every
# listener on a free loopback port) and against nginx with one worker serving the same bytes, in
# the same run; `Connection: close` as the server closes after each reply. Prints requests/s per
# route and connection count, the ratio, and (when perf can count system calls) the futex calls
# per request of our process.
#   bench/http_wrk.sh [build-dir] [seconds] [http-threads] [wrk-threads]
# http-threads is the number of our serving loops (OSTRIVEL_HTTP_THREADS); nginx runs NGINX_WORKERS
# workers (default 1; set it to http-threads for thread against worker).
# OSTRIVEL_BENCH_LOG_LEVEL sets our log level (default: info, the shipped default).
set -euo pipefail
build="${1:-build}"
secs="${2:-10}"
ours_threads="${3:-1}"
wrk_threads="${4:-2}"
server_bin="$(realpath "$build/bin/ostrivel")"
tmp="$(mktemp -d /tmp/ostrivel-wrk.XXXXXX)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

ours="$(free_port)"
theirs="$(free_port)"
cat >"$tmp/config.yaml" <<YAML
global:
  log_level: "${OSTRIVEL_BENCH_LOG_LEVEL:-info}"
  http:
    listen_addr: "127.0.0.1:${ours}"
  db:
    dsn: "sqlite:${tmp}/bench.db?mode=rwc"
rtmp:
  tcp:
    listen_addr: "127.0.0.1:$(free_port)"
YAML
(cd "$tmp" && OSTRIVEL_HTTP_THREADS="$ours_threads" exec "$server_bin" -c "$tmp/config.yaml" >"$tmp/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 100); do grep -q "Server started" "$tmp/server.log" 2>/dev/null && break; sleep 0.1; done

# nginx with its own prefix and configuration, serving the very bytes our server answers: the
# landing page, and the small reply of a path nothing is registered under.
mkdir -p "$tmp/html" "$tmp/logs"
curl -s "http://127.0.0.1:$ours/" -o "$tmp/html/index.html"
small="/api/ping"
small_body="$(curl -s "http://127.0.0.1:$ours$small")"
cat >"$tmp/nginx.conf" <<NGINX
worker_processes ${NGINX_WORKERS:-1};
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
    location = $small { default_type text/plain; return 404 "$small_body"; }
  }
}
NGINX
nginx -p "$tmp" -c "$tmp/nginx.conf"
sleep 0.5

can_perf=false
if command -v perf >/dev/null 2>&1 && perf stat -e syscalls:sys_enter_futex -- true >/dev/null 2>&1; then can_perf=true; fi

# run <url> <connections> -> "requests/s total-requests"
run() {
  wrk -t"$(( $2 < wrk_threads ? $2 : wrk_threads ))" -c"$2" -d"${secs}s" -H 'Connection: close' "$1" |
    awk '/Requests\/sec/ {rps=$2} /requests in/ {n=$1} END {print rps, n}'
}
printf 'ours: %s serving loop(s); nginx: %s worker(s)\n' "$ours_threads" "${NGINX_WORKERS:-1}"
printf '%-10s %6s %12s %12s %7s %14s\n' route conns ostrivel nginx ratio futex/request
for route in / "$small"; do
  for conns in 64 1; do
    futex="-"
    if $can_perf; then
      perf stat -x, -e syscalls:sys_enter_futex -p "$server_pid" -o "$tmp/perf.txt" -- sleep "$((secs + 1))" &
      perf_pid=$!
      sleep 0.5
    fi
    read -r a n < <(run "http://127.0.0.1:$ours$route" "$conns")
    if $can_perf; then
      wait "$perf_pid" || true
      calls="$(awk -F, '/sys_enter_futex/ {print $1}' "$tmp/perf.txt")"
      futex="$(echo "scale=2; $calls / $n" | bc -l)"
    fi
    read -r b _ < <(run "http://127.0.0.1:$theirs$route" "$conns")
    printf '%-10s %6s %12s %12s %7.2f %14s\n' "$route" "$conns" "$a" "$b" "$(echo "$a / $b" | bc -l)" "$futex"
  done
done
