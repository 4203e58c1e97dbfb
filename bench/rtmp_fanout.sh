#!/usr/bin/env bash
# RTMP fan-out benchmark: one ffmpeg publisher looping a 2 Mbit/s H.264+AAC file,
# N RTMP players (our load client, spread over several processes), against our
# server and nginx-rtmp (one worker) in the same run. Loopback only.
#   bench/rtmp_fanout.sh [build-dir] [players...]   (default players: 100 1000)
# FANOUT_FLV="1000 ..." adds cases of that many HTTP-FLV players of the same stream on our
# server (nginx-rtmp has no HTTP-FLV; its RTMP figure of the same count is the reference).
# FANOUT_WS="1000 ..." adds cases of that many WS-FLV players (the same load client, --proto ws),
# each right after the HTTP-FLV case of the same count when there is one.
# The server's CPU (user + system of its process, nginx-rtmp's worker) is read over a steady
# window: from FANOUT_WARM seconds (default 4) after the players start to a second before they
# stop (FANOUT_SECONDS, default 20).
# FANOUT_PERF=<dir> profiles each server through that window: send system calls counted
# (perf stat) and a call-graph profile (<dir>/<server>.<players>.data, perf record -g).
# FANOUT_PERF_EVENTS="ev1,ev2" counts those perf events as well (<dir>/<server>.<players>.more).
# After each count, a line gives our figures as ratios to nginx-rtmp's of the same count (HTTP-FLV
# and WS-FLV against its RTMP case), with the load average; FANOUT_NGINX=0 leaves nginx-rtmp out.
# OSTRIVEL_RTMP_GATHER=off (passed on to our server) keeps every RTMP and HTTP-FLV player
# unheld whatever the count, to measure the zero-delay path under load.
# SRT is off: its receive threads poll while idle (about 0.7 % of a core here), which no
# RTMP or HTTP-FLV player causes and nginx-rtmp does not pay.
set -euo pipefail
source "$(dirname "$0")/listeners.bash"
build="${1:-build}"; shift || true
counts=("$@"); [ ${#counts[@]} -gt 0 ] || counts=(100 1000)
bin="$(realpath "$build/bin/ostrivel")"
client="$(realpath "$build/bench-tools/rtmp_load_client")"
flv_client="$(realpath "$build/bench-tools/flv_load_client" 2>/dev/null || true)"
flv_counts=(${FANOUT_FLV:-})
ws_counts=(${FANOUT_WS:-})
secs="${FANOUT_SECONDS:-20}"
procs="${FANOUT_PROCS:-4}"
warm="${FANOUT_WARM:-4}"        # seconds after the players start before the CPU is read
window=$((secs - warm - 1))     # the measured window, ending a second before the players stop
[ "$window" -ge 4 ] || { echo "FANOUT_SECONDS too short for a ${warm} s warm-up" >&2; exit 1; }
tmp="$(mktemp -d /tmp/ostrivel-fanout.XXXXXX)"
pids=()
cleanup() { for p in "${pids[@]:-}"; do kill "$p" 2>/dev/null || true; done; sleep 0.5; [ -n "${FANOUT_KEEP_LOG:-}" ] && cp "$tmp/ostrivel.log" "$FANOUT_KEEP_LOG"; [ -n "${FANOUT_KEEP_LOG:-}" ] && cp "$tmp"/core* /tmp/ 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
cpu_split() { awk '{print $14, $15}' "/proc/$1/stat"; }
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }

media="$tmp/source.flv"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1280x720:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 30 -c:v libx264 -preset veryfast -b:v 2000k -maxrate 2000k -bufsize 2000k -g 60 -pix_fmt yuv420p \
  -c:a aac -b:a 96k -f flv "$media"

run_case() {  # name pid port app stream players [client port [client options]]
  local name="$1" pid="$2" port="$3" app="$4" stream="$5" n="$6" use="${7:-$client}" play_port="${8:-$3}"
  local opts="${9:-}"
  ffmpeg -nostdin -v error -re -stream_loop -1 -i "$media" -c copy -f flv "rtmp://127.0.0.1:$port/$app/$stream" &
  local pub=$!; pids+=("$pub")
  sleep 3
  local per=$(( (n + procs - 1) / procs )) left="$n" outs=() cps=()
  for ((i = 0; i < procs && left > 0; i++)); do
    local k=$(( left < per ? left : per )); left=$((left - k))
    "$use" 127.0.0.1 "$play_port" "$app" "$stream" "$k" "$secs" $opts >"$tmp/$name.$n.$i" &
    cps+=($!)
  done
  # The server's CPU is read over the steady part of the run only: every player connected
  # and past its first moments (which go out unheld), none of them leaving yet.
  sleep "$warm"
  local perfs=()
  if [ -n "${FANOUT_PERF:-}" ]; then
    mkdir -p "$FANOUT_PERF"
    perf stat -e 'syscalls:sys_enter_sendmsg,syscalls:sys_enter_writev,syscalls:sys_enter_sendto,syscalls:sys_enter_sendfile64' \
      -p "$pid" -o "$FANOUT_PERF/$name.$n.stat" -- sleep "$window" &
    perfs+=($!)
    if [ -n "${FANOUT_PERF_EVENTS:-}" ]; then
      perf stat -e "$FANOUT_PERF_EVENTS" -p "$pid" -o "$FANOUT_PERF/$name.$n.more" -- sleep "$window" &
      perfs+=($!)
    fi
    perf record -q -g -p "$pid" -o "$FANOUT_PERF/$name.$n.data" -- sleep "$window" >/dev/null 2>&1 &
    perfs+=($!)
  fi
  local t0; t0="$(cpu_split "$pid")"
  local start; start="$(date +%s.%N)"
  sleep "$((window / 2))"; local rss; rss="$(rss_kb "$pid")"
  sleep "$((window - window / 2))"
  local t1; t1="$(cpu_split "$pid")"
  local end; end="$(date +%s.%N)"
  for c in "${cps[@]}"; do wait "$c" || true; done
  for c in "${perfs[@]}"; do wait "$c" || true; done
  kill "$pub" 2>/dev/null || true; wait "$pub" 2>/dev/null || true
  python3 - "$name" "$n" "$secs" "$rss" "$t0" "$t1" "$start" "$end" "$tmp/results" "$tmp/$name.$n".* <<'PY'
import sys, re, os
name, n, secs, rss = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
results = sys.argv[9]; del sys.argv[9]
u0, s0 = map(int, sys.argv[5].split()); u1, s1 = map(int, sys.argv[6].split())
wall = float(sys.argv[8]) - float(sys.argv[7])
hz = os.sysconf("SC_CLK_TCK")
players = failed = 0; total = 0; medians = []; gaps = []; lags = []
for f in sys.argv[9:]:
    m = dict(kv.split("=") for kv in open(f).read().split())
    players += int(m["players"]); failed += int(m["failed"]); total += int(m["bytes"])
    if float(m["first_keyframe_ms_median"]) >= 0: medians.append(float(m["first_keyframe_ms_median"]))
    if float(m.get("gap_p99_ms_max", -1)) >= 0: gaps.append(float(m["gap_p99_ms_max"]))
    if float(m.get("lag_ms_max", -1)) >= 0: lags.append(float(m["lag_ms_max"]))
user = (u1 - u0) / hz; system = (s1 - s0) / hz
gbit = total * 8 / 1e9 * wall / secs  # what the players received over the measured window
rate = total * 8 / max(players, 1) / secs / 1e6
med = sorted(medians)[len(medians)//2] if medians else -1
print(f"{name:8s} players={players}/{n} failed={failed} cpu_user={user:.2f}s cpu_sys={system:.2f}s "
      f"cpu_per_gbit={(user+system)/max(gbit,1e-9):.3f}s rss={rss/1024:.0f}MB rate_per_player={rate:.2f}Mbit/s "
      f"first_keyframe_median={med:.0f}ms cpu_share={(user+system)/wall*100:.0f}% "
      f"video_gap_p99_max={max(gaps) if gaps else -1:.0f}ms lag_max={max(lags) if lags else -1:.0f}ms")
with open(results, "a") as out:
    out.write(f"{name} {n} {(user+system)/max(gbit,1e-9):.6f} {max(gaps) if gaps else -1:.1f} {med:.1f}\n")
PY
  if [ -n "${FANOUT_PERF:-}" ]; then
    awk -v n="$n" -v s="$window" -v name="$name" '/syscalls:sys_enter/ {gsub(",", "", $1); c += $1}
      END {printf "%-8s sends_per_player_per_s=%.1f\n", name, c / n / s}' "$FANOUT_PERF/$name.$n.stat"
  fi
}

# One line comparing case `name` of `n` players with nginx-rtmp's RTMP case of the same count
# (run just before it): CPU per delivered Gbit as a ratio, the worst player's 99th percentile
# gap between video frames and the median first keyframe, each with nginx-rtmp's beside it,
# and the load average.
compare() {  # name players
  python3 - "$1" "$2" "$tmp/results" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import sys
name, n, path, load = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
rows = {}
for line in open(path):
    k, c, cost, gap, first = line.split()
    rows[(k, c)] = (float(cost), float(gap), float(first))
ours, peer = rows.get((name, n)), rows.get(("nginx", n))
if not ours:
    sys.exit(0)
if peer:
    print(f"{name:8s} vs nginx-rtmp players={n} cpu_per_gbit_ratio={ours[0] / max(peer[0], 1e-9):.2f} "
          f"video_gap_p99={ours[1]:.0f}ms (nginx-rtmp {peer[1]:.0f}ms) first_keyframe_median={ours[2]:.0f}ms "
          f"(nginx-rtmp {peer[2]:.0f}ms) load_average={load}")
else:
    print(f"{name:8s} players={n} (no nginx-rtmp case) cpu_per_gbit={ours[0]:.3f}s video_gap_p99={ours[1]:.0f}ms "
          f"first_keyframe_median={ours[2]:.0f}ms load_average={load}")
PY
}

# Our server.
http_port="$(free_port)"; rtmp_port="$(free_port)"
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
  enable: true
  # Every player comes from 127.0.0.1: the address may hold the whole door.
  max_connections_per_address: 100000
${FANOUT_RTMP_THREADS:+  session_threads: ${FANOUT_RTMP_THREADS}}
  tcp:
    listen_addr: "127.0.0.1:${rtmp_port}"
srt:
  enable: false
$(other_listeners gb28181 webrtc rtsp webtransport)
YAML
# The HTTP-FLV players all come from 127.0.0.1 too, and the HTTP door's share follows its cap,
# which the descriptor limit may lower.
(ulimit -c unlimited; export OSTRIVEL_HTTP_MAX_CONNECTIONS_PER_ADDRESS=100000; cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/ostrivel.log" 2>&1) &
sleep 0.5; kill -0 $! 2>/dev/null || { cat "$tmp/ostrivel.log"; exit 1; }
ours_log="$tmp/ostrivel.log"
ours=$!; pids+=("$ours")

# nginx-rtmp, one worker.
nginx_port="$(free_port)"
mkdir -p "$tmp/nginx/logs"
modconf=""
for m in /usr/lib/nginx/modules/ngx_rtmp_module.so /usr/share/nginx/modules/ngx_rtmp_module.so; do
  [ -f "$m" ] && modconf="load_module $m;" && break
done
cat >"$tmp/nginx/nginx.conf" <<NGINX
$modconf
worker_processes 1;
daemon off;
error_log $tmp/nginx/logs/error.log warn;
pid $tmp/nginx/nginx.pid;
events { worker_connections 8192; }
rtmp { server { listen 127.0.0.1:${nginx_port}; chunk_size 4096; application live { live on; } } }
NGINX
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_master=$!; pids+=("$nginx_master")
sleep 2
nginx_worker="$(pgrep -P "$nginx_master" | head -1)"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${counts[@]}"; do
  run_case ostrivel "$ours" "$rtmp_port" live bench "$n"
  [ "${FANOUT_NGINX:-1}" = 0 ] || run_case nginx "$nginx_worker" "$nginx_port" live bench "$n"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  compare ostrivel "$n"
done
for n in "${flv_counts[@]}"; do
  run_case ours-flv "$ours" "$rtmp_port" live bench "$n" "$flv_client" "$http_port"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  compare ours-flv "$n"
  if [[ " ${ws_counts[*]} " == *" $n "* ]]; then
    run_case ours-ws "$ours" "$rtmp_port" live bench "$n" "$flv_client" "$http_port" "--proto ws"
    echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    compare ours-ws "$n"
  fi
done
for n in "${ws_counts[@]}"; do
  [[ " ${flv_counts[*]} " == *" $n "* ]] && continue
  run_case ours-ws "$ours" "$rtmp_port" live bench "$n" "$flv_client" "$http_port" "--proto ws"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  compare ours-ws "$n"
done
