#!/usr/bin/env bash
# WHEP playback of an RTMP stream to aiortc: decodable H.264 at the published size, AAC arriving
# as 48 kHz stereo Opus, the answer's form, the time to the first decoded frame, and a missing
# stream refused with 400; an RTSP stream with G.711 A-law plays with its audio as PCMA.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
need_python_module aiortc python3-aiortc

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}/webrtc"

# A missing stream: 400 with the stream named.
offer=$'v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:abcd\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\na=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\na=setup:actpass\r\na=recvonly\r\na=rtpmap:96 H264/90000\r\n'
out="$(curl -sS -m 5 -w '\n%{http_code}' -X POST -H 'Content-Type: application/sdp' --data-binary "$offer" "$base/play/live/none")"
[ "$(echo "$out" | tail -1)" = 400 ] || fail "missing stream status: $out"
[ "$(echo "$out" | head -1)" = '{"error":"WHEP offer processing failed: Stream not found: live/none","path":"live/none"}' ] ||
  fail "missing stream body: $out"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/wp" 30
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/wp" 15 || fail "RTMP stream not up"

# An offer without H.264 or H.265 video cannot be played.
vp8="${offer//H264/VP8}"
out="$(curl -sS -m 5 -w '\n%{http_code}' -X POST -H 'Content-Type: application/sdp' --data-binary "$vp8" "$base/play/live/wp")"
[ "$(echo "$out" | tail -1)" = 400 ] || fail "VP8-only offer status: $out"
echo "$out" | head -1 | grep -q 'H264' || fail "VP8-only offer body: $out"

timeout 40 "$PY" "$(dirname "$0")/webrtc_whep_client.py" "$base/play/live/wp" "$E2E_TMP/answer.sdp" >"$E2E_TMP/c.log" 2>&1 ||
  { cat "$E2E_TMP/c.log" >&2; fail "aiortc client failed"; }
cat "$E2E_TMP/c.log"
grep -q "^VIDEO 640x360 " "$E2E_TMP/c.log" || fail "no decoded 640x360 video"
grep -q "^AUDIO rate=48000 channels=2$" "$E2E_TMP/c.log" || fail "no 48 kHz stereo Opus"
ms="$(sed -n 's/.*first_frame_ms=\([0-9]*\).*/\1/p' "$E2E_TMP/c.log")"
[ -n "$ms" ] && [ "$ms" -lt 1000 ] || fail "first frame after ${ms} ms"

# The answer: CRLF line ends, sendonly, the H.264 format line right after its rtpmap, Opus stereo.
a="$E2E_TMP/answer.sdp"
[ "$(grep -c $'\r$' "$a")" = "$(wc -l <"$a")" ] || fail "answer lines without CRLF"
grep -q $'^a=sendonly\r$' "$a" || fail "answer without a=sendonly"
grep -A1 '^a=rtpmap:[0-9]* H264/90000' "$a" | tail -1 | grep -q '^a=fmtp:[0-9]* .*packetization-mode=1;profile-level-id=' ||
  fail "H.264 fmtp does not follow its rtpmap"
grep -q '^a=fmtp:[0-9]* .*stereo=1' "$a" || fail "Opus without stereo=1"
# profile-level-id comes from the stream's SPS, never the fixed 42e01f.
grep -q 'profile-level-id=42e01f' "$a" && fail "profile-level-id not taken from the SPS"

wait_for_log "$E2E_TMP/server.log" "WHEP media sender ended for live/wp" 10 || fail "sender did not end with the viewer"

# G.711 passes through under its own payload type: aiortc decodes it as 8 kHz mono.
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=8000" \
  -t 20 -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a pcm_alaw -ar 8000 -ac 1 \
  -f rtsp -rtsp_transport tcp "rtsp://127.0.0.1:${RTSP_PORT}/live/g711" >"$E2E_TMP/rtsp.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/g711" 15 || fail "RTSP stream not up"
timeout 40 "$PY" "$(dirname "$0")/webrtc_whep_client.py" "$base/play/live/g711" "$E2E_TMP/answer2.sdp" >"$E2E_TMP/c2.log" 2>&1 ||
  { cat "$E2E_TMP/c2.log" >&2; fail "aiortc client failed on the G.711 stream"; }
cat "$E2E_TMP/c2.log"
grep -q "^VIDEO 320x240 " "$E2E_TMP/c2.log" || fail "no decoded 320x240 video from the RTSP stream"
grep -q "^AUDIO rate=8000 channels=1$" "$E2E_TMP/c2.log" || fail "G.711 not played as PCMA"
grep -q $'^a=rtpmap:8 PCMA/8000\r$' "$E2E_TMP/answer2.sdp" || fail "answer without PCMA"
stop_server
echo "PASS: webrtc whep play"
