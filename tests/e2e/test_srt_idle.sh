#!/usr/bin/env bash
# SRT costs nothing while nobody uses it: no libsrt thread runs until the first caller, the
# first caller is answered at once, libsrt's threads end a while after the last caller left, and
# the next caller is answered again and plays the stream.
source "$(dirname "$0")/lib.sh"

command -v ffprobe >/dev/null || { echo "SKIP: ffprobe missing"; exit 77; }
srt_threads() { cat /proc/"$SERVER_PID"/task/*/comm 2>/dev/null | grep -c '^SRT:' || true; }

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "SRT server listening on 127.0.0.1:${SRT_PORT}" 5 || fail "SRT did not listen"
sleep 1
[ "$(srt_threads)" = 0 ] || fail "libsrt threads run with no caller: $(cat /proc/"$SERVER_PID"/task/*/comm | grep '^SRT:' | tr '\n' ' ')"

ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 50 -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/idle" >"$E2E_TMP/pub.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/idle" || fail "RTMP publish never became playable"

play() {  # <name>: the stream over SRT, within a few seconds of asking
  local t0 out
  t0=$(date +%s)
  out="$(timeout 15 ffprobe -v error -show_entries stream=codec_name,width -of compact \
    "srt://127.0.0.1:${SRT_PORT}?streamid=subscribe:live/idle")" || fail "$1: ffprobe over SRT failed"
  echo "$out" | grep -q "codec_name=h264|width=320" || fail "$1: video: $out"
  echo "$out" | grep -q "codec_name=aac" || fail "$1: audio: $out"
  [ $(( $(date +%s) - t0 )) -le 8 ] || fail "$1: took $(( $(date +%s) - t0 )) s"
}
play first
[ "$(srt_threads)" -gt 0 ] || fail "no libsrt thread while serving"

# The listener closes 15 s after the last caller left, and libsrt's threads end with it.
for _ in $(seq 40); do [ "$(srt_threads)" = 0 ] && break; sleep 0.5; done
[ "$(srt_threads)" = 0 ] || fail "libsrt threads still run 20 s after the last caller"
play "after idle"
echo ok
