#!/usr/bin/env bash
# Room stays and a stop while /usr/bin/python3's sqlite3 holds BEGIN IMMEDIATE: five members who
# stay 1 s while the lock is held 10 s are stored as a stay of peak 5 and about 1 s; a SIGTERM
# under a 30 s lock ends the process within 11 s, and the log's counts of room reports stored
# and not stored match the rows.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
"$PY" -c 'import websockets, sqlite3' 2>/dev/null || skip "python3-websockets is not installed"
LOG="$E2E_TMP/server.log"
DB="$E2E_TMP/test.db"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
timeout 60 "$PY" "$E2E_DIR/peers/db_locked_stays.py" "$HTTP_PORT" "$DB" stays 10 >"$E2E_TMP/stays.out" 2>&1 ||
  fail "stays under a held lock: $(cat "$E2E_TMP/stays.out")"
cat "$E2E_TMP/stays.out"

# 10 rooms of 3, a 30 s lock, 5 rooms emptied under it, then SIGTERM.
timeout 60 "$PY" "$E2E_DIR/peers/db_locked_stays.py" "$HTTP_PORT" "$DB" fill 10 3 5 30 >"$E2E_TMP/fill.out" 2>&1 &
FILL=$!
track "$FILL"
for ((i = 0; i < 300; i++)); do grep -q emptied "$E2E_TMP/fill.out" && break; sleep 0.1; done
grep -q emptied "$E2E_TMP/fill.out" || fail "the rooms were not filled and emptied: $(cat "$E2E_TMP/fill.out")"
t0=$(date +%s%3N)
stop_server
took_ms=$(($(date +%s%3N) - t0))
kill "$FILL" 2>/dev/null || true
wait "$FILL" 2>/dev/null || true
echo "stop under a 30 s lock: ${took_ms} ms, exit status $SERVER_STATUS"
[ "$SERVER_STATUS" = 0 ] || fail "exit status $SERVER_STATUS"
[ "$took_ms" -le 11000 ] || fail "the stop under a held lock took ${took_ms} ms"

# What the log says was stored and was not, against the rows (the lock is gone now).
rows=$("$PY" -c 'import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
print(c.execute("SELECT COUNT(*) FROM report_leave_rooms WHERE room_id LIKE ?", ("stop%",)).fetchone()[0])' "$DB")
claimed=$( (grep -o "Stored [0-9]* queued room reports at shutdown" "$LOG" || true) | awk '{s += $2} END {print s + 0}')
lost=$( (grep -o "Database write not stored: room reports: [0-9]* leave" "$LOG" || true) | awk '{s += $7} END {print s + 0}')
ends=$(grep -c "Database write not stored: room session end: session=stop" "$LOG" || true)
echo "leave rows: $rows; reports said stored at shutdown: $claimed; leave reports said not stored: $lost; session ends not stored: $ends"
[ "$rows" = 0 ] || fail "$rows leave rows were stored under the lock"
[ "$claimed" = 0 ] || fail "the log says $claimed reports were stored at shutdown, the database holds none"
# The members of the five emptied rooms left under the lock: their 15 leave reports.
[ "$lost" = 15 ] || fail "the log says $lost leave reports were not stored, not the 15 made"
[ "$ends" -ge 5 ] || fail "the lost session ends are not all logged ($ends)"
grep -q "room reports are still waiting for the database" "$LOG" && fail "a wait outlasted the stop's deadline"
echo "PASS"
