#!/usr/bin/env bash
# A player that asks for a stream before it is published waits for it: ffprobe plays
# live/late 12 s before ffmpeg publishes it (past the 10 s connection deadline) and decodes
# frames. A stream that never comes ends the wait with the refusal: the error line, then the
# connection closed, no player loop.
source "$(dirname "$0")/lib.sh"
command -v ffprobe >/dev/null || { echo "SKIP: ffprobe not installed"; exit 77; }

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
url="rtmp://127.0.0.1:${RTMP_PORT}/live/late"

timeout 40 ffprobe -v error -count_frames -select_streams v -read_intervals "%+3" \
  -show_entries stream=codec_name,nb_read_frames -of csv=p=0 "$url" >"$E2E_TMP/late.out" 2>"$E2E_TMP/late.err" &
probe_pid=$!
track "$probe_pid"
wait_for_log "$E2E_TMP/server.log" "Playing 'live/late'" 10 || fail "the player never asked"
sleep 12
publish_test_stream "$url" 15
wait_exit "$probe_pid" 30
[ "$EXIT_STATUS" = 0 ] || fail "ffprobe ended with $EXIT_STATUS: $(cat "$E2E_TMP/late.err")"
frames="$(awk -F, '$1 == "h264" {print $2}' "$E2E_TMP/late.out")"
[ -n "$frames" ] && [ "$frames" -gt 25 ] || fail "the waiting player decoded ${frames:-no} frames: $(cat "$E2E_TMP/late.out")"
grep -q "Starting player loop for 'live/late'" "$E2E_TMP/server.log" || fail "no player loop"
kill "$PUBLISH_PID" 2>/dev/null || true

# Nobody publishes live/never: the wait ends with the refusal, not a player loop.
python3 "$E2E_DIR/rtmp_peer.py" play 127.0.0.1 "$RTMP_PORT" live never 45 >"$E2E_TMP/never.out" 2>&1 || true
grep -q "Failed to subscribe" "$E2E_TMP/server.log" || fail "no refusal for a stream that never came"
grep -q "Starting player loop for 'live/never'" "$E2E_TMP/server.log" && fail "player loop for a missing stream"
grep -q "^end fin\|^end reset" "$E2E_TMP/never.out" || fail "connection not closed: $(tail -3 "$E2E_TMP/never.out")"
grep -q "NetStream.Play.Start" "$E2E_TMP/never.out" && fail "a missing stream was announced as playing"
echo ok
