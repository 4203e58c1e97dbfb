#!/usr/bin/env bash
# The app login's reply is a user's row: a page of another origin cannot read it, a page of a
# configured origin can (headless Chromium, both pages from one local web server, told apart by
# their names), and with verification off the id alone still signs in.
source "$(dirname "$0")/lib.sh"
need_command chromium chromium
need_command node node
need_command curl curl

web="$E2E_TMP/web"
mkdir -p "$web"
serve_page "$web"
write_config "$E2E_TMP/config.yaml"
pass="e2e-app-cors-pass-4410"
/usr/bin/python3 - "$E2E_TMP/config.yaml" "$pass" "$WEB_PORT" <<'PY'
import sys
p, pw, web = sys.argv[1], sys.argv[2], sys.argv[3]
s = open(p).read().replace("global:\n  http:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n"
                           "    password: \"%s\"\n  http:\n    cors_origins: [\"http://localhost:%s\"]\n" % (pw, web), 1)
open(p, "w").write(s)
PY
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"
code="$(curl -s -o "$E2E_TMP/r" -w '%{http_code}' -u "admin:$pass" -X POST -H 'Content-Type: application/json' \
  --data '{"user_id":"cors_user","email":"cors@example.test"}' "$base/users/api/users")"
[ "$code" = 200 ] || fail "create user: $code $(cat "$E2E_TMP/r")"

cat >"$web/index.html" <<HTML
<!doctype html><html><body><script>
  window.__state = null;
  fetch('${base}/users/api/users/login', {method: 'POST', headers: {'Content-Type': 'text/plain'},
        body: JSON.stringify({user_id: 'cors_user'})})
    .then(r => r.json()).then(d => { window.__state = 'read ' + ((d.data || {}).email || ''); })
    .catch(e => { window.__state = 'blocked ' + e.name; });
</script></body></html>
HTML
start_chromium
cat >"$E2E_TMP/drive.js" <<'JS'
// Opens the page and prints what its script could do with the login's reply.
const [lib, cdp, page] = process.argv.slice(2);
(async () => {
  const {open, sleep} = require(lib);
  const {evaluate} = await open(cdp, page);
  for (let i = 0; i < 50; i++) {
    const s = await evaluate('window.__state');
    if (s) { console.log(s); process.exit(0); }
    await sleep(200);
  }
  console.log('no answer'); process.exit(1);
})().catch(e => { console.log('failed ' + e); process.exit(1); });
JS
drive() {
  timeout 30 node --experimental-websocket "$E2E_TMP/drive.js" "$E2E_DIR/browser/cdp.js" "$CDP_PORT" "$1" 2>/dev/null
}
stamp() { sqlite3 "$E2E_TMP/test.db" "SELECT coalesce(last_login,'') FROM app_users WHERE user_id='cors_user'"; }

[ -z "$(stamp)" ] || fail "signed in before any page asked"
foreign="$(drive "http://127.0.0.1:${WEB_PORT}/index.html")" || fail "foreign page: $foreign"
# The login went through (its time is stored) and the page still could not read the row.
[ -n "$(stamp)" ] || fail "the foreign page's login never reached the server"
case "$foreign" in blocked*) ;; *) fail "a foreign page read the login's reply: $foreign" ;; esac
own="$(drive "http://localhost:${WEB_PORT}/index.html")" || fail "configured origin's page: $own"
[ "$own" = "read cors@example.test" ] || fail "the configured origin could not read the login: $own"

# The same as the browser saw it, header by header.
curl -s -D "$E2E_TMP/h" -o /dev/null -H 'Origin: http://evil.example' -H 'Content-Type: text/plain' \
  --data '{"user_id":"cors_user"}' "$base/users/api/users/login"
grep -qi '^Access-Control-' "$E2E_TMP/h" && fail "CORS headers for a foreign origin: $(cat "$E2E_TMP/h")"
echo "PASS: app login cors (foreign: $foreign; configured: $own)"
