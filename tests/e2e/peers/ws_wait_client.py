# WS-FLV clients of a stream that is not published yet (Debian's python3 with websockets):
#   churn <port> <count>     <count> connections that upgrade and end at once: half with a close
#                            frame (answered, then the TCP close), half with a bare TCP close
#   early <port>             a ping and then a close sent in the upgrade request's own segment:
#                            the pong and the close reply come back
#   keepalive <port> <path> <secs>
#                            a websockets player with a 2 s keepalive that must not be dropped
#                            while it waits; prints the FLV video tags it got after <secs>
import asyncio, struct, sys, time

KEY = b"\x11\x22\x33\x44"


def masked(first, payload):
    return bytes([first, 0x80 | len(payload)]) + KEY + bytes(b ^ KEY[i % 4] for i, b in enumerate(payload))


def upgrade(port, path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, port)).encode()


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        raise SystemExit("no upgrade: %r" % head[:60])


async def read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    return b0 & 0x0F, await reader.readexactly(n)


async def one_churn(port, i, sem):
    async with sem:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(upgrade(port, "/flv/live/none%d.flv" % i))
    await read_head(reader)
    if i % 2 == 0:
        writer.write(masked(0x88, struct.pack(">H", 1000)))
        op, _ = await asyncio.wait_for(read_frame(reader), 5)
        if op != 8:
            raise SystemExit("connection %d: no close reply (opcode %d)" % (i, op))
    writer.close()


async def churn(port, count):
    start = time.time()
    sem = asyncio.Semaphore(500)  # connects in flight at once
    await asyncio.gather(*(one_churn(port, i, sem) for i in range(count)))
    print("%d connections upgraded and ended in %.2f s" % (count, time.time() - start), flush=True)


async def early(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    start = time.time()
    writer.write(upgrade(port, "/flv/live/none.flv") + masked(0x89, b"early") + masked(0x88, struct.pack(">H", 1000)))
    await read_head(reader)
    got = []
    for _ in range(2):
        got.append(await asyncio.wait_for(read_frame(reader), 3))
    if got != [(0x0A, b"early"), (0x08, struct.pack(">H", 1000))]:
        raise SystemExit("frames after the upgrade: %r" % got)
    rest = await asyncio.wait_for(reader.read(), 3)
    if rest:
        raise SystemExit("bytes after the close: %r" % rest[:40])
    print("pong and close reply in %.3f s, then the end" % (time.time() - start))


async def keepalive(port, path, secs):
    import websockets
    url = "ws://127.0.0.1:%d%s" % (port, path)
    videos = 0
    start = time.time()
    async with websockets.connect(url, max_size=None, ping_interval=2, ping_timeout=2) as ws:
        while time.time() - start < secs:
            try:
                m = await asyncio.wait_for(ws.recv(), timeout=max(0.1, secs - (time.time() - start)))
            except asyncio.TimeoutError:
                break
            if isinstance(m, bytes) and len(m) > 11 and m[0] == 9:
                videos += 1
    print(videos)


case = sys.argv[1]
if case == "churn":
    asyncio.run(churn(int(sys.argv[2]), int(sys.argv[3])))
elif case == "early":
    asyncio.run(early(int(sys.argv[2])))
else:
    asyncio.run(keepalive(int(sys.argv[2]), sys.argv[3], float(sys.argv[4])))
