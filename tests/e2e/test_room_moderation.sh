#!/usr/bin/env bash
# Room signalling and moderation with python3-websockets members and a verification stub: roles,
# media and offer relay, actions checked against roles, mute-all, the chat limit, the lobby, and
# bans over /room_moderation (stored row, live room, a restart, the login guard).
source "$(dirname "$0")/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
"$PY" -c 'import websockets' 2>/dev/null || skip "python3-websockets is not installed"
need_command sqlite3 sqlite3
need_command curl curl
CLIENT="$E2E_DIR/peers/room_moderation_client.py"

V_PORT="$(free_port)"
cat >"$E2E_TMP/verify.py" <<'PY'
import http.server, json, sys
ANSWERS = {"t-host": {"valid": True, "role": "host"}, "t-mod": {"valid": True, "role": "co_host"},
           "t-view": {"valid": True}}
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        data = json.dumps(ANSWERS.get(body.get("token"), {"valid": False, "error": "bad token"})).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
"$PY" "$E2E_TMP/verify.py" "$V_PORT" &
track $!
for _ in $(seq 1 50); do curl -s -o /dev/null -d '{}' "http://127.0.0.1:$V_PORT/verify" && break; sleep 0.1; done

write_config "$E2E_TMP/config.yaml"
printf 'room:\n  verify_url: "http://127.0.0.1:%s/verify"\n' "$V_PORT" >>"$E2E_TMP/config.yaml"
DB="$E2E_TMP/test.db"
API="http://127.0.0.1:${HTTP_PORT}/room_moderation"
start_server "$E2E_TMP/config.yaml"
grep -q "Room moderation API handler registered at /room_moderation/" "$E2E_TMP/server.log" || fail "no moderation API"
timeout 90 "$PY" "$CLIENT" main "$HTTP_PORT" || fail "room scenario"

# The stored row, and the list's own time form.
row="$(sqlite3 -cmd ".timeout 3000" "$DB" "SELECT banned_by, created_at FROM room_bans WHERE room_id='r1' AND user_id='viewer1' AND revoked_at IS NULL")"
case "$row" in "admin|"*"+00:00") ;; *) fail "stored ban: $row" ;; esac
created="$(curl -s "$API/bans?room_id=r1" | "$PY" -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(d["total"], d["bans"][0]["created_at"])')"
case "$created" in "1 "*Z) ;; *) fail "ban list: $created" ;; esac
[ "$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X DELETE "$API/bans/r1/viewer1")" = 200 ] || fail "unban: $(cat "$E2E_TMP/body")"
[ "$(curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X DELETE "$API/bans/r1/viewer1")" = 404 ] || fail "second unban"
grep -q '"No active ban found"' "$E2E_TMP/body" || fail "second unban body: $(cat "$E2E_TMP/body")"
[ "$(sqlite3 "$DB" "SELECT count(*) FROM room_bans WHERE user_id='viewer1' AND revoked_at IS NOT NULL")" = 1 ] || fail "revoked row"

# An active ban outlives the process: the room created after the restart refuses the user.
curl -s -d '{"room_id":"r1","user_id":"viewer1","reason":"again"}' "$API/bans" | grep -q '"User banned"' || fail "second ban"
stop_server
start_server "$E2E_TMP/config.yaml"
timeout 30 "$PY" "$CLIENT" banned "$HTTP_PORT" || fail "ban after a restart"
stop_server

# With the login on, bans need it.
pass="e2e-room-mod-4417"
"$PY" - "$E2E_TMP/config.yaml" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: \"%s\"\n" % pw, 1)
open(p, "w").write(s)
PY
start_server "$E2E_TMP/config.yaml"
[ "$(curl -s -o /dev/null -w '%{http_code}' -d '{"room_id":"r5","user_id":"u5"}' "$API/bans")" = 401 ] || fail "ban without the login"
[ "$(curl -s -o /dev/null -w '%{http_code}' -u "admin:$pass" -d '{"room_id":"r5","user_id":"u5"}' "$API/bans")" = 200 ] \
  || fail "ban with the login"
[ "$(sqlite3 "$DB" "SELECT count(*) FROM room_bans WHERE room_id='r5'")" = 1 ] || fail "r5 row"
stop_server
echo "PASS"
