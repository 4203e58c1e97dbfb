#!/usr/bin/env bash
# A browser that joins a long GOP halfway: headless Chromium plays an RTMP stream (x264 with a
# keyframe every 12 s, no B-frames, AAC) over WHEP, joining 5 s after a keyframe. Over 30 s its
# getStats() shows no video freeze and the sound's jitter-buffer delay stays short after the
# first 2 s, and the pictures shown reach live (within half a second) in the first seconds and
# stay there.
source "$(dirname "$0")/lib.sh"

command -v chromium >/dev/null || fail "chromium is not installed"
web="$E2E_TMP/web"
mkdir -p "$web"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 50 -c:v libx264 -preset ultrafast -tune zerolatency -g 300 -bf 0 -x264-params keyint=300:min-keyint=300:scenecut=0 \
  -pix_fmt yuv420p -c:a aac -b:a 64k -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/gop" >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/gop" || fail "stream never became playable"
# The stream's time starts with the publish (an encoder without lookahead), so a picture's RTP
# time (90 kHz, from its time in the stream) says how far behind live it is.
line="$(grep -m1 "Publishing to 'live/gop'" "$E2E_TMP/server.log")" || fail "no publish logged"
published_at="$(date -d "${line%% *}" +%s.%N)"

cat >"$web/index.html" <<HTML
<!doctype html><html><body style="margin:0;background:#000">
<video id="v" muted autoplay playsinline width="640" height="360"></video>
<script>
// Loopback candidates only: nothing is to leave 127.0.0.0/8.
const loopbackOnly = sdp => sdp.split('\r\n')
  .filter(l => !l.startsWith('a=candidate:') || l.split(' ')[4] === '127.0.0.1').join('\r\n');
const v = document.getElementById('v');
const st = window.__state = {error: null, samples: [], first: null, rtp: null, shown: null};
const onFrame = (now, md) => {
  st.rtp = md.rtpTimestamp; st.shown = Date.now();
  if (st.first === null) st.first = st.shown;
  v.requestVideoFrameCallback(onFrame);
};
v.requestVideoFrameCallback(onFrame);
(async () => {
  const pc = new RTCPeerConnection();
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.addTransceiver('audio', {direction: 'recvonly'});
  pc.ontrack = e => { v.srcObject = e.streams[0]; };
  await pc.setLocalDescription(await pc.createOffer());
  const r = await fetch('http://127.0.0.1:${HTTP_PORT}/webrtc/play/live/gop',
                        {method: 'POST', headers: {'Content-Type': 'application/sdp'}, body: loopbackOnly(pc.localDescription.sdp)});
  if (r.status !== 201) throw new Error('POST ' + r.status + ' ' + await r.text());
  await pc.setRemoteDescription({type: 'answer', sdp: await r.text()});
  setInterval(async () => {
    if (st.samples.length >= 400) return;
    const s = {t: Date.now(), rtp: st.rtp, freezes: 0, freezeSecs: 0, jbd: 0, jbe: 0};
    (await pc.getStats()).forEach(x => {
      if (x.type !== 'inbound-rtp') return;
      if (x.kind === 'video') { s.freezes = x.freezeCount || 0; s.freezeSecs = x.totalFreezesDuration || 0; }
      if (x.kind === 'audio') { s.jbd = x.jitterBufferDelay || 0; s.jbe = x.jitterBufferEmittedCount || 0; }
    });
    st.samples.push(s);
  }, 250);
})().catch(err => { st.error = String(err); });
</script></body></html>
HTML
serve_page "$web"
start_chromium --force-webrtc-ip-handling-policy=default_public_interface_only
cat >"$E2E_TMP/drive.js" <<'JS'
// Opens the page at the join time, watches 30 s from the first picture and sums up what it saw.
const [lib, cdp, page, publishedAt, joinAt] = process.argv.slice(2);
const {open, sleep} = require(lib);
(async () => {
  while (Date.now() < joinAt * 1000) await sleep(50);
  const {evaluate} = await open(cdp, page);
  const opened = Date.now();
  const state = async () => JSON.parse(await evaluate('JSON.stringify(window.__state || null)') || 'null');
  let s = await state();
  for (; !(s && (s.error || (s.first && Date.now() >= s.first + 30000))); s = await state()) {
    if (Date.now() > opened + 50000) { console.log('timeout ' + JSON.stringify(s && s.samples.slice(-1))); process.exit(1); }
    await sleep(500);
  }
  if (s.error) { console.log('error ' + s.error); process.exit(1); }
  const seen = s.samples.filter(x => x.t <= s.first + 30000), last = seen[seen.length - 1];
  // The sound's mean jitter-buffer delay over each second from 2 s after the first picture.
  let worst = 0, from = seen.find(x => x.t >= s.first + 2000);
  for (const x of seen)
    if (from && x.t >= from.t + 1000) {
      if (x.jbe > from.jbe) worst = Math.max(worst, (x.jbd - from.jbd) / (x.jbe - from.jbe));
      from = x;
    }
  // How far behind live the picture on the screen is, at the time of a sample.
  const lagAt = x => x.t / 1000 - publishedAt - x.rtp / 90000, lag = lagAt(last);
  // From the first picture until the pictures shown stay within half a second of live.
  const behind = seen.filter(x => x.rtp === null || lagAt(x) >= 0.5).pop();
  const live = behind ? (behind.t - s.first) / 1000 + 0.25 : 0;
  console.log(`joined_s=${(opened / 1000 - publishedAt).toFixed(2)} first_frame_s=${((s.first - opened) / 1000).toFixed(2)} freezes=${last.freezes} ` +
              `freeze_s=${last.freezeSecs.toFixed(2)} audio_delay_max_s=${worst.toFixed(3)} ` +
              `audio_emitted=${last.jbe} live_after_s=${live.toFixed(2)} lag_s=${lag.toFixed(3)}`);
  process.exit(0);
})().catch(e => { console.log('failed ' + e); process.exit(1); });
JS
join_at="$(awk -v t="$published_at" 'BEGIN { printf "%.3f", t + 5 }')"
result="$(timeout 70 node --experimental-websocket "$E2E_TMP/drive.js" "$E2E_DIR/browser/cdp.js" "$CDP_PORT" \
  "http://127.0.0.1:${WEB_PORT}/index.html" "$published_at" "$join_at" 2>/dev/null)" || fail "browser: $result"
echo "$result"
val() { echo "$result" | sed -n "s/.* $1=\([-0-9.]*\).*/\1/p"; }
[ "$(val freezes)" = 0 ] || fail "video froze: $result"
[ "$(val audio_emitted)" -gt 0 ] || fail "no sound played: $result"
awk -v d="$(val audio_delay_max_s)" 'BEGIN { exit !(d < 0.5) }' || fail "sound played behind live: $result"
awk -v l="$(val lag_s)" -v a="$(val live_after_s)" 'BEGIN { exit !(l < 0.5 && a < 3) }' || fail "pictures behind live: $result"
stop_server
echo "PASS: webrtc whep browser sync ($result)"
