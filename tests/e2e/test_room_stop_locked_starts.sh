#!/usr/bin/env bash
# A stop while another program holds the database: /usr/bin/python3's sqlite3 keeps BEGIN IMMEDIATE
# open for 6 s; under it two rooms fill and empty within 0.3 s and a third fills, so their start
# rows wait for the lock; SIGTERM comes 2.5 s into it, and the lock goes 3.5 s later, within the
# stop's 10 s deadline. The process ends with status 0, and each stay's row holds its own end and
# peak: the two short stays about 0.3 s long (not the time their starts waited, nor a later
# start's sweep), the third ended at the stop (not when the reports queued before it got
# through); none is logged as not stored.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
"$PY" -c 'import websockets, sqlite3' 2>/dev/null || skip "python3-websockets is not installed"
LOG="$E2E_TMP/server.log"
DB="$E2E_TMP/test.db"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
timeout 40 "$PY" "$E2E_DIR/peers/db_locked_stays.py" "$HTTP_PORT" "$DB" starts 6 >"$E2E_TMP/starts.out" 2>&1 &
PEER=$!
track "$PEER"
for ((i = 0; i < 100; i++)); do grep -q emptied "$E2E_TMP/starts.out" && break; sleep 0.05; done
grep -q emptied "$E2E_TMP/starts.out" || fail "the rooms were not filled and emptied: $(cat "$E2E_TMP/starts.out")"
into=$(grep -o "emptied [0-9.]*" "$E2E_TMP/starts.out" | awk '{print $2}')
sleep "$("$PY" -c "import sys; print(max(0.0, 2.5 - float(sys.argv[1])))" "$into")"
t0=$(date +%s%3N)
stop_server
took_ms=$(($(date +%s%3N) - t0))
wait "$PEER" 2>/dev/null || true
cat "$E2E_TMP/starts.out"
echo "stop under the lock: ${took_ms} ms, exit status $SERVER_STATUS"
[ "$SERVER_STATUS" = 0 ] || fail "exit status $SERVER_STATUS"
[ "$took_ms" -le 11000 ] || fail "the stop took ${took_ms} ms"

"$PY" - "$DB" <<'PY' || fail "the stays' rows"
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
rows = {r[0]: r[1:] for r in c.execute(
    "SELECT room_id, COUNT(*), SUM(ended_at = 0), MIN(peak_users), MIN(ended_at - started_at) "
    "FROM report_room_sessions WHERE room_id LIKE 'ls%' GROUP BY room_id")}
print("rows (count, open, peak, length ms):", rows)
want_peak = {"ls0": 3, "ls1": 2, "ls2": 2}
for room, peak in want_peak.items():
    assert room in rows, f"no row for {room}"
    n, still_open, got_peak, length = rows[room]
    assert n == 1, f"{room}: {n} rows"
    assert still_open == 0, f"{room}: left open"
    assert got_peak == peak, f"{room}: peak {got_peak}, not {peak}"
    if room != "ls2":
        assert 100 <= length <= 2000, f"{room}: a stay of about 0.3 s is stored as {length} ms"
    else:
        assert 1500 <= length <= 3500, f"{room}: the stay ended at the stop (about 2.2 s) is stored as {length} ms"
day = c.execute("SELECT COALESCE(SUM(live_sessions), 0) FROM report_live_daily_stats").fetchone()[0]
assert day == 3, f"the day counts {day} sessions, not the 3 stays"
PY
! grep -E "Database write not stored: room session|Failed to persist room session" "$LOG" ||
  fail "a stay's write was lost"
echo "PASS"
