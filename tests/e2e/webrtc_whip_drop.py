# A WHIP publisher (aiortc, H.264 picture and Opus silence) whose network drops now and then:
# after 4 s of sending it ignores every UDP datagram in both directions for each of the BLOCKS
# seconds (a comma-separated list, 2 s of normal sending between two), then carries on for
# AFTER seconds, and reports its connection state at the end.
import asyncio, os, sys, urllib.request
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aiortc_udp_block import switch
from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

async def main(url, blocks, after_secs):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    video = pc.addTransceiver(VideoStreamTrack(), direction="sendonly")
    video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/H264"])
    pc.addTransceiver(AudioStreamTrack(), direction="sendonly")
    connected = asyncio.Event()
    @pc.on("connectionstatechange")
    def _():
        print("STATE_CHANGE", pc.connectionState, flush=True)
        if pc.connectionState == "connected":
            connected.set()
    await pc.setLocalDescription(await pc.createOffer())
    req = urllib.request.Request(url, data=pc.localDescription.sdp.encode(), method="POST",
                                 headers={"Content-Type": "application/sdp"})
    resp = urllib.request.urlopen(req, timeout=10)
    print("CREATED", resp.status, resp.headers["Location"], flush=True)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=resp.read().decode(), type="answer"))
    await asyncio.wait_for(connected.wait(), 10)
    print("CONNECTED", flush=True)
    await asyncio.sleep(4)
    for i, block_secs in enumerate(blocks):
        if i:
            await asyncio.sleep(2)
        switch.blocked = True
        print("BLOCKED", flush=True)
        await asyncio.sleep(block_secs)
        switch.blocked = False
    print("UNBLOCKED", flush=True)
    await asyncio.sleep(after_secs)
    print(f"STATE {pc.connectionState}", flush=True)
    await pc.close()
    print("CLOSED", flush=True)

asyncio.run(main(sys.argv[1], [float(b) for b in sys.argv[2].split(",")], float(sys.argv[3])))
