#!/usr/bin/env bash
# WHEP in a browser: headless Chromium opens a small local page that plays an RTMP-published
# stream over WHEP; getStats() shows framesDecoded rising and a screenshot shows the test pattern.
source "$(dirname "$0")/lib.sh"

command -v chromium >/dev/null || fail "chromium is not installed"
web="$E2E_TMP/web"
mkdir -p "$web"

write_config "$E2E_TMP/config.yaml"
cat >>"$E2E_TMP/config.yaml" <<'YAML'
webrtc:
  udp:
    listen_addr: "127.0.0.1:0"
YAML
start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 50
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

cat >"$web/index.html" <<HTML
<!doctype html><html><body style="margin:0;background:#000">
<video id="v" muted autoplay playsinline width="640" height="360"></video>
<script>
// Loopback candidates only: nothing is to leave 127.0.0.0/8.
const loopbackOnly = sdp => sdp.split('\r\n')
  .filter(l => !l.startsWith('a=candidate:') || l.split(' ')[4] === '127.0.0.1').join('\r\n');
  const v = document.getElementById('v');
  window.__state = {playing: false, error: null, frames: 0};
  v.addEventListener('playing', () => { window.__state.playing = true; });
  (async () => {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('video', {direction: 'recvonly'});
    pc.addTransceiver('audio', {direction: 'recvonly'});
    pc.ontrack = e => { if (e.track.kind === 'video') v.srcObject = e.streams[0] || new MediaStream([e.track]); };
    await pc.setLocalDescription(await pc.createOffer());
    const r = await fetch('http://127.0.0.1:${HTTP_PORT}/webrtc/play/live/test',
                          {method: 'POST', headers: {'Content-Type': 'application/sdp'}, body: loopbackOnly(pc.localDescription.sdp)});
    if (r.status !== 201) throw new Error('POST ' + r.status + ' ' + await r.text());
    await pc.setRemoteDescription({type: 'answer', sdp: await r.text()});
    setInterval(async () => {
      (await pc.getStats()).forEach(s => { if (s.type === 'inbound-rtp' && s.kind === 'video') window.__state.frames = s.framesDecoded || 0; });
    }, 250);
  })().catch(err => { window.__state.error = String(err); });
</script></body></html>
HTML
WEB_PORT="$(free_port)"
(cd "$web" && exec python3 -m http.server "$WEB_PORT" --bind 127.0.0.1) >"$E2E_TMP/web.log" 2>&1 &
track $!
CDP_PORT="$(free_port)"
# Loopback candidates allowed and not hidden behind mDNS names, so the session stays on 127.0.0.1.
chromium --headless=new --no-sandbox --disable-gpu --mute-audio --no-first-run --no-default-browser-check \
  --autoplay-policy=no-user-gesture-required --user-data-dir="$E2E_TMP/chrome" --window-size=640,360 \
  --allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns \
  --force-webrtc-ip-handling-policy=default_public_interface_only \
  --remote-debugging-address=127.0.0.1 --remote-debugging-port="$CDP_PORT" about:blank >"$E2E_TMP/chrome.log" 2>&1 &
track $!

cat >"$E2E_TMP/drive.js" <<'JS'
// Drives the browser over its debugging protocol: open the page, watch the video, take a picture.
const [cdp, page, shot] = process.argv.slice(2);
const sleep = ms => new Promise(r => setTimeout(r, ms));
(async () => {
  let target;
  for (let i = 0; i < 100 && !target; i++) {
    try { target = await (await fetch(`http://127.0.0.1:${cdp}/json/new?${page}`, {method: 'PUT'})).json(); }
    catch (e) { await sleep(200); }
  }
  if (!target) throw new Error('no browser');
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((ok, bad) => { ws.onopen = ok; ws.onerror = bad; });
  let id = 0; const waiting = new Map();
  ws.onmessage = m => { const d = JSON.parse(m.data); if (waiting.has(d.id)) { waiting.get(d.id)(d); waiting.delete(d.id); } };
  const call = (method, params = {}) => new Promise(r => { waiting.set(++id, r); ws.send(JSON.stringify({id, method, params})); });
  const state = async () => (await call('Runtime.evaluate', {returnByValue: true,
    expression: 'JSON.stringify({s: window.__state || null, t: (window.__state && window.__state.frames) || 0})'})).result.result.value;
  let first = null;
  for (let i = 0; i < 90; i++) {
    await sleep(500);
    const st = JSON.parse(await state() || '{}');
    if (st.s && st.s.error) { console.log('error ' + st.s.error); process.exit(1); }
    if (st.s && st.s.playing) {
      if (first === null) first = st.t;
      if (st.t - first >= 25) {
        const pic = await call('Page.captureScreenshot', {format: 'png'});
        require('fs').writeFileSync(shot, Buffer.from(pic.result.data, 'base64'));
        console.log(`playing from ${first} to ${st.t}`);
        process.exit(0);
      }
    }
  }
  console.log('timeout ' + (await state()));
  process.exit(1);
})().catch(e => { console.log('failed ' + e); process.exit(1); });
JS
result="$(timeout 60 node --experimental-websocket "$E2E_TMP/drive.js" "$CDP_PORT" \
  "http://127.0.0.1:${WEB_PORT}/index.html" "$E2E_TMP/shot.png" 2>/dev/null)" || fail "browser: $result"
echo "$result" | grep -q '^playing from' || fail "browser: $result"
[ -s "$E2E_TMP/shot.png" ] || fail "no screenshot"
# The test pattern is colourful: the picture's mean colour saturation is far from a black or blank page.
sat="$(ffmpeg -nostdin -v error -i "$E2E_TMP/shot.png" -vf "format=yuv444p,signalstats,metadata=print:file=-" \
  -f null - 2>/dev/null | sed -n 's/.*SATAVG=\([0-9.]*\).*/\1/p' | head -1)"
awk -v s="${sat:-0}" 'BEGIN { exit !(s > 20) }' || fail "screenshot shows no test pattern (saturation ${sat:-none})"
stop_server
echo "PASS: webrtc whep browser ($result, saturation $sat)"
