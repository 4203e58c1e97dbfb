# A WHIP publisher: aiortc sends its generated 640x480 picture as H.264 (libx264 through
# python3-av) and silence as Opus for a while, then closes. With "silent" it offers the same
# tracks but sends no media at all. With WHIP_FRAME_LOG=<file> it writes there the time
# (time.monotonic()) at which each picture went to the encoder, one a line.
import asyncio, os, sys, time, urllib.request
import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

class LoggedVideo(VideoStreamTrack):
    def __init__(self, log):
        super().__init__()
        self.log = log

    async def recv(self):
        frame = await super().recv()
        self.log.write(f"{time.monotonic():.6f}\n")
        self.log.flush()
        return frame

async def main(url, hold, silent):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    log = os.environ.get("WHIP_FRAME_LOG")
    track = LoggedVideo(open(log, "w")) if log else VideoStreamTrack()
    video = pc.addTransceiver("video" if silent else track, direction="sendonly")
    video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/H264"])
    pc.addTransceiver("audio" if silent else AudioStreamTrack(), direction="sendonly")
    connected = asyncio.Event()
    @pc.on("connectionstatechange")
    def _():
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
    await asyncio.sleep(hold)
    await pc.close()
    print("CLOSED", flush=True)

asyncio.run(main(sys.argv[1], float(sys.argv[2]), len(sys.argv) > 3 and sys.argv[3] == "silent"))
