# A WHEP viewer whose network drops for a while: it plays, then ignores every UDP datagram in
# both directions for BLOCK seconds (as a pulled cable would), then listens again. It reports the
# frames decoded before and after the drop and its connection state at the end.
import asyncio, sys, time, urllib.request
import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

blocked = False
_recv = aioice.ice.StunProtocol.datagram_received
_send_data = aioice.ice.StunProtocol.send_data
_send_stun = aioice.ice.StunProtocol.send_stun
aioice.ice.StunProtocol.datagram_received = lambda self, data, addr: None if blocked else _recv(self, data, addr)
async def send_data(self, data, addr):
    if not blocked:
        await _send_data(self, data, addr)
aioice.ice.StunProtocol.send_data = send_data
aioice.ice.StunProtocol.send_stun = lambda self, message, addr: None if blocked else _send_stun(self, message, addr)

async def main(url, block_secs, after_secs):
    global blocked
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    frames = {"n": 0}

    async def read_video(track):
        while True:
            await track.recv()
            frames["n"] += 1

    readers = []
    @pc.on("track")
    def on_track(track):
        if track.kind == "video":
            readers.append(asyncio.ensure_future(read_video(track)))

    await pc.setLocalDescription(await pc.createOffer())
    req = urllib.request.Request(url, data=pc.localDescription.sdp.encode(), method="POST",
                                 headers={"Content-Type": "application/sdp"})
    resp = urllib.request.urlopen(req, timeout=10)
    print("CREATED", resp.status, resp.headers["Location"], flush=True)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=resp.read().decode(), type="answer"))
    for _ in range(100):
        if frames["n"] >= 25:
            break
        await asyncio.sleep(0.1)
    before = frames["n"]
    print(f"FRAMES_BEFORE {before}", flush=True)
    blocked = True
    print("BLOCKED", flush=True)
    await asyncio.sleep(block_secs)
    blocked = False
    at_unblock = frames["n"]
    print("UNBLOCKED", flush=True)
    await asyncio.sleep(after_secs)
    print(f"FRAMES_AFTER {frames['n'] - at_unblock}", flush=True)
    for r in readers:
        r.cancel()
    await pc.close()

asyncio.run(main(sys.argv[1], float(sys.argv[2]), float(sys.argv[3])))
