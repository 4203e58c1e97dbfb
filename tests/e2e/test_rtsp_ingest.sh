#!/usr/bin/env bash
# RTSP ingest: ffmpeg publishes H.264 + AAC with ANNOUNCE/RECORD over TCP and players get it
# over RTMP and HTTP-FLV; an H.265 publish plays back over RTSP as H.265; an ANNOUNCE with an
# unreadable Content-Length is refused and its connection closed.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

# An ANNOUNCE whose Content-Length cannot be read is refused with 400 and its connection closed,
# not answered 200 and then left waiting for a request that never ends.
/usr/bin/python3 - "$RTSP_PORT" >"$E2E_TMP/bad_length.log" 2>&1 <<'PY' || fail "ANNOUNCE with Content-Length -1: $(cat "$E2E_TMP/bad_length.log")"
import socket, sys
sdp = b"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"ANNOUNCE rtsp://127.0.0.1/live/bad RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
          b"Content-Length: -1\r\n\r\n" + sdp)
got = b""
while True:
    try:
        part = s.recv(4096)
    except socket.timeout:
        sys.exit("the connection stayed open; got %r" % got)
    if not part:
        break
    got += part
if not got.startswith(b"RTSP/1.0 400 "):
    sys.exit("not refused with 400: %r" % got)
PY

ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 25 -c:v libx264 -preset ultrafast -tune zerolatency -g 50 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 64k \
  -f rtsp -rtsp_transport tcp "rtsp://127.0.0.1:${RTSP_PORT}/live/cam" >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/cam" || fail "RTSP ingest not playable over RTMP: $(cat "$E2E_TMP/publish.log")"

for url in "rtmp://127.0.0.1:${RTMP_PORT}/live/cam" "http://127.0.0.1:${HTTP_PORT}/flv/live/cam.flv"; do
  out="$(timeout 10 ffprobe -v error -show_entries stream=codec_name,width,sample_rate,channels -of csv=p=0 "$url" 2>&1)" ||
    fail "ffprobe $url: $out"
  echo "$out" | grep -q "^h264,640" || fail "no 640-wide H.264 at $url: $out"
  echo "$out" | grep -q "^aac,48000,2" || fail "AAC at 48 kHz stereo expected at $url: $out"
done
timeout 10 ffmpeg -nostdin -v error -i "rtmp://127.0.0.1:${RTMP_PORT}/live/cam" -t 3 -f null - 2>"$E2E_TMP/decode.err" ||
  fail "RTMP decode failed"
[ ! -s "$E2E_TMP/decode.err" ] || fail "decode errors: $(head -5 "$E2E_TMP/decode.err")"

ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -t 25 -c:v libx265 -preset ultrafast \
  -x265-params log-level=error -g 25 -pix_fmt yuv420p \
  -f rtsp -rtsp_transport tcp "rtsp://127.0.0.1:${RTSP_PORT}/live/hevc" >"$E2E_TMP/publish265.log" 2>&1 &
track $!
ok=0
for ((i = 0; i < 15; i++)); do
  out="$(timeout 8 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width -of csv=p=0 \
    "rtsp://127.0.0.1:${RTSP_PORT}/live/hevc" 2>/dev/null || true)"
  if echo "$out" | grep -q "^hevc,640"; then ok=1; break; fi
  sleep 1
done
[ "$ok" -eq 1 ] || fail "H.265 not played back over RTSP: $out $(cat "$E2E_TMP/publish265.log")"
timeout 10 ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://127.0.0.1:${RTSP_PORT}/live/hevc" -t 3 -f null - \
  2>"$E2E_TMP/decode265.err" || fail "H.265 decode failed"
[ ! -s "$E2E_TMP/decode265.err" ] || fail "H.265 decode errors: $(head -5 "$E2E_TMP/decode265.err")"

stop_server
echo "PASS"
