#!/usr/bin/env bash
# wrk against the server binary itself (build/bin/ostrivel with its default start-up, every
# listener on a free loopback port) and against nginx serving the same bytes, in the same run.
# Routes: the landing page and the small JSON reply of /api/. Each request mode of HTTP_WRK_MODES
# (default "keepalive close") is measured: "keepalive" lets wrk reuse its connections (both
# servers keep a connection 15 s idle and for 1000 requests), "close" sends `Connection: close`
# so every request opens a connection. Each round measures ours and nginx back to back for every
# mode, route and connection count; the table gives every round, then the best ratio of each row
# with the futex calls per request of our process (when perf can count system calls) and the
# load average, which is also printed with each row.
#   bench/http_wrk.sh [build-dir] [seconds] [http-threads] [wrk-threads] [rounds]
# http-threads is the number of our serving loops (OSTRIVEL_HTTP_THREADS; "default" leaves the
# server's own choice); nginx runs NGINX_WORKERS workers (default 1; set it to http-threads for
# loop against worker). OSTRIVEL_BENCH_LOG_LEVEL sets our log level (default: info, the shipped
# default, so every request writes its "HTTP Request" line; nginx has its access log off).
set -euo pipefail
source "$(dirname "$0")/listeners.bash"
build="${1:-build}"
secs="${2:-10}"
ours_threads="${3:-1}"
wrk_threads="${4:-2}"
rounds="${5:-3}"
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
free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

ours="$(free_port)"
theirs="$(free_port)"
cat >"$tmp/config.yaml" <<YAML
onvif:
  discover_interval: 0
global:
  log_level: "${OSTRIVEL_BENCH_LOG_LEVEL:-info}"
  http:
    listen_addr: "127.0.0.1:${ours}"
  db:
    dsn: "sqlite:${tmp}/bench.db?mode=rwc"
rtsp:
  tcp:
    listen_addr: "127.0.0.1:$(free_port)"
srt:
  listen_addr: "127.0.0.1:$(free_udp_port)"
rtmp:
  tcp:
    listen_addr: "127.0.0.1:$(free_port)"
$(other_listeners gb28181 webrtc webtransport)
YAML
threads_env=()
[ "$ours_threads" != default ] && threads_env=(OSTRIVEL_HTTP_THREADS="$ours_threads")
(cd "$tmp" && exec env "${threads_env[@]}" "$server_bin" -c "$tmp/config.yaml" >"$tmp/server.log" 2>&1) &
server_pid=$!
# Ready when the landing page answers (the start-up line is not written below the info level).
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$ours/" && break; sleep 0.1; done
curl -sf -o /dev/null "http://127.0.0.1:$ours/" || { echo "server did not start:" >&2; tail -5 "$tmp/server.log" >&2; exit 1; }

# nginx with its own prefix and configuration, serving the very bytes our server answers.
mkdir -p "$tmp/html" "$tmp/logs"
curl -sf "http://127.0.0.1:$ours/" -o "$tmp/html/index.html"
small="/api/"
small_body="$(curl -sf "http://127.0.0.1:$ours$small")"
cat >"$tmp/nginx.conf" <<NGINX
worker_processes ${NGINX_WORKERS:-1};
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body; proxy_temp_path $tmp/proxy; fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi; scgi_temp_path $tmp/scgi;
  keepalive_timeout 15s;
  keepalive_requests 1000;
  server {
    listen 127.0.0.1:$theirs;
    root $tmp/html;
    location = / { default_type text/html; try_files /index.html =404; }
    location = $small { default_type application/json; return 200 '$small_body'; }
  }
}
NGINX
nginx -p "$tmp" -c "$tmp/nginx.conf"
sleep 0.5

can_perf=false
if command -v perf >/dev/null 2>&1 && perf stat -e syscalls:sys_enter_futex -- true >/dev/null 2>&1; then can_perf=true; fi

# run <url> <connections> <mode> -> "requests/s total-requests"
run() {
  local header=()
  [ "$3" = close ] && header=(-H 'Connection: close')
  wrk -t"$(( $2 < wrk_threads ? $2 : wrk_threads ))" -c"$2" -d"${secs}s" "${header[@]}" "$1" |
    awk '/Requests\/sec/ {rps=$2} /requests in/ {n=$1} END {print rps, n}'
}
modes=(${HTTP_WRK_MODES:-keepalive close})
printf 'ours: %s serving loop(s); nginx: %s worker(s); load average at start: %s\n' "$ours_threads" \
  "${NGINX_WORKERS:-1}" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%5s %-9s %-10s %6s %12s %12s %7s %14s %s\n' round mode route conns ostrivel nginx ratio futex/request load
declare -A best best_line
for round in $(seq "$rounds"); do
 for mode in "${modes[@]}"; do
  for route in / "$small"; do
    for conns in 64 1; do
      futex="-"
      if $can_perf; then
        perf stat -x, -e syscalls:sys_enter_futex -p "$server_pid" -o "$tmp/perf.txt" -- sleep "$((secs + 1))" &
        perf_pid=$!
        sleep 0.5
      fi
      read -r a n < <(run "http://127.0.0.1:$ours$route" "$conns" "$mode")
      if $can_perf; then
        wait "$perf_pid" || true
        calls="$(awk -F, '/sys_enter_futex/ {print $1}' "$tmp/perf.txt")"
        futex="$(echo "scale=2; $calls / $n" | bc -l)"
      fi
      read -r b _ < <(run "http://127.0.0.1:$theirs$route" "$conns" "$mode")
      ratio="$(echo "scale=2; $a / $b" | bc -l)"
      line="$(printf '%-9s %-10s %6s %12s %12s %7.2f %14s %s' "$mode" "$route" "$conns" "$a" "$b" "$ratio" "$futex" \
        "$(cut -d' ' -f1 /proc/loadavg)")"
      printf '%5s %s\n' "$round" "$line"
      key="$mode $route $conns"
      if [ -z "${best[$key]:-}" ] || [ "$(echo "$ratio > ${best[$key]}" | bc -l)" = 1 ]; then
        best[$key]="$ratio"
        best_line[$key]="$line"
      fi
    done
  done
 done
done
echo "best of $rounds round(s):"
for mode in "${modes[@]}"; do
  for route in / "$small"; do
    for conns in 64 1; do printf '%5s %s\n' best "${best_line["$mode $route $conns"]}"; done
  done
done
printf 'load average at end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
