#!/usr/bin/env bash
# WebSocket clients that break the framing rules or flood pings cost the server bounded memory:
# a WS-FLV client that sends 1,000,000 pings and never reads leaves the server's RSS within a few
# MB of where it was, with no stream and with a published one, and the management API still
# answers meanwhile; an unmasked frame, a reserved opcode or a frame announcing 2^63 bytes gets
# a 1002 close and the end of the connection, on the WS-FLV door and on the room door alike.
# What a client sends adds a bounded amount to the log: 1,000,000 empty pings, 200,000
# one-byte texts or 20,000 mute changes of a joined member on the room door (read by a client
# that drains its pongs) add under 100 KB.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || skip "Debian's python3 missing"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status"; }

cat >"$E2E_TMP/ws_peer.py" <<'PY'
import os, socket, struct, sys, time

port, path, case = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def connect():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A client that never reads: what the server sends it backs up at once.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
               % (path, port)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        part = s.recv(1)
        if not part:
            sys.exit("closed during the handshake")
        head += part
    if not head.startswith(b"HTTP/1.1 101"):
        sys.exit("no upgrade: %r" % head[:80])
    return s

KEY = b"\x11\x22\x33\x44"

def masked(first, payload, length=None):
    n = len(payload) if length is None else length
    if n < 126:
        head = bytes([first, 0x80 | n])
    elif n < 65536:
        head = bytes([first, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, 0x80 | 127]) + struct.pack(">Q", n)
    return head + KEY + bytes(b ^ KEY[i % 4] for i, b in enumerate(payload))

s = connect()
if case == "flood":
    # 1,000,000 pings of 125 bytes (131 MB), never reading; then the connection stays open
    # until the test has looked at the server.
    ping = masked(0x89, b"p" * 125)
    block = ping * 10000
    start = time.time()
    for _ in range(100):
        s.sendall(block)
    print("sent %.1f MB in %.2f s" % (len(block) * 100 / 1e6, time.time() - start), flush=True)
    open(sys.argv[4], "w").close()
    time.sleep(float(sys.argv[5]))
    sys.exit(0)

bad = {
    "unmasked": bytes([0x89, 0x02]) + b"hi",
    "opcode": masked(0x83, b"x"),
    "length": bytes([0x82, 0xFF]) + struct.pack(">Q", 1 << 63) + KEY,
}[case]
s.sendall(bad)
start = time.time()
got = b""
try:
    while True:
        part = s.recv(65536)
        if not part:
            break
        got += part
except socket.timeout:
    sys.exit("%s: the connection was not closed (got %r)" % (case, got[:40]))
except ConnectionResetError:
    pass
# Whatever came before (a WS-FLV player's first frames), the last frame is the 1002 close.
if not got.endswith(b"\x88\x02\x03\xea"):
    sys.exit("%s: no 1002 close at the end of %r" % (case, got[-40:]))
print("%s: 1002 and closed after %.2f s" % (case, time.time() - start))
PY

# flood <path> <label>: 1,000,000 pings on one connection that never reads; the server's RSS
# while the connection is still open stays within a few MB of before, and /api/ answers.
flood() {
  local path="$1" label="$2" before after grow code
  rm -f "$E2E_TMP/sent"
  before="$(rss_kb)"
  "$PY" "$E2E_TMP/ws_peer.py" "$HTTP_PORT" "$path" flood "$E2E_TMP/sent" 4 >"$E2E_TMP/flood.out" 2>&1 &
  local peer=$!
  track "$peer"
  for _ in $(seq 1 300); do [ -f "$E2E_TMP/sent" ] && break; kill -0 "$peer" 2>/dev/null || break; sleep 0.1; done
  [ -f "$E2E_TMP/sent" ] || fail "$label: the flood was not sent: $(cat "$E2E_TMP/flood.out")"
  sleep 0.5
  after="$(rss_kb)"
  code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/")" || true
  [ "$code" = 200 ] || fail "$label: /api/ answered $code during the flood"
  grow=$(( (after - before) / 1024 ))
  echo "$label: $(cat "$E2E_TMP/flood.out"); RSS $((before / 1024)) -> $((after / 1024)) MiB"
  [ "$grow" -lt 8 ] || fail "$label: 1,000,000 pings grew the server by $grow MiB"
  wait_exit "$peer" 10
}

# No stream behind the path: the player waits for one.
flood /flv/live/none.flv "no stream"

# log_flood <case> <count>: one room connection sends <count> frames as fast as it can while it
# reads what comes back, then closes; the log (its summary lines written at the close) grows by
# less than 100 KB.
cat >"$E2E_TMP/room_flood.py" <<'PY'
import socket, sys, threading, time
port, case, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.sendall(("GET /room/flood?type=meeting HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n" % port).encode())
head = b""
while b"\r\n\r\n" not in head:
    part = s.recv(1)
    if not part:
        sys.exit("closed during the handshake")
    head += part
if not head.startswith(b"HTTP/1.1 101"):
    sys.exit("no upgrade: %r" % head[:80])
got = [0]
def drain():
    try:
        while True:
            part = s.recv(1 << 16)
            if not part:
                return
            got[0] += len(part)
    except OSError:
        pass
reader = threading.Thread(target=drain, daemon=True)
reader.start()
key = b"\0\0\0\0"  # a zero mask: the payload goes as it is
def text(payload):
    n = len(payload)
    return (bytes([0x81, 0x80 | n]) if n < 126 else bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")) + key + payload
if case == "mute":
    # A member that has joined and then toggles its mute state on every message.
    s.sendall(text(b'{"type":"join","room_id":"flood","timestamp":"1","payload":{"user_id":"m1","user_name":"m1"}}'))
    frame = text(b'{"type":"mute","room_id":"flood","timestamp":"1","payload":{"audio":true,"video":true}}')
else:
    frame = {"ping": b"\x89\x80" + key, "text": b"\x81\x81" + key + b"x"}[case]
start = time.time()
block = frame * 10000
for _ in range(count // 10000):
    s.sendall(block)
s.sendall(b"\x88\x82" + key + b"\x03\xe8")
reader.join(30)
print("%d %s frames (%.1f MB) in %.2f s, %d bytes back" % (count, case, len(block) * count / 10000 / 1e6,
                                                           time.time() - start, got[0]))
PY
log_flood() {
  local case="$1" count="$2" before after out
  before="$(stat -c %s "$E2E_TMP/server.log")"
  out="$(timeout 60 "$PY" "$E2E_TMP/room_flood.py" "$HTTP_PORT" "$case" "$count" 2>&1)" || fail "room $case flood: $out"
  sleep 1
  after="$(stat -c %s "$E2E_TMP/server.log")"
  echo "room door: $out; the log grew by $((after - before)) bytes"
  [ $((after - before)) -lt 100000 ] || fail "room $case flood added $((after - before)) bytes to the log"
}
log_flood ping 1000000
log_flood text 200000
log_flood mute 20000

# Broken frames on both doors, while no stream is published: the close comes at once.
for door in /flv/live/none.flv /room/r1; do
  for case in unmasked opcode length; do
    out="$(timeout 15 "$PY" "$E2E_TMP/ws_peer.py" "$HTTP_PORT" "$door" "$case" 2>&1)" || fail "$door: $out"
    echo "$door $out"
  done
done

# A published stream: the player is there and backed up.
url="rtmp://127.0.0.1:${RTMP_PORT}/live/test"
publish_test_stream "$url" 40
wait_for_stream "$url" 15 || fail "stream never became playable"
sleep 2
flood /flv/live/test.flv "published stream"
out="$(timeout 15 "$PY" "$E2E_TMP/ws_peer.py" "$HTTP_PORT" /flv/live/test.flv unmasked 2>&1)" || fail "player: $out"
echo "player $out"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended"
echo ok
