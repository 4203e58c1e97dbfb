#!/usr/bin/env bash
# WebTransport idle handshakes: COUNT genuine QUIC handshakes (quic_probe, ngtcp2 + GnuTLS) from
# one loopback address, PARALLEL at a time, each left idle (no stream, no close). The server's RSS
# is taken before, sampled every 50 ms for the peak, and taken AFTER seconds past the last
# handshake; the connections held are counted from the server's descriptors and log.
#   bench/webtransport_idle_handshakes.sh [build-dir]
# IDLE_COUNT (10000), IDLE_PARALLEL (16), IDLE_AFTER (30 s), WT_PER_ADDRESS (the plugin's default),
# WT_MAX (the plugin's default), WT_SESSION_TIMEOUT (the plugin's default), IDLE_BIN=<server>.
set -euo pipefail
build="${1:-build}"
bin="$(realpath "${IDLE_BIN:-$build/bin/ostrivel}")"
probe="$(realpath "$build/bin/quic_probe")"
count="${IDLE_COUNT:-10000}"; parallel="${IDLE_PARALLEL:-16}"; after="${IDLE_AFTER:-30}"
[ -x "$probe" ] || { echo "webtransport_idle_handshakes: no quic_probe in $build/bin"; exit 1; }
tmp="$(mktemp -d /tmp/ostrivel-wtidle.XXXXXX)"
server=""
cleanup() {
  if [ -n "$server" ]; then { kill -KILL "$server"; wait "$server"; } 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
free_udp_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
source "$(dirname "$0")/listeners.bash"
http_port="$(free_port)"; quic_port="$(free_udp_port)"
bounds=""
[ -n "${WT_PER_ADDRESS:-}" ] && bounds+="  max_connections_per_address: ${WT_PER_ADDRESS}"$'\n'
[ -n "${WT_MAX:-}" ] && bounds+="  max_connections: ${WT_MAX}"$'\n'
[ -n "${WT_SESSION_TIMEOUT:-}" ] && bounds+="  session_timeout: ${WT_SESSION_TIMEOUT}"$'\n'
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
${bounds}$(other_listeners webrtc rtsp srt onvif)
YAML
(cd "$tmp" && exec "$bin" -c "$tmp/ostrivel.yaml" >"$tmp/server.log" 2>&1) &
server=$!
up() { curl -s -o /dev/null --max-time 1 "http://127.0.0.1:${http_port}/" && grep -q "WebTransport server listening" "$tmp/server.log"; }
for _ in $(seq 1 300); do up && break; kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
up || { echo "the server did not start:"; tail -n 30 "$tmp/server.log"; exit 1; }
rss() { awk '/VmRSS/{print $2}' "/proc/$server/status"; }
# One genuine connection first: what TLS and QUIC set up once is not the flood's.
timeout 20 "$probe" 127.0.0.1 "$quic_port" >/dev/null 2>&1 || echo "warm-up connection failed (measuring anyway)"
sleep 3
before="$(rss)"
touch "$tmp/sampling"
( peak=0; while [ -f "$tmp/sampling" ]; do r="$(rss)"; [ "$r" -gt "$peak" ] && peak="$r" && echo "$peak" >"$tmp/peak"; sleep 0.05; done ) &
sampler=$!
t0=$(date +%s)
seq 1 "$count" | xargs -P "$parallel" -I{} timeout 20 "$probe" 127.0.0.1 "$quic_port" --abandon >"$tmp/probes.out" 2>&1 || true
took=$(( $(date +%s) - t0 ))
served=$(grep -cx "handshake: ok" "$tmp/probes.out" || true)
at_end="$(rss)"
sleep "$after"
rm -f "$tmp/sampling"; wait "$sampler" 2>/dev/null || true
peak="$(cat "$tmp/peak")"; end="$(rss)"
kill -0 "$server" 2>/dev/null || { echo "FAIL: the server died"; tail -n 30 "$tmp/server.log"; exit 1; }
refused_line=$(grep -c "Refused WebTransport connection" "$tmp/server.log" || true)
ended=$(grep -c "Connection error: timed out\|Connection closed$" "$tmp/server.log" || true)
printf '%s handshakes in %s s: %s served, %s refused; RSS before %.1f MB, peak %.1f MB, at the end %.1f MB, %s s after %.1f MB; %s ends logged; refusal lines %s\n' \
  "$count" "$took" "$served" "$((count - served))" "$(echo "$before/1024" | bc -l)" "$(echo "$peak/1024" | bc -l)" \
  "$(echo "$at_end/1024" | bc -l)" "$after" "$(echo "$end/1024" | bc -l)" "$ended" "$refused_line"
