#!/usr/bin/env bash
# Two FLV recordings of one stream started within one second keep their own files: the second
# neither truncates nor shares the first's file, both decode, and each stored row matches its file.
source "$(dirname "$0")/lib.sh"
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 missing"; exit 77; }

write_config "$E2E_TMP/config.yaml"
sed -i 's|^rtmp:$|mp4:\n  record_path: "./mp4-recordings"\nrtmp:|' "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
api="http://127.0.0.1:${HTTP_PORT}/flv"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 40
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

post() { curl -s --max-time 10 -X POST "$api/record/$1/live/test"; }
# Start at the beginning of a second, so that both starts fall within it.
/usr/bin/python3 -c 'import time; time.sleep(1 - time.time() % 1 + 0.02)'
post start | grep -q '"started"' || fail "first start"
sleep 0.4
post stop | grep -q '"stopped"' || fail "first stop"
post start | grep -q '"started"' || fail "second start"
sleep 3
post stop | grep -q '"stopped"' || fail "second stop"
sleep 1

mapfile -t files < <(ls "$E2E_TMP"/recordings/live_test_*.flv)
[ "${#files[@]}" -eq 2 ] || fail "two recordings expected, found: ${files[*]:-none}"
for f in "${files[@]}"; do
  # The whole answer first: grep -q leaving early would end ffprobe with SIGPIPE (a failure under pipefail).
  codecs="$(timeout 20 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$f" 2>&1)" || true
  grep -qx h264 <<<"$codecs" || fail "$f does not decode: $codecs"
done
for ((i = 0; i < 50; i++)); do
  [ "$(sqlite3 "$E2E_TMP/test.db" "SELECT count(*) FROM record_streams WHERE type = 'flv'" 2>/dev/null)" = 2 ] && break
  sleep 0.1
done
rows="$(sqlite3 "$E2E_TMP/test.db" "SELECT file_path || '|' || file_size FROM record_streams WHERE type = 'flv'")"
[ "$(echo "$rows" | wc -l)" -eq 2 ] || fail "rows: $rows"
while IFS='|' read -r path size; do
  case "$path" in /*) ;; *) path="$E2E_TMP/$path" ;; esac
  [ -f "$path" ] || fail "row names a missing file: $path"
  [ "$(stat -c %s "$path")" = "$size" ] || fail "row size $size does not match $path ($(stat -c %s "$path"))"
done <<<"$rows"
[ "$(echo "$rows" | cut -d'|' -f1 | sort -u | wc -l)" -eq 2 ] || fail "both rows name one file: $rows"

stop_server
echo "PASS"
