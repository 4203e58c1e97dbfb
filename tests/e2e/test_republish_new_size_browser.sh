#!/usr/bin/env bash
# A browser kept across a publisher's change plays the new size: with wait_close_timeout,
# ffmpeg publishes 640x360 over RTMP for 8 s, leaves, and 1.5 s later publishes 320x240.
# Headless Chromium plays the stream over WebSocket-FLV with mpegts.js (installed from npm into a
# scratch folder); its video goes on to show 320x240 and plays on, its video buffer holds no hole
# at the change, and no player or media error comes.
source "$(dirname "$0")/lib.sh"

command -v chromium >/dev/null || skip "chromium is not installed"
need_command ffmpeg ffmpeg
need_command npm npm
web="$E2E_TMP/web"
mkdir -p "$web"
timeout 60 npm install --prefix "$web" mpegts.js --no-audit --no-fund --silent >"$E2E_TMP/npm.log" 2>&1 \
  || fail "npm install mpegts.js: $(tail -3 "$E2E_TMP/npm.log")"

write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" global "  publish:\n    wait_close_timeout: 10"
start_server "$E2E_TMP/config.yaml"
rtmp="rtmp://127.0.0.1:${RTMP_PORT}/live/rs"
publish() {  # size seconds
  ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=$1:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -t "$2" -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k \
    -f flv "$rtmp" >>"$E2E_TMP/publish.log" 2>&1 &
  PUB=$!
  track "$PUB"
}

cat >"$web/index.html" <<HTML
<!doctype html><html><body style="margin:0;background:#000">
<video id="v" muted autoplay playsinline width="640" height="360"></video>
<script src="node_modules/mpegts.js/dist/mpegts.js"></script>
<script>
  const v = document.getElementById('v');
  window.__sbs = [];
  const add = MediaSource.prototype.addSourceBuffer;
  MediaSource.prototype.addSourceBuffer = function (t) { const sb = add.call(this, t); sb.__video = t.startsWith('video'); window.__sbs.push(sb); return sb; };
  window.__state = {error: null};
  v.addEventListener('error', () => { window.__state.error = 'video ' + (v.error && v.error.code); });
  const p = mpegts.createPlayer({type: 'flv', isLive: true, url: 'ws://127.0.0.1:${HTTP_PORT}/flv/live/rs.flv'});
  p.on(mpegts.Events.ERROR, (t, d, i) => { window.__state.error = t + ':' + d + ':' + JSON.stringify(i); });
  p.attachMediaElement(v); p.load(); p.play().catch(() => {});
  window.__snap = () => {
    const sb = window.__sbs.find(s => s.__video);
    return {t: v.currentTime, w: v.videoWidth, h: v.videoHeight, ranges: sb ? sb.buffered.length : 0, error: window.__state.error};
  };
</script></body></html>
HTML
serve_page "$web"
start_chromium

publish 640x360 8
wait_for_stream "$rtmp" || fail "the first publisher never became playable"
cat >"$E2E_TMP/drive.js" <<'JS'
// Watches the page until the video has played 2 s at 320x240; prints each second's state.
const [lib, cdp, page] = process.argv.slice(2);
const {open, sleep} = require(lib);
(async () => {
  const {evaluate} = await open(cdp, page);
  let since = null, ranges = 0;
  for (let i = 0; i < 80; i++) {
    await sleep(500);
    const s = await evaluate('JSON.stringify(window.__snap ? window.__snap() : {})');
    const st = JSON.parse(s || '{}');
    if (i % 2 === 0) console.log(s);
    if (st.error) { console.log('error ' + st.error); process.exit(1); }
    ranges = Math.max(ranges, st.ranges || 0);
    if (st.w === 320 && st.h === 240) {
      if (since === null) since = st.t;
      if (st.t - since >= 2) {
        if (ranges > 1) { console.log('a hole in the video buffer'); process.exit(1); }
        console.log(`320x240 from ${since.toFixed(2)} to ${st.t.toFixed(2)} s`); process.exit(0);
      }
    }
  }
  console.log('timeout'); process.exit(1);
})().catch(e => { console.log('failed ' + e); process.exit(1); });
JS
timeout 70 node --experimental-websocket "$E2E_TMP/drive.js" "$E2E_DIR/browser/cdp.js" "$CDP_PORT" \
  "http://127.0.0.1:${WEB_PORT}/index.html" >"$E2E_TMP/drive.log" 2>&1 &
driver=$!
track "$driver"
wait "$PUB" 2>/dev/null || true
sleep 1.5
publish 320x240 12
wait_for_log "$E2E_TMP/server.log" "Publisher took over from old publisher stream_path=live/rs" 10 ||
  fail "the second publisher did not take over"
wait "$driver" || fail "browser: $(tail -5 "$E2E_TMP/drive.log")"
tail -1 "$E2E_TMP/drive.log"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
echo PASS
