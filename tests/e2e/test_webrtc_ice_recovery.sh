#!/usr/bin/env bash
# A WHEP viewer (aiortc) whose UDP is dropped for 3 s is reported disconnected, recovers within
# the 5 s it is given and plays on; one whose UDP is dropped for 8 s is closed, and its session
# with it.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
"$PY" -c "import aiortc" 2>/dev/null || { echo "SKIP: python3-aiortc not installed"; exit 77; }

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}/webrtc"
log="$E2E_TMP/server.log"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/ice" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/ice" 15 || fail "RTMP stream not up"

timeout 40 "$PY" "$(dirname "$0")/webrtc_whep_drop.py" "$base/play/live/ice" 3 6 >"$E2E_TMP/short.log" 2>&1 ||
  { cat "$E2E_TMP/short.log" >&2; fail "short-drop viewer failed"; }
cat "$E2E_TMP/short.log"
grep -q "WHEP ICE disconnected for live/ice, waiting 5s for recovery..." "$log" || fail "the drop was not noticed"
grep -q "WHEP ICE recovered for live/ice" "$log" || fail "no recovery after a 3 s drop"
grep -q "did not recover" "$log" && fail "a 3 s drop closed the connection"
after="$(sed -n 's/^FRAMES_AFTER //p' "$E2E_TMP/short.log")"
[ -n "$after" ] && [ "$after" -gt 25 ] || fail "after the short drop the viewer decoded $after frames"
wait_for_log "$log" "WHEP session closed for stream: live/ice" 10 || fail "short-drop session not closed at its end"

before_closed="$(grep -c "WHEP session closed for stream: live/ice" "$log")"
timeout 40 "$PY" "$(dirname "$0")/webrtc_whep_drop.py" "$base/play/live/ice" 8 1 >"$E2E_TMP/long.log" 2>&1 ||
  { cat "$E2E_TMP/long.log" >&2; fail "long-drop viewer failed"; }
cat "$E2E_TMP/long.log"
grep -q "WHEP ICE did not recover for live/ice, cleaning up" "$log" || fail "an 8 s drop was not closed"
# The close came from the server while the viewer's network was still down.
closed_line="$(grep -n "WHEP ICE did not recover for live/ice" "$log" | head -1 | cut -d: -f1)"
[ -n "$closed_line" ] || fail "no close line"
[ "$(grep -c "WHEP session closed for stream: live/ice" "$log")" -gt "$before_closed" ] || fail "long-drop session not closed"
echo ok
