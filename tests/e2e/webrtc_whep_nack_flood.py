# A WHEP viewer that floods the server with NACKs: once it has its first 300 video packets, every
# 5 ms it sends ten generic NACKs, each for the newest 256 video sequence numbers it has received
# (none of them lost). What comes in again is counted against the bytes of feedback it sent
# (SRTCP as on the wire). After `secs` seconds prints
#   FLOOD feedback=<bytes> resent=<bytes> nacks=<packets> media=<bytes received in all>
import asyncio, sys, urllib.request
import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
import aiortc.rtcdtlstransport as dtls
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.rtp import RTCP_RTPFB_NACK, RtcpRtpfbPacket

video_pts = set()
seen = set()
state = {"ssrc": None, "newest": None, "video": 0, "flooding": False}
stats = {"feedback": 0, "resent": 0, "nacks": 0, "media": 0}
RealSession = dtls.Session


class CountingSession:
    def __init__(self, policy):
        self.session = RealSession(policy)
        self.inbound = policy.ssrc_type == dtls.Policy.SSRC_ANY_INBOUND

    def unprotect(self, data):
        if self.inbound and len(data) >= 12 and (data[1] & 0x7F) in video_pts:
            stats["media"] += len(data)
            key = (bytes(data[8:12]), bytes(data[2:4]))
            if key in seen:
                if state["flooding"]:
                    stats["resent"] += len(data)
            else:
                seen.add(key)
                state["video"] += 1
                state["ssrc"] = int.from_bytes(data[8:12], "big")
                state["newest"] = int.from_bytes(data[2:4], "big")
        return self.session.unprotect(data)

    def __getattr__(self, name):
        return getattr(self.session, name)


dtls.Session = CountingSession


async def flood(pc, until):
    transport = next(t.receiver.transport for t in pc.getTransceivers() if t.kind == "video")
    while state["video"] < 300:
        if asyncio.get_event_loop().time() > until:
            return
        await asyncio.sleep(0.05)
    state["flooding"] = True
    while asyncio.get_event_loop().time() < until:
        newest = state["newest"]
        packet = RtcpRtpfbPacket(fmt=RTCP_RTPFB_NACK, ssrc=0x5EED, media_ssrc=state["ssrc"])
        packet.lost = sorted((newest - i) & 0xFFFF for i in range(256))
        data = bytes(packet)
        for _ in range(10):
            wire = transport._tx_srtp.protect_rtcp(data)
            await transport.transport._send(wire)
            stats["feedback"] += len(wire)
            stats["nacks"] += 1
        await asyncio.sleep(0.005)


async def main(url, secs):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")

    async def drain(track):
        while True:
            await track.recv()

    readers = []
    pc.on("track", lambda track: readers.append(asyncio.ensure_future(drain(track))))
    await pc.setLocalDescription(await pc.createOffer())
    req = urllib.request.Request(url, data=pc.localDescription.sdp.encode(), method="POST",
                                 headers={"Content-Type": "application/sdp"})
    answer = urllib.request.urlopen(req, timeout=10).read().decode()
    for line in answer.splitlines():
        if line.startswith("m=video") and len(line.split()) > 3:
            video_pts.add(int(line.split()[3]))
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    await flood(pc, asyncio.get_event_loop().time() + secs)
    print("FLOOD " + " ".join(f"{k}={v}" for k, v in stats.items()), flush=True)
    for r in readers:
        r.cancel()
    await pc.close()

asyncio.run(main(sys.argv[1], float(sys.argv[2])))
