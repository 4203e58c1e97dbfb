# An aiortc peer, a WHIP publisher ("whip": H.264 pictures and Opus) or a WHEP viewer ("whep"),
# that once connected also sends COUNT packets of made-up SSRCs, RATE a second, through its own
# DTLS-SRTP session: every one valid SRTP under its key, so that only its SSRC can keep it out.
#   - RTP of a new SSRC each, on the video section's payload type, 100 bytes (as a publisher that
#     switches its SSRC at every packet), every fourth on the repair (RTX) payload type instead;
#   - every sixteenth an SRTCP receiver report from a new sender SSRC, with 31 report blocks
#     about new SSRCs, and every sixty-fourth such a report from the peer's own SSRC, which the
#     server knows (the blocks are about nothing it sends).
# Its ordinary media and reports go on meanwhile; it keeps going HOLD seconds after the flood
# and then closes. Prints, with time.monotonic() stamps:
#   CONNECTED <t>
#   FLOOD_START <t>
#   FLOOD_END <t> sent=<packets>
#   CLOSED <t>
import asyncio, os, random, struct, sys, time, urllib.request
import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
import aiortc.rtcdtlstransport as dtls
from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack
from pylibsrtp import Policy, Session

# The outbound key aiortc derives, for a session of this script's own: the made-up SSRCs must
# not grow aiortc's (its libsrtp would search them all for every packet it sends).
keys = {}


class KeepingPolicy(Policy):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if self.ssrc_type == Policy.SSRC_ANY_OUTBOUND:
            keys["tx"] = kwargs.get("key", args[0] if args else None)
            keys["profile"] = self._srtp_profile


dtls.Policy = KeepingPolicy


def rtp(pt, seq, ssrc):
    return struct.pack("!BBHII", 0x80, pt, seq & 0xFFFF, seq * 3000 & 0xFFFFFFFF, ssrc) + os.urandom(100)


def receiver_report(sender, first_block):
    blocks = b"".join(struct.pack("!IIIIII", first_block + i, 0, 0, 0, 0, 0) for i in range(31))
    return struct.pack("!BBHI", 0x80 | 31, 201, 1 + 6 * 31, sender) + blocks


async def flood(pc, count, rate, video_pt, rtx_pt):
    transceiver = pc.getTransceivers()[0]
    dtls_transport = transceiver.sender.transport
    own_ssrc = transceiver.sender._ssrc
    pair = dtls_transport.transport._connection._nominated[1]
    sock, addr = pair.protocol.transport, pair.remote_addr
    policy = Policy(key=keys["tx"], ssrc_type=Policy.SSRC_ANY_OUTBOUND, srtp_profile=keys["profile"])
    policy.allow_repeat_tx = True
    policy.window_size = 1024
    own = Session(policy)
    rng = random.Random(116)
    batch = max(1, rate // 200)  # every 5 ms
    start = time.monotonic()
    sent = 0
    print(f"FLOOD_START {start:.3f}", flush=True)
    while sent < count:
        for _ in range(min(batch, count - sent)):
            ssrc = rng.getrandbits(32)
            if sent % 64 == 63:
                wire = dtls_transport._tx_srtp.protect_rtcp(receiver_report(own_ssrc, ssrc))
            elif sent % 16 == 15:
                wire = own.protect_rtcp(receiver_report(ssrc, ssrc ^ 0x5A5A5A5A))
                own.remove_stream(ssrc)
            else:
                pt = rtx_pt if sent % 4 == 3 and rtx_pt is not None else video_pt
                wire = own.protect(rtp(pt, sent, ssrc))
                own.remove_stream(ssrc)
            sock.sendto(wire, addr)
            sent += 1
        # Paced against the clock, not the sleeps: RATE a second on average.
        ahead = start + sent / rate - time.monotonic()
        if ahead > 0:
            await asyncio.sleep(ahead)
        else:
            await asyncio.sleep(0)
    print(f"FLOOD_END {time.monotonic():.3f} sent={sent}", flush=True)


async def main(role, url, count, rate, hold):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    readers = []
    if role == "whip":
        video = pc.addTransceiver(VideoStreamTrack(), direction="sendonly")
        video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs
                                   if c.mimeType in ("video/H264", "video/rtx")])
        pc.addTransceiver(AudioStreamTrack(), direction="sendonly")
    else:
        pc.addTransceiver("video", direction="recvonly")
        pc.addTransceiver("audio", direction="recvonly")

        async def drain(track):
            while True:
                await track.recv()

        pc.on("track", lambda track: readers.append(asyncio.ensure_future(drain(track))))
    connected = asyncio.Event()

    @pc.on("connectionstatechange")
    def _():
        if pc.connectionState == "connected":
            connected.set()

    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    req = urllib.request.Request(url, data=offer.encode(), method="POST", headers={"Content-Type": "application/sdp"})
    answer = urllib.request.urlopen(req, timeout=10).read().decode()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    await asyncio.wait_for(connected.wait(), 15)
    print(f"CONNECTED {time.monotonic():.3f}", flush=True)
    # The payload types of the offer's video section: its codec and its repair stream.
    video_pt, rtx_pt = None, None
    in_video = False
    for line in offer.splitlines():
        if line.startswith("m="):
            in_video = line.startswith("m=video")
            if in_video and video_pt is None:
                video_pt = int(line.split()[3])
        elif in_video and line.startswith("a=rtpmap:") and " rtx/" in line and rtx_pt is None:
            rtx_pt = int(line[len("a=rtpmap:"):].split()[0])
    # A quiet while first, for the caller to take the server's figures before the flood.
    await asyncio.sleep(3)
    await flood(pc, count, rate, video_pt, rtx_pt)
    await asyncio.sleep(hold)
    for r in readers:
        r.cancel()
    await pc.close()
    print(f"CLOSED {time.monotonic():.3f}", flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])))
