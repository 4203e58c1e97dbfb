#!/usr/bin/env bash
# FLV recording over the recording API: a start that cannot record answers an error; a recording
# started while ffmpeg publishes and stopped 6 s later leaves an FLV file that ffprobe decodes
# with about that duration, an index of 25-byte entries, and list, status and stored-recording
# replies (and the recording row, when the server has a recording database) that agree with it.
# Also the API's error replies.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
# The MP4 recorder keeps its files apart, so ./recordings is the FLV recorder's alone.
sed -i 's|^rtmp:$|mp4:\n  record_path: "./mp4-recordings"\nrtmp:|' "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
api="http://127.0.0.1:${HTTP_PORT}/flv"

# code <curl args...>: the status code; the body goes to $E2E_TMP/body.
code() { curl -s -o "$E2E_TMP/body" -D "$E2E_TMP/head" -w '%{http_code}' --max-time 10 "$@"; }
body() { cat "$E2E_TMP/body"; }

[ "$(code -X POST "$api/live/test")" = 405 ] || fail "POST on a stream path: $(body)"
grep -qi '^Allow: GET, OPTIONS' "$E2E_TMP/head" || fail "405 without Allow: $(cat "$E2E_TMP/head")"
[ "$(body)" = "Method Not Allowed" ] || fail "405 body: $(body)"
[ "$(code -X POST "$api/record/start/")" = 400 ] && [ "$(body)" = "Missing stream path" ] || fail "start without path: $(body)"
[ "$(code -X POST "$api/record/stop")" = 400 ] && [ "$(body)" = "Missing stream path" ] || fail "stop without path: $(body)"
[ "$(code "$api/record/status/")" = 400 ] && [ "$(body)" = "Missing stream path" ] || fail "status without path: $(body)"
[ "$(code "$api/record/start/live/test")" = 404 ] && [ "$(body)" = "Not found" ] || fail "GET start: $(body)"
[ "$(code -X POST "$api/record/start/live/none")" = 404 ] && [ "$(body)" = "Stream not found" ] || fail "start of a missing stream: $(body)"
[ "$(code -X POST "$api/record/stop/live/none")" = 200 ] && [ "$(body)" = '{"status":"not_recording"}' ] || fail "stop idle: $(body)"
[ "$(code "$api/record/list")" = 200 ] && [ "$(body)" = '{"count":0,"recordings":[]}' ] || fail "empty list: $(body)"

ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 40 -c:v libx264 -preset ultrafast -tune zerolatency -g 10 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/test" >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

# A recordings folder that cannot be written: an error, never "started".
touch "$E2E_TMP/recordings"
c="$(code -X POST "$api/record/start/live/test")"
[ "$c" = 500 ] && body | grep -q "^Failed to start recording" || fail "unwritable folder: $c $(body)"
[ "$(code "$api/record/status/live/test")" = 200 ] && [ "$(body)" = '{"recording":false,"stream":"live/test"}' ] \
  || fail "status after a failed start: $(body)"
rm -f "$E2E_TMP/recordings"

t0="$(date +%s.%N)"
[ "$(code -X POST "$api/record/start/live/test")" = 200 ] && [ "$(body)" = '{"status":"started","stream":"live/test"}' ] \
  || fail "start: $(body)"
[ "$(code -X POST "$api/record/start/live/test")" = 200 ] \
  && [ "$(body)" = '{"status":"already_recording","stream":"live/test"}' ] || fail "second start: $(body)"
[ "$(code "$api/record/status/live/test")" = 200 ] && [ "$(body)" = '{"recording":true,"stream":"live/test"}' ] \
  || fail "status: $(body)"
[ "$(code "$api/record/list")" = 200 ] && [ "$(body)" = '{"count":1,"recordings":["live/test"]}' ] || fail "list: $(body)"
sleep 3
file="$(ls "$E2E_TMP"/recordings/live_test_*.flv)"
[ "$(stat -c %s "$file")" -gt 100000 ] || fail "the file does not grow while recording: $(stat -c %s "$file")"
sleep 3
[ "$(code -X POST "$api/record/stop/live/test")" = 200 ] && [ "$(body)" = '{"status":"stopped","stream":"live/test"}' ] \
  || fail "stop: $(body)"
t1="$(date +%s.%N)"
[ "$(code -X POST "$api/record/stop/live/test")" = 200 ] && [ "$(body)" = '{"status":"not_recording"}' ] \
  || fail "second stop: $(body)"
[ "$(code "$api/record/list")" = 200 ] && [ "$(body)" = '{"count":0,"recordings":[]}' ] || fail "list after stop: $(body)"

# The stop answered after the file was closed: it is complete now.
size="$(stat -c %s "$file")"
probe="$(timeout 20 ffprobe -v error -show_entries format=duration:stream=codec_name -of csv=p=0 "$file" 2>&1)" \
  || fail "ffprobe failed: $probe"
echo "$probe" | grep -qx h264 || fail "no H.264 in the recording: $probe"
echo "$probe" | grep -qx aac || fail "no AAC in the recording: $probe"
duration="$(echo "$probe" | grep -E '^[0-9]+\.[0-9]+$' | head -1)"
python3 -c "import sys; d=float('$duration'); w=$t1-$t0; sys.exit(0 if abs(d-w) <= 1.0 else 1)" \
  || fail "file lasts $duration s, recorded for $(python3 -c "print($t1-$t0)") s"

index="$file.index"
[ -f "$index" ] || fail "no index file"
isize="$(stat -c %s "$index")"
[ "$isize" -gt 0 ] && [ $((isize % 25)) -eq 0 ] || fail "index size $isize is not a multiple of 25"
# The first entry: tag 0 at offset 13 (right after the file header).
first="$(od -An -tx1 -N25 "$index" | tr -d ' \n')"
[ "${first:0:16}" = 0000000000000000 ] && [ "${first:32:16}" = 0d00000000000000 ] || fail "first index entry: $first"

[ "$(code "$api/record/records")" = 200 ] || fail "records: $(body)"
python3 - "$E2E_TMP/body" "$(basename "$file")" "$size" <<'PY' || fail "stored recordings do not list the file: $(body)"
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["status"] == "success" and doc["count"] == len(doc["records"]), doc
match = [r for r in doc["records"] if r["file_name"] == sys.argv[2]]
assert len(match) == 1 and match[0]["file_size"] == int(sys.argv[3]), doc
PY

rows="$(sqlite3 "$E2E_TMP/test.db" "SELECT filename || '|' || duration FROM record_streams WHERE type = 'flv'" 2>/dev/null || true)"
if [ -n "$rows" ]; then
  echo "$rows" | grep -q "^$(basename "$file")|" || fail "recording row does not name the file: $rows"
  row_duration="${rows#*|}"
  python3 -c "import sys; sys.exit(0 if abs(float('$row_duration') - float('$duration')) <= 1.0 else 1)" \
    || fail "row duration $row_duration, file $duration"
else
  echo "note: the server stores no recording rows (no recording database); the file list was checked instead"
fi
echo ok
