#!/usr/bin/env bash
# Customer-service sessions: the /customer-service API with curl, the rows in cs_sessions with
# sqlite3 (and again after a restart), the daily trend on a host east of UTC, the room hooks over
# the room WebSocket, and the login on the acting routes.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
need_command curl curl
need_command sqlite3 sqlite3
"$PY" -c 'import websockets' 2>/dev/null || skip "python3-websockets is not installed"
DB="$E2E_TMP/test.db"

# req <method> <path> [body] [curl args...]: sets STATUS and BODY.
req() {
  local method="$1" path="$2" body="${3:-}"
  shift 3 || shift $#
  local args=(-s -o "$E2E_TMP/body" -w '%{http_code}' -X "$method" --max-time 10 "$@")
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
  STATUS="$(curl "${args[@]}" "http://127.0.0.1:${HTTP_PORT}/customer-service${path}")"
  BODY="$(cat "$E2E_TMP/body")"
}
sql() { sqlite3 -cmd ".timeout 3000" "$DB" "$1"; }
# wait_row <query> <expected>: the query's output becomes the expected text within 5 s.
wait_row() {
  local got="" i
  for ((i = 0; i < 50; i++)); do
    got="$(sql "$1" 2>/dev/null || true)"
    [ "$got" = "$2" ] && return 0
    sleep 0.1
  done
  fail "row of '$1': '$got', expected '$2'"
}

# --- the API ------------------------------------------------------------------------------------
write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

req POST /sessions '{"customer_id":"c1","customer_name":"B","session_id":"cs-abc"}'
[ "$STATUS" = 200 ] || fail "create: $STATUS $BODY"
echo "$BODY" | grep -Eq '^\{"id":"customer_service_abc","title":"客服会话 customer_service_abc","customer_id":"c1","customer_name":"B","agent_id":null,"agent_name":null,"status":"Waiting","created_at":"[0-9T:.-]+Z","started_at":null,"ended_at":null\}$' ||
  fail "create reply: $BODY"
req POST /sessions/customer_service_abc/assign '{"agent_id":"a1","agent_name":"A"}'
echo "$BODY" | grep -Eq '"agent_id":"a1","agent_name":"A","status":"Active",.*"started_at":"[0-9T:.-]+Z"' || fail "assign: $BODY"
sleep 1.1  # a duration of at least one second
req DELETE /sessions/customer_service_abc ''
echo "$BODY" | grep -q '"status":"Ended"' || fail "close: $BODY"
req GET /stats ''
[ "$BODY" = '{"total_sessions":1,"active_sessions":0,"waiting_sessions":0}' ] || fail "stats: $BODY"
req POST /sessions '{"customer_id":"c2"}'
[ "$STATUS" = 400 ] && [ "$BODY" = 'Invalid request: missing field `customer_name` at line 1 column 20' ] || fail "missing field: $STATUS $BODY"
req GET /sessions/nope ''
[ "$STATUS" = 404 ] && [ "$BODY" = "Session not found" ] || fail "unknown session: $STATUS $BODY"
req PUT /sessions ''
[ "$STATUS" = 404 ] && [ "$BODY" = "Not Found" ] || fail "PUT: $STATUS $BODY"

# The stored row: Ended, times in the stored form, the duration from start to end.
wait_row "SELECT status FROM cs_sessions WHERE id = 'customer_service_abc'" "Ended"
row="$(sql "SELECT title, customer_id, agent_id, duration_secs, created_at, started_at, ended_at FROM cs_sessions WHERE id = 'customer_service_abc'")"
"$PY" - "$row" <<'PY' || fail "stored row: $row"
import sys
from datetime import datetime
title, cust, agent, dur, created, started, ended = sys.argv[1].split("|")
assert title == "客服会话 customer_service_abc" and cust == "c1" and agent == "a1", sys.argv[1]
for t in (created, started, ended):
    assert t.endswith("+00:00"), t
def parse(t):
    base, frac = (t[:-6].split(".") + ["0"])[:2]
    return datetime.fromisoformat(base).timestamp() + float("0." + frac)
want = int(parse(ended) - parse(started))
assert int(dur) == want and want >= 1, (dur, want)
PY

# --- room hooks ---------------------------------------------------------------------------------
timeout 40 "$PY" "$E2E_DIR/peers/cs_room_client.py" "$HTTP_PORT" || fail "room hooks"
wait_row "SELECT status || '|' || agent_id FROM cs_sessions WHERE id = 'cs1'" "Ended|u1"

# --- restart: the sessions come back ------------------------------------------------------------
stop_server
start_server "$E2E_TMP/config.yaml"
req GET /sessions ''
"$PY" -c '
import json, sys
d = json.loads(sys.argv[1])
s = {x["id"]: x for x in d["sessions"]}
assert d["total"] == len(d["sessions"]) == 3, d
assert s["customer_service_abc"]["status"] == "Ended" and s["customer_service_abc"]["agent_id"] == "a1", d
assert s["cs1"]["status"] == "Ended" and s["cs2"]["status"] == "Ended", d
' "$BODY" || fail "after restart: $BODY"
req GET '/stats/trend?days=1000' ''
"$PY" -c '
import json, sys, datetime
d = json.loads(sys.argv[1])
assert d["days"] == 90 and len(d["trend"]) == 90, d
assert d["trend"][-1]["date"] == datetime.date.today().isoformat(), d["trend"][-1]
' "$BODY" || fail "trend of 1000 days: $BODY"
req GET '/stats/trend?days=0' ''
echo "$BODY" | grep -Eq '^\{"days":1,"trend":\[\{"date":"[0-9-]{10}","sessions":[0-9]+\}\]\}$' || fail "trend of 0 days: $BODY"
stop_server

# --- trend east of UTC: 01:30 local is the day before in UTC --------------------------------------
sql "DELETE FROM cs_sessions"
early="$(TZ=CST-8 "$PY" -c '
import datetime, time
now = time.localtime()
t = time.mktime((now.tm_year, now.tm_mon, now.tm_mday, 1, 30, 0, 0, 0, -1))
print(datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00"))')"
sql "INSERT INTO cs_sessions (id, customer_id, status, created_at) VALUES ('early', 'c', 'Waiting', '$early')"
TZ=CST-8 start_server "$E2E_TMP/config.yaml"
req GET '/stats/trend?days=2' ''
today="$(TZ=CST-8 date +%F)"
echo "$BODY" | grep -q "{\"date\":\"$today\",\"sessions\":1}\]}$" || fail "trend east of UTC ($early): $BODY"
stop_server

# --- login on: the acting routes need it ---------------------------------------------------------
write_config "$E2E_TMP/config.yaml"
sed -i 's/^global:$/global:\n  admin:\n    enable_login: true\n    username: "boss"\n    password: "s3cret"/' "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
req POST /sessions '{"customer_id":"c9","customer_name":"N","session_id":"locked"}'
[ "$STATUS" = 401 ] || fail "create without login: $STATUS $BODY"
sleep 0.3
[ "$(sql "SELECT count(*) FROM cs_sessions WHERE id = 'customer_service_locked'")" = 0 ] || fail "a refused create was stored"
req POST /sessions '{"customer_id":"c9","customer_name":"N","session_id":"locked"}' -u boss:s3cret
[ "$STATUS" = 200 ] || fail "create with login: $STATUS $BODY"
wait_row "SELECT customer_id FROM cs_sessions WHERE id = 'customer_service_locked'" "c9"
stop_server
echo "PASS"
