#!/usr/bin/env bash
# WHIP ingest from aiortc (H.264 + Opus): the stream plays over RTMP and HTTP-FLV with the size of
# the publisher's SPS and its Opus as 48 kHz stereo AAC (aligned with the pictures for players
# that join the running stream), a second offer for the live path is refused, the path is free
# again once the publisher has gone, and a connected publisher that sends no media gives its path
# up.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
need_python_module aiortc python3-aiortc

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}/webrtc"

timeout 40 "$PY" "$(dirname "$0")/webrtc_whip_client.py" "$base/push/live/w" 16 >"$E2E_TMP/p.log" 2>&1 &
P=$!
track "$P"
timeout 40 "$PY" "$(dirname "$0")/webrtc_whip_client.py" "$base/push/live/idle" 25 silent >"$E2E_TMP/s.log" 2>&1 &
S=$!
track "$S"
wait_for_log "$E2E_TMP/p.log" "CONNECTED" 15 || { cat "$E2E_TMP/p.log" >&2; fail "aiortc did not connect"; }

probe() {
  timeout 10 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 "$1" 2>&1
}
out="$(probe "rtmp://127.0.0.1:${RTMP_PORT}/live/w")"
[ "$out" = "h264,640,480" ] || fail "RTMP probe: $out"
out="$(probe "http://127.0.0.1:${HTTP_PORT}/flv/live/w.flv")"
[ "$out" = "h264,640,480" ] || fail "HTTP-FLV probe: $out"
# The Opus reaches RTMP and HTTP-FLV players as the same AAC track, sequence header first.
for url in "rtmp://127.0.0.1:${RTMP_PORT}/live/w" "http://127.0.0.1:${HTTP_PORT}/flv/live/w.flv"; do
  aout="$(timeout 10 ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$url" 2>&1)"
  [ "$aout" = "aac,48000,2" ] || fail "audio of $url: $aout"
done
# Players joining the running stream get its sound with its pictures: in the order they are sent,
# the first audio packet comes within 0.5 s of the first video packet, and is stamped as close.
for url in "rtmp://127.0.0.1:${RTMP_PORT}/live/w" "http://127.0.0.1:${HTTP_PORT}/flv/live/w.flv"; do
  timeout 10 ffprobe -v error -read_intervals "%+3" -show_entries packet=codec_type,pts_time -of csv=p=0 "$url" \
    >"$E2E_TMP/packets.csv" 2>&1 || true
  gap="$(awk -F, '$1=="video" && v=="" {v=$2} $1=="video" {lv=$2}
    $1=="audio" {if (v=="") v=$2; d=$2-v; s=lv-v; printf "%.3f %.3f\n", (d<0?-d:d), (s<0?0:s); exit}' "$E2E_TMP/packets.csv")"
  [ -n "$gap" ] || fail "a joining player of $url got no audio: $(head -c 300 "$E2E_TMP/packets.csv")"
  read -r stamp sent <<<"$gap"
  awk -v a="$stamp" -v b="$sent" 'BEGIN {exit !(a <= 0.5 && b <= 0.5)}' ||
    fail "a joining player of $url got audio stamped $stamp s from the first picture after $sent s of video"
done

# A second publisher for the live path is refused.
offer=$'v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:abcd\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\na=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\na=setup:actpass\r\na=sendonly\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n'
out="$(curl -sS -m 10 -w '\n%{http_code}' -X POST -H 'Content-Type: application/sdp' --data-binary "$offer" "$base/push/live/w")"
[ "$(echo "$out" | tail -1)" = 400 ] || fail "second offer status: $out"
echo "$out" | head -1 | grep -q '"error":"WHIP offer processing failed: Stream error: Stream live/w already exists (type=whip, ' ||
  fail "second offer body: $out"
# A publisher with no video we can carry is refused.
vp8="${offer//H264/VP8}"
out="$(curl -sS -m 10 -w '\n%{http_code}' -X POST -H 'Content-Type: application/sdp' --data-binary "$vp8" "$base/push/live/v")"
[ "$(echo "$out" | tail -1)" = 400 ] || fail "VP8 offer status: $out"

wait_for_log "$E2E_TMP/s.log" "CONNECTED" 15 || { cat "$E2E_TMP/s.log" >&2; fail "silent publisher did not connect"; }
wait_for_log "$E2E_TMP/server.log" "WHIP no media for 10s from the publisher of live/idle, closing" 15 ||
  fail "a publisher without media kept its path"
wait_for_log "$E2E_TMP/server.log" "WHIP session closed for stream: live/idle" 5 || fail "silent session not closed"
wait_for_log "$E2E_TMP/p.log" "CLOSED" 25 || fail "publisher did not finish"
wait_for_log "$E2E_TMP/server.log" "WHIP session closed for stream: live/w" 10 || fail "WHIP session not closed"
kill "$S" 2>/dev/null || true
stop_server
echo "PASS: webrtc whip ingest"
