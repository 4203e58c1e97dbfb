#!/usr/bin/env bash
# Writes while another program holds the database's write lock for longer than a connection
# waits: a customer-service room's members leave and meeting rooms fill and empty while
# /usr/bin/python3's sqlite3 keeps BEGIN IMMEDIATE open for 7 s; afterwards the session rows, the
# customer-service row and the day's statistics hold every one of those writes. The server is
# then stopped under a held lock: it ends within its bounded flush and says what it did not store.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
"$PY" -c 'import websockets, sqlite3' 2>/dev/null || skip "python3-websockets is not installed"
need_command sqlite3 sqlite3
LOG="$E2E_TMP/server.log"
DB="$E2E_TMP/test.db"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
timeout 90 "$PY" "$E2E_DIR/peers/db_busy_client.py" "$HTTP_PORT" "$DB" 7 >"$E2E_TMP/client.out" 2>&1 &
CLIENT=$!
track "$CLIENT"
for ((i = 0; i < 600; i++)); do
  grep -q "all stored" "$E2E_TMP/client.out" && break
  kill -0 "$CLIENT" 2>/dev/null || break
  sleep 0.1
done
grep -q "all stored" "$E2E_TMP/client.out" || fail "writes under a held lock: $(cat "$E2E_TMP/client.out")"
cat "$E2E_TMP/client.out"
GIVEN_UP="Failed to persist room session start|Failed to persist CS session update|Failed to upsert daily aggregate"
GIVEN_UP+=" stats|Failed to persist daily room seen marker|Failed to refresh daily unique room count|Database write not stored"
! grep -E "$GIVEN_UP" "$LOG" ||
  fail "a write was given up while the database was busy"

# Stopping while the lock is held (the ten rooms still open): their ends are logged as not stored,
# and the stop is bounded.
"$PY" - "$DB" >"$E2E_TMP/locker.out" 2>&1 <<'PY' &
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
con.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(30)
PY
LOCKER=$!
track "$LOCKER"
for ((i = 0; i < 50; i++)); do grep -q locked "$E2E_TMP/locker.out" && break; sleep 0.1; done
grep -q locked "$E2E_TMP/locker.out" || fail "the locker never took the lock"
t0=$(date +%s)
stop_server
took=$(($(date +%s) - t0))
kill "$LOCKER" "$CLIENT" 2>/dev/null || true
echo "stop under a held lock: ${took} s"
[ "$took" -le 25 ] || fail "the stop under a held lock took ${took} s"
grep -q "Database write not stored: room session end: session=busym" "$LOG" || fail "the lost ends were not logged"
echo "PASS"
