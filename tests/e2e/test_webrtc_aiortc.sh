#!/usr/bin/env bash
# A WHEP session with aiortc as the peer: 201 with Location and ETag, ICE and DTLS completed over
# loopback, the server's "ostrivel" data channel reaching the viewer and the viewer's messages
# reaching the server, DELETE honouring If-Match (200, then 404), a peer that closes its side and a
# peer that is killed both leaving the registry by themselves.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
need_python_module aiortc python3-aiortc

write_config "$E2E_TMP/config.yaml"
sed -i 's/^global:$/global:\n  log_level: debug/' "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
# Playback needs a stream: one RTMP publisher per path the viewers ask for.
for name in gone cam1 cam2; do
  publish_stream_bg "rtmp://127.0.0.1:${RTMP_PORT}/live/$name" 60 "$E2E_TMP/publish-$name.log"
done
for name in gone cam1 cam2; do
  wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/$name" 15 || fail "RTMP stream live/$name not up"
done
base="http://127.0.0.1:${HTTP_PORT}/webrtc"

cat >"$E2E_TMP/whep.py" <<'PYEOF'
import asyncio, sys, urllib.request
import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

async def main(url, hold):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    ours = pc.createDataChannel("client")
    connected, server_channel = asyncio.Event(), asyncio.Event()
    @pc.on("connectionstatechange")
    def _():
        if pc.connectionState == "connected":
            connected.set()
    @pc.on("datachannel")
    def _(ch):
        print("SERVER_CHANNEL", ch.label, ch.id, flush=True)
        if ch.label == "ostrivel":
            server_channel.set()
    @ours.on("open")
    def _():
        ours.send("hello")                     # raw: its bytes 1 to 4 declare far more than it holds
        ours.send(b"\x07\x00\x00\x00\x03abc")  # framed: type 7, 3 bytes
        print("SENT", flush=True)
    await pc.setLocalDescription(await pc.createOffer())
    req = urllib.request.Request(url, data=pc.localDescription.sdp.encode(), method="POST",
                                 headers={"Content-Type": "application/sdp"})
    resp = urllib.request.urlopen(req, timeout=5)
    print("CREATED", resp.status, resp.headers["Location"], resp.headers["ETag"], flush=True)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=resp.read().decode(), type="answer"))
    await asyncio.wait_for(connected.wait(), 10)
    print("CONNECTED", flush=True)
    await asyncio.wait_for(server_channel.wait(), 10)
    await asyncio.sleep(hold)
    await pc.close()
    print("CLOSED", flush=True)

asyncio.run(main(sys.argv[1], float(sys.argv[2])))
PYEOF
session_of() { grep CREATED "$1" | awk '{print $3}' | sed 's|.*/||'; }

# 1. A viewer that is killed: its session must go once it stops answering consent checks. The
#    interpreter runs without a timeout wrapper so that the PID killed is the peer's own.
"$PY" "$E2E_TMP/whep.py" "$base/play/live/gone" 40 >"$E2E_TMP/c0.log" 2>&1 &
C0=$!
track "$C0"
wait_for_log "$E2E_TMP/c0.log" "SERVER_CHANNEL ostrivel" 15 || { cat "$E2E_TMP/c0.log" >&2; fail "killed client did not connect"; }
id0="$(session_of "$E2E_TMP/c0.log")"
kill -KILL "$C0"

# 2. Connect, data channels both ways, then delete the session from outside.
timeout 30 "$PY" "$E2E_TMP/whep.py" "$base/play/live/cam1" 8 >"$E2E_TMP/c1.log" 2>&1 &
C1=$!
track "$C1"
wait_for_log "$E2E_TMP/c1.log" "CONNECTED" 15 || { cat "$E2E_TMP/c1.log" >&2; fail "aiortc did not connect"; }
read -r _ status loc etag < <(grep CREATED "$E2E_TMP/c1.log")
[ "$status" = 201 ] || fail "POST status $status"
[[ "$loc" =~ ^/webrtc/play/[0-9a-f]{32}$ ]] || fail "Location $loc"
[[ "$etag" =~ ^\"[0-9a-f]{32}-[0-9a-f]+\"$ ]] || fail "ETag $etag"
wait_for_log "$E2E_TMP/server.log" "DTLS connected" 5 || fail "server saw no DTLS connection"
wait_for_log "$E2E_TMP/c1.log" "SERVER_CHANNEL ostrivel" 10 || { cat "$E2E_TMP/c1.log" >&2; fail "the server's channel never opened at the viewer"; }
for line in "DataChannel 'client' opened by remote for live/cam1" "DataChannel opened for live/cam1" \
  "DataChannel raw message: 5 bytes for live/cam1" "DataChannel message: type=7, 3 bytes for live/cam1"; do
  wait_for_log "$E2E_TMP/server.log" "$line" 10 || fail "server log lacks: $line"
done
code="$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X DELETE -H 'If-Match: "wrong"' "http://127.0.0.1:${HTTP_PORT}$loc")"
[ "$code" = 400 ] || fail "DELETE with a wrong If-Match: $code"
code="$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X DELETE -H "If-Match: $etag" "http://127.0.0.1:${HTTP_PORT}$loc")"
[ "$code" = 200 ] || fail "DELETE: $code"
code="$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X DELETE "http://127.0.0.1:${HTTP_PORT}$loc")"
[ "$code" = 404 ] || fail "second DELETE: $code"
wait_for_log "$E2E_TMP/server.log" "DataChannel closed for live/cam1" 5 || fail "the viewer's channel did not end with the session"
kill "$C1" 2>/dev/null || true

# 3. A peer that closes its side (DTLS close_notify) leaves the registry without a DELETE.
timeout 30 "$PY" "$E2E_TMP/whep.py" "$base/play/live/cam2" 1.5 >"$E2E_TMP/c2.log" 2>&1 &
C2=$!
track "$C2"
wait_for_log "$E2E_TMP/c2.log" "CLOSED" 15 || { cat "$E2E_TMP/c2.log" >&2; fail "second client did not finish"; }
id2="$(session_of "$E2E_TMP/c2.log")"
wait_for_log "$E2E_TMP/server.log" "WHEP session $id2 removed: peer connection closed" 8 || fail "closed peer still registered"
code="$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X DELETE "$base/play/$id2")"
[ "$code" = 404 ] || fail "DELETE after the peer closed: $code"

# 4. The killed viewer's session is gone within the consent bound (30 s after its last answer).
wait_for_log "$E2E_TMP/server.log" "WHEP session $id0 removed: peer connection failed" 35 || fail "killed peer still registered"
code="$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X DELETE "$base/play/$id0")"
[ "$code" = 404 ] || fail "DELETE after the peer was killed: $code"

stop_server
echo "PASS: webrtc aiortc"
