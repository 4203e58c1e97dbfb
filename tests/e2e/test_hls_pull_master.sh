#!/usr/bin/env bash
# Pulling HLS from a master playlist: a python http.server origin serves a master playlist with
# two variants (the lower one is missing on purpose) and the media playlist of a finished
# 12 s H.264/AAC stream. The pull follows the variant with the highest BANDWIDTH, says so in the
# log, and the stream plays over RTMP with both tracks until the playlist's end.
source "$(dirname "$0")/lib.sh"

origin="$E2E_TMP/origin"
mkdir -p "$origin/high"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 12 -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f hls -hls_time 2 -hls_list_size 0 -hls_playlist_type vod "$origin/high/index.m3u8" || fail "origin media not made"
cat >"$origin/master.m3u8" <<'M3U'
#EXTM3U
#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=320x180
low/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=640x360,CODECS="avc1.64001e,mp4a.40.2"
high/index.m3u8
M3U
ORIGIN_PORT="$(free_port)"
(cd "$origin" && exec /usr/bin/python3 -m http.server "$ORIGIN_PORT" --bind 127.0.0.1) >"$E2E_TMP/origin.log" 2>&1 &
track $!
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:${ORIGIN_PORT}/" && break; sleep 0.1; done

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
API="http://127.0.0.1:${HTTP_PORT}/api"
reply="$(curl -s -w '\n%{http_code}' -X POST "$API/pull-proxy/add" \
  -d "{\"name\":\"h\",\"url\":\"http://127.0.0.1:${ORIGIN_PORT}/master.m3u8\",\"stream_path\":\"live/hlspull\"}")"
[ "$(echo "$reply" | tail -1)" = 201 ] || fail "add: $reply"

wait_for_log "$E2E_TMP/server.log" \
  "HLS Puller: Master playlist, following variant http://127.0.0.1:${ORIGIN_PORT}/high/index.m3u8 (BANDWIDTH=2000000)" 10 \
  || fail "the highest variant was not followed"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/hlspull" 15 || fail "pulled stream never became playable"
timeout 20 ffmpeg -nostdin -v error -i "rtmp://127.0.0.1:${RTMP_PORT}/live/hlspull" -c copy -y "$E2E_TMP/pulled.flv" \
  2>"$E2E_TMP/cap.err" || true
out="$(ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 "$E2E_TMP/pulled.flv")" || fail "capture unreadable"
echo "$out" | grep -q "^h264,640" || fail "pulled video: $out"
echo "$out" | grep -q "^aac" || fail "pulled audio: $out"
wait_for_log "$E2E_TMP/server.log" "HLS Puller: End of playlist" 20 || fail "the pull did not reach the playlist's end"
grep -c "GET /master.m3u8" "$E2E_TMP/origin.log" | grep -qx 1 || fail "master playlist fetched more than once"
grep -q "GET /low/" "$E2E_TMP/origin.log" && fail "the lower variant was fetched"
echo ok
