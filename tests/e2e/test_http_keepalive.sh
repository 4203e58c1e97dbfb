#!/usr/bin/env bash
# Persistent HTTP connections with curl: one connection carries the playlist, the segments and
# an API reply of a live HLS stream (curl reports reusing it), the segments that came over it are
# the very bytes of the files on disk and decode as H.264; a client that says
# "Connection: close" or speaks HTTP/1.0 gets a connection per request.
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_command ffmpeg ffmpeg

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 30
for ((i = 0; i < 200; i++)); do
  [ "$(curl -s --max-time 20 "$base/hls/live/test/index.m3u8" | grep -c '\.ts$')" -ge 2 ] && break
  sleep 0.1
done
[ -f "$E2E_TMP/hls/live/test/1.ts" ] || sleep 1
[ -f "$E2E_TMP/hls/live/test/1.ts" ] || fail "no two segments on disk"

# One connection, four requests.
curl -sv --max-time 20 "$base/hls/live/test/index.m3u8" -o "$E2E_TMP/index.m3u8" \
  "$base/hls/live/test/0.ts" -o "$E2E_TMP/0.ts" "$base/hls/live/test/1.ts" -o "$E2E_TMP/1.ts" \
  "$base/api/" -o "$E2E_TMP/api.json" 2>"$E2E_TMP/reuse.err" || fail "curl failed: $(tail -5 "$E2E_TMP/reuse.err")"
connects="$(grep -c '^\* Connected to' "$E2E_TMP/reuse.err" || true)"
reused="$(grep -c 'Re-using existing connection' "$E2E_TMP/reuse.err" || true)"
[ "$connects" = 1 ] && [ "$reused" = 3 ] || fail "connections $connects, reused $reused: $(grep '^\*' "$E2E_TMP/reuse.err" | head -20)"
grep -q '^#EXTM3U' "$E2E_TMP/index.m3u8" || fail "playlist: $(head -3 "$E2E_TMP/index.m3u8")"
for s in 0 1; do
  cmp -s "$E2E_TMP/$s.ts" "$E2E_TMP/hls/live/test/$s.ts" || fail "segment $s differs from its file"
done
# ffprobe names a TS stream twice (program and stream); the first line is kept without cutting
# its output short, which would end it with SIGPIPE.
codec="$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$E2E_TMP/1.ts")"
codec="${codec%%$'\n'*}"
[ "$codec" = h264 ] || fail "segment 1 video: $codec"
ffmpeg -nostdin -v error -i "$E2E_TMP/1.ts" -f null - 2>"$E2E_TMP/decode.err" || fail "segment 1 does not decode"
[ ! -s "$E2E_TMP/decode.err" ] || fail "decode reported: $(head -3 "$E2E_TMP/decode.err")"
[ -s "$E2E_TMP/api.json" ] || fail "empty API reply on the reused connection"

# The client's close is honoured, and HTTP/1.0 without keep-alive closes after each reply.
for opt in "-H Connection:close" "-0"; do
  # shellcheck disable=SC2086
  curl -sv --max-time 10 $opt "$base/api/" -o /dev/null "$base/api/" -o /dev/null 2>"$E2E_TMP/close.err" ||
    fail "curl $opt failed"
  connects="$(grep -c '^\* Connected to' "$E2E_TMP/close.err" || true)"
  [ "$connects" = 2 ] || fail "curl $opt: $connects connection(s): $(grep '^\*' "$E2E_TMP/close.err" | head -10)"
done
echo ok
