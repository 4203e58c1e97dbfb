#!/usr/bin/env bash
# The GB28181 page saves a change of a SIP server (headless Chromium, login on, SQLite, sqlite3,
# ss): SIP server 0's `port` changed on the page, Validate and Save answer success (the page's
# empty number and choice fields are left out, the reader takes their defaults), the new port is
# stored, and after a restart the SIP server listens on it.
source "$(dirname "$0")/lib.sh"
need_command node nodejs
need_command npm npm
need_command sqlite3 sqlite3
need_command ss iproute2
[ -x /usr/bin/chromium ] || skip "chromium not installed"
scratch="$(puppeteer_dir)" || skip "puppeteer-core not installed (scripts/install-deps.sh installs it): $(cat "$E2E_TMP/npm.log" 2>/dev/null | tail -3)"

pass="e2e-admin-pass-8842"
cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
python3 - "$cfg" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n    password: \"%s\"\n" % pw, 1)
open(p, "w").write(s)
PY
auth="admin:$pass"
base="http://127.0.0.1:${HTTP_PORT}"
db="$E2E_TMP/test.db"

start_server "$cfg"
moved="$(free_udp_port)"
NODE_PATH="$scratch/node_modules" timeout 60 node "$(dirname "$0")/browser/config_centre_listeners.js" "$base" "$auth" gb28181 "sip[0].port" "$moved" \
  >"$E2E_TMP/page.json" 2>"$E2E_TMP/page.err" || fail "browser: $(cat "$E2E_TMP/page.err")"
/usr/bin/python3 - "$E2E_TMP/page.json" <<'PY' || fail "the page's Validate or Save: $(cat "$E2E_TMP/page.json")"
import json, sys
r = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
assert r["validate"]["code"] == 0 and r["validate"]["data"]["valid"] is True, r["validate"]
assert r["save"]["status"] == 200, r["save"]
PY
stored="$(sqlite3 "$db" "SELECT config_value FROM config_items WHERE config_key='plugin.gb28181'")"
grep -qF "$moved" <<<"$stored" || fail "the new port is not stored: $stored"
stop_server TERM
start_server "$cfg"
for ((i = 0; i < 50; i++)); do [ -n "$(ss -H -uln "sport = :${moved}")" ] && break; sleep 0.1; done
[ -n "$(ss -H -uln "sport = :${moved}")" ] || fail "the SIP server does not listen on the saved port $moved"
[ -z "$(ss -H -uln "sport = :${SIP_PORT}")" ] || fail "the SIP server still listens on the file's port"
stop_server TERM
echo ok
