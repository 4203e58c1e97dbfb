#!/usr/bin/env bash
# A second RTMP publisher to a live path is refused while the first keeps publishing,
# and a player still reads the first publisher's stream.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
url="rtmp://127.0.0.1:${RTMP_PORT}/live/test"

publish_stream_bg "$url" 60 "$E2E_TMP/first.log"
first_pid="$BG_PID"
wait_for_stream "$url" 20 || fail "first stream never became playable"

publish_stream_bg "$url" 30 "$E2E_TMP/second.log"
second_pid="$BG_PID"
wait_exit "$second_pid" 25
[ "$EXIT_STATUS" -ne 124 ] || fail "second publisher still running"
[ "$EXIT_STATUS" -ne 0 ] || fail "second publisher exited with success: $(cat "$E2E_TMP/second.log")"
grep -qF "Failed to create publisher" "$E2E_TMP/server.log" || fail "no 'Failed to create publisher' in the server log"
kill -0 "$first_pid" 2>/dev/null || fail "first publisher stopped: $(cat "$E2E_TMP/first.log")"

# The first publisher is still the one being played.
timeout 30 ffmpeg -nostdin -v error -i "$url" -t 3 -map 0:v -f framemd5 "$E2E_TMP/capture.md5" \
  2>"$E2E_TMP/capture.err" || fail "capture failed: $(cat "$E2E_TMP/capture.err")"
frames="$(grep -vc '^#' "$E2E_TMP/capture.md5")"
[ "$frames" -ge 25 ] || fail "3-second capture after the refusal holds only $frames video frames"
kill -0 "$first_pid" 2>/dev/null || fail "first publisher stopped: $(cat "$E2E_TMP/first.log")"
echo "ok: second publisher refused (exit $EXIT_STATUS), player read $frames frames"
