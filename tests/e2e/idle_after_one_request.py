"""Connections that spoke once and went idle must not hold every place of a small cap.

  idle_after_one_request.py <http|rtsp|rtmp|grpc> <port> <cap>

From 127.0.0.2.. (the share each address may hold) connections send one request (GET /api/, an
RTSP OPTIONS, an RTMP handshake and `connect`, one gRPC call whose answer ends), read its answer
and stay open, idle (answering HTTP/2 pings), until the cap is full. Then a new client comes
five times: curl from 127.0.0.200 asking the same (HTTP, RTSP) must be answered 200, an RTMP
handshake from there must complete, a grpcio call from 127.0.0.1 must be answered, each within
2 s. Loopback only;
every wait is bounded.
"""
import asyncio
import os
import struct
import subprocess
import sys

KIND, PORT, CAP = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if KIND == "rtsp":
    REQUEST = b"OPTIONS rtsp://127.0.0.1:%d/ RTSP/1.0\r\nCSeq: 1\r\n\r\n" % PORT
    CURL = ["-X", "OPTIONS", "rtsp://127.0.0.1:%d/" % PORT]
else:
    REQUEST = b"GET /api/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % PORT
    CURL = ["http://127.0.0.1:%d/api/" % PORT]
SHARE = max(1, CAP // 10)


def amf_string(text):
    return struct.pack(">H", len(text)) + text.encode()


CONNECT = (b"\x02" + amf_string("connect") + b"\x00" + struct.pack(">d", 1.0) + b"\x03" + amf_string("app") +
           b"\x02" + amf_string("live") + b"\x00\x00\x09")


async def rtmp_handshake(r, w):
    w.write(b"\x03" + struct.pack(">II", 0, 0) + os.urandom(1528))
    await w.drain()
    got = await asyncio.wait_for(r.readexactly(1 + 1536 * 2), 2)
    return got[1:1537]


async def rtmp_connect(r, w):
    s1 = await rtmp_handshake(r, w)
    w.write(s1)
    w.write(b"\x03" + b"\x00\x00\x00" + struct.pack(">I", len(CONNECT))[1:] + b"\x14" + b"\x00\x00\x00\x00" + CONNECT)
    await w.drain()
    data = b""
    while b"_result" not in data:
        d = await asyncio.wait_for(r.read(65536), 3)
        if not d:
            raise ConnectionError("closed before connect's answer")
        data += d
    return r, w


async def rtmp_probe():
    r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", PORT, local_addr=("127.0.0.200", 0)), 2)
    try:
        await rtmp_handshake(r, w)
        return "200"
    except Exception:
        return "closed"
    finally:
        w.transport.abort()


async def grpc_call(source):
    from door_caps import call_head, h2_connect, h2_frame
    peer = await h2_connect(PORT, source)
    peer.w.write(h2_frame(1, 4, 1, call_head(b"/global.api/TaskTree", PORT)) + h2_frame(0, 1, 1, b"\x00" * 5))
    for _ in range(30):
        if 1 in peer.ended or peer.closed:
            break
        await asyncio.sleep(0.1)
    if 1 not in peer.ended:
        raise ConnectionError("the call was not answered")
    return peer, peer.w


def grpc_probe():
    from door_caps import grpcio_task_tree
    try:
        grpcio_task_tree(PORT)
        return "200"
    except Exception as e:
        return type(e).__name__


async def one(source):
    if KIND == "grpc":
        return await grpc_call(source)
    r, w = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0))
    if KIND == "rtmp":
        return await rtmp_connect(r, w)
    w.write(REQUEST)
    await w.drain()
    head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 3)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    if length:
        await asyncio.wait_for(r.readexactly(length), 3)
    return r, w


async def main():
    held = []
    for i in range(CAP):
        source = "127.0.0.%d" % (2 + i // SHARE)
        try:
            held.append(await one(source))
        except Exception as e:
            print("attacker connection %d from %s: %r" % (i, source, e))
    print("%s idle connections that spoke once: %d of %d" % (KIND, len(held), CAP), flush=True)
    ok = 0
    for _ in range(5):
        if KIND in ("rtmp", "grpc"):
            code = await rtmp_probe() if KIND == "rtmp" else grpc_probe()
            print("%s new client: %s" % (KIND, code), flush=True)
            ok += code == "200"
            await asyncio.sleep(0.3)
            continue
        p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                            "--interface", "127.0.0.200"] + CURL,
                           capture_output=True, text=True, timeout=10)
        print("%s curl from 127.0.0.200: %s" % (KIND, p.stdout), flush=True)
        ok += p.stdout == "200"
        await asyncio.sleep(0.3)
    still = 0
    for r, w in held:
        if KIND in ("rtmp", "grpc"):
            w.transport.abort()
            continue
        w.write(REQUEST)
        try:
            await w.drain()
            await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 1)
            still += 1
        except Exception:
            pass
        w.transport.abort()
    print("attacker connections still served: %d" % still, flush=True)
    sys.exit(0 if ok == 5 else 1)


asyncio.run(main())
