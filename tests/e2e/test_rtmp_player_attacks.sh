#!/usr/bin/env bash
# A playing RTMP peer that misbehaves is bounded and the server stays whole: pings answered,
# pause spam that makes it send no more than the stream, pause cut into 1-byte chunks honoured, a
# huge message dropped and one past the bound closing the connection, closeStream ending the play
# at once whatever follows, a 40 s pause (past the 30 s stall limit) kept. See
# rtmp_player_attacks.py. No ERROR line; the publisher goes on.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
url="rtmp://127.0.0.1:${RTMP_PORT}/live/attack"
publish_test_stream "$url" 150
wait_for_stream "$url" 15 || fail "the stream did not start"
set +e
timeout 150 /usr/bin/python3 "$(dirname "$0")/rtmp_player_attacks.py" "$RTMP_PORT" attack
rc=$?
set -e
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
kill -0 "$PUBLISH_PID" 2>/dev/null || fail "the publisher ended: $(cat "$E2E_TMP/publish.log")"
[ "$rc" = 0 ] || fail "attacks (status $rc)"
! grep -E "^[0-9T:.-]+Z error " "$E2E_TMP/server.log" || fail "an ERROR line"
stop_server TERM
[ "$SERVER_STATUS" = 0 ] || fail "server exited $SERVER_STATUS"
echo PASS
