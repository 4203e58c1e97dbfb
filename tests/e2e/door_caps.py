"""Doors at their caps: silent connections give way to clients that speak, and calls that hold
the gRPC waiting places are released by their message deadline.

  door_caps.py <ports.json> [check...]   (the functions' names: all by default)

  grpc-cap      11 addresses hold quiet gRPC connections past the cap (preface, SETTINGS, PING
                answers, no call): a grpcio call from another address succeeds within 1 s every
                time, and the bridged /api/task/tree answers 200 within 1 s throughout.
  grpc-waiting  11 addresses open calls that send HEADERS and never their message, past the
                waiting places: the bridged /api/task/tree answers 200 within 1 s throughout, and
                every such call is ended by the server within its deadline (+ slack).
  http          silent connections (half a request head) from many addresses past the HTTP cap:
                GET /api/ from another address answers 200 within 1 s throughout.
  rtmp          silent connections from many addresses past the RTMP cap: an RTMP handshake from
                another address completes within 1 s throughout, and ffmpeg, playing since
                before, keeps receiving the stream.

Loopback only; every count and wait is bounded. Prints one line per check; exit 1 on a failure.
"""
import asyncio
import json
import os
import struct
import subprocess
import sys
import time

failures = []
SLACK = 3.0


def result(name, ok, text):
    print("%-13s %-4s %s" % (name, "ok" if ok else "FAIL", text), flush=True)
    if not ok:
        failures.append(name)


# The connection helpers are the listener table's own.
from listener_bounds import closed_within, drop, read_until, tcp_open  # noqa: E402


# ---- HTTP/2 by hand: the attacks need what no ordinary client sends

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def call_head(path, port):
    return (b"\x83\x86" + hpack_literal(b":path", path) + hpack_literal(b":authority", b"127.0.0.1:%d" % port) +
            hpack_literal(b"content-type", b"application/grpc") + hpack_literal(b"te", b"trailers"))


class H2Peer:
    """A client connection that answers SETTINGS and PINGs and notes when each stream ends."""

    def __init__(self, r, w):
        self.r, self.w = r, w
        self.ended = {}  # stream -> seconds after `since`
        self.since = time.monotonic()
        self.closed = None
        self.task = asyncio.ensure_future(self.read())

    async def read(self):
        buf = b""
        try:
            while True:
                d = await self.r.read(65536)
                if not d:
                    break
                buf += d
                while len(buf) >= 9:
                    n = int.from_bytes(buf[:3], "big")
                    if len(buf) < 9 + n:
                        break
                    ftype, flags = buf[3], buf[4]
                    stream = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                    payload = buf[9:9 + n]
                    buf = buf[9 + n:]
                    if ftype == 4 and not flags & 1:
                        self.w.write(h2_frame(4, 1, 0))
                    elif ftype == 6 and not flags & 1:
                        self.w.write(h2_frame(6, 1, 0, payload))
                    elif stream and (ftype == 3 or (ftype == 1 and flags & 1)):
                        self.ended.setdefault(stream, time.monotonic() - self.since)
        except (ConnectionError, OSError):
            pass
        self.closed = time.monotonic()


async def h2_connect(port, source):
    r, w = await tcp_open(port, source)
    w.write(PREFACE + h2_frame(4, 0, 0))
    peer = H2Peer(r, w)
    await asyncio.sleep(0)
    return peer


# ---- probes

async def http_get(port, path, source, within=1.0):
    t0 = time.monotonic()
    r, w = await asyncio.wait_for(tcp_open(port, source), within)
    try:
        w.write(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port))
        head = await asyncio.wait_for(read_until(r, b"\r\n\r\n"), within - (time.monotonic() - t0))
    finally:
        drop(w)
    status = int(head.split(b" ", 2)[1])
    if status != 200:
        raise RuntimeError("status %d %r" % (status, head.split(b"\r\n\r\n", 1)[1][:80]))
    return status, time.monotonic() - t0


async def rtmp_handshake(port, source, within=1.0):
    t0 = time.monotonic()
    r, w = await asyncio.wait_for(tcp_open(port, source), within)
    try:
        w.write(b"\x03" + struct.pack(">II", 0, 0) + os.urandom(1528))
        got = b""
        while len(got) < 1 + 1536 * 2:
            d = await asyncio.wait_for(r.read(65536), within - (time.monotonic() - t0))
            if not d:
                raise ConnectionError("closed in the handshake")
            got += d
    finally:
        drop(w)
    return time.monotonic() - t0


def grpcio_task_tree(port):
    import grpc
    t0 = time.monotonic()
    channel = grpc.insecure_channel("127.0.0.1:%d" % port)
    try:
        call = channel.unary_unary("/global.api/TaskTree", request_serializer=lambda b: b,
                                   response_deserializer=lambda b: b)
        reply = call(b"", timeout=1.0)
        return len(reply), time.monotonic() - t0
    finally:
        channel.close()


async def probe_loop(stop, probe, misses, times, every=0.5):
    while not stop.is_set():
        try:
            times.append(await probe())
        except Exception as e:
            misses.append(type(e).__name__ + (" " + str(e)[:60] if str(e) else ""))
        try:
            await asyncio.wait_for(stop.wait(), every)
        except asyncio.TimeoutError:
            pass


def spread(times):
    return "max %.2f s over %d" % (max(times), len(times)) if times else "none"


# ---- the checks

async def grpc_cap(p):
    port, http = p["grpc"], p["http"]
    cap, share = p["grpc_cap"], p["grpc_cap"] // 10
    peers = []
    for a in range(11):
        for _ in range(share):
            try:
                peers.append(await h2_connect(port, "127.0.4.%d" % (1 + a)))
            except OSError:
                pass
    await asyncio.sleep(1.0)
    stop = asyncio.Event()
    misses, bridged, direct = [], [], []

    async def bridge():
        status, took = await http_get(http, b"/api/task/tree", "127.0.0.200")
        if status != 200:
            raise RuntimeError("status %d" % status)
        return took

    async def grpcio():
        n, took = await asyncio.get_running_loop().run_in_executor(None, grpcio_task_tree, port)
        if took > 1.0:
            raise RuntimeError("took %.2f s" % took)
        return took

    loops = [asyncio.ensure_future(probe_loop(stop, bridge, misses, bridged)),
             asyncio.ensure_future(probe_loop(stop, grpcio, misses, direct))]
    await asyncio.sleep(4)
    stop.set()
    await asyncio.gather(*loops)
    gave_way = sum(1 for q in peers if q.closed)
    for q in peers:
        drop(q.w)
        q.task.cancel()
    ok = not misses and len(peers) > cap and bridged and direct and gave_way >= len(peers) - cap
    result("grpc-cap", ok, "%d quiet connections from 11 addresses (cap %d): %d gave way; bridged /api/task/tree %s; "
           "grpcio TaskTree %s%s" % (len(peers), cap, gave_way, spread(bridged), spread(direct),
                                     "; missed: " + ", ".join(sorted(set(misses))) if misses else ""))


async def grpc_waiting(p):
    port, http = p["grpc"], p["http"]
    places, deadline = p["waiting"], p["message_seconds"]
    per = places // 10 + 1  # each address past its share: together past the places
    peers = []
    for a in range(11):
        q = await h2_connect(port, "127.0.6.%d" % (1 + a))
        q.since = time.monotonic()
        for k in range(per):
            q.w.write(h2_frame(1, 4, 1 + 2 * k, call_head(b"/global.api/TaskTree", port)))  # END_HEADERS only
        peers.append(q)
    stop = asyncio.Event()
    misses, bridged = [], []

    async def bridge():
        status, took = await http_get(http, b"/api/task/tree", "127.0.0.200")
        if status != 200:
            raise RuntimeError("status %d" % status)
        return took

    loop = asyncio.ensure_future(probe_loop(stop, bridge, misses, bridged))
    await asyncio.sleep(deadline + SLACK)
    stop.set()
    await loop
    calls = 11 * per
    ends = [t for q in peers for t in q.ended.values()]
    at_deadline = [t for t in ends if t >= deadline - 0.5]
    for q in peers:
        drop(q.w)
        q.task.cancel()
    ok = not misses and bridged and len(ends) == calls and len(at_deadline) >= places - 11 and max(ends) <= deadline + SLACK
    result("grpc-waiting", ok, "%d calls without their message from 11 addresses (%d waiting places, deadline %d s): %d "
           "ended, %d of them by the deadline (last at %.1f s); bridged /api/task/tree %s%s" % (
               calls, places, deadline, len(ends), len(at_deadline), max(ends) if ends else -1, spread(bridged),
               "; missed: " + ", ".join(sorted(set(misses))) if misses else ""))


async def silent_flood(port, sources, per, hold):
    conns = []
    for s in sources:
        for _ in range(per):
            try:
                r, w = await tcp_open(port, s)
                if hold:
                    w.write(hold)
                conns.append((r, w))
            except OSError:
                pass
    return conns


async def http_door(p):
    http, cap = p["http"], p["http_cap"]
    per = cap // 10
    sources = ["127.0.5.%d" % (1 + i) for i in range(cap // per + 5)]
    conns = await silent_flood(http, sources, per, b"GET /api/ HTTP/1.1\r\n")
    stop = asyncio.Event()
    misses, times = [], []

    async def probe():
        status, took = await http_get(http, b"/api/", "127.0.0.201")
        if status != 200:
            raise RuntimeError("status %d" % status)
        return took

    loop = asyncio.ensure_future(probe_loop(stop, probe, misses, times))
    await asyncio.sleep(6)
    stop.set()
    await loop
    gone = sum(1 for x in await asyncio.gather(*(closed_within(r, 0.2) for r, _ in conns)) if x is not None)
    for _, w in conns:
        drop(w)
    ok = not misses and times and len(conns) > cap and gone >= len(conns) - cap
    result("http", ok, "%d silent connections from %d addresses (cap %d): %d gave way or were closed; GET /api/ %s%s" % (
        len(conns), len(sources), cap, gone, spread(times), "; missed: " + ", ".join(sorted(set(misses))) if misses else ""))


async def rtmp_door(p):
    rtmp, cap, url = p["rtmp"], p["rtmp_cap"], p["stream"]
    out = p["tmp"] + "/player.flv"
    player = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-t", "14", "-c", "copy", "-f", "flv",
                               "-y", out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        await asyncio.sleep(3)
        size_before = os.path.getsize(out) if os.path.exists(out) else 0
        per = p["rtmp_share"]
        sources = ["127.0.7.%d" % (1 + i) for i in range(cap // per + 3)]
        conns = await silent_flood(rtmp, sources, per, b"")
        stop = asyncio.Event()
        misses, times = [], []
        loop = asyncio.ensure_future(probe_loop(stop, lambda: rtmp_handshake(rtmp, "127.0.0.202"), misses, times))
        sizes = []
        for _ in range(6):
            await asyncio.sleep(1)
            sizes.append(os.path.getsize(out) if os.path.exists(out) else 0)
        stop.set()
        await loop
        gone = sum(1 for x in await asyncio.gather(*(closed_within(r, 0.2) for r, _ in conns)) if x is not None)
        for _, w in conns:
            drop(w)
        alive = player.poll() is None
    finally:
        try:
            player.wait(timeout=15)
        except subprocess.TimeoutExpired:
            player.kill()
            player.wait()
    frames = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                             "stream=nb_read_packets", "-of", "csv=p=0", out], capture_output=True, text=True,
                            timeout=30).stdout.strip()
    frames = int(frames) if frames.isdigit() else 0
    growing = all(b > a for a, b in zip([size_before] + sizes, sizes))
    ok = not misses and times and alive and growing and frames >= 25 * 10 and gone >= len(conns) - cap
    result("rtmp", ok, "%d silent connections from %d addresses (cap %d): %d gave way; handshake %s; the player's file "
           "grew every second (%s), %d video frames in 14 s%s" % (
               len(conns), len(sources), cap, gone, spread(times), "yes" if growing else "no: %s" % sizes, frames,
               "; missed: " + ", ".join(sorted(set(misses))) if misses else ""))


async def main():
    p = json.load(open(sys.argv[1]))
    names = sys.argv[2:]
    for check in (grpc_cap, grpc_waiting, http_door, rtmp_door):
        if names and check.__name__ not in names:
            continue
        await check(p)
        await asyncio.sleep(1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
