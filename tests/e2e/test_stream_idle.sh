#!/usr/bin/env bash
# Streams stay while their source sends: an RTMP publisher and an RTSP RECORD publisher keep
# their streams well past the idle time after their viewers left, and new viewers get frames.
# A pulled stream does close when idle, and its pull proxy is stopped with it.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
# Idle after 5 s; the maintenance pass runs every 10 s. A pass may come at any moment, so the
# pulled stream is played at once when it is there, before it can be idle for that long.
sed -i 's/^global:$/global:\n  publish:\n    idle_timeout: 5/' "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
API="http://127.0.0.1:${HTTP_PORT}/api"
json_get() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
# Frames a player reads in its first 2 s. A video-only stream (the RTSP RECORD one) keeps ffprobe's
# FLV demuxer in its whole analysis time (5 s by default, much longer under load); 1 s of it is
# enough to describe these streams.
frames() { timeout 20 ffprobe -v error -analyzeduration 1000000 -select_streams v -count_packets -read_intervals "%+2" \
  -show_entries stream=nb_read_packets -of csv=p=0 "$1" 2>/dev/null | head -1 || true; }

publish_stream_bg "rtmp://127.0.0.1:${RTMP_PORT}/live/pushed" 150 "$E2E_TMP/publish-rtmp.log"
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -t 150 -c:v libx264 -preset ultrafast \
  -tune zerolatency -g 25 -pix_fmt yuv420p -f rtsp -rtsp_transport tcp "rtsp://127.0.0.1:${RTSP_PORT}/live/recorded" \
  >"$E2E_TMP/publish-rtsp.log" 2>&1 &
track $!
# Both sources outlast the whole test, however long the RTSP RECORD stream takes to be playable.
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/pushed" || fail "RTMP publish not playable"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/recorded" || fail "RTSP RECORD not playable"

# A pull proxy of the RTMP stream over RTSP, watched once.
reply="$(curl -s -X POST "$API/pull-proxy/add" \
  -d "{\"name\":\"idle\",\"url\":\"rtsp://127.0.0.1:${RTSP_PORT}/live/pushed\",\"stream_path\":\"live/pulled\"}")"
id="$(echo "$reply" | json_get 'd["data"]["id"]')" || fail "pull proxy add: $reply"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/pulled" 20 || fail "pulled stream not playable"
for p in pulled pushed recorded; do
  n="$(frames "rtmp://127.0.0.1:${RTMP_PORT}/live/$p")"
  [ "${n:-0}" -gt 10 ] || fail "first play of live/$p: ${n:-none} frames"
done

# Past the idle time and at least one maintenance pass.
wait_for_log "$E2E_TMP/server.log" "Cleaned up 1 idle streams" 30 || fail "the pulled stream was not idle-closed"
sleep 11

for url in "rtmp://127.0.0.1:${RTMP_PORT}/live/pushed" "http://127.0.0.1:${HTTP_PORT}/flv/live/pushed.flv" \
  "rtmp://127.0.0.1:${RTMP_PORT}/live/recorded" "http://127.0.0.1:${HTTP_PORT}/flv/live/recorded.flv"; do
  n="$(frames "$url")"
  [ "${n:-0}" -gt 10 ] || fail "second play of $url after the idle time: ${n:-none} frames"
done
streams="$(curl -s "$API/streams")"
echo "$streams" | json_get '"live/pulled" not in d["streams"] and "live/pushed" in d["streams"]' | grep -q True ||
  fail "streams after idle: $streams"
grep -q "Pull proxy id=$id stopped with its idle stream" "$E2E_TMP/server.log" || fail "puller not stopped with its stream"
status="$(curl -s "$API/proxy/pull/list" | json_get '[p["status"] for p in d["data"] if p["ID"]=='"$id"'][0]')"
[ "$status" = 0 ] || fail "pull proxy state after its idle close: $status"
# Nothing writes into the closed stream: no new publish of it after the stop.
sleep 6
curl -s "$API/streams" | json_get '"live/pulled" in d["streams"]' | grep -q False || fail "the stopped puller published again"

stop_server
echo "PASS"
