#!/usr/bin/env bash
# An HTTP-FLV player that reads slower than the stream fills its socket, so the server's writes
# come back short and the rest of each chunk waits for room: what the player gets is still one
# unbroken chunked FLV stream (every chunk whole, every tag in place, timestamps in order). A
# WS-FLV player that stalls the same way, after a ping, gets whole WebSocket frames (the pong
# among them, never inside another) carrying the same unbroken FLV stream.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

# Lossless 720p: several megabytes a second, so a stalled player's socket fills in seconds.
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 40 -c:v libx264 -preset ultrafast -qp 0 -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/test" >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

# The raw chunked body, read by a player that stalls for a few seconds and then catches up.
python3 - "$HTTP_PORT" "$E2E_TMP/slow.raw" <<'PY' &
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
s.connect(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /flv/live/test.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
head, out = b"", open(sys.argv[2], "wb")
start = time.time()
stalled = False
while time.time() < start + 14:
    if not stalled and time.time() > start + 2:
        stalled = True
        time.sleep(6)
    data = s.recv(65536)
    if not data:
        break
    if head is not None:
        head += data
        if b"\r\n\r\n" not in head:
            continue
        data = head[head.index(b"\r\n\r\n") + 4:]
        head = None
    out.write(data)
PY
reader=$!
track "$reader"

# The raw frames of a WS-FLV player that pings, stalls and catches up.
python3 - "$HTTP_PORT" "$E2E_TMP/slow_ws.raw" <<'PY' &
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
s.connect(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /flv/live/test.flv HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
head, out = b"", open(sys.argv[2], "wb")
start = time.time()
stalled = False
while time.time() < start + 14:
    if not stalled and time.time() > start + 2:
        stalled = True
        s.sendall(bytes([0x89, 0x84, 1, 2, 3, 4]) + bytes(a ^ b for a, b in zip(b"slow", b"\x01\x02\x03\x04")))
        time.sleep(6)
    data = s.recv(65536)
    if not data:
        break
    if head is not None:
        head += data
        if b"\r\n\r\n" not in head:
            continue
        if not head.startswith(b"HTTP/1.1 101"):
            sys.exit("no upgrade: %r" % head[:40])
        data = head[head.index(b"\r\n\r\n") + 4:]
        head = None
    out.write(data)
PY
ws_reader=$!
track "$ws_reader"
sleep 7
sendq="$(ss -tnH state established "( sport = :${HTTP_PORT} )" | awk '{ if ($2 > m) m = $2 } END { print m + 0 }')"
wait "$reader" 2>/dev/null || true
wait "$ws_reader" || fail "the slow WS-FLV player failed"
# The socket fills (so the server's writes come back short), up to the few hundred KiB a player's
# socket is given, not the megabytes the kernel would grow it to.
[ "$sendq" -gt 200000 ] || fail "the slow player's socket never filled (send queue $sendq)"
[ "$sendq" -le 1048576 ] || fail "the slow player's socket holds $sendq bytes"

cat >"$E2E_TMP/check.py" <<'PY'
import sys
raw = open(sys.argv[1], "rb").read()
body, pos = bytearray(), 0
if sys.argv[2] == "ws":
    # Whole, final, unmasked frames; the last may be cut short by the reader's end.
    pongs = []
    while pos + 2 <= len(raw):
        b0, b1 = raw[pos], raw[pos + 1]
        if b0 & 0xF0 != 0x80 or b1 & 0x80:
            sys.exit("not a final unmasked frame at %d: %02x %02x" % (pos, b0, b1))
        n, head = b1 & 0x7F, 2
        if n >= 126:
            head = 4 if n == 126 else 10
            n = int.from_bytes(raw[pos + 2:pos + head], "big")
        payload = raw[pos + head:pos + head + n]
        if len(payload) < n:
            break
        op = b0 & 0x0F
        if op == 2:
            body += payload
        elif op == 10:
            pongs.append(bytes(payload))
        else:
            sys.exit("unexpected opcode %d at %d" % (op, pos))
        pos += head + n
    if pongs != [b"slow"]:
        sys.exit("pongs: %r" % pongs)
    pos = 0
    raw = b""
# Undo the chunked encoding; the last chunk may be cut short by the reader's end.
while True:
    eol = raw.find(b"\r\n", pos)
    if eol < 0:
        break
    size = int(raw[pos:eol], 16)
    chunk = raw[eol + 2:eol + 2 + size]
    body += chunk
    if len(chunk) < size:
        break
    if raw[eol + 2 + size:eol + 4 + size] not in (b"\r\n", b"\r", b""):
        sys.exit("chunk not followed by CRLF at %d" % (eol + 2 + size))
    pos = eol + 4 + size
assert body[:3] == b"FLV", "no FLV header"
pos = 13
tags = 0
last = {8: -1, 9: -1}
while pos + 11 <= len(body):
    kind = body[pos]
    size = int.from_bytes(body[pos + 1:pos + 4], "big")
    ts = int.from_bytes(body[pos + 4:pos + 7], "big") | (body[pos + 7] << 24)
    if pos + 11 + size + 4 > len(body):
        break
    if kind not in (8, 9, 18):
        sys.exit("bad tag type %d at %d" % (kind, pos))
    prev = int.from_bytes(body[pos + 11 + size:pos + 15 + size], "big")
    if prev != size + 11:
        sys.exit("previous-tag size %d, expected %d, at %d" % (prev, size + 11, pos))
    if kind in last:
        if ts < last[kind]:
            sys.exit("timestamp went back on track %d: %d after %d" % (kind, ts, last[kind]))
        last[kind] = ts
    tags += 1
    pos += 11 + size + 4
# Only the tag the reader's end cut short may be left over.
if pos + 11 <= len(body):
    kind, size = body[pos], int.from_bytes(body[pos + 1:pos + 4], "big")
    if kind not in (8, 9, 18) or len(body) - pos >= 11 + size + 4:
        sys.exit("stream breaks off at %d of %d" % (pos, len(body)))
if tags < 50:
    sys.exit("only %d tags" % tags)
print("tags", tags, "bytes", len(body))
PY
python3 "$E2E_TMP/check.py" "$E2E_TMP/slow.raw" http || fail "slow player's stream is broken"
python3 "$E2E_TMP/check.py" "$E2E_TMP/slow_ws.raw" ws || fail "slow WS-FLV player's stream is broken"
echo ok
