# An RTSP publisher written by hand: ANNOUNCE of an H.264 track whose rtpmap gives clock rate 0,
# then SETUP and RECORD on the same connection, then OPTIONS. Prints each status line as
# "<METHOD> <status>" ("<METHOD> none" when the server sent nothing back or closed).
import socket, sys

host, port = "127.0.0.1", int(sys.argv[1])
base = f"rtsp://{host}:{port}/live/zero"
sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=zero\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/0\r\n"
       "a=fmtp:96 packetization-mode=1\r\na=control:streamid=0\r\n")
s = socket.create_connection((host, port), timeout=5)
buf = b""

def reply():
    global buf
    while b"\r\n\r\n" not in buf:
        try:
            chunk = s.recv(4096)
        except OSError:
            return None
        if not chunk:
            return None
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(rest) < length:
        chunk = s.recv(4096)
        if not chunk:
            break
        rest += chunk
    buf = rest[length:]
    return head.split(b"\r\n")[0].decode()

def ask(method, uri, cseq, headers="", body=""):
    msg = f"{method} {uri} RTSP/1.0\r\nCSeq: {cseq}\r\n{headers}"
    if body:
        msg += f"Content-Type: application/sdp\r\nContent-Length: {len(body)}\r\n"
    s.sendall((msg + "\r\n" + body).encode())
    line = reply()
    print(method, line.split(" ")[1] if line else "none", flush=True)

ask("ANNOUNCE", base, 1, body=sdp)
ask("SETUP", base + "/streamid=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n")
ask("RECORD", base, 3, "Range: npt=0.000-\r\n")
ask("OPTIONS", base, 4)
s.close()
