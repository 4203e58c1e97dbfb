#!/usr/bin/env bash
# ffmpeg publishes H.264 + AAC over RTMP; ffprobe and ffmpeg play it back over RTMP
# and HTTP-FLV at the same time.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

probe() {
  timeout 20 ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of compact "$1" 2>"$E2E_TMP/probe.err"
}
out="$(probe "rtmp://127.0.0.1:${RTMP_PORT}/live/test")" || fail "ffprobe rtmp failed: $(cat "$E2E_TMP/probe.err")"
echo "$out" | grep -q "codec_name=h264|width=640|height=360" || fail "rtmp video not h264 640x360: $out"
echo "$out" | grep -q "codec_name=aac" || fail "rtmp audio not aac: $out"

out="$(probe "http://127.0.0.1:${HTTP_PORT}/flv/live/test.flv")" || fail "ffprobe http-flv failed: $(cat "$E2E_TMP/probe.err")"
echo "$out" | grep -q "codec_name=h264|width=640|height=360" || fail "http-flv video not h264 640x360: $out"
echo "$out" | grep -q "codec_name=aac" || fail "http-flv audio not aac: $out"

# A 5-second capture decodes without errors and holds about 125 video frames.
timeout 30 ffmpeg -nostdin -v error -i "rtmp://127.0.0.1:${RTMP_PORT}/live/test" -t 5 -map 0:v -f framemd5 \
  "$E2E_TMP/capture.md5" 2>"$E2E_TMP/capture.err" || fail "capture failed: $(cat "$E2E_TMP/capture.err")"
[ ! -s "$E2E_TMP/capture.err" ] || fail "decode errors: $(head -5 "$E2E_TMP/capture.err")"
frames="$(grep -vc '^#' "$E2E_TMP/capture.md5")"
[ "$frames" -ge 110 ] && [ "$frames" -le 130 ] || fail "5-second capture holds $frames video frames, not about 125"
echo "ok: $frames frames"
