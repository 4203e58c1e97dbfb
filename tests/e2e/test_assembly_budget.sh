#!/usr/bin/env bash
# What clients have begun and not finished is held of one budget in all (256 MiB): 100 RTMP
# connections from 10 addresses each trying to hold two 8 MiB messages short of their last chunk,
# and 20 RTSP RECORD sessions from 5 addresses each an 8 MiB picture without its end. The server
# grows by at most that budget plus 64 MB, while an ffmpeg publisher and player from another
# address publish and play. Each address's drop is said once.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
need_command ffmpeg ffmpeg

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

out="$(timeout 90 "$PY" "$E2E_DIR/shared_budgets.py" assembly "$RTMP_PORT" "$RTSP_PORT" "$SERVER_PID" 268435456)" ||
  fail "assembly: $out"
echo "$out"
kill -0 "$SERVER_PID" || fail "the server died"
lines="$(grep -c "dropped" "$E2E_TMP/server.log" || true)"
echo "dropped lines: $lines"
# One line per address and kind at most (15 addresses, refused and given way, two RTSP kinds).
[ "$lines" -le 60 ] || fail "$lines lines of dropped units: not once per address and kind"
grep -q "RTMP message from 127.0.3" "$E2E_TMP/server.log" || fail "no RTMP message was dropped for the budget"
stop_server
echo "PASS: units in assembly are held of one budget in all"
