# A WHEP viewer whose network drops for a while: it plays (25 frames, or PLAY seconds when
# given), then ignores every UDP datagram in both directions for BLOCK seconds (as a pulled cable would), then listens again for AFTER
# seconds. It reports the frames decoded before the drop, after it, in the last 2 s of the run
# (FRAMES_LATE) and its connection state at the end.
import asyncio, sys, time, urllib.request
import os
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aiortc_udp_block import switch
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

async def main(url, block_secs, after_secs, play_secs):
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
    await asyncio.sleep(max(play_secs - 1, 0))
    before = frames["n"]
    print(f"FRAMES_BEFORE {before}", flush=True)
    switch.blocked = True
    print("BLOCKED", flush=True)
    await asyncio.sleep(block_secs)
    switch.blocked = False
    at_unblock = frames["n"]
    print("UNBLOCKED", flush=True)
    await asyncio.sleep(max(after_secs - 2, 0))
    late_from = frames["n"]
    await asyncio.sleep(min(after_secs, 2))
    print(f"FRAMES_AFTER {frames['n'] - at_unblock}", flush=True)
    print(f"FRAMES_LATE {frames['n'] - late_from}", flush=True)
    print(f"STATE {pc.connectionState}", flush=True)
    for r in readers:
        r.cancel()
    await pc.close()

asyncio.run(main(sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]) if len(sys.argv) > 4 else 0))
