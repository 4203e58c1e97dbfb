#!/usr/bin/env bash
# HLS delivery benchmark: one ffmpeg publisher (2 Mbit/s H.264+AAC over RTMP) and N HLS players
# (wrk connections asking for the playlist and its newest segments, one playlist in six requests) against our
# server, then against nginx serving the same segment files from disk (sendfile, keep-alive), in
# the same run; wrk reuses its connections with both. Prints each server's CPU seconds per
# delivered gigabit, their ratio and the load average of each round. Loopback only.
#   bench/hls_load.sh [build-dir] [players] [seconds] [rounds]
# HLS_PERF=<file> records a call-graph profile of our server through its first round (perf record -g).
set -euo pipefail
source "$(dirname "$0")/listeners.bash"
build="${1:-build}"
players="${2:-500}"
secs="${3:-15}"
rounds="${4:-2}"
bin="$(realpath "$build/bin/ostrivel")"
tmp="$(mktemp -d /tmp/ostrivel-hls-bench.XXXXXX)"
chmod 755 "$tmp"  # nginx workers run as another user
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }

http_port="$(free_port)"; rtmp_port="$(free_port)"; nginx_port="$(free_port)"
cat >"$tmp/ostrivel.yaml" <<YAML
onvif:
  discover_interval: 0
global:
  loglevel: warn
  http:
    listen_addr: "127.0.0.1:${http_port}"
  db:
    dsn: ""
rtmp:
  tcp:
    listen_addr: "127.0.0.1:${rtmp_port}"
srt:
  enable: false
$(other_listeners gb28181 webrtc rtsp webtransport)
YAML
(cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/ostrivel.log" 2>&1) &
server=$!; pids+=("$server")
sleep 1.5
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=1280x720:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t $((secs * 2 * rounds + 40)) -c:v libx264 -preset veryfast -b:v 2000k -maxrate 2000k -bufsize 2000k -g 60 -pix_fmt yuv420p \
  -c:a aac -b:a 96k -f flv "rtmp://127.0.0.1:${rtmp_port}/live/bench" >"$tmp/publish.log" 2>&1 &
pids+=("$!")
# Players need a few segments before the load starts.
for i in $(seq 300); do
  n="$(curl -s --max-time 20 "http://127.0.0.1:${http_port}/hls/live/bench/index.m3u8" | grep -c '\.ts$' || true)"
  [ "$n" -ge 3 ] && break
  sleep 0.2
done

cat >"$tmp/player.lua" <<'LUA'
-- The connections of a wrk thread share one script state, so the mix of requests is fixed here
-- rather than left to the order in which replies arrive (a fast playlist reply would otherwise
-- restart every connection's round and tilt the mix towards playlists): of every six requests one
-- is the playlist and five are the newest segments it listed, the same for both servers.
local segs, n = {}, 0
request = function()
  n = n + 1
  local k = n % 6
  if #segs == 0 or k == 1 then return wrk.format("GET", base .. "index.m3u8") end
  local back = (k + 4) % 6  -- 0 .. 4
  return wrk.format("GET", base .. segs[#segs - (back % #segs)])
end
response = function(status, headers, body)
  if status == 200 and body:sub(1, 7) == "#EXTM3U" then
    local list = {}
    for line in body:gmatch("[^\n]+") do if line:match("%.ts$") then list[#list + 1] = line end end
    if #list > 0 then segs = list end
  end
end
LUA

cat >"$tmp/nginx.conf" <<NGINX
worker_processes 4;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off; sendfile on; tcp_nopush on;
  client_body_temp_path $tmp/body; proxy_temp_path $tmp/proxy; fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi; scgi_temp_path $tmp/scgi;
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
  keepalive_timeout 15s; keepalive_requests 1000;
  server { listen 127.0.0.1:${nginx_port}; root $tmp; location /hls/ { add_header Cache-Control no-cache; } }
}
NGINX
nginx -p "$tmp" -c "$tmp/nginx.conf"
sleep 0.5

measure() {  # <name> <port> <pids of the server processes...>
  local name="$1" port="$2"; shift 2
  local t0=0 t1=0 p
  for p in "$@"; do t0=$((t0 + $(cpu_ticks "$p"))); done
  local out
  out="$(wrk -t4 -c"$players" -d"${secs}s" -s "$tmp/player.lua" "http://127.0.0.1:${port}/" \
    -- 2>&1 <<<"" || true)"
  for p in "$@"; do t1=$((t1 + $(cpu_ticks "$p"))); done
  python3 - "$name" "$players" "$secs" "$t0" "$t1" "$out" <<'PY'
import os, re, sys
name, n, secs, t0, t1, out = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
m = re.search(r"(\d+) requests in [\d.]+\w+, ([\d.]+)(\w+) read", out)
if not m:
    print(f"{name:8s} no result: {out.strip()[:200]}"); sys.exit(0)
unit = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3, "TB": 1024**4}[m.group(3)]
total = float(m.group(2)) * unit
cpu = (t1 - t0) / os.sysconf("SC_CLK_TCK")
gbit = total * 8 / 1e9
errs = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
print(f"{name:8s} players={n} requests={m.group(1)} delivered={gbit:.1f}Gbit rate={gbit / secs:.2f}Gbit/s "
      f"cpu={cpu:.2f}s cpu_per_gbit={cpu / max(gbit, 1e-9):.3f}s non2xx={errs.group(1) if errs else 0}")
print(f"{cpu / max(gbit, 1e-9):.4f}", file=open(os.environ["HLS_RESULT"], "w"))
PY
}

# The Lua script reads the playlist path from a global set on the command line.
sed -i "1i base = '/hls/live/bench/'" "$tmp/player.lua"
for round in $(seq "$rounds"); do
  echo "round $round, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  perf_pid=""
  if [ -n "${HLS_PERF:-}" ] && [ "$round" = 1 ]; then
    perf record -q -g -p "$server" -o "$HLS_PERF" -- sleep "$secs" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  HLS_RESULT="$tmp/ours.txt" measure ostrivel "$http_port" "$server"
  [ -n "$perf_pid" ] && { wait "$perf_pid" || true; }
  HLS_RESULT="$tmp/nginx.txt" measure nginx "$nginx_port" $(pgrep -P "$(cat "$tmp/nginx.pid")") "$(cat "$tmp/nginx.pid")"
  if [ -s "$tmp/ours.txt" ] && [ -s "$tmp/nginx.txt" ]; then
    printf 'round %s: cpu_per_gbit ratio ours/nginx %.2f, load average %s\n' "$round" \
      "$(echo "$(cat "$tmp/ours.txt") / $(cat "$tmp/nginx.txt")" | bc -l)" "$(cut -d' ' -f1 /proc/loadavg)"
  fi
  rm -f "$tmp/ours.txt" "$tmp/nginx.txt"
done
