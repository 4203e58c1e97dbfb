#!/usr/bin/env bash
# WHEP fan-out benchmark: one ffmpeg publisher looping a 2 Mbit/s H.264+AAC file over RTMP and N
# aiortc WHEP viewers (over several processes, receiving without decoding). Reports server CPU per
# viewer and per delivered megabit, memory per viewer, and what every viewer received over the
# window (frames per second, bytes, losses), so a viewer that falls behind shows.
#   bench/webrtc_whep_fanout.sh [build-dir] [viewers]   (default 50)
# FANOUT_PROCS client processes share the viewers (default 5; python is slow: keep it at about
# ten viewers each, or the clients, not the server, lose packets and the viewers fall behind).
# The viewers count their packets without decrypting them (WHEP_VIEWER_COUNT_ONLY, see
# webrtc_viewers.py), so a few hundred fit; FANOUT_FULL_CLIENTS=1 runs the full aiortc receive
# path (SRTP, jitter buffer, NACK/PLI) instead, which costs the clients several times as much.
# FANOUT_PERF=<file> records a call-graph profile of our server over the window (perf record -g).
set -euo pipefail
source "$(dirname "$0")/listeners.bash"
build="${1:-build}"
n="${2:-50}"
here="$(cd "$(dirname "$0")" && pwd)"
secs="${FANOUT_SECONDS:-20}"
procs="${FANOUT_PROCS:-5}"
settle="${FANOUT_SETTLE:-8}"
tmp="$(mktemp -d /tmp/ostrivel-whep-fanout.XXXXXX)"
pids=()
stop_all() { for p in "${pids[@]:-}"; do kill "$p" 2>/dev/null || true; done; pids=(); sleep 0.5; }
cleanup() { stop_all; [ -n "${KEEP_TMP:-}" ] || rm -rf "$tmp"; }
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

free_port() { python3 -c 'import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1:] == ["udp"] else socket.SOCK_STREAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()' "$@"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
snap() {  # what every viewer process has received so far
  local f
  for f in "$tmp/$label"/status.*; do case "$f" in *.tmp | *.at.*) ;; *) cp "$f" "$f.at.$1" 2>/dev/null || true ;; esac; done
}
session_stats() {  # the server's own per-session send counters
  curl -s -m 10 "$stats_url" >"$1"
}

# One round: viewers of `url` against the server `pid`, measured over the window (a server other
# than ours can be measured the same way, given a client for it in webrtc_viewers.py).
round() {
  label="$1" url="$2" pid="$3" stats_url="$4"
  mkdir -p "$tmp/$label"
  local rss0 per left k i t0 t1 w0 w1 l0 l1 rss1 cps=()
  rss0="$(rss_kb "$pid")"
  per=$(( (n + procs - 1) / procs )); left="$n"
  for ((i = 0; i < procs && left > 0; i++)); do
    k=$(( left < per ? left : per )); left=$((left - k))
    WHEP_VIEWER_COUNT_ONLY=$([ -n "${FANOUT_FULL_CLIENTS:-}" ] || echo 1) \
      /usr/bin/python3 "$here/webrtc_viewers.py" "$url" "$k" "$((secs + settle + 2))" \
      "$tmp/$label/status.$i" >"$tmp/$label/v.$i" 2>"$tmp/$label/v.$i.err" &
    cps+=($!); pids+=($!)
  done
  # Measured over a window after every viewer has had time to connect.
  sleep "$settle"
  t0="$(cpu_ticks "$pid")"; session_stats "$tmp/$label/stats.0"; snap 0; w0="$(date +%s.%N)"; l0="$(cut -d' ' -f1-3 /proc/loadavg)"
  if [ -n "${FANOUT_PERF:-}" ]; then
    perf record -q -g -e cpu-clock -p "$pid" -o "$FANOUT_PERF" -- sleep "$secs" >/dev/null 2>&1 &
  fi
  sleep "$secs"
  t1="$(cpu_ticks "$pid")"; session_stats "$tmp/$label/stats.1"; snap 1; w1="$(date +%s.%N)"; l1="$(cut -d' ' -f1-3 /proc/loadavg)"
  rss1="$(rss_kb "$pid")"
  for c in "${cps[@]}"; do wait "$c" || true; done
  /usr/bin/python3 "$here/webrtc_fanout_report.py" "$n" "$t0" "$t1" "$w0" "$w1" "$rss0" "$rss1" "$media" "$tmp/$label" \
    "$l0" "$l1" "${#cps[@]}" "$label"
}

bin="$(realpath "$build/bin/ostrivel")"
media="$tmp/source.flv"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1280x720:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 30 -c:v libx264 -preset veryfast -bf 0 -b:v 2000k -maxrate 2000k -bufsize 2000k -g 60 -pix_fmt yuv420p \
  -c:a aac -b:a 96k -f flv "$media"

http_port="$(free_port)"; rtmp_port="$(free_port)"; rtsp_port="$(free_port)"; srt_port="$(free_port udp)"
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
round ostrivel "http://127.0.0.1:$http_port/webrtc/play/live/bench" "$server" "http://127.0.0.1:$http_port/webrtc/stats"
