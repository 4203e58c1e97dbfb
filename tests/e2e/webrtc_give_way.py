#!/usr/bin/env python3
"""WebRTC's max_sessions held by silent WHIP publishers from many addresses, and WHEP viewers from
other addresses that must still get in (aiortc on both sides).

  webrtc_give_way.py <host> <port> <stream to play> <addresses> <per address> <tries>

Publishers: <per address> each from 127.0.6.1 ... send one 16x16 picture every 2 s: their
connection stays up, their media far under any real stream's rate; the first of them sends a
real stream (noise pictures, 15 a second), and must still be connected at the end. Once they have had longer than a new session's grace, each
try's viewer, from 127.0.5.<try>, offers to play <stream>: it must be answered 201 and decode a
picture. Prints the publishers connected, each try's status and what it decoded; exits 1 unless
every try played.
"""
import asyncio
import http.client
import sys
import time

import aioice.ice
# Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
import av
import numpy
from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.mediastreams import VideoStreamTrack

GRACE_S = 10
TRICKLE_EVERY_S = 2


class Trickle(VideoStreamTrack):
    """A video track that yields one tiny picture every two seconds: a few hundred bytes of media
    that keep the connection's media going, at a hundredth of a real stream's rate."""

    async def recv(self):
        await asyncio.sleep(TRICKLE_EVERY_S)
        pts, time_base = await self.next_timestamp()
        frame = av.VideoFrame.from_ndarray(numpy.zeros((16, 16, 3), numpy.uint8), format="rgb24")
        frame.pts, frame.time_base = pts, time_base
        return frame


def post(host, port, path, source, sdp):
    conn = http.client.HTTPConnection(host, port, timeout=20, source_address=(source, 0))
    try:
        conn.request("POST", path, body=sdp.encode(), headers={"Content-Type": "application/sdp"})
        r = conn.getresponse()
        return r.status, r.read().decode(errors="replace")
    finally:
        conn.close()


class Noise(VideoStreamTrack):
    """A real stream's rate: a new 320x240 picture of noise 15 times a second."""

    async def recv(self):
        await asyncio.sleep(1 / 15)
        pts, time_base = await self.next_timestamp()
        frame = av.VideoFrame.from_ndarray(numpy.random.randint(0, 255, (240, 320, 3), numpy.uint8), format="rgb24")
        frame.pts, frame.time_base = pts, time_base
        return frame


async def publisher(host, port, path, source, real=False):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    video = pc.addTransceiver(Noise() if real else Trickle(), direction="sendonly")
    video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/H264"])
    pc.addTransceiver("audio", direction="sendonly")
    connected = asyncio.Event()

    @pc.on("connectionstatechange")
    def _():
        if pc.connectionState == "connected":
            connected.set()

    await pc.setLocalDescription(await pc.createOffer())
    status, answer = await asyncio.get_running_loop().run_in_executor(
        None, post, host, port, path, source, pc.localDescription.sdp)
    if status != 201:
        return pc, False
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    try:
        await asyncio.wait_for(connected.wait(), 15)
    except asyncio.TimeoutError:
        return pc, False
    return pc, True


async def viewer(host, port, path, source):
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
    start = time.monotonic()
    status, answer = await asyncio.get_running_loop().run_in_executor(
        None, post, host, port, path, source, pc.localDescription.sdp)
    answered = time.monotonic() - start
    played = False
    if status == 201:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        try:
            await asyncio.wait_for(picture.wait(), 15)
            played = True
        except asyncio.TimeoutError:
            pass
    return pc, status, round(answered, 2), played, round(time.monotonic() - start, 2)


async def main():
    host, port, stream = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    addresses, per, tries = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    app, name = stream.split("/", 1)
    pubs = []
    for a in range(1, addresses + 1):
        for n in range(per):
            # The first of the first address publishes a real stream, which never gives way.
            real = a == 1 and n == 0
            name_ = "real" if real else f"s{a}-{n}"
            pubs.append(publisher(host, port, f"/webrtc/whip?app=silent&stream={name_}", f"127.0.6.{a}", real))
    started = await asyncio.gather(*pubs)
    up = sum(1 for _, ok in started if ok)
    print(f"silent publishers connected: {up} of {len(pubs)}", flush=True)
    await asyncio.sleep(GRACE_S + 3)
    results, held = [], []
    for t in range(1, tries + 1):
        pc, status, answered, played, took = await viewer(
            host, port, f"/webrtc/whep?app={app}&stream={name}", f"127.0.5.{t}")
        held.append(pc)
        results.append((status, played))
        print(f"viewer {t} from 127.0.5.{t}: status {status} in {answered} s, decoded a picture: {played} "
              f"({took} s)", flush=True)
    real_up = started[0][0].connectionState == "connected"
    print(f"the real publisher still connected: {real_up}", flush=True)
    for pc in held:
        await pc.close()
    for pc, _ in started:
        await pc.close()
    if up < len(pubs):
        print("not every silent publisher connected: the door was not full")
        return 1
    return 0 if real_up and all(s == 201 and p for s, p in results) else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
