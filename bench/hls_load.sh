#!/usr/bin/env bash
# HLS delivery benchmark: one ffmpeg publisher (2 Mbit/s H.264+AAC over RTMP) and N HLS players
# (wrk connections asking for the playlist and its newest segments, one playlist in six requests) against our
# server, then against nginx serving the same segment files from disk (sendfile, keep-alive), in
# the same run; wrk reuses its connections with both. Prints each server's CPU seconds per
# delivered gigabit, their ratio and the load average of each round. Loopback only.
# The figures are taken over a steady window of <seconds> that begins HLS_WARM seconds (default 5)
# after the players start, when every player has connected and fetched its first playlist: the
# server's CPU time and the bytes the players acknowledged on its connections (from the kernel).
# The figures over wrk's whole run, the start included, are printed next to them.
# Both servers serve with the same number of threads (nginx gets one worker per serving loop of
# ours: one per two CPUs, 1 to 8) and neither writes a line per request: ours runs at log level
# warn (at its default, info, it logs every request) and nginx with its access log off.
#   bench/hls_load.sh [build-dir] [players] [seconds] [rounds]
# HLS_PERF=<file> records a call-graph profile of our server over its first steady window (perf record -g),
# HLS_PERF_PEER=<file> the same of nginx.
set -euo pipefail
source "$(dirname "$0")/listeners.bash"
build="${1:-build}"
players="${2:-500}"
secs="${3:-15}"
rounds="${4:-2}"
warm="${HLS_WARM:-5}"
bin="$(realpath "$build/bin/ostrivel")"
tmp="$(mktemp -d /tmp/ostrivel-hls-bench.XXXXXX)"
chmod 755 "$tmp"  # nginx workers run as another user
pids=()
tracker=""
cleanup() {
  [ -n "$tracker" ] && kill "$tracker" 2>/dev/null || true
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
  -t $(((warm + secs + 2) * 2 * rounds + 40)) -c:v libx264 -preset veryfast -b:v 2000k -maxrate 2000k -bufsize 2000k -g 60 -pix_fmt yuv420p \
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
-- rather than left to the order in which replies arrive: of every six requests one is the playlist
-- and five are the newest segments it lists, the same for both servers. Replies are not handed to
-- the script: a response() function makes wrk gather every body for it, growing each connection's
-- buffer a kilobyte at a time, which with thousands of players costs wrk more than the servers'
-- whole work and leaves the players far below full rate. The newest segment names come instead
-- from a file that a tracker rewrites from the server's playlist twice a second.
local segs, n, loaded = {}, 0, -1
local function reload()
  local f = io.open(list_file, "r")
  if not f then return end
  local list = {}
  for line in f:lines() do if line:match("%.ts$") then list[#list + 1] = line end end
  f:close()
  if #list > 0 then segs = list end
end
request = function()
  n = n + 1
  local now = os.time()
  if now ~= loaded then loaded = now; reload() end
  local k = n % 6
  if #segs == 0 or k == 1 then return wrk.format("GET", base .. "index.m3u8") end
  local back = (k + 4) % 6  -- 0 .. 4
  return wrk.format("GET", base .. segs[#segs - (back % #segs)])
end
LUA
cat >"$tmp/tracker.py" <<'PY'
import os, sys, time, urllib.request
url, out = sys.argv[1], sys.argv[2]
while True:
    try:
        body = urllib.request.urlopen(url, timeout=5).read().decode()
        names = [line for line in body.splitlines() if line.endswith(".ts")]
        if names:
            with open(out + ".tmp", "w") as f:
                f.write("\n".join(names) + "\n")
            os.replace(out + ".tmp", out)
    except Exception:
        pass
    time.sleep(0.5)
PY

# As many workers as our server has serving loops (serve_loop_count() with no setting).
workers=$(( $(nproc) / 2 )); [ "$workers" -lt 1 ] && workers=1; [ "$workers" -gt 8 ] && workers=8
cat >"$tmp/nginx.conf" <<NGINX
worker_processes ${workers};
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

ticks() { local t=0 p; for p in "$@"; do t=$((t + $(cpu_ticks "$p"))); done; echo "$t"; }
# Bytes the players have acknowledged on the server's connections open now (the kernel's count,
# the same for both servers whatever call sent them).
acked() {
  ss -tinH state established "( sport = :$1 )" |
    python3 -c 'import re, sys; print(sum(int(x) for x in re.findall(r"bytes_acked:(\d+)", sys.stdin.read())))'
}

measure() {  # <name> <port> <pids of the server processes...>
  local name="$1" port="$2"; shift 2
  local t0 t1 s0 s1 b0 b1 w0 w1 wrk_pid perf_pid=""
  rm -f "$tmp/segs.txt"
  python3 "$tmp/tracker.py" "http://127.0.0.1:${port}/hls/live/bench/index.m3u8" "$tmp/segs.txt" &
  tracker=$!
  for _ in $(seq 100); do [ -s "$tmp/segs.txt" ] && break; sleep 0.1; done
  t0="$(ticks "$@")"
  wrk -t4 -c"$players" -d"$((warm + secs + 1))s" -s "$tmp/player.lua" "http://127.0.0.1:${port}/" \
    >"$tmp/wrk.out" 2>&1 <<<"" &
  wrk_pid=$!
  # The steady window leaves out the start, where every player connects and asks for the playlist.
  sleep "$warm"
  s0="$(ticks "$@")"; b0="$(acked "$port")"; w0="$(date +%s.%N)"
  if [ -n "${PERF_OUT:-}" ]; then
    perf record -q -g -p "$(echo "$@" | tr ' ' ',')" -o "$PERF_OUT" -- sleep "$secs" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  sleep "$secs"
  s1="$(ticks "$@")"; b1="$(acked "$port")"; w1="$(date +%s.%N)"
  wait "$wrk_pid" || true
  [ -n "$perf_pid" ] && { wait "$perf_pid" || true; }
  t1="$(ticks "$@")"
  kill "$tracker" 2>/dev/null || true
  wait "$tracker" 2>/dev/null || true
  tracker=""
  python3 - "$name" "$players" "$((warm + secs + 1))" "$t0" "$t1" "$s0" "$s1" "$b0" "$b1" "$w0" "$w1" "$(cat "$tmp/wrk.out")" <<'PY'
import os, re, sys
name, n, run = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
t0, t1, s0, s1, b0, b1 = (int(x) for x in sys.argv[4:10])
w0, w1, out = float(sys.argv[10]), float(sys.argv[11]), sys.argv[12]
tck = os.sysconf("SC_CLK_TCK")
m = re.search(r"(\d+) requests in [\d.]+\w+, ([\d.]+)(\w+) read", out)
if not m:
    print(f"{name:8s} no result: {out.strip()[:200]}"); sys.exit(0)
unit = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3, "TB": 1024**4}[m.group(3)]
gbit = float(m.group(2)) * unit * 8 / 1e9
cpu = (t1 - t0) / tck
errs = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
sgbit = max(b1 - b0, 0) * 8 / 1e9
scpu = (s1 - s0) / tck
steady = scpu / max(sgbit, 1e-9)
print(f"{name:8s} players={n} steady: rate={sgbit / (w1 - w0):.2f}Gbit/s cpu={scpu:.2f}s cpu_per_gbit={steady:.4f}s | "
      f"whole run: requests={m.group(1)} delivered={gbit:.1f}Gbit cpu={cpu:.2f}s cpu_per_gbit={cpu / max(gbit, 1e-9):.4f}s "
      f"non2xx={errs.group(1) if errs else 0}")
print(f"{steady:.5f} {cpu / max(gbit, 1e-9):.5f}", file=open(os.environ["HLS_RESULT"], "w"))
PY
}

# The Lua script reads the playlist path and the tracker's file from globals set here.
sed -i "1i base = '/hls/live/bench/'; list_file = '$tmp/segs.txt'" "$tmp/player.lua"
ours() { HLS_RESULT="$tmp/ours.txt" PERF_OUT="$1" measure ostrivel "$http_port" "$server"; }
theirs() { HLS_RESULT="$tmp/nginx.txt" PERF_OUT="$1" measure nginx "$nginx_port" $(pgrep -P "$(cat "$tmp/nginx.pid")") "$(cat "$tmp/nginx.pid")"; }
echo "nginx workers: ${workers}"
for round in $(seq "$rounds"); do
  echo "round $round, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  perf_out=""; peer_perf_out=""
  [ "$round" = 1 ] && { perf_out="${HLS_PERF:-}"; peer_perf_out="${HLS_PERF_PEER:-}"; }
  # The servers take turns at going first, so that a change in the machine's load between the
  # two halves of a round does not always fall on the same side.
  if [ $((round % 2)) = 1 ]; then ours "$perf_out"; theirs "$peer_perf_out"; else theirs "$peer_perf_out"; ours "$perf_out"; fi
  if [ -s "$tmp/ours.txt" ] && [ -s "$tmp/nginx.txt" ]; then
    read -r o_steady o_whole <"$tmp/ours.txt"; read -r n_steady n_whole <"$tmp/nginx.txt"
    printf 'round %s: cpu_per_gbit ratio ours/nginx %.2f (steady window), %.2f (whole run), load average %s\n' "$round" \
      "$(echo "$o_steady / $n_steady" | bc -l)" "$(echo "$o_whole / $n_whole" | bc -l)" "$(cut -d' ' -f1 /proc/loadavg)"
  fi
  rm -f "$tmp/ours.txt" "$tmp/nginx.txt"
done
