#!/usr/bin/env bash
# ffmpeg publishes H.264 + AAC over RTMP; ffprobe and ffmpeg play it back over RTMP
# and HTTP-FLV at the same time. Three RTMP captures at once on two session loops: players
# sharing a loop send the stream's messages from its message file.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" rtmp "  session_threads: 2"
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

# 5-second captures, three at once, decode without errors and hold about 125 video frames each.
caps=()
for i in 1 2 3; do
  timeout 30 ffmpeg -nostdin -v error -i "rtmp://127.0.0.1:${RTMP_PORT}/live/test" -t 5 -map 0:v -f framemd5 \
    "$E2E_TMP/capture$i.md5" 2>"$E2E_TMP/capture$i.err" &
  caps+=($!)
done
for i in 1 2 3; do
  wait "${caps[$((i - 1))]}" || fail "capture $i failed: $(cat "$E2E_TMP/capture$i.err")"
  [ ! -s "$E2E_TMP/capture$i.err" ] || fail "capture $i decode errors: $(head -5 "$E2E_TMP/capture$i.err")"
  frames="$(grep -vc '^#' "$E2E_TMP/capture$i.md5")"
  [ "$frames" -ge 110 ] && [ "$frames" -le 130 ] || fail "5-second capture $i holds $frames video frames, not about 125"
done
echo "ok: $frames frames"
