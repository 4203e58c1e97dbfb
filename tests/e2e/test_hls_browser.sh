#!/usr/bin/env bash
# A browser plays live HLS: headless Chromium opens a local page that plays the playlist with
# hls.js (installed from npm into a scratch folder), reaches the "playing" event, its currentTime
# advances, and a screenshot shows the picture.
source "$(dirname "$0")/lib.sh"

command -v chromium >/dev/null || fail "chromium is not installed"
web="$E2E_TMP/web"
mkdir -p "$web"
timeout 40 npm install --prefix "$web" hls.js --no-audit --no-fund --silent >"$E2E_TMP/npm.log" 2>&1 \
  || fail "npm install hls.js: $(tail -3 "$E2E_TMP/npm.log")"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" 50
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/test" || fail "stream never became playable"

cat >"$web/index.html" <<HTML
<!doctype html><html><body style="margin:0;background:#000">
<video id="v" muted autoplay playsinline width="640" height="360"></video>
<script src="node_modules/hls.js/dist/hls.min.js"></script>
<script>
  const v = document.getElementById('v');
  window.__state = {playing: false, error: null};
  v.addEventListener('playing', () => { window.__state.playing = true; });
  const hls = new Hls();
  hls.on(Hls.Events.ERROR, (e, d) => { if (d.fatal) window.__state.error = d.type + ':' + d.details; });
  hls.loadSource('http://127.0.0.1:${HTTP_PORT}/hls/live/test/index.m3u8');
  hls.attachMedia(v);
  hls.on(Hls.Events.MANIFEST_PARSED, () => v.play().catch(err => { window.__state.error = String(err); }));
</script></body></html>
HTML
serve_page "$web"
start_chromium
cat >"$E2E_TMP/drive.js" <<'JS'
// Opens the page, waits for the video to play on, takes a picture.
const [lib, cdp, page, shot] = process.argv.slice(2);
require(lib).watchPlaying(cdp, page, shot, '(document.getElementById("v") || {}).currentTime', 2).catch(e => { console.log('failed ' + e); process.exit(1); });
JS
result="$(timeout 60 node --experimental-websocket "$E2E_TMP/drive.js" "$E2E_DIR/browser/cdp.js" "$CDP_PORT" \
  "http://127.0.0.1:${WEB_PORT}/index.html" "$E2E_TMP/shot.png" 2>/dev/null)" || fail "browser: $result"
echo "$result" | grep -q '^playing from' || fail "browser: $result"
[ -s "$E2E_TMP/shot.png" ] || fail "no screenshot"
sat="$(check_test_pattern "$E2E_TMP/shot.png")" || exit 1
echo "ok ($result, saturation $sat)"
