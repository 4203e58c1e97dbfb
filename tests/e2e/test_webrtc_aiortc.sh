#!/usr/bin/env bash
# A WHEP session with aiortc as the peer: 201 with Location and ETag, ICE and DTLS completed over
# loopback, DELETE honouring If-Match (200, then 404), and a peer that closes its side leaving the
# registry by itself.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
"$PY" -c "import aiortc" 2>/dev/null || { echo "SKIP: python3-aiortc not installed"; exit 0; }

write_config "$E2E_TMP/config.yaml"
cat >>"$E2E_TMP/config.yaml" <<'YAML'
webrtc:
  udp:
    listen_addr: "127.0.0.1:0"
YAML
start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/cam1" 40
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/cam1" 15 || fail "RTMP stream not up"
base="http://127.0.0.1:${HTTP_PORT}/webrtc"

cat >"$E2E_TMP/whep.py" <<'PYEOF'
import asyncio, sys, urllib.request
import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

async def main(url, hold):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.createDataChannel("client")
    pc.addTransceiver("video", direction="recvonly")
    connected = asyncio.Event()
    @pc.on("connectionstatechange")
    def _():
        if pc.connectionState == "connected":
            connected.set()
    await pc.setLocalDescription(await pc.createOffer())
    req = urllib.request.Request(url, data=pc.localDescription.sdp.encode(), method="POST",
                                 headers={"Content-Type": "application/sdp"})
    resp = urllib.request.urlopen(req, timeout=5)
    print("CREATED", resp.status, resp.headers["Location"], resp.headers["ETag"], flush=True)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=resp.read().decode(), type="answer"))
    await asyncio.wait_for(connected.wait(), 10)
    print("CONNECTED", flush=True)
    await asyncio.sleep(hold)
    await pc.close()
    print("CLOSED", flush=True)

asyncio.run(main(sys.argv[1], float(sys.argv[2])))
PYEOF

# 1. Connect, then delete the session from outside while the peer is still there.
timeout 30 "$PY" "$E2E_TMP/whep.py" "$base/play/live/cam1" 8 >"$E2E_TMP/c1.log" 2>&1 &
C1=$!
track "$C1"
wait_for_log "$E2E_TMP/c1.log" "CONNECTED" 15 || { cat "$E2E_TMP/c1.log" >&2; fail "aiortc did not connect"; }
read -r _ status loc etag < <(grep CREATED "$E2E_TMP/c1.log")
[ "$status" = 201 ] || fail "POST status $status"
[[ "$loc" =~ ^/webrtc/play/[0-9a-f]{32}$ ]] || fail "Location $loc"
[[ "$etag" =~ ^\"[0-9a-f]{32}-[0-9a-f]+\"$ ]] || fail "ETag $etag"
wait_for_log "$E2E_TMP/server.log" "DTLS connected" 5 || fail "server saw no DTLS connection"
code="$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X DELETE -H 'If-Match: "wrong"' "http://127.0.0.1:${HTTP_PORT}$loc")"
[ "$code" = 400 ] || fail "DELETE with a wrong If-Match: $code"
code="$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X DELETE -H "If-Match: $etag" "http://127.0.0.1:${HTTP_PORT}$loc")"
[ "$code" = 200 ] || fail "DELETE: $code"
code="$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X DELETE "http://127.0.0.1:${HTTP_PORT}$loc")"
[ "$code" = 404 ] || fail "second DELETE: $code"
kill "$C1" 2>/dev/null || true

# 2. A peer that closes its side (DTLS close_notify) leaves the registry without a DELETE.
timeout 30 "$PY" "$E2E_TMP/whep.py" "$base/play/live/cam1" 1.5 >"$E2E_TMP/c2.log" 2>&1 &
C2=$!
track "$C2"
wait_for_log "$E2E_TMP/c2.log" "CLOSED" 15 || { cat "$E2E_TMP/c2.log" >&2; fail "second client did not finish"; }
id2="$(grep CREATED "$E2E_TMP/c2.log" | awk '{print $3}' | sed 's|.*/||')"
wait_for_log "$E2E_TMP/server.log" "WHEP session $id2 removed: peer connection closed" 8 || fail "closed peer still registered"
code="$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X DELETE "$base/play/$id2")"
[ "$code" = 404 ] || fail "DELETE after the peer closed: $code"

stop_server
echo "PASS: webrtc aiortc"
