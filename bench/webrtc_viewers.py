# WHEP load client for the fan-out benchmark: `count` aiortc viewers in this process, each
# receiving the stream without decoding it, for `secs` seconds. Prints the connected count and
# the RTP bytes received. With a status path, writes there every half second one JSON object:
# {"time", "connected", "tracks": [[kind, frames, bytes], ...]} with each received track's
# whole frames (as the jitter buffer hands them on) and their bytes, so the benchmark can tell
# the rate every viewer really gets over its window.
# WHEP_VIEWER_COUNT_ONLY=1 makes a viewer far cheaper, so that hundreds fit on one machine: its
# media packets are not decrypted (the RTP header is in clear) nor put through the jitter buffer;
# each is counted as it arrives (video frames by the marker bit, bytes, packets, sequence gaps as
# losses) and an empty receiver report goes back every second. Its track entry is
# ["media", frames, bytes, lost, packets].
# A URL "janus+http://host:port/janus/<mountpoint id>" watches a Janus streaming mountpoint over
# Janus's HTTP API instead (Janus makes the offer, the viewer answers), for the same-run peer.
import asyncio, json, os, sys, time, urllib.request
import aioice.ice
# The loopback address the viewers gather (the Janus round uses a second one, see the bench).
HOST = os.environ.get("WHEP_VIEWER_HOST", "127.0.0.1")
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: [HOST]
import aiortc.rtcrtpreceiver as receiver
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

received = [0]
video_pts = set()  # payload types of the video the viewers get: only their markers end frames

def learn_video_pt(sdp):
    # The first format of the video section is the codec the server sends (a second one is RTX).
    for line in sdp.splitlines():
        if line.startswith("m=video") and len(line.split()) > 3:
            video_pts.add(int(line.split()[3]))
tracks = {}  # id of a receiver's queue -> [kind, frames, bytes]

def drain(loop, input_q, output_q):
    # Frames are counted and dropped: the load is the server's, not the clients' decoders'.
    t = tracks.setdefault(id(input_q), ["?", 0, 0])
    while True:
        task = input_q.get()
        if task is None:
            break
        codec, frame = task
        t[0] = codec.mimeType.split("/")[0]
        t[1] += 1
        t[2] += len(frame.data)
        received[0] += len(frame.data)

receiver.decoder_worker = drain

COUNT_ONLY = os.environ.get("WHEP_VIEWER_COUNT_ONLY") == "1"
if COUNT_ONLY:
    import struct
    import aiortc.rtcdtlstransport as dtls
    RealSession = dtls.Session

    class CountingSession:
        # Inbound RTP is handed on sealed; everything else goes through libsrtp as usual.
        def __init__(self, policy):
            self.session = RealSession(policy)
            self.inbound = policy.ssrc_type == dtls.Policy.SSRC_ANY_INBOUND
        def unprotect(self, data):
            return data if self.inbound else self.session.unprotect(data)
        def __getattr__(self, name):
            return getattr(self.session, name)
    dtls.Session = CountingSession

    def count_rtp(key, data):
        t = tracks.get(key)
        if t is None:
            t = tracks[key] = ["media", 0, 0, 0, 0, {}]
        if len(data) < 12:
            return
        seq, ssrc = (data[2] << 8) | data[3], int.from_bytes(data[8:12], "big")
        if data[1] & 0x80 and (not video_pts or (data[1] & 0x7F) in video_pts):
            t[1] += 1  # the last packet of a video frame (some senders mark every audio packet too)
        t[2] += len(data)
        t[4] += 1
        last = t[5].get(ssrc)
        if last is not None:
            gap = (seq - last) & 0xFFFF
            if 1 < gap < 3000:
                t[3] += gap - 1
        if last is None or 0 < ((seq - last) & 0xFFFF) < 3000:
            t[5][ssrc] = seq

    # Media is counted where the datagram arrives, before aioice parses it as STUN (which fails
    # by an exception) and queues it for the DTLS transport's task: per packet that pipeline costs
    # the client several times what the server spends on it. RTP has 2 in its top bits and, unlike
    # RTCP, no packet type 192-223 in its second byte; STUN, DTLS and RTCP go the usual way.
    RealDatagram = aioice.ice.StunProtocol.datagram_received

    def datagram_received(self, data, addr):
        if len(data) >= 12 and data[0] >> 6 == 2 and not 192 <= data[1] <= 223:
            count_rtp(id(self.receiver), data)
            return
        RealDatagram(self, data, addr)
    aioice.ice.StunProtocol.datagram_received = datagram_received

    # asyncio reads one datagram per readiness of the socket; a busy viewer's socket holds many.
    import asyncio.selector_events as selector_events

    def read_ready(self):
        for _ in range(64):
            if self._conn_lost:
                return
            try:
                data, addr = self._sock.recvfrom(self.max_size)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                self._protocol.error_received(exc)
                return
            self._protocol.datagram_received(data, addr)
    selector_events._SelectorDatagramTransport._read_ready = read_ready

async def keep_reporting(pc):
    # The server drops a viewer it has not heard from for a while; the counting viewer's receivers
    # know no remote streams, so they would never report on their own.
    tr = pc.getTransceivers()[0].receiver.transport
    rr = b"\x80\xc9\x00\x01" + struct.pack("!I", 0x5EED0001)
    while True:
        await asyncio.sleep(1)
        try:
            await tr._send_rtp(rr)
        except Exception:
            return

def janus_call(url, body=None):
    req = urllib.request.Request(url, data=json.dumps(body).encode() if body is not None else None,
                                 headers={"Content-Type": "application/json"})
    return json.loads(urllib.request.urlopen(req, timeout=20).read())

async def janus_viewer(url, secs, connected):
    # Session, streaming plugin handle, "watch" (its offer comes as an event), then our answer.
    base, mountpoint = url[len("janus+"):].rsplit("/", 1)
    loop = asyncio.get_running_loop()
    call = lambda *a: loop.run_in_executor(None, janus_call, *a)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    up = asyncio.Event()
    @pc.on("connectionstatechange")
    def _():
        if pc.connectionState == "connected":
            up.set()
    try:
        sid = (await call(base, {"janus": "create", "transaction": "c"}))["data"]["id"]
        hid = (await call(f"{base}/{sid}", {"janus": "attach", "plugin": "janus.plugin.streaming", "transaction": "a"}))["data"]["id"]
        await call(f"{base}/{sid}/{hid}", {"janus": "message", "transaction": "w", "body": {"request": "watch", "id": int(mountpoint)}})
        offer = None
        while offer is None:
            evs = await call(f"{base}/{sid}?maxev=5")
            for ev in evs if isinstance(evs, list) else [evs]:
                if ev.get("jsep", {}).get("type") == "offer":
                    offer = ev["jsep"]["sdp"]
        learn_video_pt(offer)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        await call(f"{base}/{sid}/{hid}", {"janus": "message", "transaction": "s", "body": {"request": "start"},
                                           "jsep": {"type": "answer", "sdp": pc.localDescription.sdp}})
        await asyncio.wait_for(up.wait(), 20)
        connected[0] += 1
        reporter = asyncio.ensure_future(keep_reporting(pc)) if COUNT_ONLY else None
        end = time.time() + secs
        while time.time() < end:  # Janus ends a session it has not heard from for a while
            await asyncio.sleep(min(10, max(end - time.time(), 0)))
            await call(f"{base}/{sid}", {"janus": "keepalive", "transaction": "k"})
        if reporter:
            reporter.cancel()
    except Exception as e:
        print("viewer failed:", e, file=sys.stderr)
    await pc.close()

async def viewer(url, secs, connected):
    if url.startswith("janus+"):
        return await janus_viewer(url, secs, connected)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    up = asyncio.Event()
    @pc.on("connectionstatechange")
    def _():
        if pc.connectionState == "connected":
            up.set()
    await pc.setLocalDescription(await pc.createOffer())
    loop = asyncio.get_running_loop()
    def post():
        req = urllib.request.Request(url, data=pc.localDescription.sdp.encode(), method="POST",
                                     headers={"Content-Type": "application/sdp"})
        return urllib.request.urlopen(req, timeout=20).read().decode()
    try:
        answer = await loop.run_in_executor(None, post)
        learn_video_pt(answer)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        await asyncio.wait_for(up.wait(), 20)
        connected[0] += 1
        reporter = asyncio.ensure_future(keep_reporting(pc)) if COUNT_ONLY else None
        await asyncio.sleep(secs)
        if reporter:
            reporter.cancel()
    except Exception as e:
        print("viewer failed:", e, file=sys.stderr)
    await pc.close()

async def report(path, connected):
    while True:
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"time": time.time(), "connected": connected[0], "tracks": [t[:5] for t in tracks.values()]}, f)
        os.replace(tmp, path)
        await asyncio.sleep(0.5)

async def main(url, count, secs, status):
    connected = [0]
    reporter = asyncio.ensure_future(report(status, connected)) if status else None
    await asyncio.gather(*(viewer(url, secs, connected) for _ in range(count)))
    if reporter:
        reporter.cancel()
    print(f"viewers={count} connected={connected[0]} bytes={received[0]}")

asyncio.run(main(sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else ""))
