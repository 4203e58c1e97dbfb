#!/usr/bin/env bash
# Wrong logins cost the one who sends them, not the other clients:
#  - 128 clients send wrong Basic credentials against a bcrypt admin.password: an open read and the
#    right login (from other addresses) keep their quiet latency, within 50 ms of the median;
#  - 120 wrong app-user passwords from one address cost the server a few bcrypt checks, not one each
#    (the address holds two places of the pool), and the right password from another address is
#    still taken.
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_command sqlite3 sqlite3
need_python_module bcrypt python3-bcrypt

write_config "$E2E_TMP/config.yaml"
pass="e2e-flood-pass-7310"
hash="$(/usr/bin/python3 -c 'import bcrypt,sys; print(bcrypt.hashpw(sys.argv[1].encode(), bcrypt.gensalt(12)).decode())' "$pass")"
/usr/bin/python3 - "$E2E_TMP/config.yaml" "$hash" <<'PY'
import sys
p, h = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n"
                           "    password: \"%s\"\n" % h, 1)
s += "user_system:\n  password_verify_enabled: true\n"
open(p, "w").write(s)
PY
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

out="$(timeout 120 /usr/bin/python3 "$E2E_DIR/login_flood.py" admin "$HTTP_PORT" admin "$pass" "$SERVER_PID")" \
  || fail "admin login flood: $out"
echo "$out"

# An app user with a password, stored with its hash.
code="$(curl -s -o "$E2E_TMP/r" -w '%{http_code}' -u "admin:$pass" -X POST -H 'Content-Type: application/json' \
  --data '{"user_id":"flood_user","password":"app-pass-1"}' "$base/users/api/users")"
[ "$code" = 200 ] || fail "create user: $code $(cat "$E2E_TMP/r")"
[ -n "$(sqlite3 "$E2E_TMP/test.db" "SELECT password_hash FROM app_users WHERE user_id='flood_user'")" ] || fail "no hash stored"
out="$(timeout 120 /usr/bin/python3 "$E2E_DIR/login_flood.py" app "$HTTP_PORT" flood_user app-pass-1 "$SERVER_PID")" \
  || fail "app login: $out"
echo "$out"
# The address is refused for its failures (429) or, asking past its places, for want of a place
# (503, no failure): one line of each kind at most, at least one.
throttled="$(grep -c 'Too many failed app login attempts from 127.0.0.4' "$E2E_TMP/server.log" || true)"
busy="$(grep -c 'Password checks are busy: a check from 127.0.0.4 ' "$E2E_TMP/server.log" || true)"
[ "$throttled" -le 1 ] && [ "$busy" -le 1 ] && [ $((throttled + busy)) -ge 1 ] ||
  fail "expected one line for the refused address: $throttled for its failures, $busy for want of a place"
[ "$(grep -c 'Too many failed admin login attempts from 127.0.0.1' "$E2E_TMP/server.log")" = 1 ] ||
  fail "expected one line for the flooding address"
echo "PASS: login flood"
