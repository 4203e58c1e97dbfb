#!/usr/bin/env bash
# A browser as WHEP viewer: headless Chromium opens a small local page that posts its offer to
# /webrtc/play/, applies the answer, and its getStats() shows the ICE candidate pair succeeded and
# the DTLS transport connected; the server's "ostrivel" channel reaches the page and the page's
# own channel reaches the server. Only loopback candidates are offered.
source "$(dirname "$0")/lib.sh"

command -v chromium >/dev/null || fail "chromium is not installed"
command -v node >/dev/null || fail "node is not installed"
web="$E2E_TMP/web"
mkdir -p "$web"

write_config "$E2E_TMP/config.yaml"
sed -i 's/^global:$/global:\n  log_level: debug/' "$E2E_TMP/config.yaml"
# The page is on another origin: its preflight is answered by the plugin's own CORS.
sed -i 's/^    listen_addr: "127.0.0.1:'"${HTTP_PORT}"'"$/&\n    cors: false/' "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
# A live stream to play, so the page is a real viewer's; the check itself is about the transport.
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 40
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

cat >"$web/index.html" <<HTML
<!doctype html><html><body><script>
window.__state = {};
const st = window.__state;
(async () => {
  const pc = new RTCPeerConnection({iceServers: []});
  window.__pc = pc;
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.addTransceiver('audio', {direction: 'recvonly'});
  const dc = pc.createDataChannel('viewer');
  dc.onopen = () => { dc.send('hello from chromium'); st.sent = true; };
  pc.ondatachannel = e => { st.serverChannel = e.channel.label; };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(done => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    setTimeout(done, 3000);
  });
  // Loopback candidates only: nothing is to leave 127.0.0.0/8.
  const sdp = pc.localDescription.sdp.split('\r\n')
    .filter(l => !l.startsWith('a=candidate:') || l.split(' ')[4] === '127.0.0.1').join('\r\n');
  const resp = await fetch('http://127.0.0.1:${HTTP_PORT}/webrtc/play/live/test',
                           {method: 'POST', headers: {'Content-Type': 'application/sdp'}, body: sdp});
  st.status = resp.status;
  st.location = resp.headers.get('Location');
  st.etag = resp.headers.get('ETag');
  const answer = await resp.text();
  if (resp.status !== 201) { st.error = 'POST ' + resp.status + ' ' + answer; return; }
  await pc.setRemoteDescription({type: 'answer', sdp: answer});
  for (;;) {
    await new Promise(r => setTimeout(r, 250));
    const report = await pc.getStats();
    report.forEach(s => {
      if (s.type === 'transport') {
        st.dtlsState = s.dtlsState;
        const pair = s.selectedCandidatePairId && report.get(s.selectedCandidatePairId);
        if (pair) {
          st.pairState = pair.state;
          const l = report.get(pair.localCandidateId), r = report.get(pair.remoteCandidateId);
          st.pair = (l ? l.address + ':' + l.port : '?') + ' -> ' + (r ? r.address + ':' + r.port : '?');
        }
      }
    });
  }
})().catch(e => { st.error = String(e); });
</script></body></html>
HTML
serve_page "$web"
start_chromium

cat >"$E2E_TMP/drive.js" <<'JS'
// Drives the browser over its debugging protocol: open the page, read its state until connected.
const [lib, cdp, page] = process.argv.slice(2);
const {open, sleep} = require(lib);
(async () => {
  const {evaluate} = await open(cdp, page);
  const state = async () => JSON.parse(await evaluate('JSON.stringify(window.__state || {})') || '{}');
  let st = {};
  for (let i = 0; i < 60; i++) {
    await sleep(250);
    st = await state();
    if (st.error) { console.log('error ' + st.error); process.exit(1); }
    if (st.dtlsState === 'connected' && st.pairState === 'succeeded' && st.serverChannel && st.sent) {
      console.log(JSON.stringify(st));
      process.exit(0);
    }
  }
  console.log('timeout ' + JSON.stringify(st));
  process.exit(1);
})().catch(e => { console.log('failed ' + e); process.exit(1); });
JS
result="$(timeout 40 node --experimental-websocket "$E2E_TMP/drive.js" "$E2E_DIR/browser/cdp.js" "$CDP_PORT" \
  "http://127.0.0.1:${WEB_PORT}/index.html" 2>/dev/null)" || fail "browser: $result"
echo "$result" | grep -q '"status":201' || fail "browser: $result"
echo "$result" | grep -q '"serverChannel":"ostrivel"' || fail "server channel: $result"
echo "$result" | grep -q '"pair":"127.0.0.1:[0-9]* -> 127.0.0.1:[0-9]*"' || fail "candidate pair: $result"
wait_for_log "$E2E_TMP/server.log" "DataChannel raw message: 19 bytes for live/test" 5 || fail "the page's message never reached the server"
loc="$(echo "$result" | sed -n 's/.*"location":"\([^"]*\)".*/\1/p')"
code="$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X DELETE "http://127.0.0.1:${HTTP_PORT}$loc")"
[ "$code" = 200 ] || fail "DELETE $loc: $code"
stop_server
echo "ok ($result)"
