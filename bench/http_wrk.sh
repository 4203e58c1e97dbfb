#!/usr/bin/env bash
# wrk against the server binary itself (build/bin/ostrivel with its default start-up, every
# listener on a free loopback port) and against nginx serving the same bytes, in the same run.
# With HTTP_WRK_BASELINE=<build-dir> a second build of the server (its bin/ostrivel, an older
# commit's say) runs beside them with the same start-up and is measured in every round too, so a
# change is judged against the build before it on the same machine load.
# Routes: the landing page and the small JSON reply of /api/. Each request mode of HTTP_WRK_MODES
# (default "keepalive close") is measured: "keepalive" lets wrk reuse its connections (both
# servers keep a connection 15 s idle and for 1000 requests), "close" sends `Connection: close`
# so every request opens a connection.
#   bench/http_wrk.sh [build-dir] [seconds] [http-threads] [wrk-threads] [rounds]
# http-threads is the number of our serving loops (OSTRIVEL_HTTP_THREADS; "default" leaves the
# server's own choice); nginx runs NGINX_WORKERS workers (default: as many as our loops, so a loop
# is compared with a worker). OSTRIVEL_BENCH_LOG_LEVEL sets our log level (default: info, the
# shipped default, so every request writes its "HTTP Request" line; nginx has its access log off).
#
# HTTP_WRK_ROUTES and HTTP_WRK_CONNS (default "64 1") narrow the cases.
#
# Like with like: both servers run on the same cores (HTTP_WRK_SERVER_CPUS, default from core 2
# one core per loop and one more, when the loops are given: our process has threads beside its
# loops, such as the log writer, which nginx with its access log off has not; nginx's workers
# can use no more than one core each) and wrk always on the same other cores
# (HTTP_WRK_CLIENT_CPUS, default the next wrk-threads cores); "none" leaves either unpinned.
# Every measurement is preceded by HTTP_WRK_WARM seconds (default 1) of the same load that are
# not counted. Each case (mode, route, connections) is measured `rounds` times (default 5) of
# `seconds` (default 4), ours and nginx back to back in an order that alternates from round to
# round, so a drift of the machine's load falls on both; the summary gives, per case, the median
# of the rounds' ratios with their spread and the load average of each round. With HTTP_WRK_COUNT=1 a last round counts the system calls per
# request of every server, and of them the futex calls (perf, all counted the same way; the count
# slows the counted process, so those rounds are not among the ratios).
set -euo pipefail
source "$(dirname "$0")/listeners.bash"
build="${1:-build}"
secs="${2:-4}"
ours_threads="${3:-1}"
wrk_threads="${4:-2}"
rounds="${5:-5}"
server_bin="$(realpath "$build/bin/ostrivel")"
base_bin=""
[ -n "${HTTP_WRK_BASELINE:-}" ] && base_bin="$(realpath "$HTTP_WRK_BASELINE/bin/ostrivel")"
tmp="$(mktemp -d /tmp/ostrivel-wrk.XXXXXX)"
server_pid=""
base_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$base_pid" ] && kill "$base_pid" 2>/dev/null || true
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
# config <dir> <http-port>: the server's configuration, every listener on a free port.
config() {
  cat <<YAML
onvif:
  discover_interval: 0
global:
  log_level: "${OSTRIVEL_BENCH_LOG_LEVEL:-info}"
  http:
    listen_addr: "127.0.0.1:${2}"
  db:
    dsn: "sqlite:${1}/bench.db?mode=rwc"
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
}
if [ "$ours_threads" = default ]; then loops=0; else loops="$ours_threads"; fi
workers="${NGINX_WORKERS:-$(( loops > 0 ? loops : 1 ))}"
# With the server's own choice of loops neither side is pinned unless asked.
if (( loops > 0 )); then
  server_cpus="${HTTP_WRK_SERVER_CPUS:-2-$(( 2 + loops ))}"
  client_cpus="${HTTP_WRK_CLIENT_CPUS:-$(( 3 + loops ))-$(( 2 + loops + wrk_threads ))}"
else
  server_cpus="${HTTP_WRK_SERVER_CPUS:-none}"
  client_cpus="${HTTP_WRK_CLIENT_CPUS:-none}"
fi
# A default range past the machine's last core would pin wrk to fewer cores than its threads, and
# the summary would name cores it never ran on: the range stops at the last core, and wrk runs
# unpinned when none is left for it.
last_cpu=$(( $(nproc) - 1 ))
if [ -z "${HTTP_WRK_CLIENT_CPUS:-}" ] && [ "$client_cpus" != none ]; then
  first="${client_cpus%-*}"
  end="${client_cpus#*-}"
  if (( first > last_cpu )); then client_cpus=none
  elif (( end > last_cpu )); then client_cpus="$first-$last_cpu"
  fi
fi
pin_server=()
pin_client=()
[ "$server_cpus" != none ] && pin_server=(taskset -c "$server_cpus")
[ "$client_cpus" != none ] && pin_client=(taskset -c "$client_cpus")
threads_env=()
[ "$ours_threads" != default ] && threads_env=(OSTRIVEL_HTTP_THREADS="$ours_threads")
# start <binary> <dir> <http-port>: starts a server in <dir>; its pid in $started.
start() {
  mkdir -p "$2"
  config "$2" "$3" >"$2/config.yaml"
  (cd "$2" && exec "${pin_server[@]}" env "${threads_env[@]}" "$1" -c "$2/config.yaml" >"$2/server.log" 2>&1) &
  started=$!
  # Ready when the landing page answers (the start-up line is not written below the info level).
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$3/" && break; sleep 0.1; done
  curl -sf -o /dev/null "http://127.0.0.1:$3/" || { echo "server did not start:" >&2; tail -5 "$2/server.log" >&2; exit 1; }
}
start "$server_bin" "$tmp/ours" "$ours"
server_pid=$started
base=""
if [ -n "$base_bin" ]; then
  base="$(free_port)"
  start "$base_bin" "$tmp/base" "$base"
  base_pid=$started
fi

# nginx with its own prefix and configuration, serving the very bytes our server answers.
mkdir -p "$tmp/html" "$tmp/logs"
curl -sf "http://127.0.0.1:$ours/" -o "$tmp/html/index.html"
small="/api/"
small_body="$(curl -sf "http://127.0.0.1:$ours$small")"
cat >"$tmp/nginx.conf" <<NGINX
worker_processes ${workers};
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
"${pin_server[@]}" nginx -p "$tmp" -c "$tmp/nginx.conf"
sleep 0.5
nginx_pids="$(cat "$tmp/nginx.pid")"
for c in $(cat /proc/"$nginx_pids"/task/*/children); do nginx_pids="$nginx_pids,$c"; done

# run <url> <connections> <mode> <seconds> -> "requests/s total-requests"
run() {
  local header=()
  [ "$3" = close ] && header=(-H 'Connection: close')
  "${pin_client[@]}" wrk -t"$(( $2 < wrk_threads ? $2 : wrk_threads ))" -c"$2" -d"${4}s" "${header[@]}" "$1" |
    awk '/Requests\/sec/ {rps=$2} /requests in/ {n=$1} END {print rps, n}'
}
# measure <url> <connections> <mode> -> requests/s after an uncounted warm-up
measure() {
  [ "${HTTP_WRK_WARM:-1}" != 0 ] && run "$1" "$2" "$3" "${HTTP_WRK_WARM:-1}" >/dev/null
  run "$1" "$2" "$3" "$secs" | cut -d' ' -f1
}
load() { cut -d' ' -f1 /proc/loadavg; }
modes=(${HTTP_WRK_MODES:-keepalive close})
routes=(${HTTP_WRK_ROUTES:-/ $small})
conn_counts=(${HTTP_WRK_CONNS:-64 1})
printf 'ours: %s serving loop(s); nginx: %s worker(s); servers on cores %s, wrk on cores %s\n' "$ours_threads" \
  "$workers" "$server_cpus" "$client_cpus"
[ -n "$base" ] && printf 'baseline: %s\n' "$base_bin"
printf 'load average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "$base" ]; then
  printf '%5s %-9s %-10s %6s %12s %12s %12s %7s %7s %s\n' round mode route conns ostrivel baseline nginx ratio "vs base" load
else
  printf '%5s %-9s %-10s %6s %12s %12s %7s %s\n' round mode route conns ostrivel nginx ratio load
fi
declare -A ratios loads base_ratios base_ratios_nginx
for round in $(seq "$rounds"); do
 for mode in "${modes[@]}"; do
  for route in "${routes[@]}"; do
    for conns in "${conn_counts[@]}"; do
      c=""
      if (( round % 2 )); then
        a="$(measure "http://127.0.0.1:$ours$route" "$conns" "$mode")"
        [ -n "$base" ] && c="$(measure "http://127.0.0.1:$base$route" "$conns" "$mode")"
        b="$(measure "http://127.0.0.1:$theirs$route" "$conns" "$mode")"
      else
        b="$(measure "http://127.0.0.1:$theirs$route" "$conns" "$mode")"
        [ -n "$base" ] && c="$(measure "http://127.0.0.1:$base$route" "$conns" "$mode")"
        a="$(measure "http://127.0.0.1:$ours$route" "$conns" "$mode")"
      fi
      ratio="$(echo "scale=3; $a / $b" | bc -l)"
      l="$(load)"
      key="$mode $route $conns"
      if [ -n "$base" ]; then
        vs="$(echo "scale=3; $a / $c" | bc -l)"
        printf '%5s %-9s %-10s %6s %12s %12s %12s %7.2f %7.2f %s\n' "$round" "$mode" "$route" "$conns" "$a" "$c" "$b" \
          "$ratio" "$vs" "$l"
        base_ratios[$key]="${base_ratios[$key]:-} $vs"
        base_ratios_nginx[$key]="${base_ratios_nginx[$key]:-} $(echo "scale=3; $c / $b" | bc -l)"
      else
        printf '%5s %-9s %-10s %6s %12s %12s %7.2f %s\n' "$round" "$mode" "$route" "$conns" "$a" "$b" "$ratio" "$l"
      fi
      ratios[$key]="${ratios[$key]:-} $ratio"
      loads[$key]="${loads[$key]:-} $l"
    done
  done
 done
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; printf "median %.2f  range %.2f-%.2f", m, v[1], v[NR]}'; }
echo "median ratio of $rounds round(s) (ours / nginx), range, load averages of the rounds:"
for mode in "${modes[@]}"; do
  for route in "${routes[@]}"; do
    for conns in "${conn_counts[@]}"; do
      key="$mode $route $conns"
      printf '%-9s %-10s %6s %s   [load%s]\n' "$mode" "$route" "$conns" "$(median ${ratios[$key]})" "${loads[$key]}"
    done
  done
done
if [ -n "$base" ]; then
  echo "median ratio of $rounds round(s), ours / baseline and baseline / nginx:"
  for mode in "${modes[@]}"; do
    for route in "${routes[@]}"; do
      for conns in "${conn_counts[@]}"; do
        key="$mode $route $conns"
        printf '%-9s %-10s %6s ours/baseline %s   baseline/nginx %s\n' "$mode" "$route" "$conns" \
          "$(median ${base_ratios[$key]})" "$(median ${base_ratios_nginx[$key]})"
      done
    done
  done
fi

if [ "${HTTP_WRK_COUNT:-0}" = 1 ]; then
  if ! perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_futex -- true >/dev/null 2>&1; then
    echo "system call count: perf cannot count system calls here"
  else
    # The futex calls are those of locks that wait: what a lock shared by the serving loops costs
    # shows there whatever the machine's load.
    echo "system calls per request, of them futex (perf, counted for every server alike):"
    # count <url> <connections> <mode> <pids> -> "calls futex" per request
    count() {
      perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_futex -p "$4" -o "$tmp/perf.txt" -- \
        sleep "$((secs + 1))" &
      local perf_pid=$!
      sleep 0.5
      local n
      n="$(run "$1" "$2" "$3" "$secs" | cut -d' ' -f2)"
      wait "$perf_pid" || true
      printf '%s %s' "$(echo "scale=2; $(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$tmp/perf.txt") / $n" | bc -l)" \
        "$(echo "scale=3; $(awk -F, '/sys_enter_futex/ {print $1}' "$tmp/perf.txt") / $n" | bc -l)"
    }
    for mode in "${modes[@]}"; do
      for route in "${routes[@]}"; do
        for conns in "${conn_counts[@]}"; do
          line="$(printf '%-9s %-10s %6s ostrivel %-12s' "$mode" "$route" "$conns" \
            "$(count "http://127.0.0.1:$ours$route" "$conns" "$mode" "$server_pid")")"
          [ -n "$base" ] && line="$line baseline $(printf '%-12s' "$(count "http://127.0.0.1:$base$route" "$conns" "$mode" "$base_pid")")"
          printf '%s nginx %-12s   [load %s]\n' "$line" "$(count "http://127.0.0.1:$theirs$route" "$conns" "$mode" "$nginx_pids")" \
            "$(load)"
        done
      done
    done
  fi
fi
printf 'load average at end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
