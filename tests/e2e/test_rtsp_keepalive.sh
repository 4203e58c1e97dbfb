#!/usr/bin/env bash
# An RTSP session lives as long as its client's requests keep it (RFC 2326), whatever its state:
# GStreamer's rtspsrc prerolled in PAUSED for longer than the session time-out then plays, over
# TCP and UDP; a raw client that SETUPs and sends GET_PARAMETER for three time-outs then PLAYs
# and gets RTP; a raw UDP client that plays, pauses and then sends only RTCP receiver reports to
# the server's RTCP port for three time-outs, then PLAYs, gets RTP again. Keep-alives that name
# another session (a wrong id, or another connection's) keep nothing: those UDP sessions end one
# time-out after their SETUP, and the requests get 454.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
need_python_module gi "python3-gi"
/usr/bin/python3 -c "import gi; gi.require_version('Gst', '1.0'); from gi.repository import Gst; Gst.init(None); assert Gst.ElementFactory.find('rtspsrc')" 2>/dev/null ||
  skip "GStreamer's rtspsrc for Python not installed"

TIMEOUT=10
write_config "$E2E_TMP/config.yaml"
# UDP port pairs of its own, apart from the servers of tests running beside it.
UDP_MIN=$((20000 + RANDOM % 200 * 50))
section_config "$E2E_TMP/config.yaml" rtsp "  session_timeout_secs: $TIMEOUT\n  udp_port_min: $UDP_MIN\n  udp_port_max: $((UDP_MIN + 48))"
start_server "$E2E_TMP/config.yaml"
# Video alone: the players below take one track.
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -t 90 -c:v libx264 -preset ultrafast \
  -tune zerolatency -g 25 -pix_fmt yuv420p -an -f flv "rtmp://127.0.0.1:${RTMP_PORT}/live/keep" >"$E2E_TMP/publish.log" 2>&1 &
track $!
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/keep" || fail "the test stream never became playable"

timeout 120 /usr/bin/python3 - "$RTSP_PORT" "$TIMEOUT" <<'PY' || fail "sessions kept alive"
import re, socket, sys, threading, time
import gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst

port, timeout = int(sys.argv[1]), int(sys.argv[2])
url = "rtsp://127.0.0.1:%d/live/keep" % port
Gst.init(None)
results, lock = [], threading.Lock()

def note(ok, text):
    with lock:
        results.append((ok, text))
        print(("ok   " if ok else "FAIL ") + text, flush=True)

class Raw:
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout + 6)
        self.buf, self.cseq = b"", 0

    def ask(self, method, uri, headers=()):
        self.cseq += 1
        self.s.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, uri, self.cseq, "".join(h + "\r\n" for h in headers))).encode())
        return self.answer()

    def answer(self):
        while True:
            while self.buf[:1] == b"$":  # interleaved packets before a reply
                while len(self.buf) < 4:
                    self.more()
                n = 4 + int.from_bytes(self.buf[2:4], "big")
                while len(self.buf) < n:
                    self.more()
                self.buf = self.buf[n:]
            if b"\r\n\r\n" in self.buf and not self.buf.startswith(b"$"):
                break
            self.more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        m = re.search(rb"(?i)content-length:\s*(\d+)", head)
        n = int(m.group(1)) if m else 0
        while len(self.buf) < n:
            self.more()
        self.buf = self.buf[n:]
        text = self.head = head.decode(errors="replace")
        m = re.search(r"Session: ([^;\r]+)", text)
        return int(text.split()[1]), (m.group(1) if m else "")

    def more(self):
        d = self.s.recv(65536)
        if not d:
            raise ConnectionError("closed")
        self.buf += d

    def closed_within(self, secs):
        self.s.settimeout(secs)
        try:
            while True:
                if not self.s.recv(65536):
                    return True
        except socket.timeout:
            return False
        except OSError:
            return True

    def setup(self, udp):
        self.ask("DESCRIBE", url, ["Accept: application/sdp"])
        self.rtp = None
        transport = "RTP/AVP/TCP;unicast;interleaved=0-1"
        if udp:
            self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.rtp.bind(("127.0.0.1", 0))
            p = self.rtp.getsockname()[1]
            transport = "RTP/AVP;unicast;client_port=%d-%d" % (p, p + 1)
        status, self.session = self.ask("SETUP", url + "/trackID=0", ["Transport: " + transport])
        return status

def gst_paused(proto):
    """rtspsrc in PAUSED (set up, not playing) for longer than the session time-out, then PLAYING."""
    frames = [0]
    pipe = Gst.parse_launch("rtspsrc name=src location=%s protocols=%s latency=200 ! rtph264depay ! h264parse ! "
                            "fakesink name=sink sync=false signal-handoffs=true" % (url, proto))
    pipe.get_by_name("sink").connect("handoff", lambda *a: frames.__setitem__(0, frames[0] + 1))
    pipe.set_state(Gst.State.PAUSED)
    bus = pipe.get_bus()
    errors = []
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout + 5:
        m = bus.timed_pop_filtered(200 * Gst.MSECOND, Gst.MessageType.ERROR)
        if m:
            errors.append(m.parse_error()[0].message)
    pipe.set_state(Gst.State.PLAYING)
    t1 = time.monotonic()
    while time.monotonic() - t1 < 5:
        m = bus.timed_pop_filtered(200 * Gst.MSECOND, Gst.MessageType.ERROR)
        if m:
            errors.append(m.parse_error()[0].message)
    pipe.set_state(Gst.State.NULL)
    note(frames[0] >= 50 and not errors, "rtspsrc over %s, PAUSED %.0f s (session time-out %d s), then PLAYING 5 s: "
         "%d frames%s" % (proto, t1 - t0, timeout, frames[0], ", errors: " + "; ".join(errors[:2]) if errors else ""))

def raw_kept(udp):
    """SETUP, GET_PARAMETER with its Session for three time-outs, then PLAY."""
    c = Raw()
    kind = "UDP" if udp else "TCP"
    if c.setup(udp) != 200:
        return note(False, "raw %s SETUP refused" % kind)
    t0, statuses = time.monotonic(), set()
    try:
        while time.monotonic() - t0 < 3 * timeout:
            time.sleep(timeout / 3)
            statuses.add(c.ask("GET_PARAMETER", url, ["Session: " + c.session])[0])
        status = c.ask("PLAY", url, ["Session: " + c.session])[0]
    except (OSError, ConnectionError) as e:
        return note(False, "raw %s session kept alive was closed %.1f s after its SETUP (%s)" % (kind, time.monotonic() - t0, e))
    got = 0
    t1 = time.monotonic()
    if udp:
        c.rtp.settimeout(3)
        while got < 20 and time.monotonic() - t1 < 5:
            try:
                got += len(c.rtp.recv(2048)) >= 12
            except socket.timeout:
                break
    else:
        c.s.settimeout(3)
        while got < 20 and time.monotonic() - t1 < 5:
            while len(c.buf) < 4 or len(c.buf) < 4 + int.from_bytes(c.buf[2:4], "big"):
                c.more()
            if c.buf[:1] != b"$":
                break
            got += c.buf[1] == 0
            c.buf = c.buf[4 + int.from_bytes(c.buf[2:4], "big"):]
    note(status == 200 and statuses == {200} and got >= 20, "raw %s: SETUP, GET_PARAMETER every %.1f s for %d s (%s), "
         "then PLAY %d: %d RTP packets" % (kind, timeout / 3, 3 * timeout, sorted(statuses), status, got))

def udp_pair():
    """An RTP socket on an even port and its RTCP socket on the next one."""
    for _ in range(50):
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp.bind(("127.0.0.1", 0))
        p = rtp.getsockname()[1]
        if p % 2 == 0 and p < 65535:
            rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                rtcp.bind(("127.0.0.1", p + 1))
                return rtp, rtcp
            except OSError:
                rtcp.close()
        rtp.close()
    raise RuntimeError("no UDP port pair")

def rtp_packets(sock, want, secs):
    """Up to `want` RTP packets within `secs`; the SSRC of the last one."""
    got, ssrc, t0 = 0, None, time.monotonic()
    sock.settimeout(1)
    while got < want and time.monotonic() - t0 < secs:
        try:
            d = sock.recv(2048)
        except socket.timeout:
            continue
        if len(d) >= 12:
            got, ssrc = got + 1, int.from_bytes(d[8:12], "big")
    return got, ssrc

def rtcp_kept():
    """UDP: PLAY, PAUSE, then nothing but RTCP receiver reports for three time-outs, then PLAY."""
    c = Raw()
    c.ask("DESCRIBE", url, ["Accept: application/sdp"])
    rtp, rtcp = udp_pair()
    p = rtp.getsockname()[1]
    status, session = c.ask("SETUP", url + "/trackID=0", ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (p, p + 1)])
    m = re.search(r"server_port=(\d+)-(\d+)", c.head)
    if status != 200 or not m:
        return note(False, "raw UDP SETUP for RTCP refused: %s" % c.head.splitlines()[:1])
    server_rtcp = int(m.group(2))
    c.ask("PLAY", url, ["Session: " + session])
    before, ssrc = rtp_packets(rtp, 20, 5)
    paused = c.ask("PAUSE", url, ["Session: " + session])[0]
    t0, reports = time.monotonic(), 0
    while time.monotonic() - t0 < 3 * timeout:
        # A receiver report (RFC 3550 6.4.2) of the server's source, with an SDES CNAME.
        rr = bytes([0x81, 201, 0, 7]) + (0x1234).to_bytes(4, "big") + (ssrc or 0).to_bytes(4, "big") + bytes(20)
        sdes = bytes([0x81, 202, 0, 3]) + (0x1234).to_bytes(4, "big") + bytes([1, 3]) + b"raw" + bytes(3)
        rtcp.sendto(rr + sdes, ("127.0.0.1", server_rtcp))
        reports += 1
        time.sleep(timeout / 3)
    rtp.settimeout(0.01)
    try:  # what was sent before the PAUSE took effect
        while rtp.recv(2048):
            pass
    except socket.timeout:
        pass
    try:
        status = c.ask("PLAY", url, ["Session: " + session])[0]
    except (OSError, ConnectionError) as e:
        return note(False, "raw UDP session kept by %d receiver reports alone was closed %.1f s after its PAUSE (%s)" % (
            reports, time.monotonic() - t0, e))
    after, _ = rtp_packets(rtp, 20, 5)
    note(before >= 20 and paused == 200 and status == 200 and after >= 20,
         "raw UDP: %d RTP packets, PAUSE %d, only RTCP (%d receiver reports every %.1f s) for %d s, then PLAY %d: "
         "%d RTP packets" % (before, paused, reports, timeout / 3, 3 * timeout, status, after))

def stranger_ids(other_connection):
    """Keep-alives that name another session: a made-up id, or another connection's. The session's
    media goes over UDP: one all on its connection lives with the connection."""
    victim = Raw()
    if victim.setup(True) != 200:
        return note(False, "SETUP refused")
    t0 = time.monotonic()
    asker = Raw() if other_connection else victim
    if other_connection:
        asker.ask("OPTIONS", url)  # a connection of its own, with its own session
    sid = victim.session if other_connection else "0" * len(victim.session)
    statuses = set()
    ended = None
    while time.monotonic() - t0 < timeout + 4:
        time.sleep(1)
        try:
            statuses.add(asker.ask("GET_PARAMETER", url, ["Session: " + sid])[0])
        except (OSError, ConnectionError):
            pass
        if other_connection and victim.closed_within(0.01) and ended is None:
            ended = time.monotonic() - t0
        if not other_connection and ended is None:
            try:
                victim.s.settimeout(0.01)
                if victim.s.recv(1, socket.MSG_PEEK) == b"":
                    ended = time.monotonic() - t0
            except socket.timeout:
                pass
            except OSError:
                ended = time.monotonic() - t0
            victim.s.settimeout(timeout + 6)
    what = "another connection's session id" if other_connection else "a made-up session id"
    note(ended is not None and timeout - 1.5 <= ended <= timeout + 2.5 and statuses <= {454} and 454 in statuses,
         "keep-alives naming %s: answered %s, the session ended %s after its SETUP (time-out %d s)" % (
             what, sorted(statuses), "%.1f s" % ended if ended is not None else "not", timeout))

threads = [threading.Thread(target=f, args=a) for f, a in
           ((gst_paused, ("tcp",)), (gst_paused, ("udp",)), (raw_kept, (False,)), (raw_kept, (True,)), (rtcp_kept, ()),
            (stranger_ids, (False,)), (stranger_ids, (True,)))]
for t in threads:
    t.start()
for t in threads:
    t.join()
sys.exit(0 if len(results) == len(threads) and all(ok for ok, _ in results) else 1)
PY
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
echo PASS
