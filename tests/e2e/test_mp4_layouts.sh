#!/usr/bin/env bash
# Both MP4 layouts: a fragmented recording is readable while it grows and still decodes after the
# server is killed; with the index written at the end, SIGTERM during two recordings exits 0 in time
# and leaves two playable files whose every video sample decodes (and two rows where a recording
# database is present).
source "$(dirname "$0")/lib.sh"

publish() {  # publish <url> <log>
  ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=sample_rate=48000 -t 30 \
    -c:v libx264 -g 25 -c:a aac -ac 1 -f flv "$1" >"$2" 2>&1 &
  track $!
}
mp4_section() {  # mp4_section <config> <fragment>
  cat >>"$1" <<YAML
mp4:
  record_path: "${E2E_TMP}/rec$2"
  fragment: $2
  fragment_duration: 1
YAML
}
post() { curl -s --max-time 5 -X POST "http://127.0.0.1:${HTTP_PORT}/mp4/mp4/$1"; }
no_decode_errors() { [ -z "$(ffmpeg -nostdin -v error -i "$1" -f null - 2>&1)" ]; }

# Fragmented.
write_config "$E2E_TMP/frag.yaml"
mp4_section "$E2E_TMP/frag.yaml" true
start_server "$E2E_TMP/frag.yaml"
publish "rtmp://127.0.0.1:${RTMP_PORT}/live/test" "$E2E_TMP/pub1.log"
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"
[ "$(post start/live/test)" = '{"status":"started","stream":"live/test"}' ] || fail "start"
sleep 4
file="$(ls "$E2E_TMP"/rectrue/live_test_*.mp4 | head -n1)"
grow="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")" || fail "growing file unreadable"
python3 -c "import sys; assert float(sys.argv[1]) >= 1.5" "$grow" || fail "growing file holds $grow s"
kill -KILL "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
no_decode_errors "$file" || fail "fragmented file does not decode after the kill"
left="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")"
python3 -c "import sys; assert float(sys.argv[1]) >= 2.5" "$left" || fail "killed recording holds $left s"

# Index at the end, two jobs, SIGTERM.
write_config "$E2E_TMP/moov.yaml"
mp4_section "$E2E_TMP/moov.yaml" false
start_server "$E2E_TMP/moov.yaml"
for s in a b; do publish "rtmp://127.0.0.1:${RTMP_PORT}/live/$s" "$E2E_TMP/pub-$s.log"; done
for s in a b; do wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/$s" || fail "live/$s never playable"; done
for s in a b; do [ "$(post start/live/$s)" = "{\"status\":\"started\",\"stream\":\"live/$s\"}" ] || fail "start $s"; done
sleep 3
t0=$(date +%s%N)
kill -TERM "$SERVER_PID"
wait_exit "$SERVER_PID" 10
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
[ "$EXIT_STATUS" = 0 ] || fail "exit status $EXIT_STATUS"
[ "$ms" -lt 4000 ] || fail "shutdown took $ms ms"
for s in a b; do
  f="$(ls "$E2E_TMP"/recfalse/live_${s}_*.mp4 | head -n1)"
  no_decode_errors "$f" || fail "live/$s file does not decode"
  d="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f")"
  python3 -c "import sys; assert float(sys.argv[1]) >= 2" "$d" || fail "live/$s holds $d s"
  # Ended by SIGTERM, too, every video sample decodes, the last one included.
  counts="$(ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_frames,nb_read_frames -of csv=p=0 "$f")"
  [ "${counts%,*}" = "${counts#*,}" ] || fail "live/$s: samples,decoded = $counts"
done
# Each recording ends once: with its stream (closed first at shutdown) or by the plugin's stop.
for s in a b; do
  n="$(grep -cE "Stopped MP4 recording for stream: live/$s\$|MP4 recording of live/$s ended with its stream" "$E2E_TMP/server.log")"
  [ "$n" = 1 ] || fail "live/$s: $n ends logged"
done
! grep -qF "No recording database" "$E2E_TMP/server.log" || fail "the plugin has no recording database"
rows="$(sqlite3 "$E2E_TMP/test.db" "select stream_path from record_streams where type='mp4' order by stream_path")" ||
  fail "no record_streams table in $E2E_TMP/test.db"
[ "$rows" = "$(printf 'live/a\nlive/b')" ] || fail "rows: $rows"
echo ok
