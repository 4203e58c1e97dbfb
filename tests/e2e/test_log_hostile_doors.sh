#!/usr/bin/env bash
# A hostile client repeating what it may send at will adds a bounded amount to the log: from one
# address, 300 each of WebSocket upgrades that fail their handshake, HLS playlist requests for a
# stream, GB28181 keepalive MESSAGEs, HTTP-FLV plays of a published stream without their
# signature, RTMP handshakes of another version, GB28181 TCP messages claiming a length past the
# bound and room connections with one bad signal message each, every one carrying control bytes,
# bytes that are not UTF-8 and secrets where it can. Each line is written once per source and
# kind; the log stays strict UTF-8 without control characters and holds none of the secrets.
# Access lines ("HTTP Request: ...", a room connection's opening and closing lines, the upgrade
# line of an upgrade that succeeds) are left out of the sum; an upgrade that succeeds writes one
# upgrade line.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
need_command ffmpeg ffmpeg
log="$E2E_TMP/server.log"
write_config "$E2E_TMP/config.yaml"
# Plays over HTTP-FLV are signed; the other doors are open.
printf 'flv:\n  enable_auth: true\n  subscribe:\n    key: "subkey"\n' >>"$E2E_TMP/config.yaml"
# A second SIP server takes TCP.
SIP_TCP_PORT="$(free_port)"
sed -i "s/^      port: ${SIP_PORT}\$/&\\n    - lan_ip: \"127.0.0.1\"\\n      port: ${SIP_TCP_PORT}\\n      network: tcp/" "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$log" "GB28181 SIP UDP server listening on 127.0.0.1:${SIP_PORT}" 10 || fail "no SIP UDP listener"
wait_for_log "$log" "GB28181 SIP TCP server listening on 127.0.0.1:${SIP_TCP_PORT}" 10 || fail "no SIP TCP listener"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/signed" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/signed" || fail "the stream was not published"

"$PY" - "$log" "$HTTP_PORT" "$SIP_PORT" "$RTMP_PORT" "$SIP_TCP_PORT" <<'PY' || fail "a door wrote a line per request"
import base64, os, re, socket, sys, time
log, http, sip, rtmp, sip_tcp = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
N = 300
SKIP = re.compile(rb" ostrivel::(http::server: (HTTP Request: |New HTTP connection from )|"
                  rb"room: (Room WebSocket connection: |WebSocket closed for user ))")
# An upgrade that succeeds keeps its line: one per connection, as the access line.
UPGRADE = b" ostrivel::http::websocket: WebSocket upgrade for path: "
def other():
    time.sleep(0.5)
    return [l for l in open(log, "rb").read().split(b"\n") if l and not SKIP.search(l)]

def http_each(req):
    for _ in range(N):
        c = socket.create_connection(("127.0.0.1", http), timeout=5)
        c.sendall(req)
        try:
            while c.recv(65536):
                pass
        except socket.timeout:
            pass
        c.close()

def http_pipelined(req):
    c = socket.create_connection(("127.0.0.1", http), timeout=5)
    c.sendall(req * N)
    got = b""
    while got.count(b"HTTP/1.1 ") < N:
        d = c.recv(65536)
        if not d:
            break
        got += d
    c.close()

def tcp_each(port, data):
    for _ in range(N):
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        try:
            c.sendall(data)
            while c.recv(65536):
                pass
        except (socket.timeout, ConnectionResetError):
            pass
        c.close()

def ws_text(text):
    mask = os.urandom(4)
    data = bytes(b ^ mask[i % 4] for i, b in enumerate(text))
    return bytes([0x81, 0x80 | len(data)]) + mask + data

def upgrade(path):
    key = base64.b64encode(os.urandom(16))
    return (b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n") % http

def ws_each(path, first, n=N):
    for _ in range(n):
        c = socket.create_connection(("127.0.0.1", http), timeout=5)
        c.sendall(upgrade(path))
        head = b""
        while b"\r\n\r\n" not in head:
            d = c.recv(65536)
            if not d:
                break
            head += d
        if not head.startswith(b"HTTP/1.1 101"):
            sys.exit(f"upgrade of {path} refused: {head[:40]}")
        if first:
            c.sendall(first)
        c.sendall(b"\x88\x82" + b"\0\0\0\0" + b"\x03\xe8")  # close 1000
        try:
            while c.recv(65536):
                pass
        except (socket.timeout, ConnectionResetError):
            pass
        c.close()

def sip_each(msg):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(N):
        s.sendto(msg, ("127.0.0.1", sip))
        time.sleep(0.001)

body = (b"<?xml version=\"1.0\"?><Notify><CmdType>Keepalive\x1b[2J</CmdType><SN>1</SN>"
        b"<DeviceID>34020000001320000001</DeviceID><Status>OK</Status></Notify>")
keepalive = (b"MESSAGE sip:34020000002000000001@3402000000 SIP/2.0\r\n"
             b"Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKk\r\n"
             b"From: <sip:34020000001320000001@3402000000>;tag=k\r\nTo: <sip:34020000002000000001@3402000000>\r\n"
             b"Call-ID: keepalive-flood\r\nCSeq: 1 MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\n"
             b'Authorization: Digest username="u", response="S3CRETPWDIGEST"\r\n'
             b"Content-Length: %d\r\n\r\n" % len(body)) + body
register = (b"REGISTER sip:3402000000@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKr\r\n"
            b"From: <sip:34020000001320000001@3402000000>;tag=r\r\nTo: <sip:34020000001320000001@3402000000>\r\n"
            b"Call-ID: keepalive-register\r\nCSeq: 1 REGISTER\r\nContact: <sip:34020000001320000001@127.0.0.1:5999>\r\n"
            b"Expires: 3600\r\nContent-Length: 0\r\n\r\n")
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(register, ("127.0.0.1", sip))
time.sleep(0.5)
# (door, what the client sends N times, the line that may come once)
cases = [
    ("websocket handshake", lambda: http_each(
        b"GET /flv/live/x\x1b[2J\xff.flv?token=S3CRETPW HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n"), b"WebSocket error: "),
    ("hls playlist", lambda: http_pipelined(
        b"GET /hls/live/x\x9b\xc2\x9b/index.m3u8?key=S3CRETPW&u=http://u:S3CRETPW@h/ HTTP/1.1\r\n"
        b"Host: 127.0.0.1\r\nAuthorization: Basic dXNlcjpTM0NSRVRQVw==\r\n\r\n"), b"HLS playlist request for stream: "),
    ("gb28181 keepalive", lambda: sip_each(keepalive), b"with CmdType: 'Keepalive"),
    ("http-flv unsigned play", lambda: http_each(
        b"GET /flv/live/signed.flv?secret=S3CRETPW&expire=\x1b[2J HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Connection: close\r\n\r\n"), b"HTTP-FLV play refused for live/signed: "),
    ("rtmp other version", lambda: tcp_each(rtmp, b"\x06" + b"\x1b[2J\xff" * 512), b"Invalid RTMP version: 6"),
    ("gb28181 tcp length past the bound", lambda: tcp_each(sip_tcp,
        b"MESSAGE sip:34020000002000000001@3402000000 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKt\r\n"
        b"Call-ID: big\x1b[2J\xff\r\nCSeq: 1 MESSAGE\r\nContent-Length: 99999999999\r\n\r\n"),
        b"SIP message larger than "),
    ("room bad signal message", lambda: ws_each(b"/room/hostile?type=meeting", ws_text(b"{\x1b[2J")),
        b"Failed to parse signal message: "),
]
bad = []
for door, send, line in cases:
    before = other()
    send()
    added = other()[len(before):]
    if door.startswith("room"):
        added = [l for l in added if UPGRADE not in l]
    size = sum(len(l) + 1 for l in added)
    same = sum(1 for l in added if line in l)
    print(f"{door}: {N} sent, {len(added)} lines ({size} bytes), {same} of them {line.decode()!r}")
    if same < 1 or same > 2 or size > 4096:
        bad.append(door)
# An upgrade that takes place writes one upgrade line.
before = other()
ws_each(b"/room/fine?type=meeting", None, 3)
ups = sum(1 for l in other()[len(before):] if b"WebSocket upgrade for path: " in l)
print(f"3 upgrades: {ups} upgrade lines")
if ups != 3:
    bad.append(f"{ups} upgrade lines for 3 upgrades")
raw = open(log, "rb").read()
text = raw.decode("utf-8")  # strict: a byte that is not UTF-8 fails here
controls = re.findall("[\x00-\x08\x0b-\x1f\x7f-\x9f]", text)
if controls:
    bad.append(f"control characters {controls[:5]}")
for secret in (b"S3CRETPW", b"dXNlcjpTM0NSRVRQVw"):
    if secret in raw:
        bad.append(f"{secret.decode()} in clear")
if bad:
    sys.exit(f"failed: {bad}")
PY
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended"
stop_server
echo "PASS: repeated hostile requests leave one line per source and kind"
