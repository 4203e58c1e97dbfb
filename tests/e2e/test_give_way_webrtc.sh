#!/usr/bin/env bash
# At WebRTC's max_sessions an offer's place comes from the address holding the most, from its
# oldest session that keeps no media going: with max_sessions 20 held by 10 addresses x 2 aiortc
# WHIP publishers that trickle (a 16x16 picture every 2 s, enough to stay connected), an aiortc WHEP viewer from another address gets 201 and
# decodes the stream, 3 of 3, while a real aiortc publisher among the holders stays connected,
# and the closed holders get one counted line per address.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
need_python_module aiortc python3-aiortc
need_command ffmpeg ffmpeg

write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" webrtc "  max_sessions: 20\n  max_pending_sessions: 20"
start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/real" 70
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/real" 15 || fail "RTMP stream not up"

timeout 80 "$PY" "$E2E_DIR/webrtc_give_way.py" 127.0.0.1 "$HTTP_PORT" live/real 10 2 3 >"$E2E_TMP/give_way.log" 2>&1 ||
  { cat "$E2E_TMP/give_way.log" >&2; fail "a viewer did not get in and play at the full door"; }
grep -E '^(silent publishers|viewer|the real publisher) ' "$E2E_TMP/give_way.log"
lines="$(grep -c 'WebRTC places are full: closing the oldest place of 127\.0\.6\.' "$E2E_TMP/server.log" || true)"
addresses="$( (grep -o 'WebRTC places are full: closing the oldest place of 127\.0\.6\.[0-9]*' "$E2E_TMP/server.log" || true) |
  sort -u | wc -l)"
echo "give-way lines: $lines from $addresses addresses"
[ "$lines" -ge 1 ] || fail "no session gave way"
[ "$lines" -eq "$addresses" ] || fail "an address's give-way was written more than once"
grep -q "WebRTC turned away" "$E2E_TMP/server.log" && fail "a viewer was turned away"
grep -q "WHIP no media for .* silent/real" "$E2E_TMP/server.log" && fail "the real publisher sent no media"
# The real publisher's address, first among those holding the most, gave its other place.
grep -q "WebRTC places are full: closing the oldest place of 127\.0\.6\.1 " "$E2E_TMP/server.log" ||
  fail "the real publisher's address gave no place"
kill -0 "$SERVER_PID" || fail "the server died"
echo "PASS: WebRTC sessions give way from the address holding the most"
