#!/usr/bin/env bash
# Rooms over the room WebSocket with python3-websockets clients: join, member list, roles,
# arrivals and departures, twenty joins at once, moderation, heartbeat time-outs with their
# report_room_sessions row, a private room, and joins checked by a verification service stub.
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
"$PY" -c 'import websockets' 2>/dev/null || { echo "SKIP: python3-websockets is not installed"; exit 77; }
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 missing"; exit 77; }
CLIENT="$E2E_DIR/peers/room_client.py"

run_client() { timeout 40 "$PY" "$CLIENT" "$1" "$HTTP_PORT" "${@:2}" || fail "room scenario $1 $*"; }

# --- joins, roles, moderation, leave; twenty at once ------------------------------------------
write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
run_client basic
run_client crowd
[ "$(grep -c 'Created room: r3 (type: Meeting)' "$E2E_TMP/server.log")" = 1 ] || fail "r3 not created exactly once"
stop_server

# --- heartbeat time-out and the session row ---------------------------------------------------
write_config "$E2E_TMP/config.yaml"
printf 'room:\n  ping_interval: 1\n  ping_timeout: 2\n  private_rooms:\n    r2: pw\n' >>"$E2E_TMP/config.yaml"
rm -f "$E2E_TMP/test.db"
start_server "$E2E_TMP/config.yaml"
run_client timeout
DB="$E2E_TMP/test.db"
row=""
for _ in $(seq 1 50); do
  row="$(sqlite3 -cmd ".timeout 3000" "$DB" "SELECT session_id, peak_users, ended_at > 0 FROM report_room_sessions WHERE room_id='r1'" || true)"
  case "$row" in *"|1") break ;; esac
  sleep 0.1
done
echo "$row" | grep -Eq '^r1-[0-9]{13}\|2\|1$' || fail "session row: $row"
grep -q "User u2 timed out and removed from room r1" "$E2E_TMP/server.log" || fail "no time-out line"
run_client private
grep -q "pw" "$E2E_TMP/server.log" && fail "private room password in the log"
# A session still open at shutdown is ended then.
timeout 20 "$PY" -c '
import asyncio, json, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], ping_interval=None) as ws:
        await ws.send(json.dumps({"type": "join", "room_id": "r9", "payload": {"user_id": "s1"}, "timestamp": "t"}))
        await asyncio.sleep(15)
asyncio.run(main())' "ws://127.0.0.1:${HTTP_PORT}/room/r9" >/dev/null 2>&1 &
track $!
wait_for_log "$E2E_TMP/server.log" "Room session started: session=r9-" 10 || \
  wait_for_log "$E2E_TMP/server.log" "User s1 (s1) joined room r9" 10 || fail "s1 never joined"
sleep 0.5
stop_server
ended="$(sqlite3 -cmd ".timeout 3000" "$DB" "SELECT count(*) FROM report_room_sessions WHERE room_id='r9' AND ended_at > 0")"
[ "$ended" = 1 ] || fail "the open session was not ended at shutdown: $ended"

# --- verification service ---------------------------------------------------------------------
V_PORT="$(free_port)"
cat >"$E2E_TMP/verify.py" <<'PY'
import http.server, json, sys, time
mode = {"v": "ok"}
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def reply(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path.startswith("/mode/"):
            mode["v"] = self.path[6:]
            return self.reply(200, {})
        with open(sys.argv[2], "a") as f:
            f.write("GET " + self.path + "\n")
        self.reply(200, {"valid": True, "user_name": "Ann", "role": "admin"})
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        with open(sys.argv[2], "a") as f:
            f.write("POST " + body + "\n")
        if mode["v"] == "fail":
            return self.reply(500, {})
        if mode["v"] == "silent":
            time.sleep(6.5)
            return
        self.reply(200, {"valid": True, "user_name": "Ann", "role": "admin"})
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
"$PY" "$E2E_TMP/verify.py" "$V_PORT" "$E2E_TMP/verify.log" &
track $!
for _ in $(seq 1 50); do curl -s "http://127.0.0.1:$V_PORT/mode/ok" >/dev/null && break; sleep 0.1; done

write_config "$E2E_TMP/config.yaml"
printf 'room:\n  verify_url: "http://127.0.0.1:%s/v"\n' "$V_PORT" >>"$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
run_client verified admin
[ "$(head -n1 "$E2E_TMP/verify.log")" = 'POST {"user_id":"u1","token":"t1","room_id":"r1","password":"p"}' ] \
  || fail "verification body: $(head -n1 "$E2E_TMP/verify.log")"
grep -q "User u1 verified successfully for room r1, role: Some(Admin)" "$E2E_TMP/server.log" || fail "no verification line"
grep -q "GET method used for verification" "$E2E_TMP/server.log" && fail "GET warning for a POST verification"
curl -s "http://127.0.0.1:$V_PORT/mode/fail" >/dev/null
run_client verified error
curl -s "http://127.0.0.1:$V_PORT/mode/silent" >/dev/null
run_client verified error
stop_server

: >"$E2E_TMP/verify.log"
write_config "$E2E_TMP/config.yaml"
printf 'room:\n  verify_url: "http://127.0.0.1:%s/v"\n  verify_method: get\n' "$V_PORT" >>"$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
run_client verified admin
[ "$(head -n1 "$E2E_TMP/verify.log")" = 'GET /v?user_id=u1&room_id=r1' ] || fail "GET verification: $(cat "$E2E_TMP/verify.log")"
[ "$(grep -c "GET method used for verification - token and password are excluded from URL for security" "$E2E_TMP/server.log")" = 1 ] \
  || fail "not one GET warning"
stop_server
echo "PASS"
