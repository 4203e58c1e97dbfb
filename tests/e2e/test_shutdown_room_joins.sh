#!/usr/bin/env bash
# Room joins that come while the server stops: members upgraded before SIGTERM send their join
# 0-50 ms after it. Each is refused with the stopping error (type "server_stopping", then a
# close) or, when answered room_update, its stay is stored with its end: no join is accepted and
# lost ("Database write not stored: room session ..."), no session row is left open, and the stop
# logs no ERROR. First one stop with 12 late members beside 3 members who stay, then 20 quick
# stops with joins at random moments.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
"$PY" -c 'import websockets, sqlite3' 2>/dev/null || skip "python3-websockets is not installed"
LOG="$E2E_TMP/server.log"
DB="$E2E_TMP/test.db"
PEER="$E2E_DIR/peers/stop_joins.py"

# one_stop <prefix> <early> <late> <seed>: a start, the joins around its stop, the checks.
one_stop() {
  local prefix="$1" early="$2" late="$3" seed="$4"
  start_server "$E2E_TMP/config.yaml"
  timeout 40 "$PY" "$PEER" run "$HTTP_PORT" "$SERVER_PID" "$E2E_TMP/$prefix.json" "$prefix" "$early" "$late" "$seed" \
    >>"$E2E_TMP/peer.out" 2>&1 || { cat "$E2E_TMP/peer.out"; fail "$prefix: the members"; }
  stop_server
  [ "$SERVER_STATUS" = 0 ] || fail "$prefix: exit status $SERVER_STATUS"
  [ "$(tail -n 1 "$LOG" | grep -c 'Server stopped')" = 1 ] || fail "$prefix: \"Server stopped\" is not the last line"
  "$PY" "$PEER" check "$DB" "$E2E_TMP/$prefix.json" >>"$E2E_TMP/peer.out" 2>&1 ||
    { cat "$E2E_TMP/peer.out"; fail "$prefix: the stored stays"; }
  ! grep -E "Database write not stored: room session|Failed to persist room session" "$LOG" ||
    fail "$prefix: a stay's write was lost"
  ! grep -E "^[0-9T:.-]+Z error " "$LOG" || fail "$prefix: the stop logged an error"
  cat "$LOG" >>"$E2E_TMP/all.log"
}

write_config "$E2E_TMP/config.yaml"
one_stop js 3 12 1
grep -q "refused" "$E2E_TMP/peer.out" || fail "no late join was answered with the stopping error"
for ((n = 0; n < 20; n++)); do
  one_stop "q$n" $((RANDOM % 3)) $((3 + RANDOM % 5)) "$RANDOM"
done
cat "$E2E_TMP/peer.out"
# The member who stayed over the stop has its row ended by the sweep.
grep -q "Ending room session at shutdown: room=js-r0" "$E2E_TMP/all.log" || fail "the stayers' session was not ended by the stop"
echo "PASS"
