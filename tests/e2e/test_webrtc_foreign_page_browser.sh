#!/usr/bin/env bash
# WebRTC's reads and sessions against a page of another origin in headless Chromium, login off:
# an aiortc WHIP publisher makes a session, then the foreign page fetches /webrtc/stats (the
# browser refuses it: the reply carries no CORS for that origin) and sends DELETE to the
# publisher's session URL, given to it outright: the session is not ended (the stream stays in
# /api/streams). Then the publisher's own DELETE, from its address with no Origin, ends it.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
need_python_module aiortc python3-aiortc
need_command chromium chromium
need_command node node
need_command curl curl

web="$E2E_TMP/web"
mkdir -p "$web"
serve_page "$web"
write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

timeout 60 "$PY" "$E2E_DIR/webrtc_whip_client.py" "$base/webrtc/push/live/victim" 40 >"$E2E_TMP/whip.log" 2>&1 &
whip_pid=$!
track "$whip_pid"
wait_for_log "$E2E_TMP/whip.log" "CONNECTED" 20 || fail "the WHIP publisher did not connect: $(cat "$E2E_TMP/whip.log")"
loc="$(grep CREATED "$E2E_TMP/whip.log" | awk '{print $3}')"
[[ "$loc" =~ ^/webrtc/push/[0-9a-f]{32}$ ]] || fail "Location $loc"
in_streams() { curl -s -m 5 "$base/api/streams" | grep -q 'live/victim'; }
for ((i = 0; i < 50; i++)); do in_streams && break; sleep 0.2; done
in_streams || fail "the published stream is not in /api/streams"

# Stats from this host: CORS for configured origins only (none here), and the session listed.
curl -s -D "$E2E_TMP/stats.head" -o "$E2E_TMP/stats.json" -m 5 -H "Origin: http://127.0.0.1:${WEB_PORT}" "$base/webrtc/stats"
grep -qi '^access-control-allow-origin' "$E2E_TMP/stats.head" && fail "the stats carry CORS for a foreign origin: $(cat "$E2E_TMP/stats.head")"
grep -qi '^vary: *origin' "$E2E_TMP/stats.head" || fail "the stats say no Vary: Origin"
# The rows come with the collector's first round.
listed() { curl -s -m 5 "$base/webrtc/stats" | grep -q "${loc##*/}"; }
for ((i = 0; i < 50; i++)); do listed && break; sleep 0.2; done
listed || fail "this host's stats do not list the session"

cat >"$web/index.html" <<HTML
<!doctype html><html><body><script>
  window.__state = null;
  (async () => {
    const out = {};
    try { const r = await fetch('${base}/webrtc/stats'); out.stats = 'read ' + r.status + ' ' + (await r.text()).slice(0, 80); }
    catch (e) { out.stats = 'refused ' + e.name; }
    try { const r = await fetch('${base}${loc}', {method: 'DELETE'}); out.del = 'answered ' + r.status; }
    catch (e) { out.del = 'refused ' + e.name; }
    window.__state = JSON.stringify(out);
  })();
</script></body></html>
HTML
start_chromium
cat >"$E2E_TMP/drive.js" <<'JS'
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
state="$(timeout 40 node --experimental-websocket "$E2E_TMP/drive.js" "$E2E_DIR/browser/cdp.js" "$CDP_PORT" \
  "http://127.0.0.1:${WEB_PORT}/index.html" 2>/dev/null)" || fail "the foreign page: $state"
echo "foreign page: $state"
[[ "$state" == *'"stats":"refused'* ]] || fail "the foreign page read the stats: $state"
grep -q "DELETE ${loc}" "$E2E_TMP/server.log" || echo "note: the page's DELETE is not in the log"
sleep 1
in_streams || fail "the foreign page's DELETE ended the publisher's session: $state"
grep -q "WHIP session ${loc##*/} deleted" "$E2E_TMP/server.log" && fail "the session was deleted by the foreign page"
kill -0 "$whip_pid" 2>/dev/null || fail "the publisher is gone"

# A DELETE with the foreign Origin from this host is refused 403; the maker's own ends it.
code="$(curl -s -o /dev/null -w '%{http_code}' -m 5 -X DELETE -H "Origin: http://127.0.0.1:${WEB_PORT}" "$base$loc")"
[ "$code" = 403 ] || fail "a DELETE with a foreign Origin: $code"
in_streams || fail "a refused DELETE ended the session"
code="$(curl -s -o /dev/null -w '%{http_code}' -m 5 -X DELETE "$base$loc")"
[ "$code" = 200 ] || fail "the maker's DELETE: $code"
for ((i = 0; i < 50; i++)); do in_streams || break; sleep 0.2; done
in_streams && fail "the maker's DELETE did not end the session"
echo "PASS: a foreign page neither reads the WebRTC sessions nor ends one"
