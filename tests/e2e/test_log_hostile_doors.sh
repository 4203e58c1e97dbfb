#!/usr/bin/env bash
# A hostile client repeating what it may send at will adds a bounded amount to the log: from one
# address, 300 each of WebSocket upgrades that fail their handshake, HLS playlist requests for a
# stream, GB28181 keepalive MESSAGEs, and HTTP-FLV plays of a published stream without their
# signature, every one carrying control bytes, bytes that are not
# UTF-8 and secrets. Each line is written once per source and kind; the log stays strict UTF-8
# without control characters and holds none of the secrets. Access lines ("HTTP Request: ...")
# and the WebSocket upgrade lines of each connection are left out of the sum.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
need_command ffmpeg ffmpeg
log="$E2E_TMP/server.log"
write_config "$E2E_TMP/config.yaml"
# Plays over HTTP-FLV are signed; the other doors are open.
printf 'flv:\n  enable_auth: true\n  subscribe:\n    key: "subkey"\n' >>"$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$log" "GB28181 SIP UDP server listening on 127.0.0.1:${SIP_PORT}" 10 || fail "no SIP UDP listener"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/signed" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/signed" || fail "the stream was not published"

"$PY" - "$log" "$HTTP_PORT" "$SIP_PORT" <<'PY' || fail "a door wrote a line per request"
import re, socket, sys, time
log, http, sip = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
N = 300
SKIP = re.compile(rb" ostrivel::http::(server|websocket): (HTTP Request: |New HTTP connection from |WebSocket upgrade for path: )")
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
]
bad = []
for door, send, line in cases:
    before = other()
    send()
    added = other()[len(before):]
    size = sum(len(l) + 1 for l in added)
    same = sum(1 for l in added if line in l)
    print(f"{door}: {N} sent, {len(added)} lines ({size} bytes), {same} of them {line.decode()!r}")
    if same < 1 or same > 2 or size > 4096:
        bad.append(door)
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
