#!/usr/bin/env bash
# RTSP fan-out benchmark: one ffmpeg publisher looping a 2 Mbit/s H.264+AAC file over RTMP, N
# RTSP/TCP players (our load client, over several processes), and the same number of RTMP
# players for comparison, against our server. Reports server CPU per delivered gigabit.
#   bench/rtsp_fanout.sh [build-dir] [players...]   (default players: 200)
set -euo pipefail
source "$(dirname "$0")/listeners.bash"
build="${1:-build}"; shift || true
counts=("$@"); [ ${#counts[@]} -gt 0 ] || counts=(200)
bin="$(realpath "$build/bin/ostrivel")"
rtsp_client="$(realpath "$build/bench-tools/rtsp_load_client")"
rtmp_client="$(realpath "$build/bench-tools/rtmp_load_client")"
secs="${FANOUT_SECONDS:-20}"
procs="${FANOUT_PROCS:-4}"
tmp="$(mktemp -d /tmp/ostrivel-rtsp-fanout.XXXXXX)"
pids=()
cleanup() { for p in "${pids[@]:-}"; do kill "$p" 2>/dev/null || true; done; sleep 0.5; rm -rf "$tmp"; }
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
cpu_split() { awk '{print $14, $15}' "/proc/$1/stat"; }
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }

media="$tmp/source.flv"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1280x720:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 30 -c:v libx264 -preset veryfast -b:v 2000k -maxrate 2000k -bufsize 2000k -g 60 -pix_fmt yuv420p \
  -c:a aac -b:a 96k -f flv "$media"

http_port="$(free_port)"; rtmp_port="$(free_port)"; rtsp_port="$(free_port)"
cat >"$tmp/ostrivel.yaml" <<YAML
onvif:
  discover_interval: 0
global:
  loglevel: warn
  http:
    listen_addr: "127.0.0.1:${http_port}"
  db:
    dsn: ""
rtsp:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:${rtsp_port}"
rtmp:
  enable: true
  tcp:
    listen_addr: "127.0.0.1:${rtmp_port}"
$(other_listeners gb28181 webrtc srt webtransport)
YAML
(cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/ostrivel.log" 2>&1) &
server=$!; pids+=("$server")
sleep 1; kill -0 "$server" 2>/dev/null || { cat "$tmp/ostrivel.log"; exit 1; }
ffmpeg -nostdin -v error -re -stream_loop -1 -i "$media" -c copy -f flv "rtmp://127.0.0.1:$rtmp_port/live/bench" &
pids+=($!)
sleep 3

run_case() {  # name players
  local name="$1" n="$2"
  local per=$(( (n + procs - 1) / procs )) left="$n" cps=()
  local t0; t0="$(cpu_split "$server")"
  local start; start="$(date +%s.%N)"
  for ((i = 0; i < procs && left > 0; i++)); do
    local k=$(( left < per ? left : per )); left=$((left - k))
    if [ "$name" = rtsp ]; then
      "$rtsp_client" 127.0.0.1 "$rtsp_port" live/bench "$k" "$secs" >"$tmp/$name.$n.$i" &
    else
      "$rtmp_client" 127.0.0.1 "$rtmp_port" live bench "$k" "$secs" >"$tmp/$name.$n.$i" &
    fi
    cps+=($!)
  done
  sleep $((secs / 2)); local rss; rss="$(rss_kb "$server")"
  for c in "${cps[@]}"; do wait "$c" || true; done
  local t1; t1="$(cpu_split "$server")"
  local end; end="$(date +%s.%N)"
  python3 - "$name" "$n" "$secs" "$rss" "$t0" "$t1" "$start" "$end" "$tmp/$name.$n".* <<'PY'
import sys, os
name, n, secs, rss = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
u0, s0 = map(int, sys.argv[5].split()); u1, s1 = map(int, sys.argv[6].split())
wall = float(sys.argv[8]) - float(sys.argv[7])
hz = os.sysconf("SC_CLK_TCK")
players = failed = total = 0
for f in sys.argv[9:]:
    m = dict(kv.split("=") for kv in open(f).read().split())
    players += int(m["players"]); failed += int(m["failed"]); total += int(m["bytes"])
cpu = (u1 - u0 + s1 - s0) / hz
gbit = total * 8 / 1e9
print(f"{name:5s} players={players}/{n} failed={failed} cpu={cpu:.2f}s delivered={gbit:.2f}Gbit "
      f"cpu_per_gbit={cpu/max(gbit,1e-9):.3f}s rate_per_player={total*8/max(players,1)/secs/1e6:.2f}Mbit/s "
      f"rss={rss/1024:.0f}MB cpu_share={cpu/wall*100:.0f}%")
PY
}

for n in "${counts[@]}"; do
  run_case rtsp "$n"
  run_case rtmp "$n"
done
