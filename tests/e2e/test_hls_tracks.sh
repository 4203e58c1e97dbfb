#!/usr/bin/env bash
# Audio-only and video-only publishes both give playable HLS: segments are cut (by time when there
# is no video), ffprobe sees the one stream, and the segments decode without errors.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

ffmpeg -nostdin -v error -re -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 30 -c:a aac -b:a 64k \
  -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/audio" >"$E2E_TMP/audio.log" 2>&1 &
track $!
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -t 30 -c:v libx264 -preset ultrafast \
  -tune zerolatency -g 25 -pix_fmt yuv420p -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/video" >"$E2E_TMP/video.log" 2>&1 &
track $!

check() {
  local name="$1" codec="$2" other="$3" i
  for ((i = 0; i < 100; i++)); do
    curl -s --max-time 15 "$base/hls/live/$name/index.m3u8" >"$E2E_TMP/$name.m3u8" || true
    [ "$(grep -c '\.ts$' "$E2E_TMP/$name.m3u8")" -ge 2 ] && break
    sleep 0.2
  done
  [ "$(grep -c '\.ts$' "$E2E_TMP/$name.m3u8")" -ge 2 ] || fail "$name: no two segments: $(cat "$E2E_TMP/$name.m3u8")"
  out="$(timeout 20 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$base/hls/live/$name/index.m3u8")" \
    || fail "$name: ffprobe failed"
  echo "$out" | grep -qx "$codec" || fail "$name: streams $out"
  ! echo "$out" | grep -qx "$other" || fail "$name: declares $other: $out"
  curl -s --max-time 5 "$base/hls/live/$name/1.ts" -o "$E2E_TMP/$name-1.ts" || fail "$name: segment 1"
  ffmpeg -nostdin -v error -i "$E2E_TMP/$name-1.ts" -f null - 2>"$E2E_TMP/$name.err" || fail "$name: decode failed"
  [ ! -s "$E2E_TMP/$name.err" ] || fail "$name: decode reported $(head -3 "$E2E_TMP/$name.err")"
}
wait_for_log "$E2E_TMP/server.log" "Publishing to 'live/video'" 15 || fail "video publisher did not come"
wait_for_log "$E2E_TMP/server.log" "Publishing to 'live/audio'" 15 || fail "audio publisher did not come"
sleep 1
check audio aac h264
check video h264 aac
# An audio-only segment is cut by time, near the 6-second target.
d="$(grep -m1 '^#EXTINF:' "$E2E_TMP/audio.m3u8" | sed 's/#EXTINF:\([0-9.]*\),/\1/')"
awk -v d="$d" 'BEGIN { exit !(d >= 5.5 && d <= 7) }' || fail "audio segment lasts $d s"
echo ok
