#!/usr/bin/env bash
# A login that matched once since the start is recognised for as long as its credential stands,
# without the slow check: a minute after it and a typo, with wrong Basic logins at 30 a second from addresses
# never seen (bcrypt 12) keeping the password pool full and one wrong login a second from the
# admin's own address, the admin's right login is answered 200 within 1 s, 10 of 10, never 429.
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_python_module bcrypt python3-bcrypt

write_config "$E2E_TMP/config.yaml"
pass="e2e-remembered-pass-7730"
hash="$(/usr/bin/python3 -c 'import bcrypt,sys; print(bcrypt.hashpw(sys.argv[1].encode(), bcrypt.gensalt(12)).decode())' "$pass")"
/usr/bin/python3 - "$E2E_TMP/config.yaml" "$hash" <<'PY'
import sys
p, h = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n"
                           "    password: \"%s\"\n" % h, 1)
open(p, "w").write(s)
PY
start_server "$E2E_TMP/config.yaml"

out="$(timeout 100 /usr/bin/python3 "$E2E_DIR/login_flood.py" remembered "$HTTP_PORT" admin "$pass" "$SERVER_PID")" \
  || fail "remembered login under a flood of new addresses: $out"
echo "$out"
grep -q 'Password checks are busy: a check from 127\.3\.' "$E2E_TMP/server.log" ||
  fail "no line for the checks the pool could not make"
echo "PASS: a login that matched once is served at once under a flood"
