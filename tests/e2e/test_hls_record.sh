#!/usr/bin/env bash
# HLS recording over the API: start answers an error for a stream that does not exist; a started
# recording is listed, writes segments while it runs and ends with an index that ffmpeg plays.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}/hls/record"

code="$(curl -s -o "$E2E_TMP/none.out" -w '%{http_code}' --max-time 5 -X POST "$base/start/live/none")"
[ "$code" = 404 ] || fail "start of a missing stream answered $code $(cat "$E2E_TMP/none.out")"
[ "$(curl -s --max-time 5 -X POST "$base/start")" = "Missing stream path" ] || fail "missing path"
code="$(curl -s --path-as-is -o /dev/null -w '%{http_code}' --max-time 5 -X POST "$base/start/live/../../x")"
[ "$code" = 400 ] || fail "a path with .. answered $code"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 40
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

[ "$(curl -s --max-time 5 -X POST "$base/start/live/test")" = '{"status":"started","stream":"live/test"}' ] || fail "start"
[ "$(curl -s --max-time 5 -X POST "$base/start/live/test")" = '{"status":"already_recording","stream":"live/test"}' ] \
  || fail "second start"
[ "$(curl -s --max-time 5 "$base/status/live/test")" = '{"recording":true,"stream":"live/test"}' ] || fail "status"
[ "$(curl -s --max-time 5 "$base/list")" = '{"count":1,"recordings":["live/test"]}' ] || fail "list"
records="$(curl -s --max-time 5 "$base/records")"
python3 -c 'import json,sys; d=json.loads(sys.argv[1]); assert d["status"] == "success" and d["count"] == len(d["records"]) == d["total"] and all(r["stream"] == "live/test" for r in d["records"])' "$records" || fail "records: $records"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$base/start/live/test")"
[ "$code" = 404 ] || fail "GET start answered $code"

sleep 14
dir="$(ls -d "$E2E_TMP"/recordings/live/test/*/ | head -1)"
[ -n "$dir" ] || fail "no recording directory"
[ "$(ls "$dir"/*.ts 2>/dev/null | wc -l)" -ge 2 ] || fail "no segments while recording: $(ls -la "$dir")"
[ "$(curl -s --max-time 5 -X POST "$base/stop/live/test")" = '{"status":"stopped","stream":"live/test"}' ] || fail "stop"
[ "$(curl -s --max-time 5 -X POST "$base/stop/live/test")" = '{"status":"not_recording"}' ] || fail "second stop"
wait_for_log "$E2E_TMP/server.log" "Stopped recording: live/test" 10 || fail "recording did not finish"
[ -f "$dir/index.m3u8" ] || fail "no index.m3u8"
records="$(curl -s --max-time 5 "$base/records")"
python3 -c 'import json,sys; d=json.loads(sys.argv[1]); assert d["count"] == 1 and d["records"][0]["complete"] and d["records"][0]["segments"] >= 2' "$records" || fail "records of the ended recording: $records"
head -c 4 "$dir/0.ts" | od -An -tx1 | grep -q '47 40 00 1' || fail "segment does not begin with a PAT"
timeout 20 ffmpeg -nostdin -v error -allowed_extensions ALL -i "$dir/index.m3u8" -f null - 2>"$E2E_TMP/rec.err" \
  || fail "recording does not play: $(head -3 "$E2E_TMP/rec.err")"
[ ! -s "$E2E_TMP/rec.err" ] || fail "recording decode reported $(head -3 "$E2E_TMP/rec.err")"
dur="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$dir/index.m3u8")"
awk -v d="$dur" 'BEGIN { exit !(d >= 10) }' || fail "recording lasts $dur s"

# A second recording of the same stream goes into a directory of its own.
curl -s --max-time 5 -X POST "$base/start/live/test" >/dev/null
sleep 1
curl -s --max-time 5 -X POST "$base/stop/live/test" >/dev/null
[ "$(ls -d "$E2E_TMP"/recordings/live/test/*/ | wc -l)" -eq 2 ] || fail "second recording reused a directory"
echo ok
