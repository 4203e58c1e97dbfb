#!/usr/bin/env bash
# WHEP fan-out benchmark: one ffmpeg publisher looping a 2 Mbit/s H.264+AAC file over RTMP and N
# aiortc WHEP viewers (over several processes, receiving without decoding). Reports server CPU per
# viewer and per delivered megabit, memory per viewer, and what every viewer received over the
# window (frames per second, bytes, losses), so a viewer that falls behind shows. Beside them one
# traced viewer (tests/e2e/webrtc_whep_trace.py, a full aiortc client that decodes) joins with the
# others and reports the frames it decoded and the longest time it went without a video packet.
#   bench/webrtc_whep_fanout.sh [build-dir] [viewers]   (default 50)
# FANOUT_PROCS client processes share the viewers (default one per hundred, at least 5; a
# counting viewer costs its process about 0.25 % of a core; full clients are far dearer: keep
# those at about ten each, or the clients, not the server, lose packets and fall behind).
# The viewers count their packets without decrypting them (WHEP_VIEWER_COUNT_ONLY, see
# webrtc_viewers.py), so a few hundred fit; FANOUT_FULL_CLIENTS=1 runs the full aiortc receive
# path (SRTP, jitter buffer, NACK/PLI) instead, which costs the clients several times as much.
# FANOUT_PERF=<file> records a call-graph profile of our server over the window (perf record -g).
# JANUS=1 measures Janus (Debian package janus, its streaming plugin fed over RTP by ffmpeg from
# the same file) with the same viewers after our server, and prints the ratio of the two. Janus's
# ICE gathers no loopback interface, so that run happens in a private network namespace (needs
# root and unshare): its only other interface is a veth pair holding 127.0.0.2/32, which Janus
# takes for a host candidate; every packet stays on loopback addresses inside the namespace.
set -euo pipefail
if [ -n "${JANUS:-}" ] && [ -z "${_WHEP_FANOUT_NETNS:-}" ]; then
  if command -v janus >/dev/null && command -v unshare >/dev/null && [ "$(id -u)" = 0 ]; then
    exec unshare -n env _WHEP_FANOUT_NETNS=1 bash "$0" "$@"
  fi
  echo "JANUS=1: janus, unshare or root missing; Janus is not measured" >&2
  JANUS=
fi
if [ -n "${_WHEP_FANOUT_NETNS:-}" ]; then
  ip link set lo up
  sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip link add whepj0 type veth peer name whepj1
  ip addr add 127.0.0.2/32 dev whepj0
  ip link set whepj0 up && ip link set whepj1 up
fi
source "$(dirname "$0")/listeners.bash"
build="${1:-build}"
n="${2:-50}"
here="$(cd "$(dirname "$0")" && pwd)"
secs="${FANOUT_SECONDS:-20}"
procs="${FANOUT_PROCS:-$(( n > 500 ? (n + 99) / 100 : 5 ))}"
settle="${FANOUT_SETTLE:-8}"
tmp="$(mktemp -d /tmp/ostrivel-whep-fanout.XXXXXX)"
pids=()
stop_all() { for p in "${pids[@]:-}"; do kill "$p" 2>/dev/null || true; done; pids=(); sleep 0.5; }
cleanup() { stop_all; [ -n "${KEEP_TMP:-}" ] || rm -rf "$tmp"; }
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

free_port() { python3 -c 'import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1:] == ["udp"] else socket.SOCK_STREAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()' "$@"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
clients_ticks() {  # the client processes' CPU together (one that has ended counts nothing)
  local p sum=0
  for p in "$@"; do sum=$((sum + $(cpu_ticks "$p" 2>/dev/null || echo 0))); done
  echo "$sum"
}
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
snap() {  # what every viewer process has received so far
  local f
  for f in "$tmp/$label"/status.*; do case "$f" in *.tmp | *.at.*) ;; *) cp "$f" "$f.at.$1" 2>/dev/null || true ;; esac; done
}
session_stats() {  # the server's own per-session send counters (ours only)
  if [ -n "$stats_url" ]; then curl -s -m 10 "$stats_url" >"$1"; else echo '[]' >"$1"; fi
}

# One round: viewers of `url` against the server `pid`, measured over the window (a server other
# than ours can be measured the same way, given a client for it in webrtc_viewers.py).
round() {
  label="$1" url="$2" pid="$3" stats_url="$4"
  mkdir -p "$tmp/$label"
  local rss0 per left k i t0 t1 c0 c1 w0 w1 l0 l1 rss1 cps=()
  rss0="$(rss_kb "$pid")"
  per=$(( (n + procs - 1) / procs )); left="$n"
  for ((i = 0; i < procs && left > 0; i++)); do
    k=$(( left < per ? left : per )); left=$((left - k))
    WHEP_VIEWER_COUNT_ONLY=$([ -n "${FANOUT_FULL_CLIENTS:-}" ] || echo 1) \
      /usr/bin/python3 "$here/webrtc_viewers.py" "$url" "$k" "$((secs + settle + 2))" \
      "$tmp/$label/status.$i" >"$tmp/$label/v.$i" 2>"$tmp/$label/v.$i.err" &
    cps+=($!); pids+=($!)
  done
  # The traced viewer (ours only: it speaks WHEP) watches the whole round from its first video
  # packet, and is still there at the window's end; its CPU is not the counting clients'.
  local trace_pid="" trace_secs=$((secs + settle))
  if [[ "$url" != janus+* ]]; then
    /usr/bin/python3 "$here/../tests/e2e/webrtc_whep_trace.py" "$url" "$trace_secs" "$tmp/$label/trace.json" \
      >"$tmp/$label/trace.log" 2>&1 &
    trace_pid=$!; pids+=($!)
  fi
  # Measured over a window after every viewer has had time to connect.
  sleep "$settle"
  t0="$(cpu_ticks "$pid")"; c0="$(clients_ticks "${cps[@]}")"; session_stats "$tmp/$label/stats.0"; snap 0; w0="$(date +%s.%N)"; l0="$(cut -d' ' -f1-3 /proc/loadavg)"
  if [ -n "${FANOUT_PERF:-}" ]; then
    perf record -q -g -e cpu-clock -p "$pid" -o "$FANOUT_PERF" -- sleep "$secs" >/dev/null 2>&1 &
  fi
  sleep "$secs"
  t1="$(cpu_ticks "$pid")"; c1="$(clients_ticks "${cps[@]}")"; session_stats "$tmp/$label/stats.1"; snap 1; w1="$(date +%s.%N)"; l1="$(cut -d' ' -f1-3 /proc/loadavg)"
  rss1="$(rss_kb "$pid")"
  for c in "${cps[@]}" $trace_pid; do wait "$c" || true; done
  /usr/bin/python3 "$here/webrtc_fanout_report.py" "$n" "$t0" "$t1" "$w0" "$w1" "$rss0" "$rss1" "$media" "$tmp/$label" \
    "$l0" "$l1" "${#cps[@]}" "$label" "$c0" "$c1"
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
  # Every viewer comes from 127.0.0.1: the address may hold all the places.
  max_sessions_per_address: 2000
  max_pending_sessions_per_address: 500
  udp:
    listen_addr: "127.0.0.1:0"
$(other_listeners gb28181 webtransport)
YAML
(cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/ostrivel.log" 2>&1) &
server=$!; pids+=("$server")
sleep 2; kill -0 "$server" 2>/dev/null || { cat "$tmp/ostrivel.log"; exit 1; }
ffmpeg -nostdin -v error -re -stream_loop -1 -i "$media" -c copy -f flv "rtmp://127.0.0.1:$rtmp_port/live/bench" &
publisher=$!; pids+=("$publisher")
sleep 3
round ostrivel "http://127.0.0.1:$http_port/webrtc/play/live/bench" "$server" "http://127.0.0.1:$http_port/webrtc/stats"

[ -n "${JANUS:-}" ] || exit 0

# Janus: our server and its publisher stop first, so the two are measured on the same machine load.
kill "$server" "$publisher" 2>/dev/null || true
sleep 1
jdir="$tmp/janus-conf"; mkdir -p "$jdir/plugins" "$jdir/transports"
ln -s "$(dpkg -L janus | grep '/plugins/libjanus_streaming.so$')" "$jdir/plugins/"
ln -s "$(dpkg -L janus | grep '/transports/libjanus_http.so$')" "$jdir/transports/"
janus_http="$(free_port)"; janus_video="$(free_port udp)"; janus_audio="$(free_port udp)"
cat >"$jdir/janus.jcfg" <<JCFG
general: {
  configs_folder = "$jdir"
  plugins_folder = "$jdir/plugins"
  transports_folder = "$jdir/transports"
  events_folder = "$jdir/none"
  loggers_folder = "$jdir/none"
  debug_level = 3
}
nat: {
  ignore_mdns = true
}
JCFG
cat >"$jdir/janus.transport.http.jcfg" <<JCFG
general: {
  base_path = "/janus"
  http = true
  port = $janus_http
  ip = "127.0.0.1"
  https = false
}
admin: {
  admin_http = false
  admin_https = false
}
JCFG
cat >"$jdir/janus.plugin.streaming.jcfg" <<JCFG
general: {
}
bench: {
  type = "rtp"
  id = 1
  description = "bench"
  media = (
    { type = "video" mid = "v" port = $janus_video pt = 96 codec = "h264" fmtp = "profile-level-id=42e01f;packetization-mode=1" },
    { type = "audio" mid = "a" port = $janus_audio pt = 111 codec = "opus" }
  )
}
JCFG
janus -F "$jdir" -C "$jdir/janus.jcfg" -s 600 >"$tmp/janus.log" 2>&1 &
janus_pid=$!; pids+=("$janus_pid")
sleep 2; kill -0 "$janus_pid" 2>/dev/null || { cat "$tmp/janus.log"; exit 1; }
# The same file as RTP: the video as it is, the AAC as Opus (ffmpeg's cost, not Janus's).
ffmpeg -nostdin -v error -re -stream_loop -1 -i "$media" \
  -map 0:v -c:v copy -bsf:v h264_mp4toannexb -f rtp -payload_type 96 "rtp://127.0.0.1:$janus_video?pkt_size=1200" \
  -map 0:a -c:a libopus -b:a 96k -ar 48000 -ac 2 -f rtp -payload_type 111 "rtp://127.0.0.1:$janus_audio?pkt_size=1200" \
  >"$tmp/janus-feed.log" 2>&1 &
pids+=($!)
sleep 3
# Janus's agent cannot pair its 127.0.0.2 candidate with a viewer on 127.0.0.1: the viewers use 127.0.0.2 too.
WHEP_VIEWER_HOST=127.0.0.2 round janus "janus+http://127.0.0.1:$janus_http/janus/1" "$janus_pid" ""
/usr/bin/python3 - "$tmp/ostrivel/result.json" "$tmp/janus/result.json" <<'PY'
import json, sys
o, j = (json.load(open(p)) for p in sys.argv[1:3])
if o["ms_per_received_mbit"] and j["ms_per_received_mbit"]:
    print(f"ours/Janus: {o['ms_per_received_mbit'] / j['ms_per_received_mbit']:.2f}x the CPU per received megabit "
          f"({o['ms_per_received_mbit']:.2f} vs {j['ms_per_received_mbit']:.2f} ms), "
          f"{o['kib_per_viewer']:.0f} vs {j['kib_per_viewer']:.0f} KiB per viewer")
PY
