#!/usr/bin/env bash
# QUIC connection-attempt flood: BURSTS times, COUNT genuine first Initials (ClientHello each,
# never followed up) in about 0.7 s from SOURCES loopback addresses at the WebTransport endpoint.
# The server's RSS is taken before the first burst, sampled every 50 ms for the peak, and taken
# again 20 s after the last burst (handshake time-out 10 s, then the memory has to be back).
# Verdict: RSS 20 s after within 10 % of before. "Before" is taken after one genuine connection
# (quic_probe), so that what the TLS and QUIC layers set up once for their first handshake is not
# counted as the flood's.
#   bench/quic_initial_flood.sh [build-dir]
# FLOOD_COUNT (5000), FLOOD_BURSTS (3), FLOOD_SOURCES (50), FLOOD_AFTER (20 s), FLOOD_BIN=<server binary>,
# FLOOD_TOOL=<quic_flood binary> (default: next to the server), FLOOD_LOG=<file> keeps the server log.
set -euo pipefail
build="${1:-build}"
bin="$(realpath "${FLOOD_BIN:-$build/bin/ostrivel}")"
tool="$(realpath "${FLOOD_TOOL:-$build/bin/quic_flood}")"
probe="$(dirname "$tool")/quic_probe"
count="${FLOOD_COUNT:-5000}"; bursts="${FLOOD_BURSTS:-3}"; sources="${FLOOD_SOURCES:-50}"; after="${FLOOD_AFTER:-20}"
[ -x "$tool" ] || { echo "quic_initial_flood: no quic_flood at $tool (cmake --build $build --target quic_flood)"; exit 1; }
tmp="$(mktemp -d /tmp/ostrivel-quicflood.XXXXXX)"
server=""
cleanup() {
  if [ -n "$server" ]; then { kill -KILL "$server"; wait "$server"; } 2>/dev/null || true; fi
  [ -n "${FLOOD_LOG:-}" ] && [ -f "$tmp/server.log" ] && cp "$tmp/server.log" "$FLOOD_LOG"
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
free_udp_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
source "$(dirname "$0")/listeners.bash"
http_port="$(free_port)"; quic_port="$(free_udp_port)"
cat >"$tmp/ostrivel.yaml" <<YAML
global:
  loglevel: info
  http:
    listen_addr: "127.0.0.1:${http_port}"
  db:
    dsn: ""
gb28181:
  enable: false
rtmp:
  enable: false
webtransport:
  listen_addr: "127.0.0.1:${quic_port}"
$(other_listeners webrtc rtsp srt onvif)
YAML

(cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/server.log" 2>&1) &
server=$!
up() { curl -s -o /dev/null --max-time 1 "http://127.0.0.1:${http_port}/" && grep -q "WebTransport server listening" "$tmp/server.log"; }
for _ in $(seq 1 300); do up && break; kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
up || { echo "the server did not start:"; tail -n 30 "$tmp/server.log"; exit 1; }
rss() { awk '/VmRSS/{print $2}' "/proc/$server/status"; }
if [ -x "$probe" ]; then
  timeout 20 "$probe" 127.0.0.1 "$quic_port" >/dev/null 2>&1 || echo "warm-up connection failed (measuring anyway)"
else
  echo "no quic_probe next to quic_flood: no warm-up connection"
fi
sleep 3
before="$(rss)"

# The peak: sampled in the background until the flag file goes.
touch "$tmp/sampling"
( peak=0; while [ -f "$tmp/sampling" ]; do r="$(rss)"; [ "$r" -gt "$peak" ] && peak="$r" && echo "$peak" >"$tmp/peak"; sleep 0.05; done ) &
sampler=$!
for b in $(seq 1 "$bursts"); do
  "$tool" 127.0.0.1 "$quic_port" "$count" --sources "$sources" >"$tmp/burst.txt"
  echo "burst $b: $(tr '\n' ' ' <"$tmp/burst.txt")rss=$(( $(rss) / 1024 )) MB"
  sleep 2
done
sleep "$after"
rm -f "$tmp/sampling"; wait "$sampler" 2>/dev/null || true
peak="$(cat "$tmp/peak")"; end="$(rss)"
errors="$(grep -c "Connection error" "$tmp/server.log" || true)"
kill -0 "$server" 2>/dev/null || { echo "FAIL: the server died"; tail -n 30 "$tmp/server.log"; exit 1; }
printf 'rss before: %.1f MB, peak: %.1f MB (+%.1f MB), %s s after: %.1f MB (%+.1f %%); "Connection error" lines: %s\n' \
  "$(echo "$before/1024" | bc -l)" "$(echo "$peak/1024" | bc -l)" "$(echo "($peak-$before)/1024" | bc -l)" "$after" \
  "$(echo "$end/1024" | bc -l)" "$(echo "($end-$before)*100/$before" | bc -l)" "$errors"
if [ "$end" -le $(( before * 110 / 100 )) ]; then echo "PASS: memory back within 10 % of before"; else echo "FAIL: memory not back within 10 % of before"; exit 1; fi
