#!/usr/bin/env bash
# RTSP SETUP over UDP takes only a pair of unicast client ports: a missing, zero, garbage,
# out-of-range or multicast client_port is answered 461 Unsupported Transport and binds no UDP
# socket; a good pair is answered 200 with the ports it asked for, and a player still plays.
source "$(dirname "$0")/lib.sh"
need_command ffmpeg "ffmpeg"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/setup" 40
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/setup" || fail "publish not playable"

/usr/bin/python3 - "$RTSP_PORT" "$SERVER_PID" <<'PY' || fail "SETUP transport table"
import os, re, socket, sys

port, pid = int(sys.argv[1]), sys.argv[2]
url = f"rtsp://127.0.0.1:{port}/live/setup"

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
            for line in f.readlines()[1:]:
                if line.split()[9] in inodes:
                    n += 1
    return n

class Client:
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.cseq = 0
        self.buf = b""

    def ask(self, method, uri, headers=()):
        self.cseq += 1
        req = f"{method} {uri} RTSP/1.0\r\nCSeq: {self.cseq}\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
        self.s.sendall(req.encode())
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise SystemExit(f"connection closed after {method}")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        text = head.decode()
        m = re.search(r"(?im)^content-length:\s*(\d+)", text)
        want = int(m.group(1)) if m else 0
        while len(self.buf) < want:
            self.buf += self.s.recv(65536)
        self.buf = self.buf[want:]
        status = int(text.split()[1])
        return status, text

c = Client()
status, _ = c.ask("DESCRIBE", url, ["Accept: application/sdp"])
assert status == 200, f"DESCRIBE {status}"
before = udp_sockets()
refused = [
    "RTP/AVP;unicast",
    "RTP/AVP;unicast;client_port=0-1",
    "RTP/AVP;unicast;client_port=65535",
    "RTP/AVP;unicast;client_port=65535-0",
    "RTP/AVP;unicast;client_port=abc-def",
    "RTP/AVP;unicast;client_port=",
    "RTP/AVP;multicast;client_port=5000-5001",
]
for transport in refused:
    status, text = c.ask("SETUP", url + "/trackID=0", [f"Transport: {transport}"])
    assert status == 461, f"{transport}: {status}\n{text}"
after = udp_sockets()
assert after == before, f"refused SETUPs left UDP sockets: {before} -> {after}"
status, text = c.ask("SETUP", url + "/trackID=0", ["Transport: RTP/AVP;unicast;client_port=40000-40001"])
assert status == 200, f"good pair: {status}\n{text}"
assert "client_port=40000-40001" in text, text
assert udp_sockets() == before + 2, "a good pair binds the server's RTP and RTCP ports"
print("setup table ok")
PY

# A real player over UDP still gets its frames.
frames="$(timeout 30 ffprobe -v error -rtsp_transport udp -select_streams v -count_packets -read_intervals '%+3' \
  -show_entries stream=nb_read_packets -of csv=p=0 "rtsp://127.0.0.1:${RTSP_PORT}/live/setup" 2>/dev/null | head -1 || true)"
[ "${frames:-0}" -gt 10 ] 2>/dev/null || fail "UDP player got ${frames:-no} video packets"
echo "PASS: rtsp setup transport"
