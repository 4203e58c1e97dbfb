#!/usr/bin/env bash
# A WS-FLV player waiting for a stream nobody publishes is not playing: two addresses fill a small
# HTTP door with such players and one HTTP-FLV player, and a request from a third address is still
# answered (a waiting player gives way to it); the player of a published stream keeps its place.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
PY=/usr/bin/python3

write_config "$E2E_TMP/config.yaml"
OSTRIVEL_HTTP_MAX_CONNECTIONS=12 OSTRIVEL_HTTP_MAX_CONNECTIONS_PER_ADDRESS=6 \
  OSTRIVEL_HTTP_WEBSOCKET_PING_SECONDS=300 \
  start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/here" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/here" || fail "stream never became playable"

"$PY" - "$HTTP_PORT" >"$E2E_TMP/waiting.log" 2>&1 <<'PYEOF' &
import socket, sys, time
port = int(sys.argv[1])
def upgrade(source, path, ws=True):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
              (b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               b"Sec-WebSocket-Version: 13\r\n" if ws else b"") + b"\r\n")
    return s
# An HTTP-FLV player of the published stream, from an address that also waits, reading all it is
# sent (the WebSocket cap leaves the HTTP door one place that only a request without an upgrade
# takes).
playing = upgrade("127.0.3.1", b"/flv/live/here.flv", False)
waiting = [upgrade("127.0.3.%d" % (1 + a), b"/flv/live/none.flv") for a in range(2) for _ in range(6 - (a == 0))]
print("waiting", len(waiting), flush=True)
playing.settimeout(1)
got, end = 0, time.time() + 40
while time.time() < end:
    try:
        d = playing.recv(65536)
        if not d:
            break
        got += len(d)
    except socket.timeout:
        pass
print("played", got, flush=True)
PYEOF
WAIT_PID=$!
track "$WAIT_PID"
wait_for_log "$E2E_TMP/waiting.log" "waiting 11" 10 || fail "the waiting players did not start: $(cat "$E2E_TMP/waiting.log")"
sleep 2
# The door is full (11 waiting, one playing): a request from another address is answered all the same.
for i in 1 2 3; do
  c="$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:${HTTP_PORT}/api/")" || true
  [ "$c" = 200 ] || fail "request $i from another address: $c"
done
wait_exit "$WAIT_PID" 50
grep -q "^played " "$E2E_TMP/waiting.log" || fail "no play: $(cat "$E2E_TMP/waiting.log")"
played="$(sed -n 's/^played //p' "$E2E_TMP/waiting.log")"
[ "$played" -gt 1000000 ] || fail "the playing player lost its place: $played bytes"
stop_server TERM
[ "$SERVER_STATUS" = 0 ] || fail "server exited $SERVER_STATUS"
echo "PASS: waiting WS-FLV players gave way, the player of a published stream played on ($played bytes)"
