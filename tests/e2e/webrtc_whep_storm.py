# M WHEP viewers of one stream offering at the same moment (aiortc, receiving and decoding video):
# prints how many got 201 and how many decoded a picture; exits 1 unless all M did both.
#   webrtc_whep_storm.py <url> <M>
import asyncio, sys, threading, urllib.error, urllib.request
import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


async def viewer(url, gate, statuses, played):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    picture = asyncio.Event()

    @pc.on("track")
    def on_track(track):
        if track.kind != "video":
            return

        async def read():
            try:
                await track.recv()
                picture.set()
            except Exception:
                pass
        asyncio.ensure_future(read())

    await pc.setLocalDescription(await pc.createOffer())

    def post():
        gate.wait()  # every viewer's offer leaves at once
        req = urllib.request.Request(url, data=pc.localDescription.sdp.encode(), method="POST",
                                     headers={"Content-Type": "application/sdp"})
        try:
            with urllib.request.urlopen(req, timeout=40) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, ""

    status, answer = await asyncio.get_running_loop().run_in_executor(None, post)
    statuses.append(status)
    try:
        if status == 201:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
            await asyncio.wait_for(picture.wait(), 40)
            played.append(1)
    except Exception as e:
        print("viewer failed:", e, file=sys.stderr)
    # Held until every viewer is done: a viewer leaving early would free a place for the others.
    return pc


async def main(url, m):
    gate = threading.Barrier(m)
    statuses, played = [], []
    loop = asyncio.get_running_loop()
    loop.set_default_executor(__import__("concurrent.futures").futures.ThreadPoolExecutor(m))
    pcs = await asyncio.gather(*(viewer(url, gate, statuses, played) for _ in range(m)))
    print(f"statuses {sorted(statuses)}; {len(played)}/{m} viewers decoded a picture")
    for pc in pcs:
        await pc.close()
    sys.exit(0 if statuses.count(201) == m and len(played) == m else 1)


asyncio.run(main(sys.argv[1], int(sys.argv[2])))
