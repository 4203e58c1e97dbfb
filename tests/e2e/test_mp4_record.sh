#!/usr/bin/env bash
# MP4 recording over HTTP of a stream published over RTMP: start/stop replies, the file as ffprobe
# and ffmpeg read it, its recording row, and serving it back with byte ranges.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
mp4_record_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}/mp4/mp4"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}/live/test"

ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=sample_rate=48000 -t 30 \
  -c:v libx264 -g 25 -c:a aac -ac 1 -f flv "$rtmp" >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "$rtmp" || fail "stream never became playable"

post() { curl -s --max-time 5 -X POST "$base/$1"; }
[ "$(post start/live/none)" = "Stream not found" ] || fail "start of an unpublished stream"
[ "$(post start)" = "Missing stream path" ] || fail "start without a path"
r="$(post start/live/test)"; [ "$r" = '{"status":"started","stream":"live/test"}' ] || fail "first start: $r"
[ "$(post start/live/test)" = '{"status":"already_recording","stream":"live/test"}' ] || fail "second start"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X PUT "$base/list")" = 405 ] || fail "PUT is not 405"
sleep 6
[ "$(post stop/live/test)" = '{"status":"stopped","stream":"live/test"}' ] || fail "stop"
[ "$(post stop/live/test)" = '{"status":"not_recording"}' ] || fail "second stop"
wait_for_log "$E2E_TMP/server.log" "MP4 recording stopped: live/test" 10 || fail "job did not stop"

file="$(ls "$E2E_TMP"/rec/live_test_*.mp4 2>/dev/null | head -n1)"
[ -n "$file" ] || fail "no recording file"
name="$(basename "$file")"
[[ "$name" =~ ^live_test_[0-9]{8}_[0-9]{6}\.mp4$ ]] || fail "file name $name"

probe="$(ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels:format=duration -of json "$file")"
python3 - "$probe" <<'PY' || fail "ffprobe: $probe"
import json, sys
d = json.loads(sys.argv[1])
v = [s for s in d["streams"] if s["codec_name"] == "h264"]
a = [s for s in d["streams"] if s["codec_name"] == "aac"]
assert v and v[0]["width"] == 640 and v[0]["height"] == 360, v
assert a and a[0]["sample_rate"] == "48000" and a[0]["channels"] == 1, a
dur = float(d["format"]["duration"])
assert 4.5 <= dur <= 7.5, dur
PY
[ -z "$(ffmpeg -nostdin -v error -i "$file" -f null - 2>&1)" ] || fail "decoding reported errors"

# The row is written in the background once the file is finished.
! grep -qF "No recording database" "$E2E_TMP/server.log" || fail "the plugin has no recording database"
sqlite3 "$E2E_TMP/test.db" "select 1 from record_streams limit 0" >/dev/null 2>&1 || fail "no record_streams table in $E2E_TMP/test.db"
wait_for_log "$E2E_TMP/server.log" "Saved MP4 recording to database with id:" 10 || fail "no row saved"
row="$(sqlite3 "$E2E_TMP/test.db" "select stream_path,type,duration from record_streams")"
[[ "$row" =~ ^live/test\|mp4\|([0-9]+(\.[0-9]+)?)$ ]] || fail "row: $row"
d="${BASH_REMATCH[1]}"
# The row's duration is the file's, as ffprobe reads it, to the millisecond.
file_d="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")"
python3 -c "import sys; d, f = float('$d'), float('$file_d'); sys.exit(0 if 5 <= d <= 7 and abs(d - f) <= 0.0015 else 1)" ||
  fail "row duration $d, the file's $file_d"
curl -s "$base/records" | grep -q "\"file_path\":\"$file\"" || fail "records list lacks the row"
curl -s "$base/vod" | grep -q "\"name\":\"$name\"" || fail "vod list lacks $name"

# Serving the file: whole, one range, past the end, over HTTP to ffprobe, and no way out of the folder.
size="$(stat -c %s "$file")"
curl -s -o "$E2E_TMP/dl.mp4" "$base/vod/$name"
cmp -s "$file" "$E2E_TMP/dl.mp4" || fail "download differs"
curl -s -D "$E2E_TMP/h206" -o "$E2E_TMP/r.bin" -r 0-99 "$base/vod/$name"
head -n1 "$E2E_TMP/h206" | grep -q " 206 " || fail "range not 206"
grep -qi "^Content-Range: bytes 0-99/$size" "$E2E_TMP/h206" || fail "content-range"
[ "$(stat -c %s "$E2E_TMP/r.bin")" = 100 ] || fail "range length"
cmp -s <(head -c 100 "$file") "$E2E_TMP/r.bin" || fail "range bytes"
[ "$(curl -s -o /dev/null -w '%{http_code}' -r "$size-" "$base/vod/$name")" = 416 ] || fail "416"
vod_duration="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$base/vod/$name")"
grep -q '^[4-7]\.' <<<"$vod_duration" || fail "ffprobe over HTTP: $vod_duration"
[ "$(curl -s --path-as-is "$base/vod/../x")" = "File not found" ] || fail "dot-dot name served"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/vod/none.mp4")" = 404 ] || fail "missing file not 404"

stop_server TERM
[ "$SERVER_STATUS" = 0 ] || fail "server exit status $SERVER_STATUS"
echo ok
