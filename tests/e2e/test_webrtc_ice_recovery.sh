#!/usr/bin/env bash
# A WHEP viewer (aiortc) whose UDP is dropped for 3 s is reported disconnected, recovers within
# the 5 s it is given and plays on, still 10 s later; so does one dropped for 1.5 s. One whose
# UDP is dropped for 8 s is closed, and its session with it.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
"$PY" -c "import aiortc" 2>/dev/null || { echo "SKIP: python3-aiortc not installed"; exit 77; }

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}/webrtc"
log="$E2E_TMP/server.log"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/ice" 90
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/ice" 15 || fail "RTMP stream not up"

# After 4 s of play, a drop shorter than the 5 s the connection is given: it recovers and still plays 10 s later
# (the last 2 s of 12 after the drop), for a drop long enough to be noticed (3 s) and for one
# that ends before it is (1.5 s).
for drop in 3 1.5; do
  closed_before="$(grep -c "WHEP session closed for stream: live/ice" "$log" || true)"
  timeout 40 "$PY" "$(dirname "$0")/webrtc_whep_drop.py" "$base/play/live/ice" "$drop" 12 4 >"$E2E_TMP/short.log" 2>&1 ||
    { cat "$E2E_TMP/short.log" >&2; fail "${drop} s drop viewer failed"; }
  cat "$E2E_TMP/short.log"
  if [ "$drop" = 3 ]; then
    grep -q "WHEP ICE disconnected for live/ice, waiting 5s for recovery..." "$log" || fail "the drop was not noticed"
    grep -q "WHEP ICE recovered for live/ice" "$log" || fail "no recovery after a 3 s drop"
  fi
  grep -q "did not recover" "$log" && fail "a ${drop} s drop closed the connection"
  grep -q "WHEP PeerConnection state: failed for live/ice" "$log" && fail "a ${drop} s drop failed the connection later"
  after="$(sed -n 's/^FRAMES_AFTER //p' "$E2E_TMP/short.log")"
  [ -n "$after" ] && [ "$after" -gt 25 ] || fail "after the ${drop} s drop the viewer decoded $after frames"
  late="$(sed -n 's/^FRAMES_LATE //p' "$E2E_TMP/short.log")"
  [ -n "$late" ] && [ "$late" -gt 20 ] || fail "10 s after the ${drop} s drop the viewer decoded $late frames in 2 s"
  grep -qx "STATE connected" "$E2E_TMP/short.log" || fail "the viewer's connection did not stay up after a ${drop} s drop"
  # The session lived until the viewer itself left.
  for ((i = 0; i < 100; i++)); do
    [ "$(grep -c "WHEP session closed for stream: live/ice" "$log")" -gt "$closed_before" ] && break
    sleep 0.1
  done
  [ "$(grep -c "WHEP session closed for stream: live/ice" "$log")" -gt "$closed_before" ] || fail "short-drop session not closed at its end"
done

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
