# A WHEP viewer on a lossy path: past its first 500 video packets (the cached pictures a viewer
# starts with leave at several times real time, faster than a NACK comes back, and may push what
# it lost out of the server's history before it asks), every 30th video packet is lost on the way the
# first time it comes (at most 20), so the viewer's NACKs ask the server for it again. A lost
# packet is opened aside with a second SRTP session under the same keys, so its retransmission
# can be compared with what was first sent. After `secs` seconds prints
#   NACK lost=<n> resent=<n> same=<n> frames=<decoded video frames>
import asyncio, sys, urllib.request
import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
import pylibsrtp
import aiortc.rtcdtlstransport as dtls
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

video_pts = set()
stats = {"lost": 0, "resent": 0, "same": 0, "frames": 0}
RealSession = dtls.Session

class LossySession:
    def __init__(self, policy):
        self.session = RealSession(policy)
        self.inbound = policy.ssrc_type == dtls.Policy.SSRC_ANY_INBOUND
        self.aside = RealSession(policy) if self.inbound else None
        self.lost = {}  # (SSRC, sequence number) -> the plain packet as first sent
        self.seen = 0

    def unprotect(self, data):
        if not self.inbound or len(data) < 12 or (data[1] & 0x7F) not in video_pts:
            return self.session.unprotect(data)
        key = (bytes(data[8:12]), bytes(data[2:4]))
        if key in self.lost:
            plain = self.session.unprotect(data)
            stats["resent"] += 1
            stats["same"] += plain == self.lost.pop(key)
            return plain
        self.seen += 1
        if self.seen > 500 and self.seen % 30 == 0 and stats["lost"] < 20:
            self.lost[key] = self.aside.unprotect(data)
            stats["lost"] += 1
            raise pylibsrtp.Error("lost on the way")
        return self.session.unprotect(data)

    def __getattr__(self, name):
        return getattr(self.session, name)

dtls.Session = LossySession

async def main(url, secs):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")

    async def read(track):
        while True:
            await track.recv()
            if track.kind == "video":
                stats["frames"] += 1

    readers = []
    pc.on("track", lambda track: readers.append(asyncio.ensure_future(read(track))))
    await pc.setLocalDescription(await pc.createOffer())
    req = urllib.request.Request(url, data=pc.localDescription.sdp.encode(), method="POST",
                                 headers={"Content-Type": "application/sdp"})
    answer = urllib.request.urlopen(req, timeout=10).read().decode()
    for line in answer.splitlines():
        if line.startswith("m=video") and len(line.split()) > 3:
            video_pts.add(int(line.split()[3]))
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    await asyncio.sleep(secs)
    print("NACK " + " ".join(f"{k}={v}" for k, v in stats.items()), flush=True)
    for r in readers:
        r.cancel()
    await pc.close()

asyncio.run(main(sys.argv[1], float(sys.argv[2])))
