"""Clients of the gRPC door that hold calls without reading: (1) connections that open calls with
a huge window and never read a byte must leave the server's RSS within a bound and be closed by
the keepalive; (2) connections holding 100 silent calls each get at most the waiting-calls share
of their address, the rest refused at once. grpcio is served meanwhile."""
import asyncio, json, os, socket, struct, sys, time

P = json.load(open(sys.argv[1])); PID = P["pid"]; PORT = P["grpc"]
SHARE = P["share"]
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(t, f, s, p=b""):
    return struct.pack(">I", len(p))[1:] + bytes([t, f]) + struct.pack(">I", s) + p


def lit(n, v):
    return b"\x00" + bytes([len(n)]) + n + bytes([len(v)]) + v


def head(path):
    return (b"\x83\x86" + lit(b":path", path) + lit(b":authority", b"127.0.0.1:%d" % PORT) +
            lit(b"content-type", b"application/grpc") + lit(b"te", b"trailers"))


def rss_mb():
    with open("/proc/%d/status" % PID) as f:
        return int(f.read().split("VmRSS:")[1].split()[0]) // 1024


def grpcio_ok():
    import grpc
    ch = grpc.insecure_channel("127.0.0.1:%d" % PORT, options=[("grpc.use_local_subchannel_pool", 1)])
    try:
        return ch.unary_unary("/global.api/GetConfig")(b"", timeout=5) == b"\x12\x07success"
    except Exception:
        return False
    finally:
        ch.close()


async def connect(src):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((src, 0))
    s.setblocking(False)
    await asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", PORT))
    return s


def closed(s):
    try:
        s.send(frame(6, 0, 0, b"\0" * 8))
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


async def non_readers(n=8, secs=5, wait=20):
    loop = asyncio.get_running_loop()
    start = rss_mb(); peak = start
    conns = [await connect("127.0.0.%d" % (2 + i % 4)) for i in range(n)]
    t0 = time.monotonic()
    call = lambda sid: frame(1, 4, sid, head(b"/global.api/TaskTree")) + frame(0, 1, sid, b"\0" * 5)

    async def flood(s):
        await loop.sock_sendall(s, PREFACE + frame(4, 0, 0, struct.pack(">HI", 4, 0x7fffffff)))
        sid = 1
        while time.monotonic() - t0 < secs:
            chunk = b"".join(call(sid + 2 * k) for k in range(50))
            sid += 100
            try:
                await asyncio.wait_for(loop.sock_sendall(s, chunk), 1)
            except asyncio.TimeoutError:
                return

    async def sample():
        nonlocal peak
        while time.monotonic() - t0 < secs + wait:
            peak = max(peak, rss_mb())
            await asyncio.sleep(0.2)
    sampler = asyncio.ensure_future(sample())
    await asyncio.gather(*(flood(s) for s in conns))
    served = await asyncio.to_thread(grpcio_ok)
    ended = None
    while time.monotonic() - t0 < secs + wait:
        if all(closed(s) for s in conns):
            ended = time.monotonic() - t0
            break
        await asyncio.sleep(0.5)
    await sampler
    for s in conns:
        s.close()
    return start, peak, served, ended


async def silent_calls(addresses=3, per=10):
    loop = asyncio.get_running_loop()
    conns = []
    for a in range(addresses):
        for _ in range(per):
            s = await connect("127.0.1.%d" % (a + 1))
            await loop.sock_sendall(s, PREFACE + frame(4, 0, 0) +
                                    b"".join(frame(1, 4, 1 + 2 * k, head(b"/global.api/GetConfig")) for k in range(100)))
            conns.append(s)
    await asyncio.sleep(2)
    refused = 0
    for s in conns:
        buf = b""
        try:
            while True:
                d = s.recv(1 << 16, socket.MSG_DONTWAIT)
                if not d:
                    break
                buf += d
        except (BlockingIOError, OSError):
            pass
        while len(buf) >= 9:
            n = int.from_bytes(buf[:3], "big")
            if buf[3] == 1 and buf[4] & 1:
                refused += 1
            buf = buf[9 + n:]
    served = await asyncio.to_thread(grpcio_ok)
    for s in conns:
        s.close()
    return addresses * per * 100, refused, served


async def main():
    fails = 0
    start, peak, served, ended = await non_readers()
    ok = peak - start < 150 and served and ended is not None
    print("%s non-readers: RSS %d MB, peak %d MB; grpcio meanwhile: %s; all closed at %s s" % (
        "ok  " if ok else "FAIL", start, peak, served, ended and round(ended, 1)))
    fails += not ok
    total, refused, served = await silent_calls()
    want = total - 3 * SHARE
    ok = refused == want and served
    print("%s silent calls: %d opened from 3 addresses, %d refused at once (want %d, a share of %d each); grpcio: %s" % (
        "ok  " if ok else "FAIL", total, refused, want, SHARE, served))
    fails += not ok
    sys.exit(1 if fails else 0)

asyncio.run(main())
