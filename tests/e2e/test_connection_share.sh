#!/usr/bin/env bash
# A share of every cap per client address, and caps that fit the descriptor limit. Under a small
# descriptor limit (3072) the doors' caps are lowered with one WARN naming them; then one address
# floods RTMP (silent connections) and RTSP (recorders gone silent after RECORD) while ffmpeg plays
# from another: past its share the flooding address is closed at accept, the player plays, and the
# log grows by a few KB; then RTMP and RTSP are flooded at once to just below their caps from many
# addresses, and /api/ and an RTMP handshake still answer (connection_share.py).
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
fds="${SHARE_FDS:-3072}"
ulimit -n "$fds" 2>/dev/null || skip "cannot set the descriptor limit to $fds"

write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" rtmp "  handshake_timeout_ms: 8000"
section_config "$E2E_TMP/config.yaml" rtsp "  session_timeout_secs: 5"
start_server "$E2E_TMP/config.yaml"
if line="$(grep -m1 "Connection caps lowered to fit the descriptor limit of $fds" "$E2E_TMP/server.log")"; then
  echo "$line"
  grep -q "HTTP 10000 -> " <<<"$line" && grep -q "RTSP 10000 -> " <<<"$line" || fail "the WARN does not name every door"
  cap="$(sed -E 's/.*RTMP 10000 -> ([0-9]+).*/\1/' <<<"$line")"
  rtsp_cap="$(sed -E 's/.*RTSP 10000 -> ([0-9]+).*/\1/' <<<"$line")"
else
  # Three caps of 10000 and the reserve fit only a large limit (the bench's).
  [ "$fds" -ge 40000 ] || fail "no WARN naming the lowered caps"
  cap=10000 rtsp_cap=10000
fi
[ "$cap" = "$rtsp_cap" ] || fail "RTMP and RTSP caps differ: $cap, $rtsp_cap"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/share" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/share" || fail "the test stream never became playable"

cat >"$E2E_TMP/ports.json" <<JSON
{"pid": $SERVER_PID, "log": "$E2E_TMP/server.log", "http": $HTTP_PORT, "rtmp": $RTMP_PORT, "rtsp": $RTSP_PORT,
 "cap": $cap, "share": $((cap / 10)), "rtsp_share": $((rtsp_cap / 10)), "limit": $fds}
JSON
set +e
timeout "${SHARE_TIMEOUT:-100}" /usr/bin/python3 "$E2E_DIR/connection_share.py" "$E2E_TMP/ports.json"
rc=$?
set -e
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
! grep -q "Too many open files" "$E2E_TMP/server.log" || fail "the server ran out of descriptors"
[ "$rc" = 0 ] || fail "connection share (status $rc)"
echo PASS
