#!/usr/bin/env bash
# A player kept across a publisher's gap gets the new publisher's parameter sets: a raw RTSP
# client DESCRIBEs and SETUPs while ffmpeg publishes 640x360 over RTMP; the publisher ends; the
# client's PLAY waits; ffmpeg publishes again at 320x240. The first key frame the player gets
# comes with its SPS and PPS in band, and ffmpeg decodes what the player got (Annex-B, without
# the description's parameter sets) at the new size without an error.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
publish() {  # size seconds
  ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=$1:rate=25" -t "$2" -c:v libx264 -preset ultrafast \
    -tune zerolatency -g 25 -pix_fmt yuv420p -an -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/gap" >>"$E2E_TMP/publish.log" 2>&1 &
  PUB=$!
  track "$PUB"
}
publish 640x360 30
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/gap" || fail "the first publisher never became playable"

timeout 90 /usr/bin/python3 - "$RTSP_PORT" "$E2E_TMP/gap.h264" "$E2E_TMP/ready" "$E2E_TMP/waiting" <<'PY' &
import re, socket, sys, time, os
port, out, ready, waiting = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
url = "rtsp://127.0.0.1:%d/live/gap" % port
s = socket.create_connection(("127.0.0.1", port), timeout=30)
buf = b""
def more():
    global buf
    d = s.recv(65536)
    if not d:
        raise SystemExit("closed")
    buf += d
def ask(cseq, method, uri, headers=""):
    global buf
    s.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, uri, cseq, headers)).encode())
    while b"\r\n\r\n" not in buf:
        more()
    head, buf = buf.split(b"\r\n\r\n", 1)
    m = re.search(rb"(?i)content-length:\s*(\d+)", head)
    n = int(m.group(1)) if m else 0
    while len(buf) < n:
        more()
    buf = buf[n:]
    return head.decode()
assert " 200 " in ask(1, "DESCRIBE", url, "Accept: application/sdp\r\n")
head = ask(2, "SETUP", url + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
session = re.search(r"Session: ([^;\r]+)", head).group(1)
open(ready, "w").close()
while not os.path.exists(waiting):  # the first publisher has gone
    time.sleep(0.05)
assert " 200 " in ask(3, "PLAY", url, "Session: %s\r\n" % session)
# Depacketize channel 0 (single NAL units, STAP-A, FU-A) into Annex-B for 4 s after the first packet.
nals, fu, first_at, types = [], None, None, []
while first_at is None or time.monotonic() - first_at < 4:
    while len(buf) < 4 or len(buf) < 4 + int.from_bytes(buf[2:4], "big"):
        more()
    if buf[:1] != b"$":
        raise SystemExit("not interleaved: %r" % buf[:20])
    n = int.from_bytes(buf[2:4], "big")
    pkt, ch, buf = buf[4:4 + n], buf[1], buf[4 + n:]
    if ch != 0 or len(pkt) < 13:
        continue
    if first_at is None:
        first_at = time.monotonic()
    cc = pkt[0] & 0x0F
    p = pkt[12 + 4 * cc:]
    t = p[0] & 0x1F
    if 1 <= t <= 23:
        nals.append(p)
    elif t == 24:
        i = 1
        while i + 2 <= len(p):
            k = int.from_bytes(p[i:i + 2], "big")
            nals.append(p[i + 2:i + 2 + k])
            i += 2 + k
    elif t == 28:
        if p[1] & 0x80:
            fu = bytearray([(p[0] & 0xE0) | (p[1] & 0x1F)]) + p[2:]
        elif fu is not None:
            fu += p[2:]
        if p[1] & 0x40 and fu is not None:
            nals.append(bytes(fu))
            fu = None
with open(out, "wb") as f:
    for n in nals:
        f.write(b"\x00\x00\x00\x01" + n)
types = [n[0] & 0x1F for n in nals]
first_idr = types.index(5) if 5 in types else -1
print("nal types up to the first IDR: %s; %d NAL units" % (types[:first_idr + 1][:12], len(types)), flush=True)
ok = first_idr >= 2 and 7 in types[:first_idr] and 8 in types[:first_idr]
sys.exit(0 if ok else 1)
PY
player=$!
track "$player"
for ((i = 0; i < 100; i++)); do [ -f "$E2E_TMP/ready" ] && break; sleep 0.1; done
[ -f "$E2E_TMP/ready" ] || fail "the player did not set up"
kill "$PUB" 2>/dev/null || true
wait "$PUB" 2>/dev/null || true
# The stream is gone (DESCRIBE answers 404) before the PLAY is sent.
gone=0
for ((i = 0; i < 100; i++)); do
  status="$(/usr/bin/python3 -c 'import socket,sys; s=socket.create_connection(("127.0.0.1",int(sys.argv[1])),timeout=3)
s.sendall(b"DESCRIBE rtsp://127.0.0.1/live/gap RTSP/1.0\r\nCSeq: 1\r\n\r\n"); print(s.recv(64).split()[1].decode())' "$RTSP_PORT")"
  if [ "$status" = 404 ]; then gone=1; break; fi
  sleep 0.1
done
[ "$gone" = 1 ] || fail "the first publisher's stream did not go"
touch "$E2E_TMP/waiting"
sleep 1
publish 320x240 15
set +e
wait "$player"
rc=$?
set -e
[ "$rc" = 0 ] || fail "the first key frame after the republish came without SPS and PPS (status $rc)"
size="$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$E2E_TMP/gap.h264")"
[ "$size" = "320,240" ] || fail "what the player got reads as $size, not 320x240"
errors="$(ffmpeg -nostdin -v error -i "$E2E_TMP/gap.h264" -f null - 2>&1 | head -5)"
frames="$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$E2E_TMP/gap.h264")"
[ -z "$errors" ] || fail "ffmpeg decoding what the player got: $errors"
[ "${frames:-0}" -ge 50 ] || fail "only ${frames:-0} frames decoded"
echo "decoded $frames frames at $size without an error"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
echo PASS
