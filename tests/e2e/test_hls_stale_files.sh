#!/usr/bin/env bash
# Files of another run are never served: segment and playlist files left in a stream's folder
# are removed when a run of that path starts, a segment name the current run has not written is
# not found even though an old file of that name existed, and a run takes its files away when its
# stream ends.
source "$(dirname "$0")/lib.sh"

dir="$E2E_TMP/hls/live/st"
mkdir -p "$dir"
head -c 188000 /dev/urandom >"$dir/40.ts"
printf '#EXTM3U\n#EXTINF:2,\n40.ts\n' >"$dir/index.m3u8"
echo keep >"$dir/notes.txt"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}/hls/live/st"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/st" 12
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/st" || fail "stream never became playable"
curl -s --max-time 20 "$base/index.m3u8" >"$E2E_TMP/pl.m3u8" || fail "playlist request failed"
grep -q '^0\.ts$' "$E2E_TMP/pl.m3u8" || fail "no first segment: $(cat "$E2E_TMP/pl.m3u8")"
for _ in $(seq 50); do [ -f "$dir/0.ts" ] && break; sleep 0.1; done
[ -f "$dir/0.ts" ] || fail "the run wrote no segment file"
[ ! -e "$dir/40.ts" ] || fail "the old run's segment file is still there"
grep -q '40\.ts' "$dir/index.m3u8" && fail "the old playlist file is still there"
[ -f "$dir/notes.txt" ] || fail "a file that is no segment was removed"
code="$(curl -s -o "$E2E_TMP/old.ts" -w '%{http_code}' --max-time 5 "$base/40.ts")"
[ "$code" = 404 ] || fail "a segment the run never wrote got $code ($(stat -c %s "$E2E_TMP/old.ts") bytes)"
out="$(timeout 10 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$base/0.ts")" || fail "segment 0 unreadable"
echo "$out" | grep -qx h264 || fail "segment 0 streams: $out"

wait_exit "$PUBLISH_PID" 30
wait_for_log "$E2E_TMP/server.log" "HLS remuxer stopped for stream: live/st" 15 || fail "the run did not end"
for _ in $(seq 50); do ls "$dir"/*.ts >/dev/null 2>&1 || break; sleep 0.1; done
ls "$dir"/*.ts >/dev/null 2>&1 && fail "segment files stay after the run: $(ls "$dir")"
[ ! -e "$dir/index.m3u8" ] || fail "the playlist file stays after the run"
echo ok
