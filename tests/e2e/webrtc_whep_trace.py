# A WHEP viewer that decodes the video and traces its arrival: every video RTP packet's sequence
# number, RTP time and arrival time (taken as SRTP opens it, before the jitter buffer), and every
# decoded picture. It watches for `secs` seconds from its first video packet and then prints one
# line
#   TRACE {"start": <monotonic s>, "end": <monotonic s>, "decoded": <pictures decoded in the window>,
#          "packets": <video packets>, "resent": <came after a later one: sent again>, "lost": <never came>,
#          "pictures": <distinct RTP times>, "backlog_s": <media time that came at once at the start,
#          the pictures from the keyframe it joined at>, "bytes": <media bytes received, audio too>,
#          "longest_gap_ms": <longest time without a video packet, the window's end included>,
#          "longest_gap_at_s": <when it began, from the start>, "nacks": <NACKs sent>, "plis": <PLIs sent>}
# (also written to `out` as JSON when given). start and end are on the system's monotonic clock,
# which other processes read as time.monotonic() too, so a caller can line the window up with
# what a source sent meanwhile.
#   webrtc_whep_trace.py <url> <secs> [out]
import asyncio, json, sys, time, urllib.request
import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
import aiortc.rtcdtlstransport as dtls
import aiortc.rtcrtpreceiver as receiver
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

video_pts = set()
arrivals = []  # (monotonic time, sequence number, RTP time) of every video packet, as it came
sizes = []  # (monotonic time, bytes as received) of every media packet, video or audio
feedback = {"nacks": 0, "plis": 0}
RealSession = dtls.Session

class TracingSession:
    def __init__(self, policy):
        self.session = RealSession(policy)
        self.inbound = policy.ssrc_type == dtls.Policy.SSRC_ANY_INBOUND

    def unprotect(self, data):
        plain = self.session.unprotect(data)
        if self.inbound:
            now = time.monotonic()
            sizes.append((now, len(data)))
            if len(plain) >= 12 and (plain[1] & 0x7F) in video_pts:
                arrivals.append((now, plain[2] << 8 | plain[3], int.from_bytes(plain[4:8], "big")))
        return plain

    def __getattr__(self, name):
        return getattr(self.session, name)

dtls.Session = TracingSession

def counting(name, key):
    real = getattr(receiver.RTCRtpReceiver, name)
    async def send(self, *args):
        feedback[key] += 1
        return await real(self, *args)
    setattr(receiver.RTCRtpReceiver, name, send)
counting("_send_rtcp_nack", "nacks")
counting("_send_rtcp_pli", "plis")

def summary(start, end, decoded):
    seen = [a for a in arrivals if start <= a[0] <= end]
    seqs, ext, last, top, late = set(), 0, None, None, 0
    for _, seq, _ in seen:  # unwrapped around the last one seen
        ext = seq if last is None else ext + ((seq - last + 0x8000) & 0xFFFF) - 0x8000
        last = seq
        # Loopback keeps the order: a packet behind one already seen was sent again.
        late += top is not None and ext < top
        top = ext if top is None else max(top, ext)
        seqs.add(ext)
    # The pictures it joined with (from the last keyframe on) come at once: the media time of the
    # newest one runs that far ahead of the viewer's clock, and stays so.
    backlog = max(((ts - seen[0][2]) & 0xFFFFFFFF) / 90000 - (t - start) for t, _, ts in seen) if seen else 0
    times = [start] + [t for t, _, _ in seen] + [end]
    gap, gap_at = max((b - a, a) for a, b in zip(times, times[1:]))
    return {
        "start": start, "end": end, "decoded": decoded, "packets": len(seen),
        "resent": late,
        "lost": max(seqs) - min(seqs) + 1 - len(seqs) if seqs else 0,
        "pictures": len({ts for _, _, ts in seen}), "backlog_s": round(backlog, 3),
        "bytes": sum(n for t, n in sizes if start <= t <= end),
        "longest_gap_ms": round(1000 * gap, 1), "longest_gap_at_s": round(gap_at - start, 3),
        **feedback,
    }

async def main(url, secs, out):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    decoded = []  # monotonic time of every decoded picture

    async def read(track):
        while True:
            await track.recv()
            if track.kind == "video":
                decoded.append(time.monotonic())

    readers = []
    pc.on("track", lambda track: readers.append(asyncio.ensure_future(read(track))))
    await pc.setLocalDescription(await pc.createOffer())
    req = urllib.request.Request(url, data=pc.localDescription.sdp.encode(), method="POST",
                                 headers={"Content-Type": "application/sdp"})
    loop = asyncio.get_running_loop()
    answer = (await loop.run_in_executor(None, lambda: urllib.request.urlopen(req, timeout=20).read())).decode()
    for line in answer.splitlines():
        if line.startswith("m=video") and len(line.split()) > 3:
            video_pts.add(int(line.split()[3]))
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    # The window opens with the first video packet: how long the connection takes is not measured.
    deadline = time.monotonic() + 20
    while not arrivals and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    start = arrivals[0][0] if arrivals else time.monotonic()
    await asyncio.sleep(max(0.0, start + secs - time.monotonic()))
    end = start + secs
    result = summary(start, end, sum(1 for t in decoded if start <= t <= end))
    print("TRACE " + json.dumps(result), flush=True)
    if out:
        with open(out, "w") as f:
            json.dump(result, f)
    for r in readers:
        r.cancel()
    await pc.close()

asyncio.run(main(sys.argv[1], float(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else ""))
