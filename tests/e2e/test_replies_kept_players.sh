#!/usr/bin/env bash
# Players and pushers get what the server holds: ffmpeg RTSP players that DESCRIBE every 20 ms
# while an RTMP publish starts each decode video and audio when answered 200 (none is sent a
# track without its parameters); ffmpeg pushing live/test, a pull proxy naming live/test (its
# puller refused, as the path is the pusher's) and a viewer that leaves: the pusher still
# publishes well past the idle time, and the stream is never cleaned up as idle.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg FFmpeg
need_command ffprobe FFmpeg
need_command curl curl

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
# Idle after 3 s; the maintenance pass runs every 10 s.
sed -i 's/^global:$/global:\n  publish:\n    idle_timeout: 3/' "$cfg"
start_server "$cfg"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}"
rtsp="rtsp://127.0.0.1:${RTSP_PORT}"
API="http://127.0.0.1:${HTTP_PORT}/api"
json_get() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

# ---- RTSP players in a publish's first instant.
mkdir -p "$E2E_TMP/players"
publish_stream_bg "$rtmp/live/race" 30 "$E2E_TMP/race.log"
players=()
for i in $(seq 1 30); do
  timeout 40 ffmpeg -nostdin -v info -rtsp_transport tcp -i "$rtsp/live/race" -t 2 -f framecrc \
    "$E2E_TMP/players/$i.crc" >"$E2E_TMP/players/$i.log" 2>&1 &
  players+=("$!")
  track "$!"
  sleep 0.02
done
answered=0
for i in $(seq 1 30); do
  wait "${players[$((i - 1))]}" 2>/dev/null || true
  log="$E2E_TMP/players/$i.log"
  grep -q "Input #0, rtsp" "$log" || continue  # described before the stream existed: 404
  answered=$((answered + 1))
  grep -q "Video: h264" "$log" && grep -q "Audio: aac" "$log" || fail "player $i was described without a track: $(grep -E 'Stream #|Input' "$log")"
  grep -q "non-existing PPS" "$log" && fail "player $i was sent video it cannot decode"
  v="$(grep -c '^0,' "$E2E_TMP/players/$i.crc" || true)"
  a="$(grep -c '^1,' "$E2E_TMP/players/$i.crc" || true)"
  [ "${v:-0}" -gt 10 ] && [ "${a:-0}" -gt 10 ] || fail "player $i decoded $v video and $a audio frames"
done
echo "RTSP players answered while the publish started: $answered of 30"
[ "$answered" -gt 0 ] || fail "no player was answered"
grep -q "No SPS/PPS found in video sequence header" "$E2E_TMP/server.log" && fail "a player started without parameter sets"

# ---- a pull proxy on a pusher's path.
publish_stream_bg "$rtmp/live/test" 120 "$E2E_TMP/push.log"
pusher=$BG_PID
wait_for_stream "$rtmp/live/test" 20 || fail "the pushed stream is not playable"
reply="$(curl -s -X POST "$API/pull-proxy/add" \
  -d "{\"name\":\"same\",\"url\":\"$rtsp/live/race\",\"stream_path\":\"live/test\"}")"
id="$(echo "$reply" | json_get 'd["data"]["id"]')" || fail "pull proxy add: $reply"
# A viewer that plays a while and leaves.
timeout 20 ffmpeg -nostdin -v error -i "$rtmp/live/test" -t 2 -f null - || fail "the viewer could not play"
# Past the idle time and at least two maintenance passes.
sleep 25
kill -0 "$pusher" 2>/dev/null || fail "the pusher was cut: $(tail -3 "$E2E_TMP/push.log")"
grep -E "Pull proxy id=$id stopped with its idle stream|Cleaned up [0-9]+ idle streams" "$E2E_TMP/server.log" &&
  fail "the pusher's stream was cleaned up as a proxy's"
n="$(timeout 20 ffprobe -v error -select_streams v -count_packets -read_intervals "%+2" \
  -show_entries stream=nb_read_packets -of csv=p=0 "$rtmp/live/test" 2>/dev/null | head -1 || true)"
[ "${n:-0}" -gt 10 ] || fail "a new viewer of the pushed stream reads ${n:-no} frames"
status="$(curl -s "$API/proxy/pull/list" | json_get '[p["status"] for p in d["data"] if p["ID"]=='"$id"'][0]')"
[ "$status" != 1 ] || fail "the proxy is shown active on a stream it does not publish"

stop_server
echo "PASS"
