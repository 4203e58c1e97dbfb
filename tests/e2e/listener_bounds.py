"""The listener bounds, as one table: every door outside bytes reach gets the same attacks.

  flood   `count` connections (or first datagrams) that send nothing more; past the door's cap
          the extra ones must be closed at accept; the rest must be closed by the deadline. While
          the flood is held, GET /api/ and an RTMP handshake must be answered within 1 s.
  slow    the door's first message (a request head, a handshake) at one byte a second: closed by
          the door's deadline for the first complete message.
  idle    a peer that completes its handshake or upgrade, then says nothing (and answers no
          ping): closed by the door's idle close.
  share   once the row's flood is over, its per-address share and ten more connections from one
          address: the ten are closed at accept, and a client from another address is served.
  memory  the server's RSS before, at the peak and `after` seconds after the last row: back
          within 50 MB of the start; its descriptors back too.
  doors   every row's flood is held at once, so every door is flooded together: the server's
          descriptors stay below its limit (the caps are fitted into it at start).

The floods come from many loopback addresses (127.1.x.y, one a connection), so that they reach the
caps, not the per-address shares.

Every row runs at once against one server, so the whole takes about the longest bound plus the
memory wait. A new listener is a new row in ROWS (and, if it needs one, an attack function).

  listener_bounds.py configure <config.yaml> <ci|bench>     adds each row's settings to the file
                                                          and prints the environment lines
  listener_bounds.py run <ports.json> <ci|bench> [rows...]  runs the rows; exit 1 on a failure

Loopback only; every count and wait is bounded. Needs Debian's python3 (with yaml); the
WebTransport row runs the tests' QUIC tools (quic_flood, quic_probe), the SRT row srt-live-transmit,
the WHIP/WHEP row aiortc (for one offer).
"""
import asyncio
import json
import os
import random
import socket
import struct
import subprocess
import sys
import time

SLACK = 5.0  # seconds a bound may be overrun on a loaded machine
RSS_BACK_MB = 50
AFTER_SECONDS = 30


class Row:
    def __init__(self, name, port, *, ci, bench, cap=None, config=None, env=None, deadline=None,
                 slow_deadline=None, idle=None, flood=None, slow=None, idle_peer=None, check=None,
                 over_cap=10, http_family=False, after=None, idle_after=None, note="", share=None, share_hold=b""):
        self.name, self.port = name, port
        # BOUNDS_COUNT sets every row's count at once (for a measurement of one row).
        forced = int(os.environ.get("BOUNDS_COUNT", "0"))
        self.counts = {"ci": forced or ci, "bench": forced or bench}
        self.cap = cap                # {"ci": n, "bench": n}: the listener's cap, None: not configurable here
        self.config = config or {}    # section -> {key: value} added to the configuration
        self.env = env or {}          # environment of the server
        self.deadline = deadline      # seconds a silent flood connection may stay open
        self.slow_deadline = slow_deadline if slow_deadline is not None else deadline
        self.idle = idle              # seconds a quiet peer after its handshake may stay open
        self.flood, self.slow, self.idle_peer, self.check = flood, slow, idle_peer, check
        self.over_cap = over_cap      # connections past the cap in the flood
        self.http_family = http_family  # shares the HTTP listener and its cap
        self.after = after            # a row whose flood must be over before this row's starts
        self.idle_after = idle_after  # a row whose flood must be over before this row's quiet peer
        self.note = note
        self.share = share            # the door's max_connections_per_address, when the row sets it
        self.share_hold = share_hold  # what each connection of the share attack sends (HTTP: part of a head)


# ---------------------------------------------------------------------------------------------
# Attack pieces
# ---------------------------------------------------------------------------------------------

def ws_upgrade(path, port, cookie_bytes=0):
    cookie = ("Cookie: c=%s\r\n" % ("x" * cookie_bytes)) if cookie_bytes else ""
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n%s\r\n"
            % (path, port, cookie)).encode()


def ws_frame(opcode, payload):
    key = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def http_get(path, port):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode()


def rtmp_c0c1():
    return b"\x03" + struct.pack(">II", 0, 0) + os.urandom(1528)


def rtsp_request(method, url, cseq, extra=""):
    return ("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, extra)).encode()


def sip_register(device, seq, port, transport="UDP"):
    return ("REGISTER sip:34020000002000000001@3402000000 SIP/2.0\r\n"
            "Via: SIP/2.0/%s 127.0.0.1:%d;rport;branch=z9hG4bK%d\r\n"
            "From: <sip:%s@3402000000>;tag=%d\r\nTo: <sip:%s@3402000000>\r\n"
            "Call-ID: bounds-%s\r\nCSeq: 1 REGISTER\r\nContact: <sip:%s@127.0.0.1:%d>\r\n"
            "Max-Forwards: 70\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n"
            % (transport, port, seq, device, seq, device, device, device, port)).encode()


async def read_until(reader, marker, limit=1 << 20):
    data = b""
    while marker not in data and len(data) < limit:
        d = await reader.read(65536)
        if not d:
            raise ConnectionError("closed after %d bytes" % len(data))
        data += d
    return data


async def closed_within(reader, secs):
    """Seconds until the server closes (EOF or reset), reading and dropping what it sends; None if
    it is still open after `secs`."""
    t0 = time.monotonic()
    try:
        while True:
            left = secs - (time.monotonic() - t0)
            if left <= 0:
                return None
            d = await asyncio.wait_for(reader.read(65536), left)
            if not d:
                return time.monotonic() - t0
    except asyncio.TimeoutError:
        return None
    except (ConnectionError, OSError):
        return time.monotonic() - t0


async def tcp_open(port, source=None):
    # `source`: another loopback address to connect from (a second client address).
    return await asyncio.open_connection("127.0.0.1", port, limit=1 << 20,
                                         local_addr=(source, 0) if source else None)


def flood_source(i):
    # One loopback address a flood connection (up to 62,500): a flood reaches the cap, not a share.
    return "127.1.%d.%d" % (i // 250 % 250, 1 + i % 250)


def drop(writer):
    try:
        writer.transport.abort()
    except Exception:
        pass


# Handshakes that a quiet peer completes before it goes silent. Each takes (reader, writer,
# ctx) and returns when the door has accepted it; what it got goes into the row's line.
async def hs_http(r, w, ctx):
    w.write(http_get("/api/", ctx.port("http")))
    head = await read_until(r, b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("GET /api/ answered %r" % head[:40])


async def hs_room(r, w, ctx):
    w.write(ws_upgrade("/room/bounds%d?type=meeting" % random.randrange(1 << 30), ctx.port("http")))
    head = await read_until(r, b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("no upgrade: %r" % head[:40])
    uid = "q%d" % random.randrange(1 << 30)
    w.write(ws_frame(1, json.dumps({"type": "join", "room_id": "bounds", "payload": {"user_id": uid, "user_name": uid},
                                    "timestamp": "t"}).encode()))


async def hs_room_upgrade_only(r, w, ctx):
    w.write(ws_upgrade("/room/bounds?type=meeting", ctx.port("http"), ctx.cookie_bytes))
    head = await read_until(r, b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("no upgrade: %r" % head[:40])


async def hs_wsflv_wait(r, w, ctx):
    w.write(ws_upgrade("/flv/live/nobody%d.flv" % random.randrange(1 << 30), ctx.port("http")))
    head = await read_until(r, b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("no upgrade: %r" % head[:40])


async def hs_wsflv_playing(r, w, ctx):
    w.write(ws_upgrade("/flv/%s.flv" % ctx.stream, ctx.port("http")))
    head = await read_until(r, b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("no upgrade: %r" % head[:40])


async def hs_rtmp(r, w, ctx):
    w.write(rtmp_c0c1())
    got = b""
    while len(got) < 1 + 1536 * 2:
        d = await r.read(65536)
        if not d:
            raise ConnectionError("closed in the handshake")
        got += d
    w.write(got[1:1537])  # C2 echoes S1


async def hs_rtsp(r, w, ctx):
    w.write(rtsp_request("OPTIONS", "rtsp://127.0.0.1:%d/%s" % (ctx.port("rtsp"), ctx.stream), 1))
    head = await read_until(r, b"\r\n\r\n")
    if not head.startswith(b"RTSP/1.0 200"):
        raise RuntimeError("OPTIONS answered %r" % head[:40])


async def rtsp_udp_setup(r, w, ctx, cseq=1, client_port=None):
    url = "rtsp://127.0.0.1:%d/%s" % (ctx.port("rtsp"), ctx.stream)
    w.write(rtsp_request("DESCRIBE", url, cseq, "Accept: application/sdp\r\n"))
    head = await read_until(r, b"\r\n\r\n")
    if not head.startswith(b"RTSP/1.0 200"):
        raise RuntimeError("DESCRIBE answered %r" % head[:40])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    body = head.split(b"\r\n\r\n", 1)[1]
    while len(body) < length:
        body += await r.read(65536)
    control, media = None, False
    for line in body.decode(errors="replace").splitlines():
        media = media or line.startswith("m=")
        if media and line.startswith("a=control:"):
            control = line[len("a=control:"):].strip()
            break
    track = control if control and control.startswith("rtsp://") else url + "/" + (control or "trackID=0")
    cp = client_port or random.randrange(20000, 60000, 2)
    w.write(rtsp_request("SETUP", track, cseq + 1, "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (cp, cp + 1)))
    head = await read_until(r, b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode(errors="replace")


async def hs_sip_tcp(r, w, ctx):
    # A complete message (a response, which the server takes and does not answer).
    w.write(b"SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
            b"To: <sip:a@b>\r\nCall-ID: bounds-idle\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n")
    await w.drain()


async def hs_grpc(r, w, ctx):
    # The HTTP/2 preface and an empty SETTINGS frame, then the server's SETTINGS back.
    w.write(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
    got = await r.read(9)
    if len(got) < 9 or got[3] != 4:
        raise RuntimeError("no SETTINGS from the server: %r" % got)


# ---------------------------------------------------------------------------------------------
# The table. Bounds in seconds; `config` and `env` are what the row needs of the server, so a
# bound and its setting change in one place.
# ---------------------------------------------------------------------------------------------

HTTP_READ = 5     # global.http.read_timeout in the rows' configuration (the default is 30)
HTTP_IDLE = 5     # global.http.idle_timeout (default 120)
ROOM_JOIN = 10    # an upgraded room socket that has not joined
ROOM_PING = 2     # room.ping_interval
ROOM_PONG = 6     # room.ping_timeout
WS_PING = 6       # OSTRIVEL_HTTP_WEBSOCKET_PING_SECONDS: a silent WebSocket is pinged, and closed as long after
WS_IDLE = 2 * WS_PING  # a WebSocket (room member, WS-FLV player) that answers no ping
WS_CAP = 140      # OSTRIVEL_HTTP_MAX_WEBSOCKETS in CI: the room flood goes past it
RTMP_HS = 10      # rtmp.handshake_timeout_ms / 1000
RTSP_FIRST = 10   # an RTSP connection's first request
RTSP_IDLE = 10    # rtsp.session_timeout_secs: a connection without a playing session
RTSP_UDP_PAIRS = 20  # rtsp.udp_pairs_per_address: past it a SETUP is answered 453
HTTP_SHARE = 100  # OSTRIVEL_HTTP_MAX_CONNECTIONS_PER_ADDRESS (a tenth of the cap by default)
RTMP_SHARE = 40   # rtmp.max_connections_per_address
RTSP_SHARE = 40   # rtsp.max_connections_per_address (the rtsp-udp row holds 30 from one address)
SHARE_FROM, SHARE_OTHER = "127.0.0.5", "127.0.0.6"  # the share attack's address, and the one served meanwhile
SRT_FIRST_DATA = 5   # srt.first_data_timeout_ms / 1000: a publisher that sends no media
SRT_IDLE = 10        # srt.idle_timeout_ms / 1000
SRT_SHARE = 8        # srt.max_connections_per_address
SRT_DROPREQS = 2000  # drop requests, and keep-alives for the baseline, on one subscriber's connection
SIP_FIRST = 10    # SIP over TCP: the first complete message
SIP_IDLE = 300    # SIP over TCP: any message
SIP_NEW_IDS_PER_SECOND = 10  # new GB28181 device ids per source address per second
# Devices' own INVITE sessions, each fed an access unit that never ends: what they hold for
# reassembly in all, and for the sessions of one address (so that four addresses reach the total).
GB_MEDIA_BUDGET = 32 << 20
GB_MEDIA_SHARE = 12 << 20
GB_MEDIA_BYTES = 7900000  # sent to each session's port
GB_MEDIA_SLACK_MB = 100   # the sessions' fixed buffers, and what the other rows hold meanwhile
WT_IDLE = 10      # webtransport.session_timeout: a connection that opens no stream
WT_PER_ADDRESS = 20   # webtransport.max_connections_per_address (100 by default)
# The storm's offers never go on to ICE, so each holds its pending place until its ICE fails
# (about 6 s): a storm of twice the pending places is admitted within one wait.
WEBRTC_PENDING = 20   # webrtc.max_pending_sessions in CI (the bench keeps the default 500)
WEBRTC_SESSIONS = 40  # webrtc.max_sessions: connecting, waiting and established together
WEBRTC_WAIT = 15      # an offer that finds the pending places full waits this long for one
WEBRTC_SETUP = 30     # a session that never completes ICE and DTLS gives its place back
# What one address may hold: webrtc.max_sessions_per_address, and half of it connecting
# (webrtc.max_pending_sessions_per_address). The bench's is below the HTTP share (HTTP_SHARE),
# since each offer is an HTTP connection while it waits.
WEBRTC_SHARE = {"ci": 20, "bench": 50}
GRPC_FIRST = 10       # gRPC: the HTTP/2 preface and the client's SETTINGS
GRPC_IDLE = 20        # OSTRIVEL_GRPC_IDLE_SECONDS: a connection with no call (the default is 300)

# Not a door: a burst of rows written for anonymous peers (device registrations) opens up to
# global.db.max_open_conns database connections, and the spare ones beyond max_idle_conns retire
# after conn_max_lifetime (300 s by default); the rows' run is shorter, so the pool retires them
# within it.
DB_POOL = {"global.db": {"max_idle_conns": 2, "conn_max_lifetime": 10}}

ROWS = [
    # While busy, the HTTP listener leaves a connection that has sent nothing with the kernel for
    # up to the read time-out (TCP_DEFER_ACCEPT, rounded up to the SYN-ACK retries) before its
    # read time-out starts: a silent one lives about twice the read time-out.
    Row("http", "http", ci=150, bench=9000, http_family=True, config={"global.http": {"read_timeout": HTTP_READ, "idle_timeout": HTTP_IDLE}},
        env={"OSTRIVEL_HTTP_MAX_CONNECTIONS_PER_ADDRESS": str(HTTP_SHARE)},
        deadline=2 * HTTP_READ + 3, slow_deadline=HTTP_READ, idle=HTTP_IDLE, slow=http_get("/api/", 0), idle_peer=hs_http,
        share=HTTP_SHARE, share_hold=b"GET /api/ HTTP/1.1\r\n"),
    # Upgrades past OSTRIVEL_HTTP_MAX_WEBSOCKETS are answered 503; the others that never join
    # are closed by the join deadline, before the ping would close them.
    Row("room", "http", ci=150, bench=10000, cap={"ci": WS_CAP, "bench": 9990}, http_family=True,
        config={"room": {"ping_interval": ROOM_PING, "ping_timeout": ROOM_PONG}},
        env={"OSTRIVEL_HTTP_WEBSOCKET_PING_SECONDS": str(WS_PING)},
        deadline=ROOM_JOIN, slow_deadline=HTTP_READ, idle=WS_IDLE, flood=hs_room_upgrade_only,
        slow=ws_upgrade("/room/slow?type=meeting", 0), idle_peer=hs_room, idle_after="room"),
    # Players waiting for a stream that is not published are sent nothing, so they are silent:
    # pinged and closed long before the stream wait (30 s) ends. It shares the WebSocket cap
    # with the room row, so its flood starts once the room's is over.
    Row("ws-flv", "http", ci=100, bench=5000, http_family=True, deadline=WS_IDLE, slow_deadline=HTTP_READ, idle=WS_IDLE,
        flood=hs_wsflv_wait, slow=ws_upgrade("/flv/live/slow.flv", 0), idle_peer=hs_wsflv_wait, after="room", idle_after="room"),
    Row("rtmp", "rtmp", ci=300, bench=10000, cap={"ci": 290, "bench": 9990},
        config={"rtmp": {"max_connections": "{cap}", "max_connections_per_address": RTMP_SHARE,
                         "handshake_timeout_ms": RTMP_HS * 1000}},
        deadline=RTMP_HS, idle=RTMP_HS, slow=rtmp_c0c1(), idle_peer=hs_rtmp, share=RTMP_SHARE),
    Row("rtsp", "rtsp", ci=300, bench=19950, cap={"ci": 290, "bench": 10000},
        config={"rtsp": {"max_connections": "{cap}", "max_connections_per_address": RTSP_SHARE,
                         "session_timeout_secs": RTSP_IDLE}},
        deadline=RTSP_FIRST, idle=RTSP_IDLE, slow=rtsp_request("OPTIONS", "rtsp://127.0.0.1/live/slow", 1), idle_peer=hs_rtsp,
        share=RTSP_SHARE),
    # It fills the RTSP listener's cap's neighbour, the port pairs, so it starts once the rtsp
    # row's flood is over.
    Row("rtsp-udp", "rtsp", ci=30, bench=2000,
        config={"rtsp": {"udp_port_min": 41000, "udp_port_max": 41099, "udp_pairs_per_address": RTSP_UDP_PAIRS}},
        deadline=RTSP_IDLE, check="rtsp_udp", after="rtsp",
        note="each flood connection holds one UDP SETUP; past the per-address pairs 453, another address still 200"),
    Row("srt", "srt", ci=100, bench=3000,
        config={"srt": {"passphrase": "bounds-table-secret", "first_data_timeout_ms": SRT_FIRST_DATA * 1000,
                        "idle_timeout_ms": SRT_IDLE * 1000, "max_connections_per_address": SRT_SHARE}},
        idle=SRT_FIRST_DATA, check="srt", share=SRT_SHARE,
        note="refused callers (no passphrase), then a silent publisher from another address; the share: libsrt "
             "callers (peers/srt_callers.py), srt-live-transmit from another address"),
    # Sequence numbers judged as libsrt reads them: after the srt row, whose flood has the first
    # loopback address refused for a while.
    Row("srt-dropreq", "srt", ci=SRT_DROPREQS, bench=SRT_DROPREQS, check="srt_dropreq", after="srt",
        note="DROPREQs with bit 31 set on a subscriber's connection (peers/srt_relay.py), against keep-alives"),
    Row("sip-udp", "sip_udp", ci=300, bench=10000, check="sip_udp",
        note="new device ids from one address; past %d a second: 503 and no follow-up requests; the share: a new id "
             "from another address registers" % SIP_NEW_IDS_PER_SECOND),
    # The count is the devices' addresses, 4 ids each, 4 INVITEs each id. After the sip-udp row:
    # the media flood keeps the machine busy, and SIP over UDP has no resends here.
    Row("gb-media", "sip_udp", ci=4, bench=11, check="gb_media", after="sip-udp",
        config={"gb28181": {"rtp_port_min": 42000, "rtp_port_max": 42399, "max_device_media_bytes": GB_MEDIA_BUDGET,
                            "max_device_media_bytes_per_ip": GB_MEDIA_SHARE}},
        note="devices' own INVITE sessions fed %d bytes without a start code each (peers/gb_device_flood.py)" % GB_MEDIA_BYTES),
    Row("sip-tcp", "sip_tcp", ci=300, bench=10000, deadline=SIP_FIRST, idle=SIP_IDLE,
        slow=sip_register("34020000001320000099", 1, 5999, "TCP"), idle_peer=hs_sip_tcp,
        note="cap 10000 is fixed, its share a tenth of it"),
    Row("webtransport", "wt", ci=300, bench=10000, idle=WT_IDLE, check="webtransport",
        config={"webtransport": {"max_connections_per_address": WT_PER_ADDRESS, "session_timeout": WT_IDLE}},
        note="half-open handshakes, then established ones from one address"),
    Row("whip-whep", "http", ci=WEBRTC_SESSIONS, bench=1000, http_family=True,
        config={"webrtc": {"max_pending_sessions": "{pending}", "max_sessions": "{count}",
                           "max_sessions_per_address": "{share}", "max_pending_sessions_per_address": "{pending_share}"}},
        check="webrtc"),
    Row("grpc", "grpc", ci=200, bench=10000, cap={"ci": 190, "bench": 9990},
        env={"OSTRIVEL_GRPC_MAX_CONNECTIONS": "{cap}", "OSTRIVEL_GRPC_IDLE_SECONDS": str(GRPC_IDLE)}, deadline=GRPC_FIRST, idle=GRPC_IDLE,
        idle_after="grpc",  # the flood holds its address's share of the cap
        slow=b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", idle_peer=hs_grpc),
    # What one connection may send: header blocks without end, streams reset at once, anonymous
    # 4 MiB calls (with the login on), arrivals past a small cap; after the flood of the row above.
    Row("grpc-frames", "grpc", ci=8, bench=8, check="grpc_frames", after="grpc",
        note="closed with GOAWAY ENHANCE_YOUR_CALM; RSS within 100 MB (CONTINUATION) and 300 MB (anonymous calls)"),
]


# ---------------------------------------------------------------------------------------------
# The runner
# ---------------------------------------------------------------------------------------------

class Ctx:
    def __init__(self, ports, pid, scale, tools):
        self.ports, self.pid, self.scale, self.tools = ports, pid, scale, tools
        self.stream = "live/bounds"
        self.cookie_bytes = int(os.environ.get("BOUNDS_COOKIE_BYTES", "0"))
        self.holding = set()     # rows whose flood is being held
        self.failures = []
        self.lines = []
        self.rss = []
        self.floods_over = {}    # row name -> Event set once its flood is over
        self.fd_peak = 0

    def _over(self, name):
        return self.floods_over.setdefault(name, asyncio.Event())

    def flood_over(self, row):
        self._over(row.name).set()

    async def wait_after(self, row, name=None):
        # Only a row of this run is waited for (the bench runs one row at a time).
        name = name or row.after
        if name and name in self.running:
            await self._over(name).wait()

    def port(self, key):
        return int(self.ports[key])

    def result(self, row, attack, ok, text):
        mark = "ok" if ok is True else ("FAIL" if ok is False else ok)
        line = "%-13s %-7s %-4s %s" % (row.name, attack, mark, text)
        print(line, flush=True)
        self.lines.append(line)
        if ok is False:
            self.failures.append("%s %s" % (row.name, attack))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descriptor_limit(pid):
    for line in open("/proc/%d/limits" % pid):
        if line.startswith("Max open files"):
            soft = line.split()[3]
            return int(soft) if soft.isdigit() else 0
    return 0


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def fd_kinds(pid, ports):
    """The server's descriptors by what they are: sockets by protocol and the row port they are
    on (its listener's or a peer's), the rest by kind; for a report of what was not given back."""
    by_inode = {}
    names = {int(v): k for k, v in ports.items() if isinstance(v, int) or (isinstance(v, str) and v.isdigit())}
    for proto in ("tcp", "tcp6", "udp", "udp6"):
        try:
            lines = open("/proc/%d/net/%s" % (pid, proto)).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            local, remote, inode = int(f[1].split(":")[1], 16), int(f[2].split(":")[1], 16), f[9]
            where = names.get(local) or names.get(remote) or "other"
            by_inode[inode] = "%s:%s" % (proto.rstrip("6"), where)
    kinds = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            kind = by_inode.get(target[8:-1], "socket")
        elif ":" in target:
            kind = target.split(":")[0]
        else:
            kind = os.path.basename(target) or "file"
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


async def probe_api(ctx):
    t0 = time.monotonic()
    r, w = await asyncio.wait_for(tcp_open(ctx.port("http")), 1)
    try:
        w.write(http_get("/api/", ctx.port("http")))
        head = await asyncio.wait_for(read_until(r, b"\r\n\r\n"), 1 - (time.monotonic() - t0))
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(head[:30])
    finally:
        drop(w)
    return time.monotonic() - t0


async def probe_rtmp(ctx):
    t0 = time.monotonic()
    r, w = await asyncio.wait_for(tcp_open(ctx.port("rtmp")), 1)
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


async def prober(ctx, stop):
    """While any flood is held, /api/ and an RTMP handshake must answer within 1 s. A row whose
    own cap is on the listener probed is left out of the blame: that listener is full by design
    (the HTTP floods together stay below the HTTP cap, so they are blamed)."""
    while not stop.is_set():
        holding = set(ctx.holding)
        if holding:
            for name, probe, own in (("/api/", probe_api, "http"), ("RTMP handshake", probe_rtmp, "rtmp")):
                rows = [ROW_BY_NAME[n] for n in holding]
                if any(r.port == own and not r.http_family for r in rows):
                    continue  # that listener's own cap is being filled
                blamed = [r.name for r in rows]
                try:
                    await probe(ctx)
                    ctx.missed_last[name] = False
                except Exception as e:
                    # One late answer on a loaded machine is noise; two in a row are not.
                    if ctx.missed_last.get(name):
                        for n in blamed:
                            ctx.probe_misses.setdefault(n, []).append("%s: %s" % (name, type(e).__name__))
                    ctx.missed_last[name] = True
        try:
            await asyncio.wait_for(stop.wait(), 1.5)
        except asyncio.TimeoutError:
            pass


async def sample_memory(ctx, stop):
    while not stop.is_set():
        ctx.rss.append(rss_kb(ctx.pid))
        ctx.fd_peak = max(ctx.fd_peak, fds(ctx.pid))
        try:
            await asyncio.wait_for(stop.wait(), 0.25)
        except asyncio.TimeoutError:
            pass


async def tcp_flood(ctx, row):
    """`count` connections, each opened (and, for doors behind an upgrade, upgraded) and then
    silent. Past the cap a connection must be closed at once; the others by the deadline."""
    count = row.counts[ctx.scale]
    cap = row.cap[ctx.scale] if row.cap else None
    port = ctx.port(row.port)
    sem = asyncio.Semaphore(200)
    conns, errors = [], []

    limit = (row.deadline or 0) + SLACK

    async def one(i):
        async with sem:
            try:
                r, w = await asyncio.wait_for(tcp_open(port, flood_source(i)), 10)
            except Exception as e:
                errors.append("connect: %s" % type(e).__name__)
                return
            t0 = time.monotonic()
            refused = False
            if row.flood:
                try:
                    await asyncio.wait_for(row.flood(r, w, ctx), 10)
                except Exception as e:
                    if cap is None:
                        errors.append("%s" % e)
                    refused = True
        conns.append((r, w, t0, refused))
        held_at.append(time.monotonic())
        # Watched from its own connect on (a large flood takes seconds to open): how long it
        # lived, or None if it outlived the limit.
        took = await closed_within(r, max(0.1, limit - (time.monotonic() - t0)))
        waits.append(None if took is None else time.monotonic() - t0)
        lived.append((refused, waits[-1], time.monotonic()))

    await ctx.wait_after(row)
    waits, lived, held_at = [], [], []
    t0 = time.monotonic()
    ctx.holding.add(row.name)
    opening = [asyncio.ensure_future(one(i)) for i in range(count)]
    while len(conns) + len(errors) < count and not all(t.done() for t in opening):
        await asyncio.sleep(0.05)
    opened_at = time.monotonic()
    opened = opened_at - t0
    await asyncio.gather(*opening)
    ctx.holding.discard(row.name)
    ctx.flood_over(row)
    for _, w, _, _ in conns:
        drop(w)
    # Refused at once: closed at accept, or (behind an upgrade) answered other than the upgrade.
    at_once = sum(1 for refused, x, _ in lived if refused or (x is not None and x < 1.5))
    # A flood that takes longer to open than the deadline sees its first connections closed by it
    # while it is still opening; each of those gives a place back to a later one. At the cap an
    # older connection that has sent nothing gives way to the new one: the same place given back.
    freed = sum(1 for refused, x, end in lived if not refused and x is not None and x >= 1.5 and end < opened_at + 1.5)
    open_still = sum(1 for x in waits if x is None)
    closed = [x for x in waits if x is not None]
    text = "%d connections in %.1f s; %d closed at once, %d later (last at %.1f s), %d still open at %.0f s" % (
        count, opened, at_once, len(closed) - at_once, max(closed) if closed else 0, open_still, limit)
    ok = not errors and open_still == 0
    if cap is not None:
        want = max(0, count - cap - freed)
        text += "; cap %d: %d past it" % (cap, want) + (" (%d places freed by the deadline while opening)" % freed if freed else "")
        ok = ok and at_once >= want
    misses = ctx.probe_misses.get(row.name, [])
    if misses:
        text += "; probes missed while held: %d (%s)" % (len(misses), ", ".join(sorted(set(misses))))
        ok = False
    if errors:
        text += "; errors: %d (%s)" % (len(errors), errors[0])
    ctx.result(row, "flood", ok, text + " [deadline %s s]" % row.deadline)


async def tcp_share(ctx, row):
    """The row's share and ten more from one address, once its flood is over: the ten are closed
    at accept, the share stays, and a client from another address completes its handshake."""
    if not row.share:
        return
    await ctx.wait_after(row, row.name)
    port, extra = ctx.port(row.port), 10
    hold = row.share_hold.replace(b"127.0.0.1:0", b"127.0.0.1:%d" % port)

    async def one():
        try:
            r, w = await asyncio.wait_for(tcp_open(port, SHARE_FROM), 10)
        except Exception:
            return None
        if hold:
            w.write(hold)
        return r, w

    conns = [c for c in await asyncio.gather(*(one() for _ in range(row.share + extra))) if c]
    closed = await asyncio.gather(*(closed_within(r, 1.0) for r, _ in conns))
    at_once = sum(1 for x in closed if x is not None)
    served = "served"
    try:
        r, w = await asyncio.wait_for(tcp_open(port, SHARE_OTHER), 5)
        await asyncio.wait_for(row.idle_peer(r, w, ctx), 5)
        drop(w)
    except Exception as e:
        served = "not served (%s)" % type(e).__name__
    for _, w in conns:
        drop(w)
    ok = at_once == extra and len(conns) == row.share + extra and served == "served"
    ctx.result(row, "share", ok, "%d connections from %s: %d closed at accept, %d held; a client from %s %s "
               "[share %d an address]" % (row.share + extra, SHARE_FROM, at_once, len(conns) - at_once, SHARE_OTHER,
                                          served, row.share))


async def tcp_slow(ctx, row):
    head = row.slow.replace(b"127.0.0.1:0", b"127.0.0.1:%d" % ctx.port(row.port))
    limit = row.slow_deadline + SLACK
    r, w = await tcp_open(ctx.port(row.port))
    t0 = time.monotonic()
    sent = 0

    async def dribble():
        nonlocal sent
        # Never the last byte: the message stays incomplete however long it takes.
        for b in head[:-1]:
            w.write(bytes([b]))
            sent += 1
            await asyncio.sleep(1)

    task = asyncio.ensure_future(dribble())
    took = await closed_within(r, limit)
    task.cancel()
    drop(w)
    ok = took is not None and took <= limit
    text = ("closed after %.1f s, %d bytes sent" % (took, sent)) if took is not None else \
        "still open after %.0f s (%d bytes sent)" % (limit, sent)
    ctx.result(row, "slow", ok, text + " [deadline %s s]" % row.slow_deadline)


async def tcp_idle(ctx, row):
    if row.idle > ctx.budget:
        ctx.result(row, "idle", "n/a", "bound %s s is past this run's %d s; the bench runs it" % (row.idle, ctx.budget))
        return
    await ctx.wait_after(row, row.idle_after)
    limit = row.idle + SLACK
    r, w = await tcp_open(ctx.port(row.port))
    try:
        await asyncio.wait_for(row.idle_peer(r, w, ctx), 10)
    except Exception as e:
        drop(w)
        ctx.result(row, "idle", False, "handshake failed: %s" % e)
        return
    took = await closed_within(r, limit)
    drop(w)
    ok = took is not None
    text = ("closed %.1f s after the handshake" % took) if ok else "still open %.0f s after the handshake" % limit
    ctx.result(row, "idle", ok, text + " [idle close %s s]" % row.idle)


# ---- datagram doors and doors with their own checks ------------------------------------------

async def check_sip_udp(ctx, row):
    """New device ids from one address as fast as they go; count what comes back."""
    count = row.counts[ctx.scale]
    port = ctx.port(row.port)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    me = sock.getsockname()[1]
    sent = got = 0
    statuses = {}
    requests = 0
    t0 = time.monotonic()
    loop = asyncio.get_running_loop()
    base = random.randrange(10 ** 6)

    def drain():
        nonlocal got, requests
        while True:
            try:
                d = sock.recv(65536)
            except BlockingIOError:
                return
            got += len(d)
            first = d.split(b"\r\n", 1)[0]
            if first.startswith(b"SIP/2.0 "):
                code = first[8:11].decode(errors="replace")
                statuses[code] = statuses.get(code, 0) + 1
            else:
                requests += 1

    for i in range(count):
        dev = "3402000000132%07d" % ((base + i) % 10 ** 7)
        msg = sip_register(dev, i, me)
        sock.sendto(msg, ("127.0.0.1", port))
        sent += len(msg)
        if i % 50 == 49:
            drain()
            await asyncio.sleep(0.005)
    end = time.monotonic() + 3
    while time.monotonic() < end:
        drain()
        await asyncio.sleep(0.05)
    sock.close()
    secs = time.monotonic() - t0
    allowed = SIP_NEW_IDS_PER_SECOND * (secs + 1)
    ok200 = statuses.get("200", 0)
    # The bound is on what is made and sent back: the 200s and the follow-up requests. At the
    # bench's rate the loopback drops datagrams (of either side), so there the 503s are counted,
    # not required; at the test's rate every REGISTER is answered.
    answered = ok200 + statuses.get("503", 0)
    ok = ok200 <= allowed and requests <= 3 * allowed and (ctx.scale != "ci" or answered >= count - 5)
    ctx.result(row, "flood", ok, "%d REGISTERs for new ids in %.1f s (%d bytes): answers %s (%d not seen), %d requests back"
               " (%d bytes) [at most %d new ids a second, 3 requests each]" % (
                   count, secs, sent, statuses, count - answered, requests, got, SIP_NEW_IDS_PER_SECOND))
    # The flood holds what its address may register; a camera at another address still registers.
    cam = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    cam.bind((SHARE_OTHER, 0))
    cam.settimeout(0.5)
    cam_id = "3402000000132%07d" % ((base + count + 1) % 10 ** 7)
    answer = None
    for attempt in range(6):
        cam.sendto(sip_register(cam_id, count + attempt, cam.getsockname()[1]), ("127.0.0.1", port))
        try:
            while answer is None:
                first = cam.recv(65536).split(b"\r\n", 1)[0]
                if first.startswith(b"SIP/2.0 "):
                    answer = first[8:11].decode(errors="replace")
        except socket.timeout:
            pass
        if answer is not None:
            break
    cam.close()
    ctx.result(row, "share", answer == "200", "after the flood from 127.0.0.1, a new id from %s: %s "
               "(test_gb28181_registry_share.sh fills the registry from 50 addresses)" % (SHARE_OTHER, answer or "no answer"))
    ctx.result(row, "slow", "n/a", "datagrams: no partial message")
    ctx.result(row, "idle", "n/a", "datagrams: no connection")


async def check_gb_media(ctx, row):
    """Devices at `count` addresses register 4 ids each without a password, each id sends 4 INVITEs
    of its own, and to every port it got a PS pack, a stream map, a video PES starting a key frame
    and then GB_MEDIA_BYTES without a start code: the server's RSS grows by at most the devices'
    media budget (and some slack), not by what they sent; their BYEs give the sessions back (the
    memory line checks that it comes back)."""
    import tempfile
    await ctx.wait_after(row)
    addresses = row.counts[ctx.scale]
    sessions = addresses * 16
    flood = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "gb_device_flood.py")
    with tempfile.TemporaryDirectory() as tmp:
        open(os.path.join(tmp, "go"), "w").close()
        p = await asyncio.create_subprocess_exec(
            sys.executable, flood, "media", str(ctx.port(row.port)), "40", str(addresses), "4", "4", str(GB_MEDIA_BYTES), tmp,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)

        async def flooded():
            for _ in range(1200):
                if os.path.exists(os.path.join(tmp, "flooded")) or p.returncode is not None:
                    break
                await asyncio.sleep(0.1)
            await asyncio.sleep(1)

        # Measured from when the sessions are there.
        for _ in range(1200):
            if os.path.exists(os.path.join(tmp, "invited")) or p.returncode is not None:
                break
            await asyncio.sleep(0.1)
        _, peak = await rss_peak_during(ctx, flooded())
        open(os.path.join(tmp, "bye"), "w").close()
        try:
            out = (await asyncio.wait_for(p.communicate(), 60))[0].decode(errors="replace")
        except asyncio.TimeoutError:
            p.kill()
            out = (await p.communicate())[0].decode(errors="replace") + " (timed out)"
    lines = {l.split(":", 1)[0]: l.split(":", 1)[1].strip() for l in out.splitlines() if ":" in l}
    want = "200=%d" % sessions
    ok = lines.get("invites") == want and lines.get("byes") == want and peak <= GB_MEDIA_BUDGET / 2**20 + GB_MEDIA_SLACK_MB
    ctx.result(row, "flood", ok, "%d device INVITE sessions from %d addresses (INVITEs %s, BYEs %s), %.1f MB sent to each: "
               "RSS peak +%.0f MB [budget %d MiB, %d MiB an address; %.0f MB sent in all]" % (
                   sessions, addresses, lines.get("invites", "-"), lines.get("byes", "-"), GB_MEDIA_BYTES / 1e6, peak,
                   GB_MEDIA_BUDGET >> 20, GB_MEDIA_SHARE >> 20, sessions * GB_MEDIA_BYTES / 1e6))
    ctx.result(row, "slow", "n/a", "datagrams: no partial message")
    ctx.result(row, "idle", "n/a", "datagrams: no connection")


def srt_packet(ctl_type, dst, body, ts=0):
    return struct.pack(">HHIII", 0x8000 | ctl_type, 0, 0, ts, dst) + body


def srt_handshake(version, enc, ext, hs_type, sock_id, cookie, exts=b""):
    # Version, encryption, extension flags, first sequence number, MTU, flow window, handshake
    # type, socket id, SYN cookie, peer address.
    return struct.pack(">IHHIIIIII", version, enc, ext, random.randrange(1 << 31), 1500, 8192, hs_type,
                       sock_id, cookie) + b"\x01\x00\x00\x7f" + b"\x00" * 12 + exts


def srt_conclusion(sock_id, cookie, stream_id):
    hsreq = struct.pack(">HH", 1, 3) + struct.pack(">III", 0x010500, 0x3F, (120 << 16) | 120)
    sid = stream_id.encode()
    sid += b"\x00" * (-len(sid) % 4)
    # libsrt sends the stream id in 32-bit words, each with its bytes in reverse order.
    words = b"".join(sid[i:i + 4][::-1] for i in range(0, len(sid), 4))
    sidext = struct.pack(">HH", 5, len(words) // 4) + words
    return srt_handshake(5, 0, 0x5, 0xFFFFFFFF, sock_id, cookie, hsreq + sidext)


async def check_srt(ctx, row):
    """Callers without the passphrase, each on its own socket: induction, then a conclusion the
    server must refuse. Then one silent publisher (srt-live-transmit) that must be closed."""
    count = row.counts[ctx.scale]
    port = ctx.port(row.port)
    socks = []
    answered = refused = 0
    loop = asyncio.get_running_loop()
    t0 = time.monotonic()
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.setblocking(False)
        sid = random.randrange(1, 1 << 30)
        s.sendto(srt_packet(0, 0, srt_handshake(4, 0, 2, 1, sid, 0)), ("127.0.0.1", port))
        socks.append((s, sid))
        if i % 100 == 99:
            await asyncio.sleep(0.01)
    # Each induction's answer, however late a loaded machine sends it (within 5 s).
    waiting = list(socks)
    deadline = time.monotonic() + 5
    while waiting and time.monotonic() < deadline:
        await asyncio.sleep(0.25)
        still = []
        for s, sid in waiting:
            try:
                d = s.recv(2048)
            except BlockingIOError:
                still.append((s, sid))
                continue
            if len(d) >= 16 + 48:
                answered += 1
                cookie = struct.unpack(">I", d[16 + 28:16 + 32])[0]
                s.sendto(srt_packet(0, 0, srt_conclusion(sid, cookie, "publish:live/srtflood")), ("127.0.0.1", port))
        waiting = still
    await asyncio.sleep(1.5)
    seen = {}
    for s, sid in socks:
        try:
            d = s.recv(2048)
            if len(d) >= 16 + 48:
                hs_type = struct.unpack(">I", d[16 + 20:16 + 24])[0]
                seen[hs_type] = seen.get(hs_type, 0) + 1
                if 1000 <= hs_type < 0xFFFFFFF0:  # a rejection reason
                    refused += 1
            else:
                seen["short"] = seen.get("short", 0) + 1
        except BlockingIOError:
            seen["none"] = seen.get("none", 0) + 1
        s.close()
    ok = answered == count and refused == count
    ctx.result(row, "flood", ok, "%d callers without the passphrase in %.1f s: %d inductions answered, %d conclusions refused"
               " (answers by handshake type: %s)" % (count, time.monotonic() - t0, answered, refused, seen))
    ctx.result(row, "slow", "n/a", "datagrams: a handshake holds no state before its conclusion")
    # The silent publisher.
    tool = ctx.tools.get("srt-live-transmit")
    if not tool:
        ctx.result(row, "idle", False, "srt-live-transmit missing")
        return
    quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    quiet.bind(("127.0.0.1", 0))
    in_port = quiet.getsockname()[1]
    quiet.close()
    # From another address: the flood's failed handshakes have its address refused for 30 s.
    url = "srt://127.0.0.1:%d?streamid=publish:live/srtidle&passphrase=bounds-table-secret&mode=caller&adapter=127.0.0.2&port=%d" % (port, in_port + 1)
    limit = row.idle + SLACK
    proc = await asyncio.create_subprocess_exec(tool, "-a:no", "-v", "udp://127.0.0.1:%d" % in_port, url,
                                                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
    t0 = time.monotonic()
    connected_at = None
    closed_at = None
    said = []
    try:
        while time.monotonic() - t0 < limit + 5:
            line = await asyncio.wait_for(proc.stdout.readline(), max(0.1, limit + 5 - (time.monotonic() - t0)))
            if not line:
                closed_at = time.monotonic()
                break
            text = line.decode(errors="replace").lower()
            said.append(text.strip())
            if connected_at is None and ("connected" in text or "accepted" in text) and "not" not in text:
                connected_at = time.monotonic()
            if connected_at is not None and ("disconnect" in text or "broken" in text or "closed" in text or "error" in text):
                closed_at = time.monotonic()
                break
    except asyncio.TimeoutError:
        pass
    if proc.returncode is None:
        proc.kill()
    await proc.wait()
    if connected_at is None:
        ctx.result(row, "idle", False, "the silent publisher did not connect: %s" % " | ".join(said[-4:]))
    elif closed_at is None:
        ctx.result(row, "idle", False, "silent publisher still connected after %.0f s [idle close %s s]" % (limit, row.idle))
    else:
        took = closed_at - connected_at
        ctx.result(row, "idle", took <= limit, "silent publisher closed %.1f s after connecting [first media deadline %s s]" % (took, row.idle))
    await srt_share(ctx, row, tool)


async def srt_share(ctx, row, tool):
    """The row's share and ten more subscribers from one address (libsrt callers): the ten are
    refused in the handshake, the share stays connected, and a caller from another address
    connects meanwhile."""
    if not row.share:
        return
    port, extra = ctx.port(row.port), 10
    callers = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "srt_callers.py")
    held = await asyncio.create_subprocess_exec(
        sys.executable, callers, "127.0.0.1", str(port), str(row.share + extra), "subscribe:live/srtshare",
        "--passphrase", "bounds-table-secret", "--bind", SHARE_FROM, "--timeout", "4", "--hold", "8",
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
    first = ""
    try:
        first = (await asyncio.wait_for(held.stdout.readline(), 15)).decode(errors="replace").strip()
    except asyncio.TimeoutError:
        pass
    # Another address while the share is held: srt-live-transmit connects (as a publisher, which
    # says so at once).
    quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    quiet.bind(("127.0.0.1", 0))
    in_port = quiet.getsockname()[1]
    quiet.close()
    url = "srt://127.0.0.1:%d?streamid=publish:live/srtshare&passphrase=bounds-table-secret&mode=caller&adapter=%s" % (
        port, SHARE_OTHER)
    other = await asyncio.create_subprocess_exec(tool, "-a:no", "-v", "udp://127.0.0.1:%d" % in_port, url,
                                                 stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
    served = "not served"
    t0 = time.monotonic()
    try:
        while time.monotonic() - t0 < 5:
            line = await asyncio.wait_for(other.stdout.readline(), max(0.1, 5 - (time.monotonic() - t0)))
            if not line:
                break
            text = line.decode(errors="replace").lower()
            if ("connected" in text or "accepted" in text) and "not" not in text:
                served = "served"
                break
    except asyncio.TimeoutError:
        pass
    for p in (other, held):
        if p.returncode is None:
            p.kill()
        await p.wait()
    ok = first == "connected=%d refused=%d" % (row.share, extra) and served == "served"
    ctx.result(row, "share", ok, "%d subscribers from %s: %s; a caller from %s %s [share %d an address]" % (
        row.share + extra, SHARE_FROM, first or "no answer", SHARE_OTHER, served, row.share))


def srt_receive_ticks(pid):
    """CPU ticks of libsrt's receive thread(s) so far."""
    total = 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            if open("/proc/%d/task/%s/comm" % (pid, t)).read().startswith("SRT:RcvQ"):
                fields = open("/proc/%d/task/%s/stat" % (pid, t)).read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


async def srt_induction(port, source):
    """Seconds until an induction from `source` is answered; None past 1 s."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.setblocking(False)
    t0 = time.monotonic()
    try:
        s.sendto(srt_packet(0, 0, srt_handshake(4, 0, 2, 1, random.randrange(1, 1 << 30), 0)), ("127.0.0.1", port))
        while time.monotonic() - t0 < 1:
            try:
                if len(s.recv(2048)) >= 16 + 48:
                    return time.monotonic() - t0
            except BlockingIOError:
                await asyncio.sleep(0.01)
        return None
    finally:
        s.close()


async def srt_injected(ctx, row, tool, kind, source, seconds=10):
    """A subscriber (srt-live-transmit) through peers/srt_relay.py, which sends SRT_DROPREQS control
    packets of `kind` on its connection; inductions from another address meanwhile. Returns the
    receive thread's ticks, the relay's stats and the inductions' times."""
    import tempfile
    port = ctx.port(row.port)
    here = os.path.dirname(os.path.abspath(__file__))
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    front = probe.getsockname()[1]
    probe.close()
    with tempfile.TemporaryDirectory() as tmp:
        stats = os.path.join(tmp, "relay.json")
        before = srt_receive_ticks(ctx.pid)
        relay = await asyncio.create_subprocess_exec(
            sys.executable, os.path.join(here, "peers", "srt_relay.py"), str(front), str(port), "--bind", source,
            "--seconds", str(seconds), "--inject", kind, "--count", str(SRT_DROPREQS), "--after", "2", "--stats", stats,
            stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL)
        await asyncio.sleep(0.3)
        url = "srt://127.0.0.1:%d?streamid=subscribe:%s&passphrase=bounds-table-secret" % (front, ctx.stream)
        sub = await asyncio.create_subprocess_exec(tool, "-q", url, "file://con", stdout=asyncio.subprocess.DEVNULL,
                                                   stderr=asyncio.subprocess.DEVNULL)
        await asyncio.sleep(3)
        answers = []
        for _ in range(4):
            answers.append(await srt_induction(port, "127.0.0.9"))
            await asyncio.sleep(0.5)
        try:
            await asyncio.wait_for(relay.wait(), seconds + 10)
        except asyncio.TimeoutError:
            relay.kill()
            await relay.wait()
        if sub.returncode is None:
            sub.kill()
        await sub.wait()
        ticks = srt_receive_ticks(ctx.pid) - before
        try:
            out = json.load(open(stats))
        except (OSError, ValueError):
            out = {}
    return ticks, out, answers


async def check_srt_dropreq(ctx, row):
    """Drop requests with bit 31 set in the first or the last word (libsrt reads them as negative
    sequence numbers and walks about 2^31 of them) from a subscriber's connection, against as many
    keep-alives on another: libsrt's receive thread costs about what the keep-alives cost, an
    induction from a third address is answered meanwhile, and the server goes on sending to the
    subscriber after them."""
    await ctx.wait_after(row)
    tool = ctx.tools.get("srt-live-transmit")
    if not tool:
        ctx.result(row, "flood", False, "srt-live-transmit missing")
        return
    base, _, _ = await srt_injected(ctx, row, tool, "keepalive", "127.0.0.7")
    ticks, stats, answers = await srt_injected(ctx, row, tool, "signbit", "127.0.0.8")
    sent = [b for b, _ in stats.get("per_second", [])]
    # The whole seconds after the last drop request.
    tail = sum(sent[int(stats.get("injected_until") or len(sent)) + 1:])
    answered = sum(1 for a in answers if a is not None)
    ok = stats.get("injected") == SRT_DROPREQS and ticks <= 2 * base + 50 and answered == len(answers) and tail > 0
    ctx.result(row, "flood", ok, "%s drop requests with bit 31 set from a subscriber's connection: the receive thread %d ticks "
               "(%d keep-alives: %d); inductions from another address answered %d of %d (%s); %d bytes sent to the "
               "subscriber after them" % (
                   stats.get("injected"), ticks, SRT_DROPREQS, base, answered, len(answers),
                   ", ".join("-" if a is None else "%.0f ms" % (a * 1000) for a in answers), tail))
    ctx.result(row, "slow", "n/a", "the srt row")
    ctx.result(row, "idle", "n/a", "the srt row")


async def check_webtransport(ctx, row):
    """Half-open handshakes (first Initials never followed up) from a few addresses, then
    established connections from one address that send nothing: past the per-address bound they
    are refused, and the idle close ends the others."""
    count = row.counts[ctx.scale]
    port = ctx.port(row.port)
    flood, probe = ctx.tools.get("quic_flood"), ctx.tools.get("quic_probe")
    if not flood or not probe:
        ctx.result(row, "flood", False, "quic_flood or quic_probe missing")
        return
    p = await asyncio.create_subprocess_exec(flood, "127.0.0.1", str(port), str(count), "--sources", "10",
                                             stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
    out = (await asyncio.wait_for(p.communicate(), 60))[0].decode(errors="replace").strip().replace("\n", "; ")
    # The flood itself is bounded by the attempt admission already; its memory shows in the totals.
    ctx.result(row, "flood", p.returncode == 0, "%d first Initials: %s" % (count, out))
    ctx.result(row, "slow", "n/a", "datagrams: no partial message")
    # One quic_probe process a connection: the established ones stay just past the per-address
    # bound at either scale; the large count is the half-open flood's.
    established = min(count, 2 * WT_PER_ADDRESS)
    limit = row.idle + SLACK
    sem = asyncio.Semaphore(64)
    results = []

    async def one():
        async with sem:
            t0 = time.monotonic()
            # From an address of its own: the half-open flood above holds places of 127.0.0.1-10
            # until its handshakes time out, and those count against the per-address cap too.
            q = await asyncio.create_subprocess_exec(probe, "127.0.0.1", str(port), "--from", "127.0.0.99", "--datagram", "--wait",
                                                     str(int((limit + 5) * 1000)),
                                                     stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
            text = (await q.communicate())[0].decode(errors="replace")
            results.append((time.monotonic() - t0, text))

    await asyncio.gather(*(one() for _ in range(established)))
    ok_hs = sum(1 for _, t in results if "handshake: ok" in t)
    closed = [took for took, t in results if "handshake: ok" in t and "closed by probe" not in t]
    ok = ok_hs == WT_PER_ADDRESS and len(closed) == ok_hs and all(x <= limit + 2 for x in closed)
    ctx.result(row, "idle", ok, "%d connections at once from one address: %d handshakes completed [at most %d an address], "
               "%d closed by the server (last at %.1f s) [session time-out %s s]" % (
                   established, ok_hs, WT_PER_ADDRESS, len(closed), max(closed) if closed else 0, row.idle))


def make_offer():
    """One aiortc WHIP offer (send-only H.264 and Opus), POSTed as many times as the row asks."""
    code = r'''
import asyncio, sys
import aioice.ice
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
from aiortc import RTCConfiguration, RTCPeerConnection
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack
async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver(VideoStreamTrack(), direction="sendonly")
    pc.addTransceiver(AudioStreamTrack(), direction="sendonly")
    await pc.setLocalDescription(await pc.createOffer())
    sys.stdout.write(pc.localDescription.sdp)
    await pc.close()
asyncio.run(main())
'''
    return subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60, check=True).stdout


def webrtc_source(i):
    # The addresses of the WebRTC row's offers: none of another row's.
    return "127.0.3.%d" % (1 + i)


async def check_webrtc(ctx, row):
    """A join storm of max_sessions offers that never go on to ICE, each address at most its
    share, and a few more just after it: the storm is admitted in turn (an offer that finds the
    pending places full waits for one), the first address's offers past its share are answered 503
    with Retry-After at once while another address below its share is still admitted, the ones
    past max_sessions are answered 503 at once, and the places come back once the storm's sessions
    have ended."""
    count = row.counts[ctx.scale]   # max_sessions is set to it
    share = WEBRTC_SHARE[ctx.scale]
    extra = 5
    port = ctx.port("http")
    try:
        offer = await asyncio.get_running_loop().run_in_executor(None, make_offer)
    except Exception as e:
        ctx.result(row, "flood", False, "no offer from aiortc: %s" % e)
        return

    async def post(i, source, after=0.0):
        await asyncio.sleep(after)
        t0 = time.monotonic()
        try:
            r, w = await asyncio.wait_for(tcp_open(port, source), 10)
            w.write(("POST /webrtc/push/live/whipflood%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/sdp\r\n"
                     "Content-Length: %d\r\nConnection: close\r\n\r\n" % (i, port, len(offer))).encode() + offer)
            head = await asyncio.wait_for(read_until(r, b"\r\n\r\n"), WEBRTC_WAIT + SLACK + 5)
            drop(w)
            retry = any(line.lower().startswith(b"retry-after:") for line in head.split(b"\r\n"))
            return head.split(b" ", 2)[1].decode(), retry, time.monotonic() - t0
        except Exception as e:
            return type(e).__name__, False, time.monotonic() - t0

    # The first address takes its whole share; the rest of max_sessions but one place comes from
    # others, the second of them left one below its share.
    sources, left, n = [webrtc_source(0)] * share, count - share - 1, 1
    while left > 0:
        take = min(left, share - (1 if n == 1 else 0))
        sources += [webrtc_source(n)] * take
        left, n = left - take, n + 1
    first, second, fresh = webrtc_source(0), webrtc_source(1), webrtc_source(n + 1)
    storm = [post(i, src) for i, src in enumerate(sources)]
    # Once the storm holds every place of the first address (connecting or waiting) ...
    over_share = [post(count + i, first, 0.5) for i in range(extra)]
    below_share = [post(count + extra, second, 0.5)]
    # ... and, that one waiting too, every place.
    past = [post(count + extra + 1 + i, fresh, 1.0) for i in range(extra)]

    ctx.holding.add(row.name)
    results = await asyncio.gather(*storm, *over_share, *below_share, *past)
    ctx.holding.discard(row.name)
    storm_r = results[:len(storm)]
    over_r = results[len(storm):len(storm) + extra]
    below_r = results[len(storm) + extra]
    past_r = results[len(storm) + extra + 1:]

    def tally(rs):
        codes = [c for c, _, _ in rs]
        return {c: codes.count(c) for c in set(codes)}

    def refused_at_once(rs):
        return sum(1 for c, retry, took in rs if c == "503" and retry and took < 2)

    admitted = sum(1 for c, _, _ in storm_r if c == "201")
    ok = admitted == len(storm) and refused_at_once(past_r) == extra
    misses = ctx.probe_misses.get(row.name, [])
    ok = ok and not misses
    ctx.result(row, "flood", ok, "%d offers at once from %d addresses: %s (the last answered after %.1f s) "
               "[max_sessions %d, %d pending, waits up to %d s]; %d more just after: %s, %d at once with Retry-After, "
               "the slowest in %.1f s%s" % (
                   len(storm), n, tally(storm_r), max(t for _, _, t in storm_r), count, webrtc_pending(ctx.scale),
                   WEBRTC_WAIT, extra, tally(past_r), refused_at_once(past_r), max(t for _, _, t in past_r),
                   "; probes missed: %d" % len(misses) if misses else ""))
    ok = refused_at_once(over_r) == extra and below_r[0] == "201"
    ctx.result(row, "share", ok, "%d more from %s at its share: %s, %d at once with Retry-After; one from %s meanwhile: "
               "%s after %.1f s [share %d an address, %d connecting]" % (
                   extra, first, tally(over_r), refused_at_once(over_r), second, below_r[0], below_r[2], share,
                   share // 2))
    ctx.result(row, "slow", "n/a", "an offer is an HTTP request: the http row's head deadline")
    t0 = time.monotonic()
    back = None
    per_source = WEBRTC_SHARE[ctx.scale] // 2
    while time.monotonic() - t0 < WEBRTC_SETUP + SLACK + 10:
        await asyncio.sleep(2)
        codes = await asyncio.gather(*(post(10000 + i, webrtc_source(i // per_source)) for i in range(WEBRTC_PENDING)))
        if sum(1 for c, _, _ in codes if c == "201") == WEBRTC_PENDING:
            back = time.monotonic() - t0
            break
    text = ("the pending places were back after %.0f s" % back) if back is not None else \
        "the pending places were not back after %.0f s" % (time.monotonic() - t0)
    ctx.result(row, "idle", back is not None, text + " [setup bound %d s]" % WEBRTC_SETUP)


async def check_rtsp_udp(ctx, row):
    """Connections from one address that each take a UDP port pair with one SETUP and then say
    nothing (no PLAY): past udp_pairs_per_address the SETUP is answered 453, a SETUP from another
    address still gets 200 (and its second SETUP of the same track keeps its pair), the
    connections are closed by the session time-out, and their pairs come back."""
    await ctx.wait_after(row)
    count = row.counts[ctx.scale]
    port = ctx.port("rtsp")
    conns, statuses = [], {}
    for i in range(count):
        try:
            r, w = await asyncio.wait_for(tcp_open(port), 5)
            st = await asyncio.wait_for(rtsp_udp_setup(r, w, ctx), 10)
        except Exception as e:
            st = type(e).__name__
            r = w = None
        statuses[st] = statuses.get(st, 0) + 1
        if r:
            conns.append((r, w, time.monotonic()))
    try:
        r, w = await asyncio.wait_for(tcp_open(port, "127.0.0.2"), 5)
        fresh = await asyncio.wait_for(rtsp_udp_setup(r, w, ctx), 10)
        again = await asyncio.wait_for(rtsp_udp_setup(r, w, ctx, cseq=3), 10)
        drop(w)
    except Exception as e:
        fresh = again = "error %s" % e
    limit = row.deadline + SLACK
    waits = await asyncio.gather(*(closed_within(r, max(0.1, limit - (time.monotonic() - at))) for r, _, at in conns))
    for _, w, _ in conns:
        drop(w)
    still = sum(1 for x in waits if x is None)
    granted = sum(n for st, n in statuses.items() if " 200" in st)
    refused = sum(n for st, n in statuses.items() if " 453" in st)
    want = min(count, RTSP_UDP_PAIRS)
    ok = granted == want and refused == count - want and " 200" in fresh and " 200" in again and still == 0
    ctx.result(row, "flood", ok, "%d connections from one address with one UDP SETUP each: %s [%d pairs an address, then 453]; "
               "a SETUP from another address: %r, its second: %r; %d still open at %.0f s [session time-out %s s]"
               % (count, statuses, RTSP_UDP_PAIRS, fresh, again, still, limit, row.deadline))
    # The pairs are given back with their connections: the first address gets them again.
    back = []
    try:
        for i in range(want):
            r, w = await asyncio.wait_for(tcp_open(port), 5)
            back.append((await asyncio.wait_for(rtsp_udp_setup(r, w, ctx), 10), w))
    except Exception as e:
        back.append(("error %s" % e, None))
    for _, w in back:
        if w:
            drop(w)
    again_ok = sum(1 for st, _ in back if " 200" in st)
    ctx.result(row, "idle", again_ok == want, "after they were closed, %d of %d SETUPs from the first address got 200 "
               "(the pairs came back)" % (again_ok, want))
    ctx.result(row, "slow", "n/a", "the rtsp row")


# ---- the gRPC door's frame attacks (header blocks, resets, anonymous messages, the cap) -------

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
GRPC_CONT_CONNS = 8          # connections flooding CONTINUATION at once
GRPC_ANON_CONNS = 12         # connections of anonymous 4 MiB calls (login on)
GRPC_ANON_CALLS = 100        # calls on each
GRPC_ANON_MESSAGE = 4194279  # a request message just under 4 MiB with its prefix
GRPC_RESET_PAIRS = 100000


def h2_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    # A literal header field without indexing, new name, no Huffman coding.
    def s(b):
        assert len(b) < 127
        return bytes([len(b)]) + b
    return b"\x00" + s(name) + s(value)


def grpc_request_head(path, port, auth=None):
    block = b"\x83\x86" + hpack_literal(b":path", path) + hpack_literal(b":authority", b"127.0.0.1:%d" % port)
    block += hpack_literal(b"content-type", b"application/grpc") + hpack_literal(b"te", b"trailers")
    if auth:
        block += hpack_literal(b"authorization", auth)
    return block


def h2_hello():
    return H2_PREFACE + h2_frame(4, 0, 0)


def server_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def rss_peak_during(ctx, coro):
    """Runs `coro`; returns (its result, the server's RSS peak in MB above the start)."""
    start = rss_kb(ctx.pid)
    peak = [start]
    done = asyncio.Event()

    async def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kb(ctx.pid))
            try:
                await asyncio.wait_for(done.wait(), 0.05)
            except asyncio.TimeoutError:
                pass
    sampler = asyncio.ensure_future(sample())
    try:
        result = await coro
    finally:
        done.set()
        await sampler
    return result, (peak[0] - start) / 1024


def grpcio_calls(ctx):
    """The ordinary client: one call with the credentials (or without, login off) must succeed and,
    with the login on, one without them must be refused UNAUTHENTICATED. None when grpcio is missing."""
    try:
        import grpc
    except ImportError:
        return None
    auth = ctx.ports.get("grpc_auth")
    ch = grpc.insecure_channel("127.0.0.1:%d" % ctx.port("grpc"), options=[("grpc.use_local_subchannel_pool", 1)])
    try:
        call = ch.unary_unary("/global.api/GetConfig")
        md = [("authorization", "Basic " + auth)] if auth else None
        if call(b"", timeout=5, metadata=md) != b"\x12\x07success":
            return "GetConfig answered other bytes"
        if auth:
            try:
                call(b"", timeout=5)
                return "a call without credentials was served"
            except grpc.RpcError as e:
                if e.code() != grpc.StatusCode.UNAUTHENTICATED:
                    return "without credentials: %s" % e.code()
        return "ok"
    except Exception as e:
        return "grpcio: %s" % e
    finally:
        ch.close()


async def read_h2_frames(r, on_frame, secs):
    """Reads the server's frames until it closes (True) or `secs` pass (False)."""
    buf = b""
    t0 = time.monotonic()
    try:
        while True:
            left = secs - (time.monotonic() - t0)
            if left <= 0:
                return False
            d = await asyncio.wait_for(r.read(65536), left)
            if not d:
                return True
            buf += d
            while len(buf) >= 9:
                n = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + n:
                    break
                on_frame(buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7fffffff, buf[9:9 + n])
                buf = buf[9 + n:]
    except asyncio.TimeoutError:
        return False
    except (ConnectionError, OSError):
        return True


async def grpc_continuation_flood(ctx, port):
    """One connection: a HEADERS frame without END_HEADERS, then 16,000-byte CONTINUATION frames
    as fast as they go. Returns (seconds from the first CONTINUATION to the close or None, bytes
    sent, GOAWAY code or None)."""
    r, w = await tcp_open(port)
    goaway = []
    w.write(h2_hello() + h2_frame(1, 0, 1, grpc_request_head(b"/global.api/SysInfo", port)))
    cont = h2_frame(9, 0, 1, hpack_literal(b"x-fill", b"v" * 100) * 150)
    closed = asyncio.ensure_future(read_h2_frames(r, lambda t, f, s, p: goaway.append(p[4:8]) if t == 7 else None, 5))
    # The close is when the server's end came, not when this writer noticed it.
    closed_at = []
    closed.add_done_callback(lambda _: closed_at.append(time.monotonic()))
    t0 = time.monotonic()
    sent = 0
    try:
        while not closed.done() and time.monotonic() - t0 < 5:
            w.write(cont)
            sent += len(cont)
            await w.drain()
    except (ConnectionError, OSError):
        pass
    ended = await closed
    took = closed_at[0] - t0 if ended else None
    drop(w)
    return took, sent, (int.from_bytes(goaway[0], "big") if goaway else None)


async def grpc_one_byte_block(ctx, port):
    r, w = await tcp_open(port)
    goaway = []
    w.write(h2_hello() + h2_frame(1, 0, 1, b"\x83"))
    closed = asyncio.ensure_future(read_h2_frames(r, lambda t, f, s, p: goaway.append(p[4:8]) if t == 7 else None, 10))
    t0 = time.monotonic()
    one = h2_frame(9, 0, 1, b"\x86")
    try:
        for i in range(0, 65536, 1024):
            w.write(one * 1024)
            await w.drain()
            if closed.done():
                break
    except (ConnectionError, OSError):
        pass
    ended = await closed
    drop(w)
    return (time.monotonic() - t0 if ended else None), (int.from_bytes(goaway[0], "big") if goaway else None)


async def grpc_reset_flood(ctx, port):
    """HEADERS for a whole SysInfo request and RST_STREAM at once, GRPC_RESET_PAIRS times."""
    r, w = await tcp_open(port)
    got = [0]
    head = grpc_request_head(b"/global.api/SysInfo", port, ctx.ports.get("grpc_auth") and
                             ("Basic " + ctx.ports["grpc_auth"]).encode())

    def frame_seen(t, f, s, p):
        got[0] += 9 + len(p)
    cpu0 = server_cpu_seconds(ctx.pid)
    w.write(h2_hello())
    closed = asyncio.ensure_future(read_h2_frames(r, frame_seen, 20))
    sent = 0
    try:
        batch = []
        for i in range(GRPC_RESET_PAIRS):
            stream = 2 * i + 1
            batch.append(h2_frame(1, 4, stream, head) + h2_frame(3, 0, stream, b"\x00\x00\x00\x08"))
            if len(batch) == 500:
                w.write(b"".join(batch))
                batch = []
                await w.drain()
                sent = i + 1
                if closed.done():
                    break
    except (ConnectionError, OSError):
        pass
    ended = await closed
    drop(w)
    await asyncio.sleep(0.5)
    return ended, sent, got[0], server_cpu_seconds(ctx.pid) - cpu0


async def grpc_anonymous_calls(ctx, port):
    """One connection: GRPC_ANON_CALLS calls of a 4 MiB StreamInfo message without credentials,
    sent as fast as the server's flow control lets. Returns (calls answered, bytes sent)."""
    r, w = await tcp_open(port)
    head = grpc_request_head(b"/global.api/StreamInfo", port)
    streams = [2 * i + 1 for i in range(GRPC_ANON_CALLS)]
    left = {s: GRPC_ANON_MESSAGE + 5 for s in streams}
    window = {s: 65535 for s in streams}
    conn_window = [65535]
    answered = set()
    more = asyncio.Event()

    def frame_seen(t, f, s, p):
        if t == 4 and not (f & 1):
            w.write(h2_frame(4, 1, 0))
        elif t == 8:
            inc = int.from_bytes(p[:4], "big") & 0x7fffffff
            if s == 0:
                conn_window[0] += inc
            elif s in window:
                window[s] += inc
            more.set()
        elif (t == 1 and f & 1) or t == 3:
            answered.add(s)
            left.pop(s, None)
            more.set()
    w.write(h2_hello() + b"".join(h2_frame(1, 4, s, head) for s in streams))
    closed = asyncio.ensure_future(read_h2_frames(r, frame_seen, 30))
    chunk = b"\x00" * 16384
    sent = 0
    t0 = time.monotonic()
    try:
        while left and not closed.done() and time.monotonic() - t0 < 25:
            progressed = False
            for s in list(left):
                n = min(16384, left[s], window[s], conn_window[0])
                if n <= 0:
                    continue
                left[s] -= n
                window[s] -= n
                conn_window[0] -= n
                w.write(h2_frame(0, 1 if left[s] == 0 else 0, s, chunk[:n]))
                sent += n
                progressed = True
            await w.drain()
            if not progressed:
                more.clear()
                try:
                    await asyncio.wait_for(more.wait(), 1)
                except asyncio.TimeoutError:
                    if len(answered) >= len(streams):
                        break
    except (ConnectionError, OSError):
        pass
    # Every call's answer, then the connection is let go.
    t1 = time.monotonic()
    while len(answered) < len(streams) and not closed.done() and time.monotonic() - t1 < 5:
        await asyncio.sleep(0.1)
    drop(w)
    closed.cancel()
    return len(answered), sent


async def grpc_past_the_cap(ctx, port, cap):
    """The cap held by connections from several loopback addresses (each under its share), then
    arrivals that send a whole call at once. Held by connections that have opened no call, each
    arrival takes the place of the oldest of them and is answered; held by connections whose one
    call (a GetConfig without its message) has been answered and that are idle since, the same.
    Returns, for the two: (held, gave way, answered) and (held, closed unanswered, answered)."""
    call = h2_hello() + h2_frame(1, 5, 1, grpc_request_head(b"/global.api/GetConfig", port, ctx.ports.get("grpc_auth") and
                                                            ("Basic " + ctx.ports["grpc_auth"]).encode()))

    async def hold(first):
        held = []
        for i in range(cap):
            try:
                r, w = await asyncio.wait_for(tcp_open(port, "127.0.0.%d" % (2 + i % 20)), 5)
                w.write(first)
                held.append((r, w))
            except Exception:
                pass
        await asyncio.sleep(0.5)
        return held

    async def arrivals():
        # Each stays open until the last has come: a place it left would be the next one's.
        refused, answered, kept = 0, 0, []
        for i in range(10):
            r, w = await tcp_open(port, "127.0.0.%d" % (30 + i))
            try:
                w.write(call)
                await w.drain()
            except (ConnectionError, OSError):
                pass
            got = b""
            try:
                while True:  # until closed, or quiet for 2 s
                    d = await asyncio.wait_for(r.read(65536), 2)
                    if not d:
                        break
                    got += d
            except asyncio.TimeoutError:
                pass
            except (ConnectionError, OSError):
                pass
            kept.append(w)
            if got:
                answered += 1
            else:
                refused += 1
        for w in kept:
            drop(w)
        return refused, answered

    async def release(held):
        for _, w in held:
            drop(w)
        # The places come back as the server sees the closes.
        await asyncio.sleep(1)

    quiet = await hold(h2_hello())
    _, answered_quiet = await arrivals()
    gave_way = sum(1 for x in await asyncio.gather(*(closed_within(r, 0.5) for r, _ in quiet)) if x is not None)
    await release(quiet)
    busy = await hold(h2_hello() + h2_frame(1, 4, 1, grpc_request_head(b"/global.api/SysInfo", port)))
    refused, answered = await arrivals()
    await release(busy)
    return (len(quiet), gave_way, answered_quiet), (len(busy), refused, answered)


async def check_grpc_frames(ctx, row):
    await ctx.wait_after(row)
    port = ctx.port(row.port)
    login = bool(ctx.ports.get("grpc_auth"))
    before = await asyncio.to_thread(grpcio_calls, ctx)
    if before is not None:
        ctx.result(row, "grpcio", before == "ok", "before the attacks: %s" % before)

    async def during(coro):
        # The ordinary client is served while the attack runs.
        side = asyncio.ensure_future(asyncio.to_thread(grpcio_calls, ctx))
        out = await coro
        return out, await side

    ctx.holding.add(row.name)
    floods = asyncio.gather(*(grpc_continuation_flood(ctx, port) for _ in range(GRPC_CONT_CONNS)))
    (res, side), peak = await rss_peak_during(ctx, during(floods))
    ctx.holding.discard(row.name)
    took = [t for t, _, _ in res]
    ok = all(t is not None and t <= 1.0 for t in took) and peak <= 100 and all(g == 0xb for _, _, g in res)
    ok = ok and side in (None, "ok") and not ctx.probe_misses.get(row.name)
    ctx.result(row, "cont", ok, "%d connections of endless CONTINUATION: closed after %s s (GOAWAY %s), %.1f MB sent "
               "in all; RSS peak +%.0f MB; grpcio meanwhile: %s; probes missed: %d" % (
                   len(res), ", ".join("-" if t is None else "%.2f" % t for t in took),
                   sorted(set(g for _, _, g in res), key=str), sum(s for _, s, _ in res) / 1e6, peak, side,
                   len(ctx.probe_misses.get(row.name, []))))

    (took1, code1), side = await during(grpc_one_byte_block(ctx, port))
    ctx.result(row, "1byte", took1 is not None and code1 == 0xb and side in (None, "ok"),
               "64 KiB header block in one-byte CONTINUATION frames: %s, GOAWAY %s; grpcio: %s" % (
                   "closed after %.2f s" % took1 if took1 is not None else "not closed", code1, side))

    (ended, pairs, answered, cpu), side = await during(grpc_reset_flood(ctx, port))
    ctx.result(row, "reset", ended and cpu < 1.0 and side in (None, "ok"),
               "HEADERS + RST_STREAM: closed after %d of %d pairs, %d bytes answered, server CPU %.2f s; grpcio: %s" % (
                   pairs, GRPC_RESET_PAIRS, answered, cpu, side))

    if login:
        anon = asyncio.gather(*(grpc_anonymous_calls(ctx, port) for _ in range(GRPC_ANON_CONNS)))
        (res, side), peak = await rss_peak_during(ctx, during(anon))
        calls = sum(a for a, _ in res)
        ctx.result(row, "anon", peak <= 300 and calls == GRPC_ANON_CONNS * GRPC_ANON_CALLS and side in (None, "ok"),
                   "%d connections of %d anonymous 4 MiB calls: %d answered, %.1f MB of bodies sent; RSS peak +%.0f MB; "
                   "grpcio: %s" % (GRPC_ANON_CONNS, GRPC_ANON_CALLS, calls, sum(s for _, s in res) / 1e6, peak, side))
    else:
        ctx.result(row, "anon", "n/a", "the login is off here (test_grpc_bounds.sh runs it with the login on)")

    cap = int(ctx.ports.get("grpc_cap", 0))
    if cap:
        (quiet, gave_way, answered_quiet), (held, refused, answered) = await grpc_past_the_cap(ctx, port, cap)
        ctx.result(row, "cap", quiet == cap and answered_quiet == 10 and gave_way >= 10 and held == cap and
                   refused == 0 and answered == 10,
                   "cap %d held from 20 addresses by connections without a call (%d open): 10 arrivals with a whole "
                   "call answered %d times, %d of the silent ones gave way; held by connections idle after one "
                   "answered call each (%d open): %d arrivals closed unanswered, %d answered" % (
                       cap, quiet, answered_quiet, gave_way, held, refused, answered))
    after = await asyncio.to_thread(grpcio_calls, ctx)
    if after is not None:
        ctx.result(row, "grpcio", after == "ok", "after the attacks: %s" % after)


CHECKS = {"grpc_frames": check_grpc_frames, "sip_udp": check_sip_udp, "srt": check_srt, "webtransport": check_webtransport, "webrtc": check_webrtc,
          "rtsp_udp": check_rtsp_udp, "srt_dropreq": check_srt_dropreq, "gb_media": check_gb_media}
ROW_BY_NAME = {r.name: r for r in ROWS}


async def run_row(ctx, row):
    try:
        if row.check:
            await CHECKS[row.check](ctx, row)
        else:
            await asyncio.gather(tcp_flood(ctx, row), tcp_slow(ctx, row), tcp_idle(ctx, row), tcp_share(ctx, row))
    except Exception as e:
        ctx.result(row, "row", False, "%s: %s" % (type(e).__name__, e))
    finally:
        ctx.flood_over(row)


async def run(ports_file, scale, names):
    ports = json.load(open(ports_file))
    pid = int(ports["pid"])
    ctx = Ctx(ports, pid, scale, ports.get("tools", {}))
    ctx.probe_misses, ctx.missed_last = {}, {}
    ctx.budget = int(os.environ.get("BOUNDS_BUDGET", "60" if scale == "ci" else "400"))
    rows = [ROW_BY_NAME[n] for n in names] if names else ROWS
    ctx.running = {r.name for r in rows}
    await asyncio.sleep(1)
    rss0, fds0, kinds0 = rss_kb(pid), fds(pid), fd_kinds(pid, ports)
    stop = asyncio.Event()
    tasks = [asyncio.ensure_future(sample_memory(ctx, stop)), asyncio.ensure_future(prober(ctx, stop))]
    t0 = time.monotonic()
    await asyncio.gather(*(run_row(ctx, r) for r in rows))
    took = time.monotonic() - t0
    stop.set()
    await asyncio.gather(*tasks)
    peak = max(ctx.rss or [rss0])
    after = int(os.environ.get("BOUNDS_AFTER", AFTER_SECONDS))
    await asyncio.sleep(after)
    rss1, fds1 = rss_kb(pid), fds(pid)
    back = (rss1 - rss0) / 1024 <= RSS_BACK_MB
    print("memory: RSS %.0f MB before, %.0f MB at the peak, %.0f MB %d s after the rows (%s); descriptors %d before, %d after"
          % (rss0 / 1024, peak / 1024, rss1 / 1024, after, "back" if back else "NOT back within %d MB" % RSS_BACK_MB, fds0, fds1),
          flush=True)
    if not back:
        ctx.failures.append("memory")
    limit = descriptor_limit(pid)
    fits = not limit or ctx.fd_peak < limit - 64
    print("doors: %d rows flooded together; descriptors at the peak %d of the limit %s (%s)" % (
        len(rows), ctx.fd_peak, limit or "unlimited", "room left" if fits else "NO room left"), flush=True)
    if not fits:
        ctx.failures.append("doors")
    if fds1 > fds0 + 20:
        ctx.failures.append("descriptors")
        kinds1 = fd_kinds(pid, ports)
        grown = {k: kinds1[k] - kinds0.get(k, 0) for k in kinds1 if kinds1[k] > kinds0.get(k, 0)}
        print("descriptors not given back: %s" % grown, flush=True)
    print("rows took %.0f s; %d failed: %s" % (took, len(set(ctx.failures)), ", ".join(sorted(set(ctx.failures))) or "none"),
          flush=True)
    return 1 if ctx.failures else 0


def webrtc_pending(scale):
    return WEBRTC_PENDING if scale == "ci" else 500


def configure(path, scale):
    import yaml
    doc = yaml.safe_load(open(path)) or {}
    env = {}
    for row in [Row("db", "http", ci=0, bench=0, config=DB_POOL)] + ROWS:
        cap = row.cap[scale] if row.cap else None
        for section, values in row.config.items():
            node = doc
            for part in section.split("."):
                node = node.setdefault(part, {}) if isinstance(node.get(part), dict) or part not in node else node[part]
            for k, v in values.items():
                node[k] = {"{cap}": cap, "{count}": row.counts[scale], "{pending}": webrtc_pending(scale),
                           "{share}": WEBRTC_SHARE[scale], "{pending_share}": WEBRTC_SHARE[scale] // 2}.get(v, v) \
                    if isinstance(v, str) else v
        env.update({k: str(cap) if v == "{cap}" else v for k, v in row.env.items()})
    # The HTTP listener's cap holds the HTTP floods that run at once (every row in the test, one
    # row at a time in the bench) with room for the probes; the doors with caps of their own are
    # filled past them.
    counts = [r.counts[scale] for r in ROWS if r.http_family]
    ws_cap = ROW_BY_NAME["room"].cap[scale]
    env["OSTRIVEL_HTTP_MAX_WEBSOCKETS"] = str(ws_cap)
    env["OSTRIVEL_HTTP_MAX_CONNECTIONS"] = str(max((sum(counts) if scale == "ci" else max(counts)) + 100, ws_cap + 100))
    with open(path, "w") as f:
        yaml.safe_dump(doc, f, sort_keys=False)
    for k, v in env.items():
        print("%s=%s" % (k, v))


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "configure":
        configure(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 4 and sys.argv[1] == "run":
        sys.exit(asyncio.run(run(sys.argv[2], sys.argv[3], sys.argv[4:])))
    else:
        sys.exit(__doc__)
