# One aiortc WHIP offer POSTed N times at once, each to a path of its own, as an anonymous flood
# would: every request on its own connection, all opened together. Meanwhile and afterwards the
# server's descriptors and resident memory are read from /proc. Prints one JSON object: the
# statuses, how many 503 answers carried Retry-After, and descriptors and RSS (kB) before the
# burst, at its peak and `after` seconds after the last answer. With `sources`, the offers come
# from that many loopback addresses (127.0.4.1, ...) in turn; without, from the default one.
#   webrtc_offer_flood.py <host> <port> <server pid> <count> <after seconds> [sources]
import asyncio, collections, json, os, sys, time
import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

def usage(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return fds, rss

async def make_offer():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    video = pc.addTransceiver(VideoStreamTrack(), direction="sendonly")
    video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/H264"])
    pc.addTransceiver(AudioStreamTrack(), direction="sendonly")
    await pc.setLocalDescription(await pc.createOffer())
    sdp = pc.localDescription.sdp
    await pc.close()
    return sdp.encode()

async def post(host, port, path, body, start, source):
    await start.wait()
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(host, port, local_addr=(source, 0) if source else None), 30)
        writer.write((f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/sdp\r\n"
                      f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
        writer.close()
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        retry = any(l.lower().startswith("retry-after:") and l.split(":", 1)[1].strip().isdigit() for l in lines[1:])
        return status, retry
    except Exception as e:
        return f"error: {type(e).__name__}", False

async def main(host, port, pid, count, after, sources):
    body = await make_offer()
    before = usage(pid)
    peak = list(before)
    start = asyncio.Event()
    tasks = [asyncio.ensure_future(post(host, port, f"/webrtc/push/flood/s{i}", body, start,
                                        "127.0.4.%d" % (1 + i % sources) if sources else None))
             for i in range(count)]
    done = asyncio.Event()

    async def sample():
        while not done.is_set():
            fds, rss = usage(pid)
            peak[0], peak[1] = max(peak[0], fds), max(peak[1], rss)
            await asyncio.sleep(0.1)

    sampler = asyncio.ensure_future(sample())
    began = time.monotonic()
    start.set()
    results = await asyncio.gather(*tasks)
    burst = time.monotonic() - began
    # The sessions that were answered fail their ICE within seconds; the peak may come then.
    await asyncio.sleep(after)
    done.set()
    await sampler
    end = usage(pid)
    statuses = collections.Counter(str(s) for s, _ in results)
    print(json.dumps({"statuses": statuses, "retry_after_503": sum(1 for s, r in results if s == 503 and r),
                      "burst_s": round(burst, 2), "fds": [before[0], peak[0], end[0]],
                      "rss_kb": [before[1], peak[1], end[1]]}), flush=True)

asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]),
                 int(sys.argv[6]) if len(sys.argv) > 6 else 0))
