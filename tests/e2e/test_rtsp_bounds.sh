#!/usr/bin/env bash
# The RTSP listener's bounds against hostile clients on raw sockets: a flood of silent
# connections is cut at the configured cap (the server's descriptors come back, and /api/ and an
# RTMP handshake answer within a second while it is held), a request sent a byte a second is
# closed by the 10-second first-request deadline, a connection that sets up UDP and never plays
# lives while it sends keep-alives and is let go one session time-out after the last, and the UDP port pairs
# of one address are bounded (453) while another address still sets up over UDP. Then real
# peers still publish (ffmpeg, interleaved) and play over TCP and UDP (ffmpeg, GStreamer) for
# longer than the session time-out.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg "ffmpeg"
need_command gst-launch-1.0 "GStreamer"

write_config "$E2E_TMP/config.yaml"
# A small range of UDP ports of its own: 20 pairs.
udp_min="$(free_udp_port)"
udp_min=$((udp_min & ~1))
udp_max=$((udp_min + 40))
section_config "$E2E_TMP/config.yaml" rtsp "  max_connections: 200\n  max_connections_per_address: 200\n  session_timeout_secs: 5\n  udp_pairs_per_address: 4\n  udp_port_min: ${udp_min}\n  udp_port_max: ${udp_max}"
start_server "$E2E_TMP/config.yaml"

/usr/bin/python3 - "$RTSP_PORT" "$HTTP_PORT" "$RTMP_PORT" "$SERVER_PID" <<'PY' || fail "raw-socket bounds"
import os, re, select, socket, sys, threading, time

rtsp_port, http_port, rtmp_port, pid = (int(a) for a in sys.argv[1:5])
CAP, FIRST_REQUEST, SESSION_TIMEOUT, PAIRS = 200, 10.0, 5.0, 4
problems = []

def fds():
    return len(os.listdir(f"/proc/{pid}/fd"))

def rss_mb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0

def udp_sockets():
    inodes = set()
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    n = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            n += sum(1 for line in f.readlines()[1:] if line.split()[9] in inodes)
    return n

def closed(s):
    """Whether the server has closed this connection (without waiting)."""
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True

def api_answers():
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", http_port), timeout=1) as s:
        s.sendall(b"GET /api/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        return s.recv(12).startswith(b"HTTP/1.1") and time.monotonic() - t0 < 1.0

def rtmp_answers():
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", rtmp_port), timeout=1) as s:
        s.sendall(b"\x03" + bytes(1536))
        got = b""
        while len(got) < 1 + 2 * 1536:
            chunk = s.recv(4096)
            if not chunk:
                return False
            got += chunk
        return got[0] == 3 and time.monotonic() - t0 < 1.0

class Client:
    def __init__(self, source="127.0.0.1"):
        self.s = socket.socket()
        self.s.settimeout(5)
        self.s.bind((source, 0))
        self.s.connect(("127.0.0.1", rtsp_port))
        self.cseq = 0
        self.buf = b""

    def ask(self, method, uri, headers=()):
        self.cseq += 1
        req = f"{method} {uri} RTSP/1.0\r\nCSeq: {self.cseq}\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
        self.s.sendall(req.encode())
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                return 0, ""
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        text = head.decode()
        m = re.search(r"(?im)^content-length:\s*(\d+)", text)
        want = int(m.group(1)) if m else 0
        while len(self.buf) < want:
            self.buf += self.s.recv(65536)
        self.buf = self.buf[want:]
        return int(text.split()[1]), text

    def setup_udp(self, track, client_port):
        url = f"rtsp://127.0.0.1:{rtsp_port}/live/bounds/trackID={track}"
        return self.ask("SETUP", url, [f"Transport: RTP/AVP;unicast;client_port={client_port}-{client_port + 1}"])[0]

base_fds, base_rss = fds(), rss_mb()

# A request at one byte a second, sent while the flood is held.
trickle_closed_after = []
def trickle():
    s = socket.create_connection(("127.0.0.1", rtsp_port))
    t0 = time.monotonic()
    text = f"OPTIONS rtsp://127.0.0.1:{rtsp_port}/live/x RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode()
    for i in range(len(text)):
        try:
            s.sendall(text[i:i + 1])
        except OSError:
            break
        r, _, _ = select.select([s], [], [], 1.0)
        if r:
            try:
                if s.recv(1024) == b"":
                    break
            except OSError:
                break
        if time.monotonic() - t0 > FIRST_REQUEST + 10:
            break
    trickle_closed_after.append(time.monotonic() - t0)
    s.close()
trickler = threading.Thread(target=trickle)
trickler.start()
time.sleep(0.3)

# The flood: more silent connections than the cap.
t_flood = time.monotonic()
flood = [socket.create_connection(("127.0.0.1", rtsp_port)) for _ in range(CAP + 100)]
time.sleep(1.5)
held = [s for s in flood if not closed(s)]
peak_fds, peak_rss = fds(), rss_mb()
# The trickling connection holds one place of the cap.
if len(held) != CAP - 1:
    problems.append(f"{len(held)} of {len(flood)} silent connections held, the cap leaves room for {CAP - 1}")
if peak_fds - base_fds > CAP + 20:
    problems.append(f"descriptors {base_fds} -> {peak_fds} with the cap at {CAP}")
if not api_answers():
    problems.append("/api/ did not answer within 1 s while the flood was held")
if not rtmp_answers():
    problems.append("the RTMP handshake was not answered within 1 s while the flood was held")

# The first-request deadline closes every silent connection.
while held and time.monotonic() - t_flood < FIRST_REQUEST + 4:
    time.sleep(0.2)
    held = [s for s in held if not closed(s)]
flood_cut = time.monotonic() - t_flood
if held:
    problems.append(f"{len(held)} silent connections still open {flood_cut:.1f} s after they connected")
elif flood_cut < FIRST_REQUEST - 1:
    problems.append(f"silent connections closed after {flood_cut:.1f} s, before the first-request deadline")
for s in flood:
    s.close()
trickler.join()
if not trickle_closed_after or not FIRST_REQUEST - 1 <= trickle_closed_after[0] <= FIRST_REQUEST + 2.5:
    problems.append(f"the one-byte-a-second request was closed after {trickle_closed_after} s")
for _ in range(50):
    if fds() <= base_fds + 2:
        break
    time.sleep(0.1)
after_fds, after_rss = fds(), rss_mb()
if after_fds > base_fds + 2:
    problems.append(f"descriptors not back after the flood: {base_fds} -> {after_fds}")
print(f"flood of {len(flood)} to a cap of {CAP}: descriptors {base_fds} -> {peak_fds} -> {after_fds}, "
      f"RSS {base_rss:.1f} -> {peak_rss:.1f} -> {after_rss:.1f} MB, cut after {flood_cut:.1f} s, "
      f"trickle cut after {trickle_closed_after[0]:.1f} s")

# SETUP over UDP and no PLAY: the session lives as long as its keep-alives come, and ends (its
# ports given back) one session time-out after the last of them.
udp_base = udp_sockets()
idle = Client()
if idle.setup_udp(0, 5000) != 200:
    problems.append("SETUP over UDP refused")
if udp_sockets() != udp_base + 2:
    problems.append(f"SETUP over UDP bound {udp_sockets() - udp_base} sockets, not an RTP/RTCP pair")
t0 = time.monotonic()
kept = True
while time.monotonic() - t0 < 2 * SESSION_TIMEOUT + 1:
    status, _ = idle.ask("OPTIONS", f"rtsp://127.0.0.1:{rtsp_port}/live/bounds")
    if status != 200:
        kept = False
        break
    time.sleep(0.5)
if not kept:
    problems.append(f"a session set up over UDP and kept alive was let go after {time.monotonic() - t0:.1f} s")
last = time.monotonic()
idle.s.settimeout(SESSION_TIMEOUT + 5)
try:
    gone = idle.s.recv(1) == b""
except OSError:
    gone = True
held_for = time.monotonic() - last
if not gone or not SESSION_TIMEOUT - 1 <= held_for <= SESSION_TIMEOUT + 2:
    problems.append(f"a session set up over UDP was let go {held_for:.1f} s after its last keep-alive")
for _ in range(30):
    if udp_sockets() == udp_base:
        break
    time.sleep(0.1)
if udp_sockets() != udp_base:
    problems.append(f"UDP sockets not given back after the idle session: {udp_base} -> {udp_sockets()}")

# The pairs of one address: two connections with two tracks each hold the bound; a third is
# refused, another address is not, and a connection that closes gives its pairs back at once.
a, b, c = Client(), Client(), Client()
statuses = [x.setup_udp(t, 5000 + 2 * t) for x in (a, b) for t in (0, 1)]
if statuses != [200] * PAIRS:
    problems.append(f"SETUPs within the bound answered {statuses}")
refused = c.setup_udp(0, 5100)
if refused != 453:
    problems.append(f"a SETUP past the address's bound answered {refused}, not 453")
if a.setup_udp(0, 5200) != 200:
    problems.append("a repeated SETUP of a track that holds a pair was refused")
other = Client("127.0.0.2")
if other.setup_udp(0, 5300) != 200:
    problems.append("another address could not set up over UDP while 127.0.0.1 held its bound")
if udp_sockets() != udp_base + 2 * (PAIRS + 1):
    problems.append(f"{udp_sockets() - udp_base} UDP sockets held, expected {2 * (PAIRS + 1)}")
a.s.close()
time.sleep(0.3)
if c.setup_udp(0, 5100) != 200:
    problems.append("the pairs of a closed connection were not given back at once")
for x in (b, c, other):
    x.s.close()
for _ in range(30):
    if udp_sockets() == udp_base:
        break
    time.sleep(0.1)
if udp_sockets() != udp_base:
    problems.append(f"UDP sockets left after every client closed: {udp_base} -> {udp_sockets()}")

if problems:
    sys.exit("; ".join(problems))
PY

# Real peers: an RTSP publisher and players over TCP and UDP, each for longer than the session
# time-out, are not cut.
url="rtsp://127.0.0.1:${RTSP_PORT}/live/bounds"
ffmpeg -nostdin -v error -re -f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 28 -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -f rtsp -rtsp_transport tcp "$url" >"$E2E_TMP/publish.log" 2>&1 &
publisher=$!
track "$publisher"
for ((i = 0; i < 20; i++)); do
  timeout 5 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 "$url" 2>/dev/null | grep -qx h264 && break
  sleep 0.5
done
for transport in tcp udp; do
  timeout 20 ffmpeg -nostdin -v error -rtsp_transport "$transport" -i "$url" -t 7 -map 0:v -c copy -f framecrc \
    "$E2E_TMP/$transport.crc" 2>"$E2E_TMP/$transport.err" || fail "ffmpeg over $transport: $(head -5 "$E2E_TMP/$transport.err")"
  frames="$(grep -vc '^#' "$E2E_TMP/$transport.crc" || true)"
  [ "$frames" -ge 150 ] || fail "ffmpeg over $transport got $frames video frames in 7 s"
done
status=0
timeout 20 gst-launch-1.0 -q rtspsrc location="$url" protocols=udp ! rtph264depay ! h264parse ! identity eos-after=150 \
  ! fakesink >"$E2E_TMP/gst.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "GStreamer over UDP did not get 150 pictures ($status): $(tail -5 "$E2E_TMP/gst.log")"
kill -0 "$publisher" 2>/dev/null || fail "the RTSP publisher was cut: $(tail -5 "$E2E_TMP/publish.log")"
wait_exit "$publisher" 20
[ "$EXIT_STATUS" -eq 0 ] || fail "the RTSP publisher ended with $EXIT_STATUS: $(tail -5 "$E2E_TMP/publish.log")"
kill -0 "$SERVER_PID" 2>/dev/null || fail "server died"

stop_server
echo "PASS"
