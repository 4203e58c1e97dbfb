#!/usr/bin/env bash
# What one room client can do to the server, and a burst of departures, with python3-websockets
# clients and sqlite3: too deep and too large room messages are refused (the parse warning, once
# per connection and then counted, or the close code 1009) and the server answers right after;
# 500 members of 25 rooms leaving at once each leave one stored leave report and one departure
# line, and no report is dropped.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
"$PY" -c 'import websockets' 2>/dev/null || skip "python3-websockets is not installed"
need_command sqlite3 sqlite3
need_command curl curl
CLIENT="$E2E_DIR/peers/room_limits.py"
DB="$E2E_TMP/test.db"
q() { sqlite3 -cmd ".timeout 3000" "$DB" "$1"; }
LOG="$E2E_TMP/server.log"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

# --- frames beyond the reader's bounds ---------------------------------------------------------
timeout 60 "$PY" "$CLIENT" frames "$HTTP_PORT" || fail "frames scenario"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server died"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/config/rtmp")"
[ "$code" = 200 ] || fail "/api after the frames: $code"
# The two deep frames share a connection: the first warning is written, the second counted.
[ "$(grep -c 'Failed to parse signal message: recursion limit exceeded' "$LOG")" = 1 ] || fail "no parse warning for the deep frames"
grep -qF 'Failed to parse signal message: ... (repeated 1 more times)' "$LOG" || fail "the second deep frame was not counted"
[ "$(grep -c 'WebSocket message larger than 65536 bytes refused' "$LOG")" = 2 ] || fail "no refusal lines for the large frames"

# --- 500 members leave at once -----------------------------------------------------------------
before="$(q "SELECT COUNT(*) FROM report_leave_rooms")"
timeout 120 "$PY" "$CLIENT" burst "$HTTP_PORT" 25 20 || fail "burst scenario"
want=$((before + 500))
got=""
for _ in $(seq 1 100); do
  got="$(q "SELECT COUNT(*) FROM report_leave_rooms" 2>/dev/null || true)"
  [ "$got" = "$want" ] && break
  sleep 0.1
done
[ "$got" = "$want" ] || fail "report_leave_rooms: $got rows, want $want"
[ "$(q "SELECT COUNT(DISTINCT room_id || '/' || user_id) FROM report_leave_rooms WHERE room_id LIKE 'b%'")" = 500 ] || fail "not one report per member"
lines="$(grep -cE 'User b[0-9]+-u[0-9]+ left room b[0-9]+$' "$LOG" || true)"
[ "$lines" = 500 ] || fail "departure lines: $lines, want 500"
distinct="$(grep -oE 'User b[0-9]+-u[0-9]+ left room b[0-9]+$' "$LOG" | sort -u | wc -l)"
[ "$distinct" = 500 ] || fail "distinct departure lines: $distinct"
grep -q "Room reports dropped" "$LOG" && fail "reports were dropped"
grep -q "force_end_session: no active session" "$LOG" && fail "spurious force_end_session warnings"
curl -s -o /dev/null --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/config/rtmp" || fail "/api after the burst"
stop_server
echo "PASS"
