#!/usr/bin/env bash
# WHEP fan-out benchmark: one ffmpeg publisher looping a 2 Mbit/s H.264+AAC file over RTMP and N
# aiortc WHEP viewers (over several processes, receiving without decoding). Reports server CPU per
# viewer and per delivered megabit (from the server's own send counters), and memory per viewer.
#   bench/webrtc_whep_fanout.sh [build-dir] [viewers]   (default 50)
set -euo pipefail
source "$(dirname "$0")/listeners.bash"
build="${1:-build}"
n="${2:-50}"
bin="$(realpath "$build/bin/ostrivel")"
here="$(cd "$(dirname "$0")" && pwd)"
secs="${FANOUT_SECONDS:-20}"
procs="${FANOUT_PROCS:-5}"
tmp="$(mktemp -d /tmp/ostrivel-whep-fanout.XXXXXX)"
pids=()
cleanup() { for p in "${pids[@]:-}"; do kill "$p" 2>/dev/null || true; done; sleep 0.5; [ -n "${KEEP_TMP:-}" ] || rm -rf "$tmp"; }
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
sent_bytes() {  # the server's outbound RTP payload bytes over all sessions
  curl -s -m 10 "http://127.0.0.1:$http_port/webrtc/stats" |
    python3 -c 'import json,sys; print(sum(s["outbound_bytes_sent"] for s in json.load(sys.stdin)))'
}

media="$tmp/source.flv"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1280x720:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 30 -c:v libx264 -preset veryfast -b:v 2000k -maxrate 2000k -bufsize 2000k -g 60 -pix_fmt yuv420p \
  -c:a aac -b:a 96k -f flv "$media"

http_port="$(free_port)"; rtmp_port="$(free_port)"; rtsp_port="$(free_port)"; srt_port="$(free_port)"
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
  tcp:
    listen_addr: "127.0.0.1:${rtmp_port}"
rtsp:
  tcp:
    listen_addr: "127.0.0.1:${rtsp_port}"
srt:
  listen_addr: "127.0.0.1:${srt_port}"
webrtc:
  udp:
    listen_addr: "127.0.0.1:0"
$(other_listeners gb28181 webtransport)
YAML
(cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/ostrivel.log" 2>&1) &
server=$!; pids+=("$server")
sleep 2; kill -0 "$server" 2>/dev/null || { cat "$tmp/ostrivel.log"; exit 1; }
ffmpeg -nostdin -v error -re -stream_loop -1 -i "$media" -c copy -f flv "rtmp://127.0.0.1:$rtmp_port/live/bench" &
pids+=($!)
sleep 3

rss0="$(rss_kb "$server")"
per=$(( (n + procs - 1) / procs )); left="$n"; cps=()
for ((i = 0; i < procs && left > 0; i++)); do
  k=$(( left < per ? left : per )); left=$((left - k))
  /usr/bin/python3 "$here/webrtc_viewers.py" "http://127.0.0.1:$http_port/webrtc/play/live/bench" "$k" "$((secs + 10))" \
    >"$tmp/v.$i" 2>"$tmp/v.$i.err" &
  cps+=($!); pids+=($!)
done
# Measure over a window after every viewer has had time to connect.
sleep 8
t0="$(cpu_ticks "$server")"; b0="$(sent_bytes)"; w0="$(date +%s.%N)"
sleep "$secs"
t1="$(cpu_ticks "$server")"; b1="$(sent_bytes)"; w1="$(date +%s.%N)"
rss1="$(rss_kb "$server")"
for c in "${cps[@]}"; do wait "$c" || true; done
python3 - "$n" "$t0" "$t1" "$b0" "$b1" "$w0" "$w1" "$rss0" "$rss1" "$tmp"/v.? <<'PY'
import os, sys
n = int(sys.argv[1]); t0, t1 = int(sys.argv[2]), int(sys.argv[3]); b0, b1 = int(sys.argv[4]), int(sys.argv[5])
wall = float(sys.argv[7]) - float(sys.argv[6]); rss0, rss1 = int(sys.argv[8]), int(sys.argv[9])
connected = 0
for f in sys.argv[10:]:
    m = dict(kv.split("=") for kv in open(f).read().split())
    connected += int(m["connected"])
cpu = (t1 - t0) / os.sysconf("SC_CLK_TCK")
mbit = (b1 - b0) * 8 / 1e6
print(f"WHEP fan-out: {connected}/{n} viewers connected, {wall:.1f} s window")
print(f"  delivered {mbit / wall:.1f} Mbit/s ({mbit / wall / max(connected, 1):.2f} Mbit/s per viewer)")
print(f"  server CPU {100 * cpu / wall:.1f}% of one core: {100 * cpu / wall / max(connected, 1):.2f}% per viewer, "
      f"{1000 * cpu / max(mbit, 1e-9):.2f} ms CPU per delivered megabit")
print(f"  server memory {rss1 / 1024:.1f} MiB with viewers, {rss0 / 1024:.1f} MiB without: "
      f"{(rss1 - rss0) / max(connected, 1):.0f} KiB per viewer")
PY
