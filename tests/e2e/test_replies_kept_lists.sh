#!/usr/bin/env bash
# What lists, captures and uploads answer is what the server holds: with 1,200 newer MP4 rows and
# 5 older FLV rows, the FLV list answers its 5 with their total and the MP4 list its page with its
# total; a running HLS recording, and the same one ended, is listed by `records` with the segments
# on disk; a snapshot's download_url serves the very JPEG its file_path names; uploads whose
# client names have no usable extension are stored so that their URLs serve them, and a name the
# server cannot use is answered 400 with nothing written.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg FFmpeg
need_command ffprobe FFmpeg
need_command curl curl
need_command sqlite3 sqlite3

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
mp4_record_config "$cfg"
cat >>"$cfg" <<YAML
snap:
  enable: true
live:
  max_audience: 1000
  max_link_mic: 8
  enable_gifts: true
  enable_pk: true
  enable_robots: true
  pk_duration_secs: 300
YAML
start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}"
json_get() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

# ---- stored-recording lists: the rows are written beside the running server, as a tool would.
sqlite3 "$E2E_TMP/test.db" <<'SQL' || fail "seeding the rows"
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
INSERT INTO record_streams (start_time, end_time, filename, type, file_path, stream_path)
  SELECT 1000 + i, 1010 + i, 'old' || i || '.flv', 'flv', '/rec/old' || i || '.flv', 'live/old' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)
INSERT INTO record_streams (start_time, end_time, filename, type, file_path, stream_path)
  SELECT 100000 + i, 100010 + i, 'new' || i || '.mp4', 'mp4', '/rec/new' || i || '.mp4', 'live/new' FROM n;
SQL
flv="$(curl -s --max-time 10 "$base/flv/record/records")"
echo "$flv" | json_get 'd["count"] == 5 and d["total"] == 5 and len(d["records"]) == 5 and
  sorted(r["stream"] for r in d["records"]) == ["old%d" % i for i in range(1, 6)] and
  all(r["type"] == "flv" for r in d["records"])' | grep -qx True || fail "FLV list: ${flv:0:300}"
mp4="$(curl -s --max-time 10 "$base/mp4/mp4/records")"
echo "$mp4" | json_get 'd["count"] == 1000 and d["total"] == 1200' | grep -qx True || fail "MP4 list: ${mp4:0:300}"
mp4="$(curl -s --max-time 10 "$base/mp4/mp4/records?offset=1000")"
echo "$mp4" | json_get 'd["count"] == 200 and d["total"] == 1200' | grep -qx True || fail "MP4 second page: ${mp4:0:300}"

# ---- a snapshot: its download_url serves the file its file_path names.
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 20 || fail "test stream not playable"
out="$(curl -s --max-time 30 "$base/snap/api/live/test")"
path="$(echo "$out" | json_get 'd["data"]["file_path"]')" || fail "snapshot reply: $out"
dl="$(echo "$out" | json_get 'd["data"]["download_url"]')"
name="$(echo "$out" | json_get 'd["data"]["file_name"]')"
[ "$name" = "$(basename "$path")" ] || fail "file_name $name names another file than $path"
code="$(curl -s -o "$E2E_TMP/fetched.jpg" -w '%{http_code}' --max-time 10 "$base$dl")"
[ "$code" = 200 ] || fail "download_url $dl answered $code"
cmp -s "$E2E_TMP/fetched.jpg" "$E2E_TMP/$path" || fail "download_url serves another file than $path"
[ "$(ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 "$E2E_TMP/fetched.jpg")" = "mjpeg,640" ] ||
  fail "the downloaded picture is not the 640-wide JPEG"
for bad in "..%2fconfig.yaml" "%2e%2e" ".hidden" "x%00.jpg"; do
  code="$(curl -s --path-as-is -o /dev/null -w '%{http_code}' --max-time 5 "$base/snap/download/$bad")"
  [ "$code" = 404 ] || fail "download of $bad answered $code"
done

# ---- HLS records: a running recording with segments on disk is listed, then its ended form.
api="$base/hls/record"
[ "$(curl -s --max-time 5 -X POST "$api/start/live/test")" = '{"status":"started","stream":"live/test"}' ] || fail "HLS start"
for _ in $(seq 1 30); do
  ls "$E2E_TMP"/recordings/live/test/*/0.ts >/dev/null 2>&1 && break
  sleep 0.5
done
ls "$E2E_TMP"/recordings/live/test/*/0.ts >/dev/null 2>&1 || fail "no HLS segment written"
rec="$(curl -s --max-time 5 "$api/records")"
echo "$rec" | json_get 'd["count"] == 1 and d["total"] == 1 and d["records"][0]["stream"] == "live/test" and
  d["records"][0]["segments"] >= 1 and d["records"][0]["file_size"] > 0 and not d["records"][0]["complete"]' |
  grep -qx True || fail "HLS records while recording: $rec"
curl -s --max-time 5 -X POST "$api/stop/live/test" >/dev/null
wait_for_log "$E2E_TMP/server.log" "Stopped recording: live/test" 15 || fail "HLS recording did not finish"
# One walk of the folder serves the listings of a second, so the finished playlist shows within one.
for _ in $(seq 1 15); do
  rec="$(curl -s --max-time 5 "$api/records")"
  echo "$rec" | json_get 'd["count"] == 1 and d["records"][0]["complete"]' | grep -qx True && break
  sleep 0.2
done
dir="$(echo "$rec" | json_get 'd["records"][0]["file_path"]')" || fail "HLS records after stop: $rec"
echo "$rec" | json_get 'd["count"] == 1 and d["records"][0]["complete"]' | grep -qx True || fail "HLS records after stop: $rec"
(cd "$E2E_TMP" && timeout 20 ffprobe -v error -allowed_extensions ALL -show_entries stream=codec_name -of csv=p=0 \
  "$dir/index.m3u8") | grep -q h264 || fail "the listed HLS recording does not play"

# ---- uploads: each 200 URL serves its bytes; an unusable name is 400 and stores nothing.
upload() {  # <client file name, as it goes in the quoted filename parameter> -> "<status> <url>"
  local body="$E2E_TMP/upload.body"
  { printf -- '--XB\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\nContent-Type: image/gif\r\n\r\n' "$1"
    printf 'GIF89a-%s' "$1"
    printf -- '\r\n--XB--\r\n'; } >"$body"
  curl -s --max-time 10 -o "$E2E_TMP/upload.out" -w '%{http_code}' -H 'Content-Type: multipart/form-data; boundary=XB' \
    --data-binary @"$body" "$base/live/upload"
  printf ' %s' "$(json_get 'd.get("data", {}).get("url", "")' <"$E2E_TMP/upload.out" 2>/dev/null || true)"
}
for name in "a.gif " "a.%2e%2e%2fx" "" "photo.png" "a.$(printf 'x%.0s' $(seq 1 300))"; do
  read -r code url <<<"$(upload "$name")"
  [ "$code" = 200 ] || fail "upload of '$name' answered $code $(cat "$E2E_TMP/upload.out")"
  got="$(curl -s --max-time 5 -w ' %{http_code}' "$base$url")"
  [ "$got" = "GIF89a-$name 200" ] || fail "the URL $url of '$name' serves: ${got:0:80}"
done
before="$(ls "$E2E_TMP/uploads/images" | wc -l)"
read -r code _ <<<"$(upload $'a\r\nX-Injected: 1.png')"
[ "$code" = 400 ] || fail "a name with CR LF answered $code"
[ "$(ls "$E2E_TMP/uploads/images" | wc -l)" = "$before" ] || fail "a refused upload left a file"

stop_server
echo "PASS"
