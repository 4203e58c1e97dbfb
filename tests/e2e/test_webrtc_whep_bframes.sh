#!/usr/bin/env bash
# WHEP of a stream with B-frames (x264 -bf 3): browser decoders cannot take them (each asks for
# keyframes again and again), so the server says once what the publisher should send, and
# headless Chromium still plays: its decoded frames keep rising over 10 s.
source "$(dirname "$0")/lib.sh"

command -v chromium >/dev/null || { echo "SKIP: chromium is not installed"; exit 77; }
web="$E2E_TMP/web"
mkdir -p "$web"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -t 45 -c:v libx264 -preset veryfast -bf 3 \
  -g 50 -pix_fmt yuv420p -an -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/bf" >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/bf" || fail "stream never became playable"

cat >"$web/index.html" <<HTML
<!doctype html><html><body style="margin:0;background:#000">
<video id="v" muted autoplay playsinline width="640" height="360"></video>
<script>
const loopbackOnly = sdp => sdp.split('\r\n')
  .filter(l => !l.startsWith('a=candidate:') || l.split(' ')[4] === '127.0.0.1').join('\r\n');
  const v = document.getElementById('v');
  window.__state = {playing: false, error: null, frames: 0, plis: 0, dropped: 0};
  v.addEventListener('playing', () => { window.__state.playing = true; });
  (async () => {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('video', {direction: 'recvonly'});
    pc.ontrack = e => { v.srcObject = e.streams[0] || new MediaStream([e.track]); };
    await pc.setLocalDescription(await pc.createOffer());
    const r = await fetch('http://127.0.0.1:${HTTP_PORT}/webrtc/play/live/bf',
                          {method: 'POST', headers: {'Content-Type': 'application/sdp'}, body: loopbackOnly(pc.localDescription.sdp)});
    if (r.status !== 201) throw new Error('POST ' + r.status + ' ' + await r.text());
    await pc.setRemoteDescription({type: 'answer', sdp: await r.text()});
    setInterval(async () => {
      (await pc.getStats()).forEach(s => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          window.__state.frames = s.framesDecoded || 0;
          window.__state.plis = (s.pliCount || 0) + (s.firCount || 0);
          window.__state.dropped = s.framesDropped || 0;
        }
      });
    }, 250);
  })().catch(err => { window.__state.error = String(err); });
</script></body></html>
HTML
serve_page "$web"
start_chromium --force-webrtc-ip-handling-policy=default_public_interface_only
cat >"$E2E_TMP/drive.js" <<'JS'
// Once playing, counts decoded frames and keyframe requests over 10 s.
const [lib, cdp, page] = process.argv.slice(2);
const {open, sleep} = require(lib);
(async () => {
  const {evaluate} = await open(cdp, page);
  const state = async () => JSON.parse(await evaluate('JSON.stringify(window.__state || null)') || 'null');
  let s;
  for (let i = 0; i < 60; i++) {
    await sleep(500);
    s = await state();
    if (s && s.error) throw new Error(s.error);
    if (s && s.playing && s.frames > 0) break;
  }
  if (!s || !s.playing) throw new Error('never played: ' + JSON.stringify(s));
  const a = s;
  await sleep(10000);
  const b = await state();
  console.log(`frames ${b.frames - a.frames} plis ${b.plis - a.plis} dropped ${b.dropped - a.dropped}`);
  process.exit(0);
})().catch(e => { console.log('failed ' + e); process.exit(1); });
JS
result="$(timeout 60 node --experimental-websocket "$E2E_TMP/drive.js" "$E2E_DIR/browser/cdp.js" "$CDP_PORT" \
  "http://127.0.0.1:${WEB_PORT}/index.html" 2>/dev/null)" || fail "browser: $result"
echo "$result"
frames="$(echo "$result" | sed -n 's/^frames \([0-9]*\) .*/\1/p')"
plis="$(echo "$result" | sed -n 's/.* plis \([0-9]*\).*/\1/p')"
[ -n "$frames" ] && [ "$frames" -ge 3 ] || fail "decoded $frames frames in 10 s ($result)"
[ "$(grep -c "WHEP stream live/bf has B-frames, which browsers cannot decode smoothly; publish it without B-frames" \
  "$E2E_TMP/server.log")" = 1 ] || fail "no single B-frame warning"
echo ok
