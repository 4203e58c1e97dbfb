"""Full doors give way from the address that holds the most, never from a client holding less.

  give_way.py <ports.json> [check...]   (the functions' names: all by default)

  http            12 addresses keep half request heads open past the HTTP cap, each reopened
                  20 ms after the server closes it: a Python http.client keep-alive client from
                  another address, connected before, asks once a second on its one connection and
                  is answered 10 of 10.
  http_trickle    11 addresses hold the HTTP cap with bodies that trickle: `POST /nothing/here`
                  of 25 bytes sent one a second, the last going out with the next pipelined head,
                  each connection reopened when the server closes it. From other addresses, with
                  the login on: curl's `GET /api/`, the admin's configuration save (stored, as the
                  database shows), ffprobe over HTTP-FLV and an HLS playlist fetch are each
                  answered within 2 s, 10 of 10 (test_give_way_http_trickle.sh).
  http_long       10 addresses hold the HTTP cap of 300 with long-lived replies: 27 room members
                  each that joined and then only answer pings, and 3 event streams each (with the
                  login on: 3 bodies at 1,200 B/s from each of 10 other addresses instead), each
                  coming back when closed: curl's `GET /api/`, the admin's configuration save,
                  ffprobe over HTTP-FLV and a room join from other addresses are answered within
                  2 s, 10 of 10, and once the streams end the members made to give way join their
                  rooms again, none refused (test_give_way_http_long.sh).
  gb_records      11 addresses x 30 keep-alive connections repeat `GET /gb28181/api/devices/<id>/
                  records` of a registered device that never answers: curl's `GET /api/` from
                  another address is answered within 2 s, 10 of 10 (test_give_way_http_long.sh).
  rtsp_describe   11 addresses fill the RTSP cap, each connection sending one DESCRIBE of the
                  live stream and then nothing: ffprobe and ffmpeg from another address read the
                  stream, each within 2 s, 3 times each.
  rtsp_setup      the same with DESCRIBE and an interleaved SETUP never played, then a
                  GET_PARAMETER every 2 s: the new players play as above; the sessions kept alive
                  with their own Session id stay past the session time-out, while those of five
                  addresses (over UDP) whose keep-alives name another session end one time-out
                  after SETUP.
  rtsp_slow       10 addresses of interleaved players that take 1 KiB/s fill the RTSP cap: a new ffmpeg
                  player from another address plays within 5 s once they have fallen behind, each
                  holds at most 1 MiB of server-side Send-Q (ss), and a fast ffmpeg player of the
                  same stream keeps up (speed 0.9x or more).
  rtmp_handshake  10 addresses keep partial handshakes open past the RTMP cap, each reopened 20 ms
                  after it closes: 5 of 5 new ffmpeg players receive video, a new ffmpeg publisher
                  publishes (a player of its stream receives video), and a client pausing 5 s
                  between `connect` and `play` (rtmp_peer.py) is not closed and then plays.
  rtmp_absent     5 addresses fill the RTMP cap with plays of a stream nobody publishes: the same
                  5 new players and the new publisher play.
  rtmp_slow       10 addresses fill the RTMP cap with players of the live stream that each read
                  1 KiB a second (reopened when closed): the same 5 new players and the new
                  publisher play, the slow players being "not playing".
  sip             11 addresses fill the SIP-over-TCP cap, one OPTIONS on each connection:
                  a Python camera from another address registers over TCP, 3 of 3 within 2 s.
  sip_devices     11 addresses fill the SIP-over-TCP cap, each connection registering a device id
                  of its own without a password (and coming back 50 ms after a close): a Python
                  camera from another address registers over TCP, 3 of 3 within 2 s, and its
                  INVITE brings media an ffmpeg RTMP reader plays.
  grpc_handshake  10 addresses keep partial HTTP/2 prefaces open past the gRPC cap, each
                  reopened 20 ms after the server closes it: a grpcio channel from another
                  address, connected before, calls once every 1.5 s and is answered 10 of 10.
  grpc_waiting    11 addresses fill the gRPC cap with connections that each keep one call open
                  without its message, opening the next when the server ends one: a new grpcio
                  channel from another address is answered within 1 s, 10 of 10.

The gRPC checks run (with grpcio) when the ports file names the gRPC listener, the others when it
does not (test_give_way_grpc.sh, test_give_way.sh).

Loopback only; every count and wait is bounded. Prints one line per check; exit 1 on a failure.
"""
import asyncio
import json
import os
import socket
import struct
import subprocess
import sys
import re
import tempfile
import time

from listener_bounds import drop, read_until, sip_register, tcp_open, ws_frame, ws_upgrade  # noqa: E402
from door_caps import PREFACE, call_head, h2_connect, h2_frame  # noqa: E402
import rtmp_peer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def result(name, ok, text):
    print("%-15s %-4s %s" % (name, "ok" if ok else "FAIL", text), flush=True)
    if not ok:
        failures.append(name)


class Flood:
    """`per` connections from each of `sources`; each says what `speak` says, then waits for the
    server to close it (running `keep` every `every` s meanwhile) and, with `reopen`, comes back
    that many seconds later. Notes each connection's end (seconds after its `speak`)."""

    def __init__(self, port, sources, per, speak, reopen=None, keep=None, every=2.0):
        self.port, self.sources, self.per = port, sources, per
        self.speak, self.reopen, self.keep, self.every = speak, reopen, keep, every
        self.stop = asyncio.Event()
        self.opened = self.refused = self.open_now = 0
        self.lives = []  # (seconds from speaking to the server's close, or None when we stopped)
        self.ends = []   # (source, seconds from speaking to the server's close)
        self.open_from = {}  # source -> connections that have spoken and are open now
        self.tasks = []

    def start(self):
        self.tasks = [asyncio.ensure_future(self.holder(s)) for s in self.sources for _ in range(self.per)]

    async def holder(self, source):
        while not self.stop.is_set():
            try:
                r, w = await asyncio.wait_for(tcp_open(self.port, source), 5)
            except Exception:
                await asyncio.sleep(self.reopen or 0.05)
                if self.reopen is None:
                    return
                continue
            self.opened += 1
            spoke = None
            try:
                await asyncio.wait_for(self.speak(r, w), 5)
                spoke = time.monotonic()
                self.open_now += 1
                self.open_from[source] = self.open_from.get(source, 0) + 1
                next_keep = spoke + self.every
                while not self.stop.is_set():
                    try:
                        d = await asyncio.wait_for(r.read(65536), 0.2)
                        if not d:
                            break
                    except asyncio.TimeoutError:
                        pass
                    if self.keep and time.monotonic() >= next_keep:
                        self.keep(w)
                        next_keep += self.every
            except Exception:
                pass
            finally:
                drop(w)
                if spoke is not None:
                    self.open_now -= 1
                    self.open_from[source] -= 1
            if spoke is None:
                self.refused += 1
            elif not self.stop.is_set():
                self.lives.append(time.monotonic() - spoke)
                self.ends.append((source, self.lives[-1]))
            if self.reopen is None:
                return
            await asyncio.sleep(self.reopen)

    async def end(self):
        self.stop.set()
        await asyncio.gather(*self.tasks, return_exceptions=True)


async def run(cmd, timeout):
    """(exit status, seconds, stdout) of a peer, killed past `timeout`."""
    t0 = time.monotonic()
    p = await asyncio.create_subprocess_exec(*cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=subprocess.STDOUT)
    try:
        out, _ = await asyncio.wait_for(p.communicate(), timeout)
    except asyncio.TimeoutError:
        p.kill()
        out, _ = await p.communicate()
        return -9, time.monotonic() - t0, out.decode(errors="replace")
    return p.returncode, time.monotonic() - t0, out.decode(errors="replace")


def ffmpeg_play(url, frames=10, rtsp=False):
    return (["ffmpeg", "-nostdin", "-v", "error"] + (["-rtsp_transport", "tcp"] if rtsp else []) +
            ["-i", url, "-frames:v", str(frames), "-f", "null", "-"])


def ffprobe(url, rtsp=False):
    return (["ffprobe", "-v", "error"] + (["-rtsp_transport", "tcp"] if rtsp else []) +
            ["-show_entries", "stream=codec_name", "-of", "csv=p=0", url])


def peer_play(port, stream, seconds, pause=0, source="127.0.0.1"):
    return ["/usr/bin/python3", os.path.join(HERE, "rtmp_peer.py"), "play", "127.0.0.1", str(port), "live", stream,
            str(seconds), str(pause), source]


def video_messages(out):
    return sum(1 for line in out.splitlines() if line.startswith("msg 9 "))


# ---- HTTP

async def http(p):
    port, cap = p["http"], p["http_cap"]
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3, source_address=("127.0.0.70", 0))

    def ask():
        conn.request("GET", "/api/", headers={"Host": "127.0.0.1:%d" % port})
        reply = conn.getresponse()
        reply.read()
        return reply.status

    loop = asyncio.get_running_loop()
    first = await loop.run_in_executor(None, ask)

    async def half_head(r, w):
        w.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")

    flood = Flood(port, ["127.0.9.%d" % (1 + i) for i in range(12)], 6, half_head, reopen=0.02)
    flood.start()
    await asyncio.sleep(1.5)
    answered, misses = 0, []
    for _ in range(10):
        try:
            status = await loop.run_in_executor(None, ask)
            answered += status == 200
        except Exception as e:
            misses.append(type(e).__name__)
            conn.close()  # the next request opens a new connection
        await asyncio.sleep(1)
    await flood.end()
    conn.close()
    ok = first == 200 and answered == 10 and flood.opened > cap
    result("http", ok, "%d half heads from 12 addresses (cap %d), reopened: keep-alive GET /api/ once a second "
           "answered %d of 10%s" % (flood.opened, cap, answered,
                                    " (missed: %s)" % ", ".join(sorted(set(misses))) if misses else ""))


async def http_trickle(p):
    port, cap = p["http"], p["http_cap"]
    trickle_head = b"POST /nothing/here HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 25\r\n\r\n"
    sent = {}  # bytes of the body in progress, per connection

    async def speak(r, w):
        w.write(trickle_head)
        sent[id(w)] = 0

    def keep(w):
        sent[id(w)] += 1
        if sent[id(w)] < 25:
            w.write(b"x")
        else:
            w.write(b"x" + trickle_head)
            sent[id(w)] = 0

    flood = Flood(port, ["127.0.11.%d" % (1 + i) for i in range(11)], cap // 10, speak, reopen=0.05, keep=keep,
                  every=1.0)
    flood.start()
    await asyncio.sleep(4)
    held = flood.open_now
    base = "http://127.0.0.1:%d" % port
    login = ["-u", "admin:%s" % p["admin_pass"]]

    def curl(source, *args):
        return ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2", "--interface", source] + \
            list(args)

    probes = {"api": 0, "save": 0, "flv": 0, "hls": 0}
    slowest = dict.fromkeys(probes, 0.0)
    misses = []
    last_chunk = None
    for i in range(10):
        chunk_size = 4096 + i
        body = json.dumps({"config": {"chunk_size": chunk_size, "tcp": {"listen_addr": "127.0.0.1:%d" % p["rtmp"]}},
                           "persistent": True})
        asks = {
            "api": (curl("127.0.0.71", *login, base + "/api/"), "200"),
            "save": (curl("127.0.0.72", *login, "-X", "PUT", "-H", "Content-Type: application/json", "--data", body,
                          base + "/api/config/rtmp"), "200"),
            "flv": (["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                     p["flv_url"]], "h264"),
            "hls": (curl("127.0.0.74", p["hls_url"]), "200"),
        }
        for name, (cmd, want) in asks.items():
            rc, took, out = await run(cmd, 4)
            slowest[name] = max(slowest[name], took)
            if rc == 0 and want in out and took <= 2.0:
                probes[name] += 1
                if name == "save":
                    last_chunk = chunk_size
            else:
                misses.append("%s %d in %.1f s %s" % (name, rc, took, out.strip()[:40]))
        await asyncio.sleep(0.5)
    await flood.end()
    stored = subprocess.run(["sqlite3", p["db"], "SELECT config_value FROM config_items WHERE config_key='plugin.rtmp'"],
                            capture_output=True, text=True).stdout
    saved = last_chunk is not None and ('chunk_size:%d' % last_chunk) in stored.replace(" ", "")
    ok = all(v == 10 for v in probes.values()) and held >= cap - 10 and saved
    result("http_trickle", ok, "%d connections from 11 addresses (cap %d, %d holding) trickling pipelined bodies: "
           "answered within 2 s %s (slowest %s), save stored %s%s" % (
               flood.opened, cap, held, ", ".join("%s %d of 10" % kv for kv in probes.items()),
               ", ".join("%s %.2f s" % kv for kv in slowest.items()), saved,
               " (missed: %s)" % "; ".join(misses[:6]) if misses else ""))


async def ws_frames(r, w, on_text):
    """Reads the server's frames until it closes: pings are answered with their pong, texts are
    given to `on_text`."""
    buf = b""
    while True:
        d = await r.read(65536)
        if not d:
            return
        buf += d
        while len(buf) >= 2:
            op, n, at = buf[0] & 0x0F, buf[1] & 0x7F, 2
            if n == 126:
                if len(buf) < 4:
                    break
                n, at = struct.unpack(">H", buf[2:4])[0], 4
            elif n == 127:
                if len(buf) < 10:
                    break
                n, at = struct.unpack(">Q", buf[2:10])[0], 10
            if len(buf) < at + n:
                break
            payload, buf = buf[at:at + n], buf[at + n:]
            if op == 0x9:
                w.write(ws_frame(0xA, payload))
            elif op == 0x1:
                on_text(payload)
            elif op == 0x8:
                return


async def http_long(p):
    """10 addresses hold the HTTP cap with room members that joined and then only answer pings (and
    say a room "ping" every 15 s), 27 each, and with 3 event streams each (with the login on, 3
    bodies sent at 1,200 B/s from each of 10 other addresses instead); every holder comes back
    0.3 s after the server closes it, a member with its own user id. From other addresses: curl's
    `GET /api/`, the admin's configuration save, ffprobe over HTTP-FLV and a room join of a
    WebSocket client are answered within 2 s, 10 of 10; once the streams end, the members made to
    give way join their rooms again, none refused."""
    port, cap = p["http"], p["http_cap"]
    login = "admin_pass" in p
    stop = asyncio.Event()
    stats = {"joined": 0, "gave_way": 0, "rejoined": 0, "refused_rejoin": 0, "open": 0}

    async def member(source, uid):
        lost = False
        while not stop.is_set():
            try:
                r, w = await asyncio.wait_for(tcp_open(port, source), 5)
            except Exception:
                await asyncio.sleep(0.3)
                continue
            joined = [False]
            try:
                w.write(ws_upgrade("/room/long%s?type=meeting" % source.split(".")[-1], port))
                head = await asyncio.wait_for(read_until(r, b"\r\n\r\n"), 5)
                if not head.startswith(b"HTTP/1.1 101"):
                    raise ConnectionError("no upgrade")
                w.write(ws_frame(1, json.dumps({"type": "join", "room_id": "long%s" % source.split(".")[-1],
                                                "payload": {"user_id": uid, "user_name": uid},
                                                "timestamp": "t"}).encode()))

                def on_text(t):
                    try:
                        kind = json.loads(t).get("type")
                    except Exception:
                        return
                    if kind == "room_update" and not joined[0]:  # the joiner's own answer
                        joined[0] = True
                        stats["joined"] += 1
                        stats["open"] += 1
                        if lost:
                            stats["rejoined"] += 1
                    elif kind == "error" and lost and not joined[0]:
                        stats["refused_rejoin"] += 1

                async def say_ping():
                    while True:
                        await asyncio.sleep(15)
                        w.write(ws_frame(1, b'{"type":"ping","room_id":"x","timestamp":"t"}'))

                pinger = asyncio.ensure_future(say_ping())
                try:
                    reading = asyncio.ensure_future(ws_frames(r, w, on_text))
                    waiter = asyncio.ensure_future(stop.wait())
                    await asyncio.wait([reading, waiter], return_when=asyncio.FIRST_COMPLETED)
                    reading.cancel()
                    waiter.cancel()
                finally:
                    pinger.cancel()
            except Exception:
                pass
            finally:
                drop(w)
                if joined[0]:
                    stats["open"] -= 1
            if joined[0] and not stop.is_set():
                stats["gave_way"] += 1
                lost = True
            await asyncio.sleep(0.3)

    async def stream_or_body(source, i, stop):
        while not stop.is_set():
            try:
                r, w = await asyncio.wait_for(tcp_open(port, source), 5)
            except Exception:
                await asyncio.sleep(0.3)
                continue
            try:
                if login:
                    w.write(b"POST /nothing/here HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n")
                    while not stop.is_set():
                        w.write(b"x" * 120)
                        await w.drain()
                        await asyncio.sleep(0.1)
                        if r.at_eof():
                            break
                else:
                    w.write(b"GET /api/summary/sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
                    while not stop.is_set():
                        d = await r.read(65536)
                        if not d:
                            break
            except Exception:
                pass
            finally:
                drop(w)
            await asyncio.sleep(0.3)

    sources = ["127.0.12.%d" % (1 + i) for i in range(10)]
    tasks = [asyncio.ensure_future(member(s, "m%s-%d" % (s.split(".")[-1], k))) for s in sources for k in range(27)]
    others = ["127.0.13.%d" % (1 + i) for i in range(10)] if login else sources
    streams_stop = asyncio.Event()
    streams = [asyncio.ensure_future(stream_or_body(s, k, streams_stop)) for s in others for k in range(3)]

    async def room_probe(i):
        """A member from another address joins a room of its own: "join" answered, seconds."""
        t0 = time.monotonic()
        r, w = await tcp_open(port, "127.0.0.73")
        try:
            w.write(ws_upgrade("/room/probe%d?type=meeting" % i, port))
            head = await read_until(r, b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 101"):
                raise ConnectionError(head.split(b"\r\n", 1)[0].decode(errors="replace"))
            w.write(ws_frame(1, json.dumps({"type": "join", "room_id": "probe%d" % i,
                                            "payload": {"user_id": "p%d" % i, "user_name": "p"},
                                            "timestamp": "t"}).encode()))
            got = asyncio.get_running_loop().create_future()

            def on_text(t):
                try:
                    kind = json.loads(t).get("type")
                except Exception:
                    return
                if not got.done() and kind in ("room_update", "error"):
                    got.set_result(kind)
            reading = asyncio.ensure_future(ws_frames(r, w, on_text))
            try:
                kind = await asyncio.wait_for(got, 2)
            finally:
                reading.cancel()
            if kind != "room_update":
                raise ConnectionError(kind)
            return time.monotonic() - t0
        finally:
            drop(w)
    # A room that 27 members have just joined is busy for a while with what it tells them (the
    # member lists, each arrival): its members earn their places until that has lapsed.
    await asyncio.sleep(12)
    held = stats["open"]
    base = "http://127.0.0.1:%d" % port
    auth = ["-u", "admin:%s" % p["admin_pass"]] if login else []

    def curl(source, *args):
        return ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2", "--interface", source] + \
            list(args)

    probes = {"api": 0, "save": 0, "flv": 0, "room": 0}
    slowest = dict.fromkeys(probes, 0.0)
    misses = []
    for i in range(10):
        body = json.dumps({"config": {"chunk_size": 4096 + i, "tcp": {"listen_addr": "127.0.0.1:%d" % p["rtmp"]}},
                           "persistent": True})
        asks = {
            "api": (curl("127.0.0.71", *auth, base + "/api/"), "200"),
            "save": (curl("127.0.0.72", *auth, "-X", "PUT", "-H", "Content-Type: application/json", "--data", body,
                          base + "/api/config/rtmp"), "200"),
            "flv": (["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                     p["flv_url"]], "h264"),
        }
        for name, (cmd, want) in asks.items():
            rc, took, out = await run(cmd, 4)
            slowest[name] = max(slowest[name], took)
            if rc == 0 and want in out and took <= 2.0:
                probes[name] += 1
            else:
                misses.append("%s %d in %.1f s %s" % (name, rc, took, out.strip()[:40]))
        try:
            took = await asyncio.wait_for(room_probe(i), 4)
            slowest["room"] = max(slowest["room"], took)
            probes["room"] += took <= 2.0
        except Exception as e:
            misses.append("room %s" % (str(e)[:40] or type(e).__name__))
        await asyncio.sleep(0.2)
    # The streams end: the members that gave way come back into the places they leave.
    streams_stop.set()
    await asyncio.gather(*streams, return_exceptions=True)
    await asyncio.sleep(4)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    ok = (all(v == 10 for v in probes.values()) and held >= 200 and stats["gave_way"] > 0 and
          stats["rejoined"] > 0 and stats["refused_rejoin"] == 0)
    result("http_long", ok, "login %s: %d room members joined from 10 addresses (cap %d, %d holding), %s: answered "
           "within 2 s %s (slowest %s); %d members gave way, %d joined again, %d refused%s" % (
               "on" if login else "off", stats["joined"], cap, held,
               "30 bodies at 1,200 B/s" if login else "30 event streams",
               ", ".join("%s %d of 10" % kv for kv in probes.items()),
               ", ".join("%s %.2f s" % kv for kv in slowest.items()), stats["gave_way"], stats["rejoined"],
               stats["refused_rejoin"], " (missed: %s)" % "; ".join(misses[:6]) if misses else ""))


async def gb_records(p):
    port, cap = p["http"], p["http_cap"]
    device = "34020000001320000077"
    sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sip.bind(("127.0.0.1", 0))
    sip.settimeout(3)
    sip.sendto(sip_register(device, 1, sip.getsockname()[1]), ("127.0.0.1", p["sip"]))
    try:
        registered = b" 200 " in sip.recv(65536).split(b"\r\n", 1)[0]
    except OSError:
        registered = False
    # From here the device never answers: what the server sends it is left unread.
    stop = asyncio.Event()
    answers = {}
    ask = ("GET /gb28181/api/devices/%s/records HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % device).encode()

    async def asker(source):
        while not stop.is_set():
            try:
                r, w = await asyncio.wait_for(tcp_open(port, source), 5)
            except Exception:
                await asyncio.sleep(0.2)
                continue
            try:
                while not stop.is_set():
                    w.write(ask)
                    head = await read_until(r, b"\r\n\r\n")
                    status = head.split(b" ", 2)[1].decode()
                    n = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                    rest = head.split(b"\r\n\r\n", 1)[1]
                    while len(rest) < n:
                        rest += await r.read(65536)
                    answers[status] = answers.get(status, 0) + 1
                    await asyncio.sleep(0.1)
            except Exception:
                pass
            finally:
                drop(w)
            await asyncio.sleep(0.2)

    tasks = [asyncio.ensure_future(asker("127.0.14.%d" % (1 + i))) for i in range(11) for _ in range(30)]
    await asyncio.sleep(4)
    answered, slowest, misses = 0, 0.0, []
    for _ in range(10):
        rc, took, out = await run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                                   "--interface", "127.0.0.71", "http://127.0.0.1:%d/api/" % port], 4)
        slowest = max(slowest, took)
        if rc == 0 and out.strip() == "200" and took <= 2.0:
            answered += 1
        else:
            misses.append("%d in %.1f s %s" % (rc, took, out.strip()[:20]))
        await asyncio.sleep(0.5)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    sip.close()
    ok = registered and answered == 10 and answers.get("429", 0) > 0
    result("gb_records", ok, "device registered %s; 330 keep-alive connections from 11 addresses (cap %d) asking "
           "its records (answers %s): GET /api/ within 2 s %d of 10 (slowest %.2f s)%s" % (
               registered, cap, ", ".join("%s x%d" % kv for kv in sorted(answers.items())), answered, slowest,
               " (missed: %s)" % "; ".join(misses[:6]) if misses else ""))


# ---- RTSP

def rtsp_request(method, url, cseq, extra=""):
    return ("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, extra)).encode()


async def rtsp_answer(r):
    head = await read_until(r, b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    rest = head.split(b"\r\n\r\n", 1)[1]
    if len(rest) < length:
        rest += await r.readexactly(length - len(rest))
    status = int(head.split(b" ", 2)[1])
    if status != 200:
        raise RuntimeError("RTSP %d" % status)
    return head


async def rtsp_players(url, tries=3):
    """Per try, ffprobe then ffmpeg from 127.0.0.1; (plays within 2 s, tries, slowest)."""
    good, worst, notes = 0, 0.0, []
    for _ in range(tries):
        rc, took, out = await run(ffprobe(url, rtsp=True), 8)
        worst = max(worst, took)
        if rc == 0 and "h264" in out and took <= 2.0:
            good += 1
        else:
            notes.append("ffprobe %d in %.1f s %s" % (rc, took, out.strip()[:60]))
        rc, took, out = await run(ffmpeg_play(url, 10, rtsp=True), 8)
        worst = max(worst, took)
        if rc == 0 and took <= 2.0:
            good += 1
        else:
            notes.append("ffmpeg %d in %.1f s %s" % (rc, took, out.strip()[:60]))
    return good, 2 * tries, worst, notes


async def rtsp_flood(p, setup):
    port, cap, url = p["rtsp"], p["rtsp_cap"], p["rtsp_url"]
    per = max(1, cap // 10)
    sources = ["127.0.10.%d" % (1 + i) for i in range(11)]
    # Of the set-up sessions, those of the first five addresses (over UDP) send their keep-alives
    # naming a session that is not theirs: they keep nothing alive.
    strangers = set(sources[:5])

    async def speak(r, w):
        w.write(rtsp_request("DESCRIBE", url, 1, "Accept: application/sdp\r\n"))
        await rtsp_answer(r)
        if setup:
            # The strangers' media goes over UDP: a session all on its connection lives with it.
            stranger = w.get_extra_info("sockname")[0] in strangers
            transport = ("RTP/AVP;unicast;client_port=%d-%d" % (40000, 40001) if stranger else
                         "RTP/AVP/TCP;unicast;interleaved=0-1")
            w.write(rtsp_request("SETUP", url + "/trackID=0", 2, "Transport: %s\r\n" % transport))
            head = await rtsp_answer(r)
            session = head.split(b"Session: ", 1)[1].split(b";", 1)[0].split(b"\r", 1)[0].decode()
            w.keep_session = "0" * len(session) if stranger else session

    cseq = [10]

    def keep(w):
        cseq[0] += 1
        w.write(rtsp_request("GET_PARAMETER", url, cseq[0], "Session: %s\r\n" % w.keep_session))

    flood = Flood(port, sources, per, speak, keep=keep if setup else None)
    t0 = time.monotonic()
    flood.start()
    await asyncio.sleep(2)
    held = flood.open_now
    good, tries, worst, notes = await rtsp_players(url)
    text = "%d connections from 11 addresses (cap %d) %s: new players %d of %d within 2 s (slowest %.1f s)" % (
        flood.opened, cap, "set up, never played, GET_PARAMETER every 2 s" if setup else "after one DESCRIBE", good,
        tries, worst)
    ok = good == tries and held >= cap - 2
    if setup:
        # Sessions kept alive by their own id stay (but for those the players displaced); those
        # whose keep-alives name another session end one session time-out after their SETUP.
        limit = p["rtsp_session_timeout"]
        await asyncio.sleep(max(0.0, t0 + limit + 4 - time.monotonic()))
        ends = [x for src, x in flood.ends if src in strangers and x > 3.0]
        kept_ends = [x for src, x in flood.ends if src not in strangers and x > limit - 2]
        stranger_open = sum(n for src, n in flood.open_from.items() if src in strangers)
        kept_open = sum(n for src, n in flood.open_from.items() if src not in strangers)
        kept_total = per * (len(sources) - len(strangers))
        text += ("; keep-alives naming another session: %d ended by the time-out (%d s): %s, %d still open; "
                 "kept alive by their own: %d of %d open past it, %d ended by it") % (
            len(ends), limit, "%.1f-%.1f s after SETUP" % (min(ends), max(ends)) if ends else "none", stranger_open,
            kept_open, kept_total, len(kept_ends))
        ok = (ok and len(ends) >= per * len(strangers) - 6 and stranger_open == 0 and limit - 1.5 <= min(ends) and
              max(ends) <= limit + 2.5 and not kept_ends and kept_open >= kept_total - tries)
    await flood.end()
    result("rtsp_setup" if setup else "rtsp_describe", ok, text + ("; " + "; ".join(notes[:3]) if notes else ""))


def send_queues(port):
    """The server-side Send-Q of each established connection of the listener on `port` (ss -tnm)."""
    out = subprocess.run(["ss", "-tnH", "state", "established", "( sport = :%d )" % port], capture_output=True,
                         text=True).stdout
    return [int(line.split()[1]) for line in out.splitlines() if line.strip()]


async def rtsp_slow(p):
    """10 addresses of interleaved players that take 1 KiB a second fill the RTSP cap: once they have
    fallen behind their stream, a new ffmpeg player from another address plays within 5 s, and the
    kernel holds at most 1 MiB of unsent media for each of them."""
    port, cap, url = p["rtsp"], p["rtsp_cap"], p["rtsp_url"]
    per = max(1, cap // 10)
    sources = ["127.0.11.%d" % (1 + i) for i in range(10)]
    stop = asyncio.Event()
    playing = [0]

    async def slow_player(source):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        s.bind((source, 0))
        s.setblocking(False)
        try:
            await asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", port))
            r, w = await asyncio.open_connection(sock=s, limit=1 << 16)
            w.write(rtsp_request("DESCRIBE", url, 1, "Accept: application/sdp\r\n"))
            await rtsp_answer(r)
            w.write(rtsp_request("SETUP", url + "/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"))
            head = await rtsp_answer(r)
            session = head.split(b"Session: ", 1)[1].split(b";", 1)[0].split(b"\r", 1)[0].decode()
            w.write(rtsp_request("PLAY", url, 3, "Session: %s\r\n" % session))
            playing[0] += 1
            while not stop.is_set():
                if not await r.read(1024):
                    break
                await asyncio.sleep(1)
        except Exception:
            pass
        finally:
            s.close()

    tasks = [asyncio.ensure_future(slow_player(src)) for src in sources for _ in range(per)]
    await asyncio.sleep(3)
    queues_early = send_queues(port)
    # They fall behind: the kernel's queue of each fills, then their writes outlast the window.
    await asyncio.sleep(12)
    queues = send_queues(port)
    full = len(queues)
    rc, took, out = await run(ffmpeg_play(url, 10, rtsp=True), 10)
    fast_rc, _, fast_out = await run(["ffmpeg", "-nostdin", "-v", "error", "-stats", "-rtsp_transport", "tcp", "-i", url,
                                      "-t", "6", "-f", "null", "-"], 15)
    speeds = [float(x) for x in re.findall(r"speed=\s*([0-9.]+)x", fast_out)]
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    mib = 1 << 20
    ok = (playing[0] >= cap - 2 and full >= cap - 2 and rc == 0 and took <= 5.0 and queues and
          max(queues) <= mib and sum(queues) <= len(queues) * mib and fast_rc == 0 and speeds and speeds[-1] >= 0.9)
    result("rtsp_slow", ok, "%d interleaved players from 10 addresses (cap %d) taking 1 KiB/s: server Send-Q %.1f MiB "
           "in all at 3 s, %.1f MiB at 15 s (largest %.0f KiB, %d connections); a new ffmpeg player: status %d in %.1f s; "
           "a fast one of the same stream: speed %s%s" % (
               playing[0], cap, sum(queues_early) / mib, sum(queues) / mib, max(queues or [0]) / 1024, full, rc, took,
               "%.2fx" % speeds[-1] if speeds else "unknown", "" if rc == 0 else " (" + out.strip()[:80] + ")"))


async def rtsp_describe(p):
    await rtsp_flood(p, False)


async def rtsp_setup(p):
    await rtsp_flood(p, True)


# ---- RTMP

def chunk(csid, mtype, msid, payload):
    out = bytes([csid]) + b"\x00\x00\x00" + struct.pack(">I", len(payload))[1:] + bytes([mtype]) + struct.pack("<I", msid)
    for i in range(0, max(len(payload), 1), 128):
        if i:
            out += bytes([0xC0 | csid])
        out += payload[i:i + 128]
    return out


def command(name, txn, *args, msid=0, csid=3, obj=b"\x05"):
    body = rtmp_peer.amf_str(name) + rtmp_peer.amf_num(txn) + obj + b"".join(args)
    return chunk(csid, 20, msid, body)


async def rtmp_play_absent(r, w, stream):
    w.write(b"\x03" + bytes(1536))
    got = await r.readexactly(1 + 1536 * 2)
    w.write(got[1:1537])
    w.write(command("connect", 1, obj=rtmp_peer.amf_obj({"app": "live", "tcUrl": "rtmp://127.0.0.1/live"})))
    w.write(command("createStream", 2))
    w.write(command("play", 3, rtmp_peer.amf_str(stream), msid=1, csid=8))
    await w.drain()
    await asyncio.sleep(0.3)


async def rtmp_clients(p, tag):
    """5 ffmpeg players from 127.0.0.1, a pausing rtmp_peer player, then an ffmpeg publisher and a
    player of its stream; returns (ok, text)."""
    port, stream = p["rtmp"], p["rtmp_url"]
    pausing = asyncio.ensure_future(run(peer_play(port, p["rtmp_stream"], 3, 5, "127.0.0.60"), 20))
    played, notes = 0, []
    for _ in range(5):
        rc, took, out = await run(ffmpeg_play(stream, 10), 10)
        if rc == 0:
            played += 1
        else:
            notes.append("player %d in %.1f s %s" % (rc, took, out.strip()[:60]))
    fresh = "fresh" + tag
    publisher = asyncio.ensure_future(run(
        ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "4",
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-f", "flv",
         "rtmp://127.0.0.1:%d/live/%s" % (port, fresh)], 15))
    await asyncio.sleep(1.0)
    rc, _, out = await run(peer_play(port, fresh, 2, 0, "127.0.0.61"), 10)
    fresh_video = video_messages(out)
    prc, ptook, pout = await publisher
    rc, ptook2, out = await pausing
    pause_video = video_messages(out)
    pause_end = out.strip().splitlines()[-1] if out.strip() else "nothing"
    ok = played == 5 and prc == 0 and fresh_video > 0 and pause_video > 0 and pause_end == "end timeout"
    text = ("new players %d of 5; a new publisher %s, its player got %d video messages; the client pausing 5 s "
            "between connect and play got %d video messages (%s)" % (
                played, "published" if prc == 0 else "failed (%d %s)" % (prc, pout.strip()[:60]), fresh_video,
                pause_video, pause_end))
    return ok, text + ("; " + "; ".join(notes[:3]) if notes else "")


async def rtmp_handshake(p):
    port, cap = p["rtmp"], p["rtmp_cap"]

    async def partial(r, w):
        w.write(b"\x03" + bytes(700))

    flood = Flood(port, ["127.0.11.%d" % (1 + i) for i in range(10)], p["rtmp_share"], partial, reopen=0.02)
    flood.start()
    await asyncio.sleep(1.5)
    ok, text = await rtmp_clients(p, "h")
    await flood.end()
    result("rtmp_handshake", ok and flood.opened > cap, "%d partial handshakes from 10 addresses (cap %d), reopened "
           "20 ms after each close: %s" % (flood.opened, cap, text))


async def rtmp_absent(p):
    port, cap, share = p["rtmp"], p["rtmp_cap"], p["rtmp_share"]
    n = [0]

    async def absent(r, w):
        n[0] += 1
        await rtmp_play_absent(r, w, "absent%d" % n[0])

    sources = ["127.0.12.%d" % (1 + i) for i in range(5)]
    flood = Flood(port, sources, share, absent)
    flood.start()
    await asyncio.sleep(2)
    held = flood.open_now
    ok, text = await rtmp_clients(p, "a")
    await flood.end()
    result("rtmp_absent", ok and held >= cap - 2, "%d plays of absent streams from 5 addresses (cap %d): %s" % (
        held, cap, text))


async def rtmp_slow(p):
    port, cap = p["rtmp"], p["rtmp_cap"]
    per = max(1, cap // 10)
    stop = asyncio.Event()
    held = [0]
    loop = asyncio.get_running_loop()

    async def slow(source):
        while not stop.is_set():
            w = None
            try:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
                s.bind((source, 0))
                s.setblocking(False)
                await asyncio.wait_for(loop.sock_connect(s, ("127.0.0.1", port)), 5)
                # A small stream buffer: what the reader holds stays a few KiB, the rest waits
                # in the server's socket.
                r, w = await asyncio.open_connection(sock=s, limit=4096)
                await asyncio.wait_for(rtmp_play_absent(r, w, p["rtmp_stream"]), 5)
            except Exception:
                if w:
                    drop(w)
                await asyncio.sleep(0.5)
                continue
            held[0] += 1
            try:
                while not stop.is_set():
                    if not await r.read(1024):
                        break
                    await asyncio.sleep(1)
            except Exception:
                pass
            held[0] -= 1
            drop(w)
            await asyncio.sleep(0.5)

    tasks = [asyncio.ensure_future(slow("127.0.16.%d" % (1 + a))) for a in range(10) for _ in range(per)]
    # Their sockets fill within a few seconds; then they take next to nothing.
    await asyncio.sleep(8)
    full = held[0]
    ok, text = await rtmp_clients(p, "s")
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    result("rtmp_slow", ok and full >= cap - 2, "%d players from 10 addresses reading 1 KiB/s (cap %d): %s" % (
        full, cap, text))


# ---- SIP over TCP

def sip_request(method, port, cseq, call, extra=""):
    return ("%s sip:34020000002000000001@127.0.0.1:%d SIP/2.0\r\n"
            "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK%s%d\r\n"
            "From: <sip:34020000001320000007@3402000000>;tag=%s\r\n"
            "To: <sip:34020000001320000007@3402000000>\r\nCall-ID: %s\r\nCSeq: %d %s\r\n"
            "Max-Forwards: 70\r\n%sContent-Length: 0\r\n\r\n" % (method, port, call, cseq, call, call, cseq, method,
                                                                  extra)).encode()


async def sip_answer(r):
    head = await read_until(r, b"\r\n\r\n")
    return int(head.split(b" ", 2)[1])


async def sip(p):
    port, cap = p["sip"], p["sip_cap"]
    per = max(1, cap // 10)
    k = [0]

    async def options(r, w):
        # One message, which the server reads and leaves unanswered (nothing of it is in flight).
        k[0] += 1
        w.write(sip_request("OPTIONS", port, 1, "flood%d" % k[0]))
        await w.drain()
        await asyncio.sleep(0.3)

    flood = Flood(port, ["127.0.13.%d" % (1 + i) for i in range(11)], per, options)
    flood.start()
    await asyncio.sleep(3)
    held = flood.open_now
    registered, worst, notes = 0, 0.0, []
    for i in range(3):
        t0 = time.monotonic()
        try:
            r, w = await asyncio.wait_for(tcp_open(port, "127.0.0.1"), 2)
            w.write(sip_request("REGISTER", port, 1 + i, "camera%d" % i,
                                "Contact: <sip:34020000001320000007@127.0.0.1:5999;transport=tcp>\r\nExpires: 3600\r\n"))
            status = await asyncio.wait_for(sip_answer(r), 2)
            took = time.monotonic() - t0
            worst = max(worst, took)
            registered += status == 200 and took <= 2.0
            if status != 200:
                notes.append("status %d" % status)
            drop(w)
        except Exception as e:
            notes.append(type(e).__name__)
        await asyncio.sleep(0.5)
    await flood.end()
    ok = registered == 3 and held >= cap - 2
    result("sip", ok, "%d connections from 11 addresses with one OPTIONS each (cap %d): a camera's TCP "
           "REGISTER answered 200 %d of 3 within 2 s (slowest %.2f s)%s" % (
               held, cap, registered, worst, "; " + ", ".join(notes) if notes else ""))


async def sip_devices(p):
    port, cap = p["sip"], p["sip_cap"]
    per = max(1, cap // 10)
    k = [0]

    async def register(r, w):
        # A device id made up for this connection, registered without a password (again a second
        # later while its address's new ids of that second are spent); nothing more.
        k[0] += 1
        dev = "3402000000132%07d" % (5000000 + k[0])
        for attempt in range(4):
            w.write(sip_request("REGISTER", port, 1 + attempt, "made-up%d" % k[0],
                                "Contact: <sip:%s@127.0.0.1:5999;transport=tcp>\r\nExpires: 3600\r\n" % dev)
                    .replace(b"34020000001320000007", dev.encode()))
            await w.drain()
            if await asyncio.wait_for(sip_answer(r), 2) == 200:
                registered[0] += 1
                return
            await asyncio.sleep(1.0)

    # 11 addresses hold the cap with made-up devices, and come back 50 ms after a close.
    registered = [0]
    flood = Flood(port, ["127.0.14.%d" % (1 + i) for i in range(11)], per, register, reopen=0.05)
    flood.start()
    # Each address names at most 10 new ids a second: the devices are all there after a few.
    for _ in range(20):
        await asyncio.sleep(0.5)
        if registered[0] >= cap - 2 and flood.open_now >= cap - 2:
            break
    held, devices = flood.open_now, registered[0]
    dev = "34020000001320000477"
    with tempfile.TemporaryDirectory() as tmp:
        vob = os.path.join(tmp, "v.ps")
        await run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "20",
                   "-c:v", "libx264", "-g", "25", "-bf", "0", "-f", "vob", vob], 30)
        # The camera registers 3 times over TCP, each on a new connection, then asks for its live
        # video; an RTMP reader of it gets frames while the flood goes on.
        camera = asyncio.ensure_future(run(["/usr/bin/python3", os.path.join(HERE, "peers", "gb_text_camera.py"), "tcp",
                                            str(port), str(p["http"]), dev, "--source", "127.0.250.3", "--registers", "3",
                                            "--live", vob, "--hold", "20"], 60))
        url = "rtmp://127.0.0.1:%d/gb28181/%s/%s" % (p["rtmp"], dev, dev)
        played, tries = False, 0
        while not played and tries < 12 and not camera.done():
            tries += 1
            await asyncio.sleep(1.5)
            rc, _, out = await run(ffmpeg_play(url, frames=25), 15)
            played = rc == 0
        code, _, out = await camera
    await flood.end()
    regs = next((l for l in out.splitlines() if l.startswith("registers:")), "registers: none")
    live = next((l for l in out.splitlines() if l.startswith("live:")), "live: none")
    ok = code == 0 and played and held >= cap - 2 and devices >= cap - 2
    result("sip_devices", ok, "%d connections from 11 addresses, %d made-up devices registered on them without a "
           "password (cap %d): the camera's %s (code:seconds), %s, an RTMP reader %s" % (
               held, devices, cap, regs, live, "played 25 frames" if played else "got no frames: " + out[-300:]))


# ---- gRPC

def grpcio_call(channel, timeout):
    """One TaskTree call on `channel`: the seconds it took, or raises."""
    t0 = time.monotonic()
    call = channel.unary_unary("/global.api/TaskTree", request_serializer=lambda b: b,
                               response_deserializer=lambda b: b)
    call(b"", timeout=timeout)
    return time.monotonic() - t0


def grpc_misses(misses):
    return " (missed: %s)" % ", ".join(sorted(set(misses))) if misses else ""


async def grpc_handshake(p):
    import grpc
    port, cap = p["grpc"], p["grpc_cap"]
    loop = asyncio.get_running_loop()
    channel = grpc.insecure_channel("127.0.0.1:%d" % port, options=[("grpc.use_local_subchannel_pool", 1)])
    try:
        await loop.run_in_executor(None, grpcio_call, channel, 5)
        first = True
    except grpc.RpcError:
        first = False

    async def partial(r, w):
        w.write(PREFACE[:12])

    flood = Flood(port, ["127.0.14.%d" % (1 + i) for i in range(10)], 3, partial, reopen=0.02)
    flood.start()
    await asyncio.sleep(1.5)
    answered, misses = 0, []
    for _ in range(10):
        try:
            await loop.run_in_executor(None, grpcio_call, channel, 3)
            answered += 1
        except grpc.RpcError as e:
            misses.append(str(e.code()))
        await asyncio.sleep(1.5)
    await flood.end()
    channel.close()
    ok = first and answered == 10 and flood.opened > cap
    result("grpc_handshake", ok, "%d partial prefaces from 10 addresses (cap %d), reopened: a grpcio channel calling "
           "every 1.5 s answered %d of 10%s" % (flood.opened, cap, answered, grpc_misses(misses)))


async def grpc_waiting(p):
    import grpc
    port, cap = p["grpc"], p["grpc_cap"]
    per = max(1, cap // 10)
    stop = asyncio.Event()
    held, renewed = [0], [0]

    async def holder(source):
        # One connection at a time, one call without its message on it; the next call when the
        # server ends one, a new connection 20 ms after the server closes this one.
        while not stop.is_set():
            try:
                q = await asyncio.wait_for(h2_connect(port, source), 5)
            except Exception:
                await asyncio.sleep(0.02)
                continue
            stream, counted = 1, False
            q.w.write(h2_frame(1, 4, stream, call_head(b"/global.api/TaskTree", port)))  # END_HEADERS only
            while not stop.is_set() and q.closed is None:
                await asyncio.sleep(0.05)
                if not counted and time.monotonic() - q.since > 0.3:
                    counted = True
                    held[0] += 1
                if stream in q.ended:
                    stream += 2
                    renewed[0] += 1
                    q.w.write(h2_frame(1, 4, stream, call_head(b"/global.api/TaskTree", port)))
            if counted:
                held[0] -= 1
            drop(q.w)
            q.task.cancel()
            await asyncio.sleep(0.02)

    tasks = [asyncio.ensure_future(holder("127.0.15.%d" % (1 + a))) for a in range(11) for _ in range(per)]
    await asyncio.sleep(2)
    full = held[0]
    loop = asyncio.get_running_loop()
    answered, slowest, misses = 0, 0.0, []
    for _ in range(10):
        channel = grpc.insecure_channel("127.0.0.1:%d" % port, options=[("grpc.use_local_subchannel_pool", 1)])
        try:
            took = await loop.run_in_executor(None, grpcio_call, channel, 1.0)
            slowest = max(slowest, took)
            answered += took <= 1.0
        except grpc.RpcError as e:
            misses.append(str(e.code()))
        finally:
            channel.close()
        await asyncio.sleep(1)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    ok = answered == 10 and full >= cap - 2 and renewed[0] > 0
    result("grpc_waiting", ok, "%d connections from 11 addresses (cap %d), each with a call waiting for its message "
           "(%d renewed): a new grpcio channel answered within 1 s %d of 10 (slowest %.2f s)%s" % (
               full, cap, renewed[0], answered, slowest, grpc_misses(misses)))


async def main():
    p = json.load(open(sys.argv[1]))
    names = sys.argv[2:]
    checks = (http, rtsp_describe, rtsp_setup, rtsp_slow, rtmp_handshake, rtmp_absent, rtmp_slow, sip, sip_devices)
    if "admin_pass" in p:
        checks = (http_trickle,)
    if "long" in p:
        checks = (gb_records, http_long) if "sip" in p else (http_long,)
    if "grpc" in p:
        checks = (grpc_handshake, grpc_waiting)
    for check in checks:
        if names and check.__name__ not in names:
            continue
        await check(p)
        await asyncio.sleep(1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
