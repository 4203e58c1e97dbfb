#!/usr/bin/env bash
# A few anonymous sources cannot hold what everyone needs, with the login on and a bcrypt
# admin.password:
#  - 16 connections from 4 addresses trickling 16 MiB bodies: the admin's save from a flooding
#    address answers 200 and takes effect, and an aiortc WHEP offer 201, in every probe; an
#    anonymous body to a route that needs the login is refused with 401 on its head, before any
#    of it is sent, and closed;
#  - 50 addresses flooding wrong admin and app logins: the admin's remembered login, a right one
#    never sent before and an app login, from other addresses, pass within 2 s in 9 of 10 tries.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
need_command curl curl
need_command ffmpeg ffmpeg
need_command sqlite3 sqlite3
need_python_module bcrypt python3-bcrypt
need_python_module aiortc python3-aiortc

write_config "$E2E_TMP/config.yaml"
pass="e2e-budget-pass-4417"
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

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/budget" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/budget" 15 || fail "RTMP stream not up"

out="$(timeout 90 "$PY" "$E2E_DIR/shared_budgets.py" bodies "$HTTP_PORT" admin "$pass" "$base/webrtc/play/live/budget")" ||
  fail "bodies: $out"
echo "$out"

code="$(curl -s -o "$E2E_TMP/r" -w '%{http_code}' -u "admin:$pass" -X POST -H 'Content-Type: application/json' \
  --data '{"user_id":"budget_user","password":"app-pass-2"}' "$base/users/api/users")"
[ "$code" = 200 ] || fail "create user: $code $(cat "$E2E_TMP/r")"
out="$(timeout 90 "$PY" "$E2E_DIR/shared_budgets.py" logins "$HTTP_PORT" admin "$pass" budget_user app-pass-2)" ||
  fail "logins: $out"
echo "$out"
[ -n "$(sqlite3 "$E2E_TMP/test.db" "SELECT last_login FROM app_users WHERE user_id='budget_user'")" ] ||
  fail "the app login left no trace in its row"
stop_server
echo "PASS: shared budgets"
