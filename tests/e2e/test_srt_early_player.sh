#!/usr/bin/env bash
# SRT players that come before the publisher: srt-live-transmit subscribes 3 s before an RTMP
# publish starts and a second one joins 8 s later, while the first one's feed is still running.
# Both captures hold H.264 and AAC and decode.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"
srt="srt://127.0.0.1:${SRT_PORT}?streamid=subscribe:live/early"

timeout 22 srt-live-transmit -q "$srt" "file://con" >"$E2E_TMP/first.ts" 2>"$E2E_TMP/first.err" &
first=$!
track "$first"
sleep 3
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/early" 25
sleep 8
timeout 8 srt-live-transmit -q "$srt" "file://con" >"$E2E_TMP/second.ts" 2>"$E2E_TMP/second.err" &
second=$!
track "$second"
wait "$second" || true
wait "$first" || true

for cap in first second; do
  size="$(stat -c %s "$E2E_TMP/$cap.ts")"
  [ "$size" -gt 100000 ] || fail "$cap player got $size bytes"
  out="$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$E2E_TMP/$cap.ts")" || fail "$cap capture unreadable"
  echo "$out" | grep -qx h264 && echo "$out" | grep -qx aac || fail "$cap capture streams: $out"
  frames="$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 \
    "$E2E_TMP/$cap.ts" | tr -dc '0-9\n' | grep -m1 .)" || fail "$cap capture does not decode"
  [ "$frames" -gt 50 ] || fail "$cap capture decoded $frames video frames"
done
echo ok
