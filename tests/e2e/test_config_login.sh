#!/usr/bin/env bash
# With admin.enable_login on, a change without the login (or with a wrong password) is refused with
# 401 and changes nothing; with the login it succeeds. The password never reaches the log.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
pass="e2e-admin-pass-9312"
# The admin section goes into the global mapping.
python3 - "$E2E_TMP/config.yaml" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: \"%s\"\n" % pw, 1)
open(p, "w").write(s)
PY
api="http://127.0.0.1:${HTTP_PORT}/api/config"
start_server "$E2E_TMP/config.yaml"
grep -q "configuration changes are accepted from loopback clients only" "$E2E_TMP/server.log" && fail "loopback warning with a login set"

put() {  # put <chunk_size> [curl auth args...]
  local cs="$1"; shift
  curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X PUT "$@" --data \
    "{\"config\":{\"chunk_size\":$cs,\"tcp\":{\"listen_addr\":\"127.0.0.1:${RTMP_PORT}\"}},\"persistent\":true}" "$api/rtmp"
}
[ "$(put 1111)" = 401 ] || fail "change without login: $(cat "$E2E_TMP/body")"
grep -q '"message":"Authentication required"' "$E2E_TMP/body" || fail "401 body: $(cat "$E2E_TMP/body")"
curl -s -D - -o /dev/null -X POST "$api/reload-all" | grep -qi '^WWW-Authenticate: Basic' || fail "reload without login not challenged"
[ "$(put 1111 -u admin:wrong)" = 401 ] || fail "change with a wrong password"
curl -s "$api/rtmp" | grep -q '"chunk_size"' && fail "a refused change was applied"
[ "$(sqlite3 "$E2E_TMP/test.db" "SELECT count(*) FROM config_items WHERE config_key='plugin.rtmp'")" = 0 ] || fail "a refused change was stored"
[ "$(put 2222 -u "admin:$pass")" = 200 ] || fail "change with the login: $(cat "$E2E_TMP/body")"
curl -s "$api/rtmp" | grep -q '"chunk_size":2222' || fail "the change with the login is not in force"
grep -q "$pass" "$E2E_TMP/server.log" && fail "the password reached the log"
stop_server TERM
echo "ok"
