#!/usr/bin/env bash
# Players kept across a publisher's gap (`wait_close_timeout`) get the new publisher's parameter
# sets and its media on their own clock: ffmpeg publishes 640x360 over RTMP, ends, and 1 s later
# publishes again at 320x240.
# - A raw RTSP client that DESCRIBEd and SETUP before the gap PLAYs during it: the first key frame
#   it gets comes with its SPS and PPS in band, and ffmpeg decodes what it got (Annex-B, without
#   the description's parameter sets) at the new size without an error.
# - A raw client that played and PAUSEd before the publisher ended PLAYs once the new publisher
#   is there: it gets the new publisher's media, SPS and PPS first, its sequence numbers going on
#   from the last one it had and its RTP time later than the last it had.
# - ffmpeg's RTSP clients over TCP and UDP play across the gap (kept by `wait_close_timeout`):
#   no line of decoding times going back ("non monotonically increasing dts", "Non-monotonous
#   DTS"), and at least 100 pictures decode at 320x240.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg

write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" global "  publish:\n    wait_close_timeout: 10"
# UDP port pairs of its own, apart from the servers of tests running beside it.
UDP_MIN=$((20000 + RANDOM % 200 * 50))
section_config "$E2E_TMP/config.yaml" rtsp "  udp_port_min: $UDP_MIN\n  udp_port_max: $((UDP_MIN + 48))"
start_server "$E2E_TMP/config.yaml"
publish() {  # size seconds
  ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=$1:rate=25" -t "$2" -c:v libx264 -preset ultrafast \
    -tune zerolatency -g 25 -pix_fmt yuv420p -an -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/gap" >>"$E2E_TMP/publish.log" 2>&1 &
  PUB=$!
  track "$PUB"
}
publish 640x360 30
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/gap" || fail "the first publisher never became playable"
url="rtsp://127.0.0.1:${RTSP_PORT}/live/gap"

raw_player() {  # mode (gap, paused) output
  timeout 90 /usr/bin/python3 - "$RTSP_PORT" "$1" "$2" "$E2E_TMP" <<'PY' &
import re, socket, sys, time, os
port, mode, out, tmp = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
url = "rtsp://127.0.0.1:%d/live/gap" % port
s = socket.create_connection(("127.0.0.1", port), timeout=30)
buf = b""
def more():
    global buf
    d = s.recv(65536)
    if not d:
        raise SystemExit("%s: closed" % mode)
    buf += d
def packet():
    """The next interleaved packet: channel, RTP packet."""
    global buf
    while len(buf) < 4 or len(buf) < 4 + int.from_bytes(buf[2:4], "big"):
        more()
    if buf[:1] != b"$":
        raise SystemExit("%s: not interleaved: %r" % (mode, buf[:20]))
    n = int.from_bytes(buf[2:4], "big")
    ch, pkt, buf = buf[1], buf[4:4 + n], buf[4 + n:]
    return ch, pkt
def ask(cseq, method, uri, headers=""):
    global buf
    s.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, uri, cseq, headers)).encode())
    while True:
        while buf[:1] == b"$":  # packets before the reply
            packet()
        if b"\r\n\r\n" in buf:
            break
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
last = None  # the sequence number and RTP time of the last video packet before the pause
if mode == "paused":
    assert " 200 " in ask(3, "PLAY", url, "Session: %s\r\n" % session)
    t0 = time.monotonic()
    while time.monotonic() - t0 < 2:
        ch, pkt = packet()
        if ch == 0 and len(pkt) >= 12:
            last = (int.from_bytes(pkt[2:4], "big"), int.from_bytes(pkt[4:8], "big"))
    s.sendall(("PAUSE %s RTSP/1.0\r\nCSeq: 4\r\nSession: %s\r\n\r\n" % (url, session)).encode())
    while True:  # what was sent before the PAUSE took effect, then its reply
        if buf[:1] == b"$":
            ch, pkt = packet()
            if ch == 0 and len(pkt) >= 12:
                last = (int.from_bytes(pkt[2:4], "big"), int.from_bytes(pkt[4:8], "big"))
        elif b"\r\n\r\n" in buf:
            head, buf = buf.split(b"\r\n\r\n", 1)
            assert b" 200 " in head and b"CSeq: 4" in head, head
            break
        else:
            more()
open(os.path.join(tmp, mode + ".ready"), "w").close()
# gap: PLAY while the first publisher is gone; paused: once the next one is there.
while not os.path.exists(os.path.join(tmp, "waiting" if mode == "gap" else "published")):
    time.sleep(0.05)
if mode == "paused":
    time.sleep(1)
play = ask(5, "PLAY", url, "Session: %s\r\n" % session)
assert " 200 " in play, play
ok = True
if last is not None:
    m = re.search(r"seq=(\d+)", play)
    if not m or int(m.group(1)) != (last[0] + 1) % 65536:
        print("%s: RTP-Info %s after the last packet %d" % (mode, m and m.group(0), last[0]))
        ok = False
# Depacketize channel 0 (single NAL units, STAP-A, FU-A) into Annex-B for 4 s after the first packet.
nals, fu, first_at, first = [], None, None, None
while first_at is None or time.monotonic() - first_at < 4:
    ch, pkt = packet()
    if ch != 0 or len(pkt) < 13:
        continue
    if first_at is None:
        first_at = time.monotonic()
        first = (int.from_bytes(pkt[2:4], "big"), int.from_bytes(pkt[4:8], "big"))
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
print("%s: nal types up to the first IDR: %s; %d NAL units" % (mode, types[:first_idr + 1][:12], len(types)), flush=True)
ok = ok and first_idr >= 2 and 7 in types[:first_idr] and 8 in types[:first_idr]
if last is not None:
    step = (first[1] - last[1]) % 2**32
    print("%s: packet %d (RTP time %d) after %d (RTP time %d) before the pause" % (mode, first[0], first[1], last[0], last[1]))
    ok = ok and first[0] == (last[0] + 1) % 65536 and 0 < step < 2**31
sys.exit(0 if ok else 1)
PY
  RAW=$!
  track "$RAW"
}
raw_player gap "$E2E_TMP/gap.h264"
gap_player=$RAW
raw_player paused "$E2E_TMP/paused.h264"
paused_player=$RAW
av_players=()
for proto in tcp udp; do
  # What the muxer is handed as it came (its decoding times checked), and the pictures decoded.
  ffmpeg -nostdin -rtsp_transport "$proto" -i "$url" -map 0:v -c copy -f matroska -y "$E2E_TMP/kept_$proto.mkv" \
    -map 0:v -vf showinfo -f null - >"$E2E_TMP/kept_$proto.log" 2>&1 &
  track $!
  av_players+=($!)
done
for ((i = 0; i < 100; i++)); do [ -f "$E2E_TMP/gap.ready" ] && [ -f "$E2E_TMP/paused.ready" ] && break; sleep 0.1; done
[ -f "$E2E_TMP/gap.ready" ] && [ -f "$E2E_TMP/paused.ready" ] || fail "the raw players did not set up"
sleep 2  # ffmpeg's players are playing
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
touch "$E2E_TMP/published"
set +e
wait "$gap_player"
gap_rc=$?
wait "$paused_player"
paused_rc=$?
set -e
[ "$gap_rc" = 0 ] || fail "the first key frame after the republish came without SPS and PPS (status $gap_rc)"
[ "$paused_rc" = 0 ] || fail "the paused player's PLAY after the republish (status $paused_rc)"
for f in gap paused; do
  size="$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$E2E_TMP/$f.h264")"
  [ "$size" = "320,240" ] || fail "what the $f player got reads as $size, not 320x240"
  errors="$(ffmpeg -nostdin -v error -i "$E2E_TMP/$f.h264" -f null - 2>&1 | head -5)"
  frames="$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$E2E_TMP/$f.h264")"
  [ -z "$errors" ] || fail "ffmpeg decoding what the $f player got: $errors"
  [ "${frames:-0}" -ge 50 ] || fail "only ${frames:-0} frames decoded of what the $f player got"
  echo "$f player: decoded $frames frames at $size without an error"
done
sleep 4
for pid in "${av_players[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
for pid in "${av_players[@]}"; do wait_exit "$pid" 10; done
for proto in tcp udp; do
  # The copy's muxer sees the decoding times as they came (the decoded output's frame-rate handling
  # is ffmpeg's own).
  back="$(grep -Eic "matroska.*(non monotonically increasing dts|non-monotonous dts)" "$E2E_TMP/kept_$proto.log" || true)"
  [ "$back" = 0 ] || fail "ffmpeg over $proto: $back lines of decoding times going back: $(grep -Eim 2 "matroska.*non.monoton" "$E2E_TMP/kept_$proto.log")"
  small="$(grep -c 'Parsed_showinfo.* s:320x240 ' "$E2E_TMP/kept_$proto.log" || true)"
  [ "$small" -ge 100 ] || fail "ffmpeg over $proto kept across the gap decoded $small pictures at 320x240"
  echo "ffmpeg over $proto kept across the gap: $small pictures at 320x240, no decoding time back"
done
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
echo PASS
