#!/usr/bin/env bash
# A full password pool ranks a login by its standing, and the server's busy-ness is nobody's failed
# login: wrong Basic logins at 20 a second, each from an address used once, keep the pool full;
# the right admin login from an address whose last check matched, past the minute it once was
# remembered for, is answered at once (200 within 3 s, 9 of 10) and never throttled; the refusals write
# one line per address, then are counted.
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_python_module bcrypt python3-bcrypt

write_config "$E2E_TMP/config.yaml"
pass="e2e-proven-pass-5521"
hash="$(/usr/bin/python3 -c 'import bcrypt,sys; print(bcrypt.hashpw(sys.argv[1].encode(), bcrypt.gensalt(12)).decode())' "$pass")"
/usr/bin/python3 - "$E2E_TMP/config.yaml" "$hash" <<'PY'
import sys
p, h = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n"
                           "    password: \"%s\"\n" % h, 1)
open(p, "w").write(s)
PY
start_server "$E2E_TMP/config.yaml"

out="$(timeout 150 /usr/bin/python3 "$E2E_DIR/login_flood.py" proven "$HTTP_PORT" admin "$pass" "$SERVER_PID")" \
  || fail "proven login under a flood of new addresses: $out"
echo "$out"
busy="$(grep -c 'Password checks are busy: a check from 127\.2\.' "$E2E_TMP/server.log" || true)"
[ "$busy" -ge 1 ] || fail "no line for the checks the pool could not make"
grep -q 'Password checks are busy: a check from 127\.0\.0\.2 ' "$E2E_TMP/server.log" &&
  fail "the proven login was refused for want of a place"
echo "PASS: a proven login under a flood of new addresses"
