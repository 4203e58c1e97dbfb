#!/usr/bin/env bash
# An HTTP-FLV player that reads slower than the stream fills its socket, so the server's writes
# come back short and the rest of each chunk waits for room: what the player gets is still one
# unbroken chunked FLV stream (every chunk whole, every tag in place, timestamps in order).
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
sleep 7
sendq="$(ss -tnH state established "( sport = :${HTTP_PORT} )" | awk '{ if ($2 > m) m = $2 } END { print m + 0 }')"
wait "$reader" 2>/dev/null || true
[ "$sendq" -gt 1000000 ] || fail "the slow player's socket never filled (send queue $sendq)"

python3 - "$E2E_TMP/slow.raw" <<'PY' || fail "slow player's stream is broken"
import sys
raw = open(sys.argv[1], "rb").read()
# Undo the chunked encoding; the last chunk may be cut short by the reader's end.
body, pos = bytearray(), 0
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
echo ok
