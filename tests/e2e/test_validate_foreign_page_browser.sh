#!/usr/bin/env bash
# A page of another origin in headless Chromium posts a large body to the configuration shape
# check (no-cors, text/plain: the one request such a page may send unasked) with the login off:
# the server answers it on its head, so it spends no CPU on it (its ticks in /proc/PID/stat). The
# same body from a client of this host is read and checked, to show what the refusal saved.
source "$(dirname "$0")/lib.sh"
need_command chromium chromium
need_command node node
need_command curl curl

web="$E2E_TMP/web"
mkdir -p "$web"
serve_page "$web"
write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

# 280,000 empty objects beside the form's fields: about 3.6 MB, under every bound on a body, so
# only the refusal on its head keeps the server from reading and parsing it.
members=280000
cat >"$web/index.html" <<HTML
<!doctype html><html><body><script>
  window.__state = null;
  const members = [];
  for (let i = 0; i < ${members}; i++) members.push('"k' + i + '":{}');
  const body = '{"plugin":"rtmp","config":{},' + members.join(',') + '}';
  fetch('${base}/config/validate', {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body})
    .then(() => { window.__state = 'sent ' + body.length; })
    .catch(e => { window.__state = 'failed ' + body.length + ' ' + e.name; });
</script></body></html>
HTML
start_chromium
cat >"$E2E_TMP/drive.js" <<'JS'
// Opens the page and prints how its post ended.
const [lib, cdp, page] = process.argv.slice(2);
(async () => {
  const {open, sleep} = require(lib);
  const {evaluate} = await open(cdp, page);
  for (let i = 0; i < 100; i++) {
    const s = await evaluate('window.__state');
    if (s) { console.log(s); process.exit(0); }
    await sleep(200);
  }
  console.log('no answer'); process.exit(1);
})().catch(e => { console.log('failed ' + e); process.exit(1); });
JS
ticks() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat"; }

ticks0="$(ticks)"
state="$(timeout 40 node --experimental-websocket "$E2E_TMP/drive.js" "$E2E_DIR/browser/cdp.js" "$CDP_PORT" \
  "http://127.0.0.1:${WEB_PORT}/index.html" 2>/dev/null)" || fail "the foreign page: $state"
# The connection is closed after the refusal; what the socket had taken by then is drained
# (at most 1 MiB) so that the page sees the reply.
sleep 1
spent=$(($(ticks) - ticks0))
case "$state" in sent*|failed*) ;; *) fail "the foreign page's post: $state" ;; esac
grep -q "POST /config/validate" "$E2E_TMP/server.log" || fail "the foreign page's post never reached the server"
[ "$spent" -le 5 ] || fail "a foreign page's Validate cost the server $spent ticks ($state)"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"

# The same body from a client of this host (no Origin): read whole and checked.
/usr/bin/python3 - "$E2E_TMP/body" "$members" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
open(path, "w").write('{"plugin":"rtmp","config":{},' + ",".join('"k%d":{}' % i for i in range(n)) + "}")
PY
ticks1="$(ticks)"
code="$(curl -s -o "$E2E_TMP/reply" -w '%{http_code}' -m 30 -X POST -H 'Content-Type: application/json' \
  --data-binary @"$E2E_TMP/body" "$base/config/validate")"
own=$(($(ticks) - ticks1))
# Validate's own answer (what a save would do with the form), not the guard's.
[ "$code" = 200 ] || [ "$code" = 400 ] || fail "Validate from this host: $code $(head -c 300 "$E2E_TMP/reply")"
grep -q '"code":40[13]' "$E2E_TMP/reply" && fail "Validate from this host was refused: $(head -c 300 "$E2E_TMP/reply")"
echo "PASS: validate from a foreign page (page: $state, $spent ticks; from this host: $code, $own ticks)"
