# WHEP load client for the fan-out benchmark: `count` aiortc viewers in this process, each
# receiving the stream without decoding it, for `secs` seconds. Prints the connected count and
# the RTP bytes received. With a status path, writes there every half second one JSON object:
# {"time", "connected", "tracks": [[kind, frames, bytes], ...]} with each received track's
# whole frames (as the jitter buffer hands them on) and their bytes, so the benchmark can tell
# the rate every viewer really gets over its window.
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
        await asyncio.sleep(secs)
    except Exception as e:
        print("viewer failed:", e, file=sys.stderr)
    await pc.close()

async def report(path, connected):
    while True:
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"time": time.time(), "connected": connected[0], "tracks": list(tracks.values())}, f)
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
