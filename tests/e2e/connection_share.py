"""One address against a door's share, and two doors flooded at once under a small descriptor limit.

  connection_share.py <ports.json>

  share    SHARE_COUNT (300; the issue's figure is 10,100) silent RTMP connections from 127.0.0.2:
           at most the per-address share stays open, the rest is closed at accept, and meanwhile
           ffmpeg (from 127.0.0.1) plays the test stream; the same for RTSP recorders from
           127.0.0.4 (ANNOUNCE, SETUP, RECORD, then silence). When they are gone the log has
           grown by at most LOG_BYTES.
  doors    RTMP and RTSP each flooded to just below their (lowered) caps from many addresses:
           GET /api/ and an RTMP handshake answer within 1 s, the server's descriptors stay below
           its limit, and connections past the RTMP cap are closed at accept.

Loopback only; counts and waits bounded. Prints one line per check; exit 1 on a failure.
"""
import asyncio
import json
import os
import struct
import subprocess
import sys
import time

SHARE_COUNT = int(os.environ.get("SHARE_COUNT", "300"))
RECORDERS = int(os.environ.get("SHARE_RECORDERS", "150"))
LOG_BYTES = int(os.environ.get("SHARE_LOG_BYTES", "8192"))
failures = []


def result(name, ok, text):
    print("%-8s %-4s %s" % (name, "ok" if ok else "FAIL", text), flush=True)
    if not ok:
        failures.append(name)


def rss_kb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


async def tcp_open(port, source):
    return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 10)


async def closed_within(reader, secs):
    try:
        d = await asyncio.wait_for(reader.read(65536), secs)
        while d:
            d = await asyncio.wait_for(reader.read(65536), secs)
        return True
    except asyncio.TimeoutError:
        return False
    except (ConnectionError, OSError):
        return True


def drop(w):
    try:
        w.transport.abort()
    except Exception:
        pass


async def silent_flood(port, sources, count, after=None):
    """`count` connections spread over `sources`, each then silent; returns (held, closed at once)."""
    sem = asyncio.Semaphore(200)
    opened, errors = [], [0]

    async def one(i):
        async with sem:
            try:
                opened.append(await tcp_open(port, sources[i % len(sources)]))
            except Exception:
                errors[0] += 1

    await asyncio.gather(*(one(i) for i in range(count)))
    # Closed at accept: closed within a second of the last connect.
    closed = await asyncio.gather(*(closed_within(r, 1.0) for r, _ in opened))
    held = [c for c, x in zip(opened, closed) if not x]
    for c, x in zip(opened, closed):
        if x:
            drop(c[1])
    return held, sum(closed), errors[0]


def rtmp_c0c1():
    return b"\x03" + struct.pack(">II", 0, 0) + os.urandom(1528)


async def probe_rtmp(port):
    t0 = time.monotonic()
    r, w = await tcp_open(port, "127.0.0.1")
    try:
        w.write(rtmp_c0c1())
        got = b""
        while len(got) < 1 + 1536 * 2:
            d = await asyncio.wait_for(r.read(65536), 1 - (time.monotonic() - t0))
            if not d:
                raise ConnectionError("closed")
            got += d
    finally:
        drop(w)
    return time.monotonic() - t0


async def probe_api(port):
    t0 = time.monotonic()
    r, w = await tcp_open(port, "127.0.0.1")
    try:
        w.write(b"GET /api/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 1 - (time.monotonic() - t0))
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(head[:30])
    finally:
        drop(w)
    return time.monotonic() - t0


def rtsp(method, url, cseq, extra="", body=b""):
    head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s" % (method, url, cseq, extra)
    if body:
        head += "Content-Type: application/sdp\r\nContent-Length: %d\r\n" % len(body)
    return (head + "\r\n").encode() + body


SDP = (b"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       b"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n")


async def record_then_silence(port, i):
    url = "rtsp://127.0.0.1:%d/share/rec%d" % (port, i)

    async def go(r, w):
        for cseq, msg in enumerate((rtsp("ANNOUNCE", url, 1, body=SDP),
                                    rtsp("SETUP", url + "/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
                                    None), 1):
            if msg is None:
                session = ""
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"session:"):
                        session = line.split(b":", 1)[1].split(b";")[0].strip().decode()
                msg = rtsp("RECORD", url, 3, "Session: %s\r\n" % session)
            w.write(msg)
            head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 5)
            if not head.startswith(b"RTSP/1.0 200"):
                raise RuntimeError(head[:40])
    return go


async def main():
    ports = json.load(open(sys.argv[1]))
    pid, log_path = ports["pid"], ports["log"]
    rtmp_port, rtsp_port, http_port = ports["rtmp"], ports["rtsp"], ports["http"]
    share, cap, limit = ports["share"], ports["cap"], ports["limit"]

    # ---- one address against the share, while another plays
    log0 = os.path.getsize(log_path)
    rss0 = rss_kb(pid)
    play = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "5000000", "-i",
                             "rtmp://127.0.0.1:%d/live/share" % rtmp_port, "-t", "4", "-progress", "pipe:1", "-f", "null", "-"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    t0 = time.monotonic()
    held, refused, errors = await silent_flood(rtmp_port, ["127.0.0.2"], SHARE_COUNT)
    rss_held = rss_kb(pid)
    try:
        out, _ = play.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        play.kill()
        out, _ = play.communicate()
    frames = max([int(l.split("=")[1]) for l in out.splitlines() if l.startswith("frame=")] or [0])
    ok = len(held) <= share and len(held) >= share - 2 and refused >= SHARE_COUNT - share - errors and frames >= 50
    result("share", ok, "%d silent RTMP connections from 127.0.0.2 in %.1f s: %d held (share %d), %d closed at accept, "
           "%d not connected; ffmpeg from 127.0.0.1 played %d frames meanwhile; RSS %+d KB (%.1f KB per held connection)" % (
               SHARE_COUNT, time.monotonic() - t0, len(held), share, refused, errors, frames, rss_held - rss0,
               (rss_held - rss0) / max(1, len(held))))
    # The held ones are closed by the handshake deadline.
    closed = await asyncio.gather(*(closed_within(r, 10) for r, _ in held))
    for _, w in held:
        drop(w)
    result("share", all(closed), "%d of %d held connections closed by the handshake deadline" % (sum(closed), len(held)))

    # RTSP recorders that go silent after RECORD, from one address.
    recs = []
    for i in range(RECORDERS):
        recs.append(await record_then_silence(rtsp_port, i))
    t0 = time.monotonic()
    sem = asyncio.Semaphore(100)
    held_rec, refused_rec = [], [0]

    async def rec(i):
        async with sem:
            try:
                r, w = await tcp_open(rtsp_port, "127.0.0.4")
                await recs[i](r, w)
                held_rec.append((r, w))
            except Exception:
                refused_rec[0] += 1

    await asyncio.gather(*(rec(i) for i in range(RECORDERS)))
    closed = await asyncio.gather(*(closed_within(r, 15) for r, _ in held_rec))
    for _, w in held_rec:
        drop(w)
    result("share", len(held_rec) <= ports["rtsp_share"] and all(closed),
           "%d RTSP recorders from 127.0.0.4 (ANNOUNCE, SETUP, RECORD, then silence): %d recording (share %d), "
           "%d refused, all closed by the session time-out: %s" % (
               RECORDERS, len(held_rec), ports["rtsp_share"], refused_rec[0], all(closed)))
    await asyncio.sleep(1)
    grown = os.path.getsize(log_path) - log0
    with open(log_path, "rb") as f:
        f.seek(log0)
        kinds, ours = {}, 0
        for line in f.read().decode(errors="replace").splitlines():
            k = "".join("N" if c.isdigit() else c for c in line[28:])[:90]
            kinds[k] = kinds.get(k, 0) + 1
            if " plugin_rtmp::" in line or " plugin_rtsp::" in line or " ostrivel::sdk" in line:
                ours += len(line) + 1
    for k, n in sorted(kinds.items(), key=lambda kv: -kv[1])[:12]:
        print("  log: %5d x %s" % (n, k))
    # The stream events of the recorders that were admitted (published, unpublished) are the
    # stream hooks' lines, not the doors'; they are shown above and not counted here.
    result("log", ours <= LOG_BYTES, "the log grew by %d bytes (%d of them the RTMP and RTSP doors' lines) for %d RTMP "
           "and %d RTSP connections from two addresses (at most %d)" % (grown, ours, SHARE_COUNT, RECORDERS, LOG_BYTES))

    # ---- two doors flooded at once, to just below their caps
    per = max(1, share - 8)
    n = cap - 10
    sources = ["127.0.2.%d" % (1 + i) for i in range((n + per - 1) // per)]
    t0 = time.monotonic()
    (h1, r1, e1), (h2, r2, e2) = await asyncio.gather(silent_flood(rtmp_port, sources, n),
                                                     silent_flood(rtsp_port, sources, n))
    fd_peak = fds(pid)
    api, hs, misses = [], [], []
    for _ in range(3):
        for name, probe, port, into in (("/api/", probe_api, http_port, api), ("RTMP", probe_rtmp, rtmp_port, hs)):
            try:
                into.append(await probe(port))
            except Exception as e:
                misses.append("%s: %s" % (name, type(e).__name__))
    # Past the RTMP cap from fresh addresses: each is closed at accept, or an older connection
    # that has sent nothing gives way to it; the door holds no more than its cap either way.
    extra, extra_refused, _ = await silent_flood(rtmp_port, ["127.0.3.%d" % (1 + i) for i in range(4)], 30)
    gave_way = sum(1 for x in await asyncio.gather(*(closed_within(r, 1.0) for r, _ in h1)) if x)
    for _, w in h1 + h2 + extra:
        drop(w)
    ok = not misses and len(h1) >= n - 2 and len(h2) >= n - 2 and fd_peak < limit and \
        len(h1) - gave_way + len(extra) <= cap + 2
    result("doors", ok, "RTMP and RTSP flooded at once from %d addresses in %.1f s: %d and %d held (caps %d), %d/%d "
           "closed at accept; descriptors %d of %d; /api/ %s s, RTMP handshake %s s%s; %d past the RTMP cap: %d closed at accept" % (
               len(sources), time.monotonic() - t0, len(h1), len(h2), cap, r1, r2, fd_peak, limit,
               "/".join("%.2f" % x for x in api), "/".join("%.2f" % x for x in hs),
               ("; missed: " + ", ".join(misses)) if misses else "", 30, extra_refused) +
           ", %d older silent ones gave way" % gave_way)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
