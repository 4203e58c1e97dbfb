#!/usr/bin/python3
"""A GB28181 camera over SIP/UDP whose Content-Length does not match its body, as cameras in the
field send them: too short or too long by a number of bytes, or counted in characters of a GB2312
body rather than in bytes.

  gb_length_camera.py <sip port> <device id> <skew | chars> [--channels N]

  skew   an integer: every REGISTER, Keepalive and Catalog announces len(body) + skew bytes
  chars  the Catalog's names are GB2312 ("中文" as D6 D0 CE C4) and its Content-Length counts
         characters (each GB2312 pair one)

Prints "register: <code>", "keepalive: <code>", "catalog: <code>". Exits 0 when all are 200.
"""
import random
import re
import socket
import sys
import time

port, DEV, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
channels = int(sys.argv[sys.argv.index("--channels") + 1]) if "--channels" in sys.argv else 4
SERVER = ("127.0.0.1", port)
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
local = sock.getsockname()[1]
cseq = 0


def declared(body):
    if mode == "chars":
        # A GB2312 pair (two bytes of 0xA1-0xFE) counted as one character.
        return len(re.sub(rb"[\xa1-\xfe][\xa1-\xfe]", b"x", body))
    return max(0, len(body) + int(mode))


def request(method, call_id, extra=b"", body=b""):
    global cseq
    cseq += 1
    head = b"Content-Type: Application/MANSCDP+xml\r\n" if body else b""
    length = declared(body) if (body or mode != "chars") else 0
    sock.sendto(b"%s sip:34020000002000000001@3402000000 SIP/2.0\r\n"
                b"Via: SIP/2.0/UDP 127.0.0.1:%d;rport;branch=z9hG4bK%d\r\n"
                b"From: <sip:%s@3402000000>;tag=dev%d\r\nTo: <sip:34020000002000000001@3402000000>\r\n"
                b"Call-ID: %s\r\nCSeq: %d %s\r\nContact: <sip:%s@127.0.0.1:%d>\r\nMax-Forwards: 70\r\n%s%s"
                b"Content-Length: %d\r\n\r\n" % (method, local, random.randint(1, 1 << 40), DEV.encode(), cseq,
                                                call_id, cseq, method, DEV.encode(), local, extra, head, length) + body,
                SERVER)


def final_answer(call_id, seconds=5):
    """The status of the answer to `call_id`; the server's own requests are answered 200."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data, _ = sock.recvfrom(65536)
        except socket.timeout:
            return None
        head = data.partition(b"\r\n\r\n")[0].decode(errors="replace")
        if head.startswith("SIP/2.0 "):
            m = re.search(r"(?im)^call-id:\s*(\S+)", head)
            if m and m.group(1) == call_id.decode() and int(head.split()[1]) >= 200:
                return int(head.split()[1])
            continue
        lines = [l for l in head.split("\r\n")[1:] if re.match(r"(?i)(via|from|to|call-id|cseq):", l)]
        lines = [l + ";tag=cam1" if l.lower().startswith("to:") and ";tag=" not in l else l for l in lines]
        sock.sendto(("SIP/2.0 200 OK\r\n" + "\r\n".join(lines) + "\r\nContent-Length: 0\r\n\r\n").encode(), SERVER)
    return None


def manscdp(kind, cmd, sn, inner=b""):
    return (b'<?xml version="1.0" encoding="GB2312"?>\r\n<%s>\r\n<CmdType>%s</CmdType>\r\n<SN>%d</SN>\r\n'
            b"<DeviceID>%s</DeviceID>\r\n%s</%s>\r\n" % (kind, cmd, sn, DEV.encode(), inner, kind))


# A REGISTER has no body: its Content-Length alone is off ("skew" bytes that never come).
request(b"REGISTER", b"reg-" + DEV.encode(), b"Expires: 3600\r\n")
codes = {"register": final_answer(b"reg-" + DEV.encode())}
request(b"MESSAGE", b"ka-" + DEV.encode(), body=manscdp(b"Notify", b"Keepalive", 1, b"<Status>OK</Status>\r\n"))
codes["keepalive"] = final_answer(b"ka-" + DEV.encode())
prefix = b"\xd6\xd0\xce\xc4 " if mode == "chars" else b""
items = b"".join(b"<Item>\r\n<DeviceID>340200000013100%05d</DeviceID>\r\n<Name>%scamera %d</Name>\r\n"
                 b"<Status>ON</Status>\r\n<ParentID>%s</ParentID>\r\n</Item>\r\n" % (i + 1, prefix, i + 1, DEV.encode())
                 for i in range(channels))
body = manscdp(b"Response", b"Catalog", 2, b"<SumNum>%d</SumNum>\r\n<DeviceList Num=\"%d\">\r\n%s</DeviceList>\r\n" %
               (channels, channels, items))
request(b"MESSAGE", b"cat-" + DEV.encode(), body=body)
codes["catalog"] = final_answer(b"cat-" + DEV.encode())
for k, v in codes.items():
    print("%s: %s" % (k, v), flush=True)
sys.exit(0 if all(v == 200 for v in codes.values()) else 1)
