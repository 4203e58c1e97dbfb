#!/usr/bin/env bash
# WHIP from a browser: headless Chromium publishes its fake camera (H.264) and microphone (Opus)
# from a small local page; the stream plays over RTMP with the camera's picture size.
source "$(dirname "$0")/lib.sh"

command -v chromium >/dev/null || fail "chromium is not installed"
web="$E2E_TMP/web"
mkdir -p "$web"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

cat >"$web/index.html" <<HTML
<!doctype html><html><body>
<script>
// Loopback candidates only: nothing is to leave 127.0.0.0/8.
const loopbackOnly = sdp => sdp.split('\r\n')
  .filter(l => !l.startsWith('a=candidate:') || l.split(' ')[4] === '127.0.0.1').join('\r\n');
  (async () => {
    const media = await navigator.mediaDevices.getUserMedia({video: {width: 640, height: 480}, audio: true});
    const pc = new RTCPeerConnection();
    for (const t of media.getTracks()) pc.addTransceiver(t, {direction: 'sendonly'});
    await pc.setLocalDescription(await pc.createOffer());
    const r = await fetch('http://127.0.0.1:${HTTP_PORT}/webrtc/push/live/browser',
                          {method: 'POST', headers: {'Content-Type': 'application/sdp'}, body: loopbackOnly(pc.localDescription.sdp)});
    if (r.status !== 201) throw new Error('POST ' + r.status + ' ' + await r.text());
    await pc.setRemoteDescription({type: 'answer', sdp: await r.text()});
  })().catch(err => console.log(String(err)));
</script></body></html>
HTML
serve_page "$web"
start_chromium --use-fake-device-for-media-stream --use-fake-ui-for-media-stream \
  --force-webrtc-ip-handling-policy=default_public_interface_only

# Open the page through the browser's debugging endpoint; the page publishes by itself.
opened=""
for i in $(seq 1 50); do
  opened="$(curl -s -m 2 -X PUT "http://127.0.0.1:${CDP_PORT}/json/new?http://127.0.0.1:${WEB_PORT}/index.html")" && [ -n "$opened" ] && break
  sleep 0.2
done
[ -n "$opened" ] || fail "browser not reachable"
wait_for_log "$E2E_TMP/server.log" "WHIP session created: " 20 || fail "browser did not publish"
out=""
for i in $(seq 1 15); do
  out="$(timeout 10 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 \
    "rtmp://127.0.0.1:${RTMP_PORT}/live/browser" 2>&1)" && [ "$out" = "h264,640,480" ] && break
  sleep 1
done
[ "$out" = "h264,640,480" ] || fail "RTMP probe of the browser's stream: $out"
stop_server
echo "PASS: webrtc whip browser"
