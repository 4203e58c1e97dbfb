#!/usr/bin/env bash
# SRT both ways: ffmpeg publishes MPEG-TS over SRT and the stream plays over RTMP and HTTP-FLV
# with H.264 and AAC; a stream published over RTMP plays over SRT to ffprobe and to
# srt-live-transmit, whose capture decodes; bad stream ids are refused.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"
srt="srt://127.0.0.1:${SRT_PORT}"

ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 20 -c:v libx264 -preset ultrafast -tune zerolatency -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f mpegts "$srt?streamid=publish:live/s1" >"$E2E_TMP/srt-pub.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/s1" || fail "SRT publish never became playable"
for url in "rtmp://127.0.0.1:${RTMP_PORT}/live/s1" "http://127.0.0.1:${HTTP_PORT}/flv/live/s1.flv"; do
  out="$(timeout 20 ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of compact "$url")" \
    || fail "ffprobe $url failed"
  echo "$out" | grep -q "codec_name=h264|width=640|height=360" || fail "$url video: $out"
  echo "$out" | grep -q "codec_name=aac|sample_rate=44100" || fail "$url audio: $out"
done
timeout 20 ffmpeg -nostdin -v error -i "rtmp://127.0.0.1:${RTMP_PORT}/live/s1" -t 4 -f null - 2>"$E2E_TMP/cap.err" \
  || fail "capture failed"
[ ! -s "$E2E_TMP/cap.err" ] || fail "capture reported: $(head -5 "$E2E_TMP/cap.err")"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 30
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "RTMP publish never became playable"
out="$(timeout 20 ffprobe -v error -show_entries stream=codec_name,width,sample_rate -of compact \
  "$srt?streamid=subscribe:live/test")" || fail "ffprobe over SRT failed"
echo "$out" | grep -q "codec_name=h264|width=640" || fail "SRT video: $out"
echo "$out" | grep -q "codec_name=aac|sample_rate=44100" || fail "SRT audio: $out"

timeout 6 srt-live-transmit -q "$srt?streamid=subscribe:live/test" "file://con" >"$E2E_TMP/srt.ts" 2>"$E2E_TMP/slt.err" || true
[ "$(stat -c %s "$E2E_TMP/srt.ts")" -gt 100000 ] || fail "srt-live-transmit got $(stat -c %s "$E2E_TMP/srt.ts") bytes"
out="$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$E2E_TMP/srt.ts")" || fail "capture unreadable"
echo "$out" | grep -qx h264 && echo "$out" | grep -qx aac || fail "capture streams: $out"
# Live SRT may drop a late packet on a loaded machine, so decoding must succeed, not be spotless.
ffmpeg -nostdin -v error -i "$E2E_TMP/srt.ts" -f null - 2>"$E2E_TMP/slt-dec.err" || fail "srt-live-transmit capture does not decode"

# A stream id with ".." never becomes a stream.
timeout 5 ffmpeg -nostdin -v quiet -f lavfi -i "testsrc2=size=160x120:rate=10" -t 2 -c:v libx264 -f mpegts \
  "$srt?streamid=publish:live/../x" >/dev/null 2>&1 || true
wait_for_log "$E2E_TMP/server.log" "Invalid stream ID: publish:live/../x" 5 || fail "bad stream id not refused"
echo ok
