#!/usr/bin/env bash
# Many anonymous sources, each holding a little, cannot hold what the others need, with the login
# on and a bcrypt admin.password:
#  - 64 addresses x 64 connections trickling small bodies a byte every 5 s: the admin's save from
#    another address answers 200 and takes effect in 10 of 10 tries;
#  - 249 addresses, each one wrong login every 10 s: a right admin login never sent before and an
#    app login, from other addresses, pass within 2 s in 9 of 10 tries.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
need_command curl curl
need_command sqlite3 sqlite3
need_python_module bcrypt python3-bcrypt

write_config "$E2E_TMP/config.yaml"
pass="e2e-many-pass-5126"
hash="$("$PY" -c 'import bcrypt,sys; print(bcrypt.hashpw(sys.argv[1].encode(), bcrypt.gensalt(12)).decode())' "$pass")"
"$PY" - "$E2E_TMP/config.yaml" "$hash" <<'PY'
import sys
p, h = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n"
                           "    password: \"%s\"\n" % h, 1)
s += "user_system:\n  password_verify_enabled: true\n"
open(p, "w").write(s)
PY
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

out="$(timeout 80 "$PY" "$E2E_DIR/shared_budgets.py" smallbodies "$HTTP_PORT" admin "$pass" "$SERVER_PID")" ||
  fail "small bodies: $out"
echo "$out"

code="$(curl -s -o "$E2E_TMP/r" -w '%{http_code}' -u "admin:$pass" -X POST -H 'Content-Type: application/json' \
  --data '{"user_id":"many_user","password":"app-pass-3"}' "$base/users/api/users")"
[ "$code" = 200 ] || fail "create user: $code $(cat "$E2E_TMP/r")"
out="$(timeout 90 "$PY" "$E2E_DIR/shared_budgets.py" slowlogins "$HTTP_PORT" admin "$pass" many_user app-pass-3)" ||
  fail "slow logins: $out"
echo "$out"
[ -n "$(sqlite3 "$E2E_TMP/test.db" "SELECT last_login FROM app_users WHERE user_id='many_user'")" ] ||
  fail "the app login left no trace in its row"
stop_server
echo "PASS: shared budgets under many sources"
