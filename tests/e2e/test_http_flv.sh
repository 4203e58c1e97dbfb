#!/usr/bin/env bash
# HTTP-FLV playback of a stream published over RTMP: ffprobe sees H.264 640x360 at 25 fps and AAC
# at 44100 Hz; a missing stream answers 404.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

[ "$(curl -s --max-time 10 "$base/flv/live/none.flv")" = "Stream not found" ] || fail "missing stream not 404"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 30
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

out="$(timeout 20 ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,sample_rate \
  -of compact "$base/flv/live/test.flv" 2>"$E2E_TMP/probe.err")" || fail "ffprobe failed: $(cat "$E2E_TMP/probe.err")"
echo "$out" | grep -q "codec_name=h264|width=640|height=360|r_frame_rate=25/1" || fail "video: $out"
echo "$out" | grep -q "codec_name=aac|sample_rate=44100" || fail "audio: $out"

# The response is chunked FLV starting with the 13-byte header in its own chunk.
head="$(curl -s -N --max-time 3 --raw "$base/flv/live/test.flv" | head -c 20 | od -An -c | tr -s ' ')" || true
echo "$head" | grep -q 'd \\r \\n F L V 001 005' || fail "first chunk is not the FLV header: $head"
echo ok
