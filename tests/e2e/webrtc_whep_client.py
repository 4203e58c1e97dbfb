# A WHEP viewer: plays a stream, reports the first decoded picture's size and delay and the
# audio format, and keeps the server's answer for the caller's checks.
import asyncio, sys, time, urllib.request
import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

async def main(url, answer_path):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    got = {}
    done = asyncio.Event()
    t0 = None

    async def read_video(track):
        n = 0
        while True:
            f = await track.recv()
            n += 1
            if "video" not in got:
                got["video"] = (f.width, f.height, time.monotonic() - t0)
            if n >= 10 and "audio" in got:
                done.set()

    async def read_audio(track):
        while True:
            f = await track.recv()
            if "audio" not in got:
                got["audio"] = (f.sample_rate, len(f.layout.channels))

    readers = []
    @pc.on("track")
    def on_track(track):
        readers.append(asyncio.ensure_future(read_video(track) if track.kind == "video" else read_audio(track)))

    await pc.setLocalDescription(await pc.createOffer())
    t0 = time.monotonic()
    req = urllib.request.Request(url, data=pc.localDescription.sdp.encode(), method="POST",
                                 headers={"Content-Type": "application/sdp"})
    resp = urllib.request.urlopen(req, timeout=10)
    answer = resp.read().decode()
    open(answer_path, "w", newline="").write(answer)
    print("CREATED", resp.status, resp.headers["Location"], flush=True)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    try:
        await asyncio.wait_for(done.wait(), 15)
    except asyncio.TimeoutError:
        pass
    w, h, first = got.get("video", (0, 0, -1))
    rate, ch = got.get("audio", (0, 0))
    print(f"VIDEO {w}x{h} first_frame_ms={int(first * 1000)}", flush=True)
    print(f"AUDIO rate={rate} channels={ch}", flush=True)
    for r in readers:
        r.cancel()
    await pc.close()

asyncio.run(main(sys.argv[1], sys.argv[2]))
