#!/usr/bin/env bash
# App users over /users/api against the real server and its SQLite file: creation with a bcrypt hash
# another implementation accepts, login with a hash made by htpasswd, paging, soft deletion, the
# scoped-role seeding, who may change users, and external token login against a loopback stub.
. "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 missing"; exit 77; }
command -v htpasswd >/dev/null || { echo "SKIP: htpasswd (apache2-utils) missing"; exit 77; }
"$PY" -c 'import bcrypt' 2>/dev/null || { echo "SKIP: python3-bcrypt missing"; exit 77; }

DB="$E2E_TMP/test.db"
STUB_PORT="$(free_port)"
cfg="$E2E_TMP/c.yaml"
write_config "$cfg"
# user_system section: passwords verified, external tokens checked by the stub.
cat >>"$cfg" <<YAML
user_system:
  password_verify_enabled: true
  external_auth:
    auth_type: custom
    custom:
      validate_url: "http://127.0.0.1:${STUB_PORT}/v"
      method: POST
      timeout: 1
YAML
# The validation stub: records what it got; the token decides the answer.
cat >"$E2E_TMP/stub.py" <<'PY'
import http.server, json, sys, time
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0)); body = self.rfile.read(n).decode()
        with open(sys.argv[2], "a") as f:
            f.write(json.dumps({"auth": self.headers.get("Authorization"), "body": body}) + "\n")
        tok = json.loads(body).get("token")
        if tok == "slow":
            time.sleep(3)
        code, reply = (403, {}) if tok == "deny" else (200, {"user_id": "u1", "nickname": "  Ann  ", "phone": "1", "age": 30})
        data = json.dumps(reply).encode()
        self.send_response(code); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data))); self.end_headers(); self.wfile.write(data)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
"$PY" "$E2E_TMP/stub.py" "$STUB_PORT" "$E2E_TMP/stub.log" &
track $!

start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}/users/api"
# req METHOD PATH [BODY] [curl args...]: body of the reply in $E2E_TMP/r, status printed.
req() {
  local m="$1" p="$2" b="${3:-}"; shift 3 || shift $#
  if [ -n "$b" ]; then
    curl -s -o "$E2E_TMP/r" -w '%{http_code}' -X "$m" -H 'Content-Type: application/json' --data-binary "$b" "$@" "$base$p"
  else
    curl -s -o "$E2E_TMP/r" -w '%{http_code}' -X "$m" "$@" "$base$p"
  fi
}
jq_() { "$PY" -c "import json,sys; d=json.load(open('$E2E_TMP/r')); print($1)"; }
q() { sqlite3 "$DB" "$1"; }

# Settings: the envelope and the four CORS headers.
curl -s -D "$E2E_TMP/h" -o "$E2E_TMP/r" "$base/settings" >/dev/null
[ "$(jq_ 'd')" = "{'code': 0, 'message': 'success', 'data': {'password_verify_enabled': True}}" ] || fail "settings: $(cat "$E2E_TMP/r")"
[ "$(grep -ci '^access-control-' "$E2E_TMP/h")" = 4 ] || fail "settings CORS headers"

# Auto-seed: five active users got both scoped roles.
for _ in $(seq 1 50); do
  [ "$(q "SELECT COUNT(*) FROM app_users WHERE metadata='{\"roles\":[\"live_host\",\"customer_agent\"]}'")" = 5 ] && break
  sleep 0.1
done
[ "$(q "SELECT COUNT(*) FROM app_users WHERE metadata='{\"roles\":[\"live_host\",\"customer_agent\"]}'")" = 5 ] || fail "auto-seed"

# Create: trimmed nickname, no hash in the view, a bcrypt hash that python's bcrypt accepts.
[ "$(req POST /users '{"user_id":"alice","nickname":"  Alice  ","password":"pw1"}')" = 200 ] || fail "create: $(cat "$E2E_TMP/r")"
[ "$(jq_ "d['data']['nickname'], 'username' in d['data'], d['data']['last_login'], d['data']['created_at'][-6:]")" = "Alice False None +00:00" ] || fail "view: $(cat "$E2E_TMP/r")"
hash="$(q "SELECT password_hash FROM app_users WHERE user_id='alice'")"
[ "${#hash}" = 60 ] && [ "${hash:0:7}" = '$2b$12$' ] || fail "stored hash $hash"
"$PY" -c "import bcrypt,sys; sys.exit(0 if bcrypt.checkpw(b'pw1', sys.argv[1].encode()) else 1)" "$hash" || fail "bcrypt rejects our hash"
[ "$(req POST /users '{"user_id":"alice"}')" = 409 ] || fail "duplicate"
[ "$(jq_ "d['data']")" = None ] || fail "409 data"

# Login with a hash made by htpasswd ($2y$, cost 10).
q "INSERT INTO app_users (user_id, username, password_hash, status) VALUES ('bob', 'bob', '$(htpasswd -nbBC 10 x pw2 | cut -d: -f2)', 'active')"
[ "$(req POST /users/login '{"user_id":"bob","password":"pw2"}')" = 200 ] || fail "login bob: $(cat "$E2E_TMP/r")"
[ "$(jq_ "d['data']['last_login']")" = None ] || fail "login shows the previous last_login"
[ -n "$(q "SELECT last_login FROM app_users WHERE user_id='bob'")" ] || fail "last_login not stamped"
[ "$(req POST /users/login '{"user_id":"bob","password":"nope"}')" = 401 ] || fail "wrong password"
[ "$(req POST /users/login '{"user_id":"bob"}')" = 401 ] && [ "$(jq_ "d['message']")" = "password required" ] || fail "no password"

# Paging: negative page and zero size fall back to 0 and 20.
[ "$(req GET '/users?page=-3&page_size=0')" = 200 ] || fail "list"
[ "$(jq_ "d['data']['page'], d['data']['page_size'], d['data']['total']")" = "0 20 10" ] || fail "paging: $(cat "$E2E_TMP/r")"

# Soft deletion: gone for the API, the row stays; the id cannot be taken again.
[ "$(req DELETE /users/alice)" = 200 ] || fail "delete"
[ "$(req GET /users/alice)" = 404 ] && [ "$(jq_ "d['message']")" = "User not found" ] || fail "deleted user found"
[ -n "$(q "SELECT deleted_at FROM app_users WHERE user_id='alice'")" ] || fail "deleted_at"
[ "$(req POST /users '{"user_id":"alice"}')" = 500 ] || fail "re-create"
jq_ "d['message']" | grep -q '^Failed to create user: configuration error: Failed to create app user: ' || fail "re-create text"

# External login: the stub gets the bearer token and the JSON body; the first login creates ext_u1.
[ "$(req POST /users/auth '{"token":"tok-9f3c"}')" = 200 ] || fail "auth: $(cat "$E2E_TMP/r")"
[ "$(jq_ "d['data']['success'], d['data']['user']['user_id'], d['data']['user']['nickname'], d['data']['user']['external_type'], d['data']['error']")" = "True ext_u1 Ann custom None" ] || fail "auth reply: $(cat "$E2E_TMP/r")"
grep -q '"auth": "Bearer tok-9f3c", "body": "{\\"token\\":\\"tok-9f3c\\"}"' "$E2E_TMP/stub.log" || fail "stub request: $(cat "$E2E_TMP/stub.log")"
meta="$(q "SELECT metadata FROM app_users WHERE user_id='ext_u1'")"
"$PY" -c "import json,sys; m=json.loads(sys.argv[1]); sys.exit(0 if m=={'user_id':'u1','nickname':'  Ann  ','phone':'1'} else 1)" "$meta" || fail "metadata $meta"
[ "$(req POST /users/auth '{"token":"deny"}')" = 401 ] && [ "$(jq_ "d['message']")" = "HTTP error: 403 Forbidden" ] || fail "403: $(cat "$E2E_TMP/r")"
start=$SECONDS
[ "$(req POST /users/auth '{"token":"slow"}')" = 401 ] || fail "slow"
jq_ "d['message']" | grep -q '^Request failed: ' || fail "slow text: $(cat "$E2E_TMP/r")"
[ $((SECONDS - start)) -le 2 ] || fail "time-out not kept"
if grep -q 'tok-9f3c' "$E2E_TMP/server.log"; then fail "token logged"; fi
stop_server

# With the admin login on: changes need it, except a user's own password change.
pass="e2e-admin-pass-5521"
"$PY" - "$cfg" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: \"%s\"\n" % pw, 1)
s = s.replace("    auth_type: custom", "    auth_type: jwt\n    jwt: {public_key: pk}", 1)
open(p, "w").write(s)
PY
: >"$E2E_TMP/server.log"
start_server "$cfg"
before="$(q "SELECT user_id, status, password_hash FROM app_users ORDER BY id")"
[ "$(req POST /users '{"user_id":"eve"}')" = 401 ] || fail "create without login"
[ "$(req PUT /users/bob '{"status":"banned"}')" = 401 ] || fail "update without login"
[ "$(req DELETE /users/bob)" = 401 ] || fail "delete without login"
[ "$(req PUT /users/user_001 '{"password":"mine","current_password":"x"}')" = 401 ] || fail "first password without login"
[ "$(q "SELECT user_id, status, password_hash FROM app_users ORDER BY id")" = "$before" ] || fail "rows changed"
[ "$(req PUT /users/bob '{"password":"pw3","current_password":"pw2"}')" = 200 ] || fail "own password change: $(cat "$E2E_TMP/r")"
[ "$(req POST /users/login '{"user_id":"bob","password":"pw3"}')" = 200 ] || fail "login with the new password"
[ "$(req POST /users '{"user_id":"eve"}' -u "admin:$pass")" = 200 ] || fail "create with login"
[ "$(req POST /users/auth '{"token":"t"}')" = 401 ] && [ "$(jq_ "d['message']")" = "JWT provider not yet implemented" ] || fail "jwt"
# A restart seeds nothing more.
[ "$(q "SELECT COUNT(*) FROM app_users WHERE metadata LIKE '%live_host%'")" = 5 ] || fail "second seeding"
stop_server
echo "ok"
