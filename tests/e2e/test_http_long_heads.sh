#!/usr/bin/env bash
# A request head is read whole up to 16 KiB, so the guard judges it by all its fields: headless
# Chromium on a page of another loopback origin (127.0.0.2) loads a snapshot image and submits a
# form that closes a live room, their URLs padded past 4 KiB so that Origin and Sec-Fetch-Site
# come late in the head; both are refused and act on nothing (no snapshot, the room stays). The
# same requests from the server's own origin, padded or not, are served. curl: a download with a
# 10,000-byte header arrives whole; a 20,000-byte header is answered 431, read as a reply.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg FFmpeg
need_command curl curl
need_command chromium Chromium
need_command node Node.js
PY=/usr/bin/python3

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
mp4_record_config "$cfg"
cat >>"$cfg" <<YAML
snap:
  enable: true
YAML
mkdir -p "$E2E_TMP/rec"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=640x360:rate=25" -t 4 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p "$E2E_TMP/rec/clip.mp4" || fail "no clip"
start_server "$cfg"
base="http://127.0.0.1:${HTTP_PORT}"
snaps() { find "$E2E_TMP/snapshots" -type f 2>/dev/null | wc -l; }
new_room() {
  curl -s -m 10 -X POST -d '{"title":"t"}' "$base/live/rooms" |
    $PY -c 'import json,sys; d=json.load(sys.stdin); d=d.get("data",d); print(d.get("id") or d["room"]["id"])'
}
room_code() { curl -s -o /dev/null -m 10 -w '%{http_code}' "$base/live/rooms/$1"; }

# curl: a 10,000-byte header is read with its request; a 20,000-byte one is answered 431.
curl -s -m 20 -H "Cookie: c=$(head -c 10000 /dev/zero | tr '\0' c)" -o "$E2E_TMP/dl.mp4" "$base/mp4/mp4/vod/clip.mp4" ||
  fail "download with a 10,000-byte header: curl $?"
cmp -s "$E2E_TMP/rec/clip.mp4" "$E2E_TMP/dl.mp4" || fail "the download differs from the file"
got="$(curl -s -m 20 -H "Cookie: c=$(head -c 20000 /dev/zero | tr '\0' c)" -o /dev/null -w '%{http_code}' \
  "$base/mp4/mp4/vod/clip.mp4")" || fail "20,000-byte header: curl $? (a reset, not a reply)"
[ "$got" = 431 ] || fail "20,000-byte header: $got"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/src" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/src" 20 || fail "test stream not playable"
room="$(new_room)"
[ -n "$room" ] && [ "$(room_code "$room")" = 200 ] || fail "no live room ($room)"
own_room="$(new_room)"
[ -n "$own_room" ] || fail "no second live room"

# The page of the other origin: three padded images and three padded forms, each into a frame.
web="$E2E_TMP/web"
mkdir -p "$web"
cat >"$web/index.html" <<HTML
<!doctype html><html><body>
<script>
  const base = '${base}';
  window.__state = {images: 0, frames: 0};
  for (const n of [3900, 3960, 4020]) {
    const img = new Image();
    img.onload = img.onerror = () => { window.__state.images++; };
    img.src = base + '/snap/take/live/src?p=' + 'A'.repeat(n);
    document.body.appendChild(img);
    const frame = document.createElement('iframe');
    frame.name = 'f' + n;
    // Loaded twice: its blank page, then the answer to the form.
    frame.onload = () => { window.__state.frames++; };
    document.body.appendChild(frame);
    const form = document.createElement('form');
    form.method = 'POST';
    form.target = frame.name;
    form.action = base + '/live/rooms/${room}/close?p=' + 'A'.repeat(n);
    document.body.appendChild(form);
    form.submit();
  }
</script></body></html>
HTML
WEB_PORT="$(free_port)"
(cd "$web" && exec "$PY" -m http.server "$WEB_PORT" --bind 127.0.0.2) >"$E2E_TMP/web.log" 2>&1 &
track $!
start_chromium
cat >"$E2E_TMP/drive.js" <<'JS'
// The other origin's page, until its images and frames have loaded; then, on the server's own
// landing page, the same snapshot (padded and not) and the close of another room, by fetch.
const [lib, cdp, page, own, room] = process.argv.slice(2);
const {open, sleep} = require(lib);
(async () => {
  const other = await open(cdp, page);
  let st = {};
  for (let i = 0; i < 60; i++) {
    await sleep(250);
    st = JSON.parse(await other.evaluate('JSON.stringify(window.__state || {})') || '{}');
    if (st.images === 3 && st.frames >= 6) break;
  }
  console.log('other ' + JSON.stringify(st));
  const mine = await open(cdp, own + '/');
  await sleep(500);
  const status = async expr => (await mine.call('Runtime.evaluate',
      {expression: expr, awaitPromise: true, returnByValue: true})).result.result.value;
  console.log('snap ' + await status(`fetch('/snap/take/live/src').then(r => r.status)`));
  console.log('padded ' + await status(`fetch('/snap/take/live/src?p=' + 'A'.repeat(4000)).then(r => r.status)`));
  console.log('close ' + await status(`fetch('/live/rooms/${room}/close', {method: 'POST'}).then(r => r.status)`));
  process.exit(0);
})().catch(e => { console.log('failed ' + e); process.exit(1); });
JS
sleep 1
result="$(timeout 90 node --experimental-websocket "$E2E_TMP/drive.js" "$E2E_DIR/browser/cdp.js" "$CDP_PORT" \
  "http://127.0.0.2:${WEB_PORT}/index.html" "$base" "$own_room" 2>&1)" || fail "browser: $result"
echo "$result"
grep -q '^other {"images":3,"frames":6}' <<<"$result" || fail "the other origin's page did not load: $result"
sleep 1
[ "$(snaps)" = 2 ] || fail "snapshots: $(snaps), wanted the own origin's 2 alone: $(find "$E2E_TMP/snapshots" -type f)"
[ "$(room_code "$room")" = 200 ] || fail "the other origin's form closed the room"
grep -q '^snap 200$' <<<"$result" || fail "own snapshot: $result"
grep -q '^padded 200$' <<<"$result" || fail "own padded snapshot: $result"
grep -q '^close 2' <<<"$result" || fail "own close: $result"
[ "$(room_code "$own_room")" = 404 ] || fail "the own origin's close left the room: $(room_code "$own_room")"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended"
stop_server
echo "PASS: long heads"
