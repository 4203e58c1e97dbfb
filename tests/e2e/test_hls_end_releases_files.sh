#!/usr/bin/env bash
# Streams that end give back their descriptors: two HLS streams are published one after the
# other with a live HLS player each; once each has ended and its players could fetch the last
# segments, the server holds no segment memory file or segment file of it, and its descriptors
# are back to what they were before the first stream.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg "FFmpeg"

write_config "$E2E_TMP/config.yaml"
cat >>"$E2E_TMP/config.yaml" <<YAML
hls:
  segment_duration: 1
  output_dir: "${E2E_TMP}/hls"
YAML
start_server "$E2E_TMP/config.yaml"
fds() { ls "/proc/$SERVER_PID/fd" | wc -l; }
segment_fds() { ls -l "/proc/$SERVER_PID/fd" 2>/dev/null | grep -c -e 'memfd:hls-segment' -e '\.ts\b' || true; }
sleep 1
idle="$(fds)"

for name in a b; do
  publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/$name" 8
  wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/$name" || fail "stream $name never became playable"
  curl -s -o /dev/null --max-time 10 "http://127.0.0.1:${HTTP_PORT}/hls/live/$name/index.m3u8"
  ffmpeg -nostdin -v error -i "http://127.0.0.1:${HTTP_PORT}/hls/live/$name/index.m3u8" -map 0:v -f framemd5 \
    "$E2E_TMP/play-$name.md5" >"$E2E_TMP/play-$name.log" 2>&1 &
  player=$!
  track "$player"
  wait_exit "$PUBLISH_PID" 30
  wait_for_log "$E2E_TMP/server.log" "HLS remuxer stopped for stream: live/$name" 20 || fail "the run of $name did not end"
  wait_exit "$player" 30
  frames="$(grep -cv '^#' "$E2E_TMP/play-$name.md5" || true)"
  [ "$frames" -ge 25 ] || fail "the HLS player of $name decoded $frames frames: $(tail -3 "$E2E_TMP/play-$name.log")"
done

# A segment's duration and the fetch after the last run ended, plus a margin for a loaded
# machine; well inside the time the ended playlist itself stays.
until=$((SECONDS + 8))
while [ "$(segment_fds)" != 0 ] && [ "$SECONDS" -lt "$until" ]; do sleep 0.2; done
left="$(segment_fds)"
[ "$left" = 0 ] || fail "$left segment files of ended streams are still open: $(ls -l /proc/$SERVER_PID/fd | grep -e hls-segment -e '\.ts' | head -5)"
now="$(fds)"
[ "$now" -le $((idle + 2)) ] || fail "descriptors after the streams ended: $now, before them: $idle"
echo ok
