# A WHIP publisher (aiortc, H.264 picture, 30 frames a second, Opus silence) behind a UDP relay
# of this test that loses LOSS of the RTP and RTCP datagrams in each direction (STUN and DTLS
# pass, so the connection is made as usual). The server is told only of the relay: the offer goes
# without aiortc's candidates and the answer's candidate is replaced by the relay's. Publishes
# for SECS seconds (the relay on the loopback UDP ports DOWN, toward aiortc, and UP), then prints
#   LOSSY dropped_up=<n> dropped_video=<video RTP among them> dropped_down=<n>
#         nacked=<sequence numbers the server asked for> resent=<packets aiortc sent again>
import asyncio, random, re, sys, urllib.request
import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription
import aiortc.rtcrtpsender as sender_mod
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

stats = {"dropped_up": 0, "dropped_video": 0, "dropped_down": 0, "nacked": 0, "resent": 0}

_handle_rtcp = sender_mod.RTCRtpSender._handle_rtcp_packet
async def counting_rtcp(self, packet):
    if isinstance(packet, sender_mod.RtcpRtpfbPacket) and packet.fmt == sender_mod.RTCP_RTPFB_NACK:
        stats["nacked"] += len(packet.lost)
    await _handle_rtcp(self, packet)
sender_mod.RTCRtpSender._handle_rtcp_packet = counting_rtcp

_retransmit = sender_mod.RTCRtpSender._retransmit
async def counting_retransmit(self, seq):
    stats["resent"] += 1
    await _retransmit(self, seq)
sender_mod.RTCRtpSender._retransmit = counting_retransmit


class Relay:
    """Two sockets: one toward the publisher, one toward the server."""

    def __init__(self, server, loss, seed, video_pt):
        self.server, self.loss, self.rng, self.video_pt = server, loss, random.Random(seed), video_pt
        self.publisher = None

    def lose(self, data):
        # RTP and RTCP (RFC 7983: first byte 128..191) only.
        return len(data) > 1 and 128 <= data[0] <= 191 and self.rng.random() < self.loss

    async def start(self, down_port, up_port):
        loop = asyncio.get_running_loop()
        relay = self

        class Down(asyncio.DatagramProtocol):
            def connection_made(self, t):
                self.t = t

            def datagram_received(self, data, addr):
                relay.publisher = addr
                if relay.lose(data):
                    stats["dropped_up"] += 1
                    # The RTP header is not encrypted; RTCP's packet types are 192..223.
                    if not 192 <= data[1] <= 223 and data[1] & 0x7F == relay.video_pt:
                        stats["dropped_video"] += 1
                else:
                    relay.up.t.sendto(data, relay.server)

        class Up(asyncio.DatagramProtocol):
            def connection_made(self, t):
                self.t = t

            def datagram_received(self, data, addr):
                if relay.publisher is None:
                    return
                if relay.lose(data):
                    stats["dropped_down"] += 1
                else:
                    relay.down.t.sendto(data, relay.publisher)

        _, self.down = await loop.create_datagram_endpoint(Down, local_addr=("127.0.0.1", down_port))
        _, self.up = await loop.create_datagram_endpoint(Up, local_addr=("127.0.0.1", up_port))
        return self.down.t.get_extra_info("sockname")[1]


async def main(url, secs, loss, seed, down_port, up_port):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    video = pc.addTransceiver(VideoStreamTrack(), direction="sendonly")
    video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/H264"])
    pc.addTransceiver(AudioStreamTrack(), direction="sendonly")
    connected = asyncio.Event()

    @pc.on("connectionstatechange")
    def _():
        if pc.connectionState == "connected":
            connected.set()

    await pc.setLocalDescription(await pc.createOffer())
    offer = "".join(l + "\r\n" for l in pc.localDescription.sdp.splitlines() if not l.startswith("a=candidate:"))
    req = urllib.request.Request(url, data=offer.encode(), method="POST", headers={"Content-Type": "application/sdp"})
    answer = urllib.request.urlopen(req, timeout=10).read().decode()
    server = None
    lines = []
    video_pt = next(int(l.split()[3]) for l in answer.splitlines() if l.startswith("m=video "))
    for line in answer.splitlines():
        m = re.match(r"a=candidate:\S+ 1 udp \d+ (127\.0\.0\.1) (\d+) typ host", line)
        if line.startswith("a=candidate:"):
            if not m or server:
                continue
            server = (m.group(1), int(m.group(2)))
            relay = Relay(server, loss, seed, video_pt)
            port = await relay.start(down_port, up_port)
            line = line.replace(f" {m.group(1)} {m.group(2)} typ", f" 127.0.0.1 {port} typ")
        lines.append(line)
    if not server:
        sys.exit("the answer has no loopback UDP host candidate")
    await pc.setRemoteDescription(RTCSessionDescription(sdp="\r\n".join(lines) + "\r\n", type="answer"))
    await asyncio.wait_for(connected.wait(), 15)
    print("CONNECTED", flush=True)
    await asyncio.sleep(secs)
    print("LOSSY " + " ".join(f"{k}={v}" for k, v in stats.items()), flush=True)
    await pc.close()
    print("CLOSED", flush=True)

asyncio.run(main(sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])))
