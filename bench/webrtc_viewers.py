# WHEP load client for the fan-out benchmark: `count` aiortc viewers in this process, each
# receiving the stream without decoding it, for `secs` seconds. Prints the connected count and
# the RTP bytes received. With a status path, writes there every half second one JSON object:
# {"time", "connected", "tracks": [[kind, frames, bytes], ...]} with each received track's
# whole frames (as the jitter buffer hands them on) and their bytes, so the benchmark can tell
# the rate every viewer really gets over its window.
# WHEP_VIEWER_COUNT_ONLY=1 makes a viewer far cheaper, so that hundreds fit on one machine: its
# media packets are not decrypted (the RTP header is in clear) nor put through the jitter buffer;
# each is counted (video frames by the marker bit, bytes, sequence gaps as losses) and an empty
# receiver report goes back every second. Its track entry is ["media", frames, bytes, lost].
import asyncio, json, os, sys, time, urllib.request
import aioice.ice
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
import aiortc.rtcrtpreceiver as receiver
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

received = [0]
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

    async def count_rtp(self, data, arrival_time_ms):
        t = tracks.get(id(self))
        if t is None:
            t = tracks[id(self)] = ["media", 0, 0, 0, {}]
        if len(data) < 12:
            return
        seq, ssrc = struct.unpack_from("!H", data, 2)[0], struct.unpack_from("!I", data, 8)[0]
        if data[1] & 0x80:
            t[1] += 1  # the last packet of a video frame
        t[2] += len(data)
        last = t[4].get(ssrc)
        if last is not None:
            gap = (seq - last) & 0xFFFF
            if 1 < gap < 3000:
                t[3] += gap - 1
        if last is None or 0 < ((seq - last) & 0xFFFF) < 3000:
            t[4][ssrc] = seq
    dtls.RTCDtlsTransport._handle_rtp_data = count_rtp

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

async def viewer(url, secs, connected):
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
            json.dump({"time": time.time(), "connected": connected[0], "tracks": [t[:4] for t in tracks.values()]}, f)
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
