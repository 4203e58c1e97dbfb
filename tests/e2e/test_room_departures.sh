#!/usr/bin/env bash
# Members leaving rooms by a kick or a ban, as the meeting, customer-service and live plugins see
# it (websockets clients, curl, and the cs_sessions rows with sqlite3, also after a restart); a
# timed chat mute in a meeting room; 25 rooms of 20 members emptied and filled again at once, each
# keeping one open report_room_sessions row; bare connects to customer-service rooms that store
# nothing.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
"$PY" -c 'import websockets' 2>/dev/null || skip "python3-websockets is not installed"
need_command sqlite3 sqlite3
need_command curl curl
CLIENT="$E2E_DIR/peers/room_departures_client.py"
LOG="$E2E_TMP/server.log"
DB="$E2E_TMP/test.db"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

timeout 30 "$PY" "$CLIENT" meeting "$HTTP_PORT" "$LOG" || fail "meeting departures"
timeout 30 "$PY" "$CLIENT" meeting_mute "$HTTP_PORT" "$LOG" || fail "meeting chat mute"
timeout 30 "$PY" "$CLIENT" live "$HTTP_PORT" "$LOG" || fail "live departures"
# Rooms emptied and filled again at once keep one open session row each, of peak 20.
timeout 80 "$PY" "$CLIENT" rejoin "$HTTP_PORT" "$LOG" "$DB" || fail "rooms emptied and filled again"

# Bare connects: no session, no row.
before="$(sqlite3 "$DB" "SELECT count(*) FROM cs_sessions")"
timeout 30 "$PY" "$CLIENT" cs_connects "$HTTP_PORT" "$LOG" || fail "bare connects"
sleep 0.5
[ "$(sqlite3 "$DB" "SELECT count(*) FROM cs_sessions WHERE id LIKE 'csidle%'")" = 0 ] || fail "bare connects stored sessions"
[ "$(sqlite3 "$DB" "SELECT count(*) FROM cs_sessions")" = "$before" ] || fail "bare connects changed cs_sessions"
curl -s "http://127.0.0.1:${HTTP_PORT}/customer-service/sessions/csidle0" | grep -q "Session not found" ||
  fail "a bare connect made a session"

# The banned agent ends its session; csk2's agent is still in the room when the server dies.
timeout 40 "$PY" "$CLIENT" cs "$HTTP_PORT" "$LOG" >"$E2E_TMP/cs.out" 2>&1 &
CS_PID=$!
track "$CS_PID"
for ((i = 0; i < 100; i++)); do
  grep -q ready "$E2E_TMP/cs.out" 2>/dev/null && break
  kill -0 "$CS_PID" 2>/dev/null || break
  sleep 0.1
done
grep -q ready "$E2E_TMP/cs.out" || fail "customer-service departures: $(cat "$E2E_TMP/cs.out")"
for ((i = 0; i < 50; i++)); do
  [ "$(sqlite3 "$DB" "SELECT status FROM cs_sessions WHERE id = 'csk1'")" = Ended ] && break
  sleep 0.1
done
[ "$(sqlite3 "$DB" "SELECT status FROM cs_sessions WHERE id = 'csk1'")" = Ended ] || fail "csk1 row not Ended"
stop_server KILL
kill "$CS_PID" 2>/dev/null || true

start_server "$E2E_TMP/config.yaml"
stats="$(curl -s "http://127.0.0.1:${HTTP_PORT}/customer-service/stats")"
"$PY" -c 'import json,sys; d=json.loads(sys.argv[1]); assert d["active_sessions"] == 0, d' "$stats" ||
  fail "sessions still Active after the restart: $stats"
for sid in csk1 csk2; do
  for ((i = 0; i < 50; i++)); do
    [ "$(sqlite3 "$DB" "SELECT status FROM cs_sessions WHERE id = '$sid'")" = Ended ] && break
    sleep 0.1
  done
  [ "$(sqlite3 "$DB" "SELECT status || '|' || (ended_at IS NOT NULL) FROM cs_sessions WHERE id = '$sid'")" = "Ended|1" ] ||
    fail "$sid after the restart: $(sqlite3 "$DB" "SELECT * FROM cs_sessions WHERE id = '$sid'")"
done
stop_server
echo "PASS"
