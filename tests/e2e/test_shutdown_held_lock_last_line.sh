#!/usr/bin/env bash
# A stop while another program holds the database's write lock, released within the stop's
# deadline: /usr/bin/python3's sqlite3 holds BEGIN IMMEDIATE for 30 s while ten rooms of three are
# open and five of them empty; SIGTERM comes 22 s into the lock. The queued room reports and the
# session ends are stored once the lock goes (the rows are there), and "Server stopped" is still
# the last line, after the stored reports; the exit status is 0, no -journal is left and the
# database file does not change after that line.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
"$PY" -c 'import websockets, sqlite3' 2>/dev/null || skip "python3-websockets is not installed"
LOG="$E2E_TMP/server.log"
DB="$E2E_TMP/test.db"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
timeout 60 "$PY" "$E2E_DIR/peers/db_locked_stays.py" "$HTTP_PORT" "$DB" fill 10 3 5 30 >"$E2E_TMP/fill.out" 2>&1 &
FILL=$!
track "$FILL"
for ((i = 0; i < 300; i++)); do grep -q emptied "$E2E_TMP/fill.out" && break; sleep 0.1; done
grep -q emptied "$E2E_TMP/fill.out" || fail "the rooms were not filled and emptied: $(cat "$E2E_TMP/fill.out")"
into=$(grep -o "emptied [0-9.]*" "$E2E_TMP/fill.out" | awk '{print $2}')
sleep "$("$PY" -c "import sys; print(max(0.0, 22.0 - float(sys.argv[1])))" "$into")"

# SIGTERM, then the database's state at the moment "Server stopped" appears, against after the exit.
timeout 40 "$PY" - "$SERVER_PID" "$LOG" "$DB" >"$E2E_TMP/stop.out" 2>&1 <<'PY' || fail "the stop: $(cat "$E2E_TMP/stop.out")"
import hashlib, os, signal, sys, time
pid, log, db = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def state():
    st = os.stat(db)
    with open(db, "rb") as f:
        return (st.st_size, st.st_mtime_ns, hashlib.sha256(f.read()).hexdigest())

t0 = time.monotonic()
os.kill(pid, signal.SIGTERM)
at_line = None
while time.monotonic() - t0 < 30:
    if at_line is None:
        with open(log, "rb") as f:
            if b"Server stopped" in f.read():
                at_line = state()
    try:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                break  # ended; the shell reaps it
    except FileNotFoundError:
        break
    time.sleep(0.001)
print(f"stop took {time.monotonic() - t0:.1f} s")
if at_line is None:
    sys.exit("no Server stopped line was seen")
# The process is gone (or a zombie): the file is as it is for good.
time.sleep(0.2)
after = state()
if after != at_line:
    sys.exit(f"the database changed after Server stopped: {at_line} -> {after}")
PY
cat "$E2E_TMP/stop.out"
stop_server  # reaps it; sets SERVER_STATUS
kill "$FILL" 2>/dev/null || true
wait "$FILL" 2>/dev/null || true
cat "$E2E_TMP/fill.out"
[ "$SERVER_STATUS" = 0 ] || fail "exit status $SERVER_STATUS"
[ ! -e "$DB-journal" ] || fail "a -journal is left"
[ "$(tail -n 1 "$LOG" | grep -c 'Server stopped')" -eq 1 ] || fail "Server stopped is not the last line: $(tail -n 3 "$LOG")"
stored_at=$(grep -n "Stored [0-9]* queued room reports at shutdown" "$LOG" | head -1 | cut -d: -f1)
[ -n "$stored_at" ] || fail "no stored reports line"
[ "$stored_at" -lt "$(wc -l <"$LOG")" ] || fail "the stored reports come last"
grep -q "Ending room session at shutdown" "$LOG" || fail "no room session ended at shutdown"

# What was queued under the lock is in the database: the 15 departures of the emptied rooms, and
# every room's session ended.
"$PY" - "$DB" <<'PY' || fail "the rows"
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
left = c.execute("SELECT COUNT(*) FROM report_leave_rooms WHERE room_id LIKE 'stop%'").fetchone()[0]
rooms, still_open = c.execute("SELECT COUNT(DISTINCT room_id), COALESCE(SUM(ended_at = 0), 0) FROM report_room_sessions "
                              "WHERE room_id LIKE 'stop%'").fetchone()
print(f"leave rows {left}; rooms with a session {rooms}, sessions left open {still_open}")
assert left == 15, f"{left} leave rows, not the 15 departures"
assert rooms == 10 and still_open == 0, f"{rooms} rooms, {still_open} sessions open"
PY
! grep -E "Database write not stored" "$LOG" || fail "a write was given up although the lock went within the deadline"
echo "PASS"
