#!/usr/bin/python3
"""A GB28181 camera over SIP/UDP or SIP/TCP whose text is not always UTF-8, as a GB2312 camera's
(or a hostile one's) is, and whose media is real.

  gb_text_camera.py <udp|tcp> <sip port> <http port> <device id> [options]

  --source ADDR      the loopback address it speaks from (its RTP too)
  --registers N      over TCP: N registrations, each on a new connection, each timed (the last
                     connection stays); prints "registers: <code>:<seconds> ..."
  --catalog          sends one Catalog whose names are GB18030 (D6 D0 D6 D0, "中中"), 0xFF bytes,
                     cut mid-character, an overlong '/', a NUL, a surrogate character reference and
                     plain UTF-8; prints "catalog: <code>"
  --cmd-flood N      N MESSAGEs with CmdType Zz0 .. Zz<N-1>; prints "cmds: <answers>"
  --hostile          REGISTERs and MESSAGEs with header bytes 0x80-0xFF, an overlong Call-ID,
                     NULs in headers and a device id of invalid UTF-8; prints "hostile: <answers>"
  --live VOB         asks the REST API for its live video, answers the server's INVITE, and sends
                     the program stream file VOB over RTP (gb_ps_sender.py) from its address to the
                     port the INVITE names; prints "live: http=<code> invited=<bool> acked=<bool>"
  --hold S           then stays S seconds, answering the server (its keepalive every 10 s)

Every request of the server is answered 200. Exits 0 when every step got the answer it expects.
"""
import argparse
import json
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

ap = argparse.ArgumentParser()
ap.add_argument("transport", choices=["udp", "tcp"])
ap.add_argument("sip_port", type=int)
ap.add_argument("http_port", type=int)
ap.add_argument("device")
ap.add_argument("--source", default="127.0.0.1")
ap.add_argument("--registers", type=int, default=1)
ap.add_argument("--catalog", action="store_true")
ap.add_argument("--cmd-flood", type=int, default=0)
ap.add_argument("--hostile", action="store_true")
ap.add_argument("--live")
ap.add_argument("--hold", type=float, default=0)
args = ap.parse_args()

SERVER = ("127.0.0.1", args.sip_port)
WORD = args.transport.upper()
DEV = args.device
PEERS = os.path.dirname(os.path.abspath(__file__))

sock = None
local_port = 0
stream = b""
cseq = 0


def connect():
    global sock, local_port, stream
    if sock is not None:
        sock.close()
    stream = b""
    if args.transport == "tcp":
        sock = socket.create_connection(SERVER, timeout=10, source_address=(args.source, 0))
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((args.source, 0))
    local_port = sock.getsockname()[1]


def send(data):
    if isinstance(data, str):
        data = data.encode()
    data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    if args.transport == "tcp":
        sock.sendall(data)
    else:
        sock.sendto(data, SERVER)


def recv_message(deadline):
    """The next whole SIP message (head text, body bytes), or None at the deadline."""
    global stream
    while True:
        if args.transport == "tcp":
            end = stream.find(b"\r\n\r\n")
            if end >= 0:
                head = stream[:end].decode(errors="replace")
                m = re.search(r"(?im)^content-length:\s*(\d+)", head)
                n = int(m.group(1)) if m else 0
                if len(stream) >= end + 4 + n:
                    body = stream[end + 4:end + 4 + n]
                    stream = stream[end + 4 + n:]
                    return head, body
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return None
        if args.transport == "tcp":
            if not data:
                raise SystemExit("FAIL: the server closed the connection")
            stream += data
        else:
            head, _, body = data.partition(b"\r\n\r\n")
            return head.decode(errors="replace"), body


def header(head, name):
    m = re.search(r"(?im)^" + re.escape(name) + r":\s*(.*?)\s*$", head)
    return m.group(1) if m else ""


def answer(head, body=b"", extra=""):
    """200 OK to a request of the server."""
    lines = [l for l in head.split("\r\n")[1:] if re.match(r"(?i)(via|from|to|call-id|cseq):", l)]
    fixed = []
    for l in lines:
        if l.lower().startswith("to:") and ";tag=" not in l:
            l += ";tag=cam%d" % random.randint(1, 1 << 30)
        fixed.append(l)
    ctype = "Content-Type: application/sdp\n" if body else ""
    send(("SIP/2.0 200 OK\n" + "\n".join(fixed) + "\n" + extra + ctype + "Content-Length: %d\n\n" %
          len(body.replace(b"\n", b"\r\n"))).encode() + body)


def request(method, call_id, extra=b"", body=b"", ctype=b"Application/MANSCDP+xml", user=None):
    """Sends a request (bytes throughout, so that any header may carry any byte)."""
    global cseq
    cseq += 1
    user = user if user is not None else DEV.encode()
    branch = b"z9hG4bK%d" % random.randint(1, 1 << 40)
    wire = body.replace(b"\n", b"\r\n")
    head = b"Content-Type: " + ctype + b"\n" if body else b""
    addr = args.source.encode()
    send(b"%s sip:34020000002000000001@3402000000 SIP/2.0\n"
         b"Via: SIP/2.0/%s %s:%d;rport;branch=%s\n"
         b"From: <sip:%s@3402000000>;tag=dev%d\nTo: <sip:34020000002000000001@3402000000>\n"
         b"Call-ID: %s\nCSeq: %d %s\nContact: <sip:%s@%s:%d>\nMax-Forwards: 70\n%s%s"
         b"Content-Length: %d\n\n" % (method.encode(), WORD.encode(), addr, local_port, branch, user, cseq,
                                      call_id if isinstance(call_id, bytes) else call_id.encode(), cseq,
                                      method.encode(), user, addr, local_port, extra, head, len(wire)) + body)


def final_answer(call_id, seconds=5):
    """The status of the server's final answer to our request `call_id` (None without one); the
    server's own requests that arrive meanwhile are answered 200."""
    want = call_id.decode(errors="replace") if isinstance(call_id, bytes) else call_id
    deadline = time.monotonic() + seconds
    while True:
        got = recv_message(deadline)
        if got is None:
            return None
        head, _ = got
        if head.startswith("SIP/2.0 "):
            code = int(head.split()[1])
            if code >= 200 and (header(head, "Call-ID") == want or not want.isascii()):
                return code
            continue
        answer(head)


def manscdp(kind, cmd, sn, inner=b""):
    return (b'<?xml version="1.0" encoding="GB2312"?>\n<%s>\n<CmdType>%s</CmdType>\n<SN>%d</SN>\n'
            b"<DeviceID>%s</DeviceID>\n%s</%s>\n" % (kind, cmd, sn, DEV.encode(), inner, kind))


ok = True

# Registration: over TCP each on a new connection, timed.
times = []
for i in range(max(1, args.registers)):
    connect()
    t0 = time.monotonic()
    cid = "reg-%s-%d" % (DEV, i)
    code = None
    try:
        request("REGISTER", cid, b"Expires: 3600\n")
        code = final_answer(cid, 5)
    except (SystemExit, OSError) as e:  # refused at accept, or closed
        code = "closed"
    times.append((code, time.monotonic() - t0))
    if code != 200 and i + 1 < args.registers:
        time.sleep(0.2)
print("registers: " + " ".join("%s:%.2f" % (c, t) for c, t in times), flush=True)
ok &= times[-1][0] == 200
if args.registers > 1:
    ok &= all(c == 200 and t <= 2.0 for c, t in times)

if args.catalog:
    names = [
        b"\xd6\xd0\xd6\xd0",                 # GB18030 for two CJK characters
        b"\xff\xff\xff\xff",                 # never UTF-8
        b"Gate \xe4\xb8",                    # cut mid-character
        b"Over\xc0\xafload",                 # an overlong '/'
        b"Nul\x00Here",                      # a NUL byte
        b"Ref &#xD800; here",                # a character reference to a surrogate
        "南门 camera".encode(),              # plain UTF-8
        b"\xd6\xd0" * 200,                   # 400 bytes of GB18030: past the bound of 256
    ]
    items = b"".join(b"<Item>\n<DeviceID>340200000013100%05d</DeviceID>\n<Name>%s</Name>\n<Status>ON</Status>\n"
                     b"<ParentID>%s</ParentID>\n</Item>\n" % (i + 1, n, DEV.encode()) for i, n in enumerate(names))
    body = manscdp(b"Response", b"Catalog", 41, b"<SumNum>%d</SumNum>\n<DeviceList Num=\"%d\">\n%s</DeviceList>\n" %
                   (len(names), len(names), items))
    request("MESSAGE", "catalog-" + DEV, body=body)
    code = final_answer("catalog-" + DEV)
    print("catalog: %s" % code, flush=True)
    ok &= code == 200

if args.cmd_flood:
    answers = {}
    for i in range(args.cmd_flood):
        cid = "cmd-%s-%d" % (DEV, i)
        request("MESSAGE", cid, body=manscdp(b"Notify", b"Zz%d" % i, 100 + i))
        code = final_answer(cid)
        answers[code] = answers.get(code, 0) + 1
    print("cmds: " + " ".join("%s=%d" % kv for kv in sorted(answers.items(), key=str)), flush=True)
    ok &= answers.get(200, 0) == args.cmd_flood

if args.hostile:
    answers = {}
    cases = [
        (b"REGISTER", b"hostile-high-bytes", b"Expires: 3600\nX-Name: " + bytes(range(0x80, 0x100)) + b"\n", None),
        (b"REGISTER", b"hostile-\xc0\xaf\xe0\x80\xaf", b"Expires: 3600\nSubject: \xf8\x88\x80\x80\x80\n", None),
        (b"REGISTER", b"hostile-nul", b"Expires: 3600\nUser-Agent: a\x00b\n", None),
        (b"REGISTER", b"hostile-id", b"Expires: 3600\n", b"3402000000132\xff\xfe\xfd\xfc\xfb\xfa\xf9"),
        (b"MESSAGE", b"hostile-id-msg", b"", b"\xd6\xd0" * 10),
    ]
    for method, cid, extra, user in cases:
        body = manscdp(b"Notify", b"Keepalive", 7) if method == b"MESSAGE" else b""
        request(method.decode(), cid, extra, body=body, user=user)
        code = final_answer(cid, 2)
        answers[cid] = code
    print("hostile: " + " ".join("%s=%s" % (k.decode(errors="backslashreplace"), v) for k, v in answers.items()),
          flush=True)
    # The device's own REGISTERs are taken (their odd headers are text like any other); a made-up
    # id that is not digits is refused or ignored, never taken as a device.
    ok &= all(answers[c] == 200 for c in (b"hostile-high-bytes", b"hostile-\xc0\xaf\xe0\x80\xaf", b"hostile-nul"))
    ok &= answers[b"hostile-id"] != 200 and answers[b"hostile-id-msg"] != 200

sender = None
if args.live:
    result = {}

    def live_start():
        req = urllib.request.Request(
            "http://127.0.0.1:%d/gb28181/api/devices/%s/live/start" % (args.http_port, DEV),
            data=json.dumps({"channelId": DEV}).encode(), headers={"Content-Type": "application/json"}, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=15) as r:
                result["code"] = r.status
        except urllib.error.HTTPError as e:
            result["code"] = e.code
        except Exception as e:
            result["code"] = repr(e)

    t = threading.Thread(target=live_start)
    t.start()
    invited = acked = False
    media = None
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and not (acked and not t.is_alive()):
        got = recv_message(min(deadline, time.monotonic() + 0.5))
        if got is None:
            continue
        head, body = got
        if head.startswith("SIP/2.0 "):
            continue
        method = head.split(" ", 1)[0]
        if method == "INVITE":
            invited = True
            sdp = body.decode(errors="replace")
            port = int(re.search(r"(?m)^m=video (\d+) (\S+)", sdp).group(1))
            tcp = "TCP" in re.search(r"(?m)^m=video \d+ (\S+)", sdp).group(1)
            ssrc = re.search(r"(?m)^y=(\d+)", sdp)
            media = ("tcp_passive" if tcp else "udp", port, int(ssrc.group(1)) if ssrc else 1)
            mine = ("v=0\no=%s 0 0 IN IP4 %s\ns=Play\nc=IN IP4 %s\nt=0 0\nm=video %d %sRTP/AVP 96\n"
                    "a=sendonly\na=rtpmap:96 PS/90000\n%sy=%s\n" %
                    (DEV, args.source, args.source, 30000 if not tcp else 9, "TCP/" if tcp else "",
                     "a=setup:active\na=connection:new\n" if tcp else "", ssrc.group(1) if ssrc else "0100000001"))
            answer(head, mine.encode(), "Contact: <sip:%s@%s:%d>\n" % (DEV, args.source, local_port))
        elif method == "ACK":
            acked = True
        else:
            answer(head)
    t.join()
    print("live: http=%s invited=%s acked=%s media=%s" % (result.get("code"), invited, acked, media), flush=True)
    ok &= result.get("code") == 200 and invited and acked
    if media:
        mode, port, ssrc = media
        sender = subprocess.Popen([sys.executable, os.path.join(PEERS, "gb_ps_sender.py"), "--mode", mode, "--port",
                                   str(port), "--vob", args.live, "--source", args.source, "--ssrc", str(ssrc),
                                   "--seconds", str(max(args.hold, 5))])

if args.hold:
    end = time.monotonic() + args.hold
    next_keepalive = 0.0
    sn = 500
    while time.monotonic() < end:
        if time.monotonic() >= next_keepalive:
            sn += 1
            request("MESSAGE", "keep-%s-%d" % (DEV, sn), body=manscdp(b"Notify", b"Keepalive", sn, b"<Status>OK</Status>\n"))
            next_keepalive = time.monotonic() + 10
        got = recv_message(min(end, time.monotonic() + 0.5))
        if got and not got[0].startswith("SIP/2.0 "):
            answer(got[0])
if sender:
    sender.terminate()
    sender.wait()
sys.exit(0 if ok else 1)
