#!/usr/bin/env bash
# WHEP in a browser: headless Chromium opens a small local page that plays an RTMP-published
# stream over WHEP; getStats() shows framesDecoded rising and a screenshot shows the test pattern.
source "$(dirname "$0")/lib.sh"

command -v chromium >/dev/null || fail "chromium is not installed"
web="$E2E_TMP/web"
mkdir -p "$web"

write_config "$E2E_TMP/config.yaml"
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
serve_page "$web"
start_chromium --force-webrtc-ip-handling-policy=default_public_interface_only
cat >"$E2E_TMP/drive.js" <<'JS'
// Opens the page, waits for the video to play on, takes a picture.
const [lib, cdp, page, shot] = process.argv.slice(2);
require(lib).watchPlaying(cdp, page, shot, 'window.__state && window.__state.frames', 25).catch(e => { console.log('failed ' + e); process.exit(1); });
JS
result="$(timeout 60 node --experimental-websocket "$E2E_TMP/drive.js" "$E2E_DIR/browser/cdp.js" "$CDP_PORT" \
  "http://127.0.0.1:${WEB_PORT}/index.html" "$E2E_TMP/shot.png" 2>/dev/null)" || fail "browser: $result"
echo "$result" | grep -q '^playing from' || fail "browser: $result"
[ -s "$E2E_TMP/shot.png" ] || fail "no screenshot"
sat="$(check_test_pattern "$E2E_TMP/shot.png")" || exit 1
stop_server
echo "PASS: webrtc whep browser ($result, saturation $sat)"
