#!/usr/bin/env bash
# RTSP playback: a stream published over RTMP plays over RTSP with TCP-interleaved and UDP
# transport (ffprobe, an ffmpeg capture, GStreamer's rtspsrc), and OPTIONS lists the methods.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 30
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "RTMP stream not up"
url="rtsp://127.0.0.1:${RTSP_PORT}/live/test"

for transport in tcp udp; do
  out="$(timeout 10 ffprobe -v error -rtsp_transport "$transport" -show_entries stream=codec_name -of csv=p=0 "$url" 2>"$E2E_TMP/probe.err")" ||
    fail "ffprobe over $transport failed: $(cat "$E2E_TMP/probe.err")"
  echo "$out" | grep -qx h264 || fail "no H.264 over $transport: $out"
  echo "$out" | grep -qx aac || fail "no AAC over $transport: $out"
done

timeout 15 ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url" -t 4 -f null - 2>"$E2E_TMP/capture.err" ||
  fail "capture failed: $(cat "$E2E_TMP/capture.err")"
[ ! -s "$E2E_TMP/capture.err" ] || fail "capture reported errors: $(head -5 "$E2E_TMP/capture.err")"

status=0
timeout 5 gst-launch-1.0 -q rtspsrc location="$url" protocols=tcp ! rtph264depay ! h264parse ! fakesink \
  >"$E2E_TMP/gst.log" 2>&1 || status=$?
# Still running after its time (124) is the good outcome: it played until stopped.
[ "$status" -eq 124 ] || fail "GStreamer ended early ($status): $(tail -5 "$E2E_TMP/gst.log")"

options="$(curl -s --max-time 5 -X OPTIONS "$url" -i)" || fail "curl OPTIONS failed"
echo "$options" | grep -q "^Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, ANNOUNCE, RECORD" ||
  fail "no Public line: $options"

stop_server
echo "PASS"
