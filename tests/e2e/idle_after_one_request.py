"""Connections that spoke once and went idle must not hold every place of a small cap.

  http_idle_keepalive_cap.py <http|rtsp> <port> <cap>

From 127.0.0.2.. (the share each address may hold) connections send one request (GET /api/, or
an RTSP OPTIONS), read its answer and stay open, idle, until the cap is full. Then curl from
127.0.0.200 asks the same five times: each must be answered (200) within 2 s. Loopback only;
every wait is bounded.
"""
import asyncio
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


async def one(source):
    r, w = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0))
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
        p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                            "--interface", "127.0.0.200"] + CURL,
                           capture_output=True, text=True, timeout=10)
        print("%s curl from 127.0.0.200: %s" % (KIND, p.stdout), flush=True)
        ok += p.stdout == "200"
        await asyncio.sleep(0.3)
    still = 0
    for r, w in held:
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
