#!/usr/bin/python3
"""GB28181 devices over SIP/UDP on loopback that push the server's bounds.

  gb_device_flood.py catalog <sip port> <device id> <messages> <items> <go file>
      registers, sends <messages> Catalog MESSAGEs of <items> channels each (one SN, a SumNum of
      all of them), prints "catalogs: <answers>", waits for <go file>, sends 10 Keepalives and
      prints "keepalives: <answers>".
  gb_device_flood.py invites <sip port> <addresses> <devices per address> <invites per device>
      devices at 127.0.1.1 ... register and send INVITEs of their own; prints the answers.
  gb_device_flood.py own <sip port> <device id> <address> <silent invites>
      a device at <address> registers, INVITEs, sends 50 PS packets over RTP to the port it got
      from its address and 50 from the next address, then sends <silent invites> more INVITEs
      whose ports it never feeds; prints "own: port=<p> silent=<answers>".
  gb_device_flood.py media <sip port> <first address> <addresses> <ids per address> <invites per id> <bytes> <dir> [<then bytes>]
      at 127.0.0.<first> ... each address registers its ids, which send INVITEs of their own
      (prints "invites: <answers>", touches <dir>/invited); once <dir>/go exists, to every port it
      got a PS pack, a stream map, a video PES starting a key frame and then <bytes> without a
      start code, round by round (touches <dir>/flooded); with [<then bytes>], once <dir>/again
      exists, a new key frame and <then bytes> of it to every port, and then nothing (touches
      <dir>/held); once <dir>/bye exists, a BYE for every call (prints "byes: <answers>").

  gb_device_flood.py rows <sip port> <device id> <db file> <go file>
      registers, sends a catalog of 5,000 channels with 255-byte names (50 MESSAGEs), prints
      "catalogs: <answers>", waits for <go file>, sends 300 DeviceInfo MESSAGEs (a new DeviceName
      in each), then goes silent until the server's row says offline and sends a Keepalive, five
      times (10 changes of presence), read from the row in <db file>; prints
      "infos: <answers>" and "changes: <n>".

Every request of the server (queries) is answered 200; every answer of the server is waited for.
"""
import os
import random
import re
import socket
import struct
import sys
import time

SIP_PORT = int(sys.argv[2])
SERVER = ("127.0.0.1", SIP_PORT)


class Device:
    def __init__(self, dev, addr="127.0.0.1"):
        self.dev, self.addr = dev, addr
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((addr, 0))
        self.port = self.sock.getsockname()[1]
        self.cseq = 0

    def send(self, text):
        self.sock.sendto(text.replace("\n", "\r\n").encode(), SERVER)

    def request(self, method, call_id, extra="", body="", ctype="Application/MANSCDP+xml"):
        self.cseq += 1
        branch = "z9hG4bK%d" % random.randint(1, 1 << 40)
        head = ctype and body and "Content-Type: %s\n" % ctype or ""
        wire = body.replace("\n", "\r\n")
        self.send(f"{method} sip:34020000002000000001@3402000000 SIP/2.0\n"
                  f"Via: SIP/2.0/UDP {self.addr}:{self.port};rport;branch={branch}\n"
                  f"From: <sip:{self.dev}@3402000000>;tag=d{self.cseq}\n"
                  f"To: <sip:34020000002000000001@3402000000>\n"
                  f"Call-ID: {call_id}\nCSeq: {self.cseq} {method}\n"
                  f"Contact: <sip:{self.dev}@{self.addr}:{self.port}>\nMax-Forwards: 70\n{extra}{head}"
                  f"Content-Length: {len(wire.encode())}\n\n{body}")

    def answer_request(self, head):
        lines = [l for l in head.split("\r\n")[1:] if re.match(r"(?i)(via|from|to|call-id|cseq):", l)]
        self.send("SIP/2.0 200 OK\n" + "\n".join(lines) + "\nContent-Length: 0\n\n")

    def final(self, call_id, seconds=5):
        """Code and body of the server's final answer to `call_id`; its own requests are answered."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None, ""
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None, ""
            head, _, body = data.decode(errors="replace").partition("\r\n\r\n")
            if head.startswith("SIP/2.0 "):
                m = re.search(r"(?im)^call-id:\s*(.*?)\s*$", head)
                code = int(head.split()[1])
                if m and m.group(1) == call_id and code >= 200:
                    return code, body
            else:
                self.answer_request(head)

    def register(self):
        cid = "reg-%s-%d" % (self.dev, random.randint(1, 1 << 30))
        self.request("REGISTER", cid, "Expires: 3600\n")
        code, _ = self.final(cid)
        if code != 200:
            raise SystemExit("FAIL: REGISTER of %s from %s answered %s" % (self.dev, self.addr, code))

    def message(self, body):
        cid = "msg-%d" % random.randint(1, 1 << 40)
        self.request("MESSAGE", cid, body=body)
        return self.final(cid)[0]

    def invite(self, call_id):
        sdp = ("v=0\no=%s 0 0 IN IP4 %s\ns=Play\nc=IN IP4 %s\nt=0 0\n"
               "m=video 30000 RTP/AVP 96\na=sendonly\na=rtpmap:96 PS/90000\ny=0100000001\n" % (self.dev, self.addr, self.addr))
        self.request("INVITE", call_id, "Subject: %s:0,34020000002000000001:0\n" % self.dev, sdp, "application/sdp")
        code, body = self.final(call_id)
        if code == 200:
            self.request("ACK", call_id)
        m = re.search(r"(?m)^m=video (\d+)", body or "")
        return code, int(m.group(1)) if m else None


def tally(codes):
    out = {}
    for c in codes:
        out[c] = out.get(c, 0) + 1
    return " ".join("%s=%d" % kv for kv in sorted(out.items(), key=str))


def catalog(dev, messages, items, go):
    d = Device(dev)
    d.register()
    total = messages * items
    codes = []
    for m in range(messages):
        rows = "".join("<Item><DeviceID>%s%06d</DeviceID><Name>cam %d</Name><Status>ON</Status></Item>" %
                       (dev[:14], m * items + i, m * items + i) for i in range(items))
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Response><CmdType>Catalog</CmdType><SN>7</SN>'
                "<DeviceID>%s</DeviceID><SumNum>%d</SumNum><DeviceList Num=\"%d\">%s</DeviceList></Response>" %
                (dev, total, items, rows))
        codes.append(d.message(body))
    print("catalogs: %s" % tally(codes), flush=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.05)
    codes = []
    for i in range(10):
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Notify><CmdType>Keepalive</CmdType><SN>%d</SN>'
                "<DeviceID>%s</DeviceID><Status>OK</Status></Notify>" % (100 + i, dev))
        codes.append(d.message(body))
    print("keepalives: %s" % tally(codes), flush=True)


def row_status(db, dev):
    import sqlite3
    try:
        c = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=1)
        try:
            r = c.execute("select status from gb28181_devices where device_id = ?", (dev,)).fetchone()
        finally:
            c.close()
        return r[0] if r else None
    except sqlite3.Error:
        return None


def rows(dev, db, go):
    d = Device(dev)
    d.register()
    codes = []
    total, per = 5000, 100
    for m in range(total // per):
        items = "".join("<Item><DeviceID>%s%06d</DeviceID><Name>%s</Name><Status>ON</Status></Item>" %
                        (dev[:14], m * per + i, ("%05d" % (m * per + i)) + "n" * 250) for i in range(per))
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Response><CmdType>Catalog</CmdType><SN>9</SN>'
                "<DeviceID>%s</DeviceID><SumNum>%d</SumNum><DeviceList Num=\"%d\">%s</DeviceList></Response>" %
                (dev, total, per, items))
        codes.append(d.message(body))
    print("catalogs: %s" % tally(codes), flush=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.05)
    codes = []
    for i in range(300):
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Response><CmdType>DeviceInfo</CmdType><SN>%d</SN>'
                "<DeviceID>%s</DeviceID><DeviceName>camera %d</DeviceName><Manufacturer>Test</Manufacturer>"
                "<Model>M%d</Model><Firmware>1.0</Firmware><Result>OK</Result></Response>" % (200 + i, dev, i, i % 7))
        codes.append(d.message(body))
    print("infos: %s" % tally(codes), flush=True)
    changes = 0
    for i in range(5):
        end = time.monotonic() + 25
        while row_status(db, dev) != "offline" and time.monotonic() < end:
            time.sleep(0.2)
        if row_status(db, dev) != "offline":
            break
        changes += 1
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Notify><CmdType>Keepalive</CmdType><SN>%d</SN>'
                "<DeviceID>%s</DeviceID><Status>OK</Status></Notify>" % (600 + i, dev))
        d.message(body)
        end = time.monotonic() + 5
        while row_status(db, dev) != "online" and time.monotonic() < end:
            time.sleep(0.1)
        if row_status(db, dev) != "online":
            break
        changes += 1
    print("changes: %d" % changes, flush=True)


def invites(addresses, per_address, per_device):
    codes = []
    for a in range(addresses):
        for k in range(per_address):
            d = Device("340200000013%04d%04d" % (a, k), "127.0.1.%d" % (a + 1))
            d.register()
            for i in range(per_device):
                codes.append(d.invite("flood-%d-%d-%d" % (a, k, i))[0])
    print("invites: %s" % tally(codes), flush=True)


def ps_packets(n):
    """An H.264 key frame in a PS pack with its stream map, then P frames, one RTP packet each."""
    pack = bytes([0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8])
    psm = bytes([0, 0, 1, 0xBC, 0, 18, 0xE0, 0xFF, 0, 0, 0, 8, 0x1B, 0xE0, 0, 0, 0x90, 0xC0, 0, 0, 0, 0, 0, 0])
    out = []
    for i in range(n):
        pts = 9000 + 3600 * i
        es = (bytes([0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84])
              if i == 0 else bytes([0, 0, 0, 1, 0x41, 0x9A, 0x01, 0x02]))
        t = bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1, (pts >> 7) & 0xFF,
                   ((pts << 1) & 0xFE) | 1])
        body = bytes([0x80, 0x80, 5]) + t + es
        pes = bytes([0, 0, 1, 0xE0]) + struct.pack(">H", len(body)) + body
        payload = pack + (psm if i == 0 else b"") + pes
        out.append(struct.pack(">BBHII", 0x80, 0x80 | 96, i, pts, 0x0100000001 & 0xFFFFFFFF) + payload)
    return out


def own(dev, addr, silent):
    d = Device(dev, addr)
    d.register()
    code, port = d.invite("own-media-1")
    if code != 200 or not port:
        raise SystemExit("FAIL: the device's INVITE answered %s (port %s)" % (code, port))
    parts = addr.split(".")
    other = ".".join(parts[:3] + [str(int(parts[3]) + 1)])
    for source in (addr, other):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((source, 0))
        for p in ps_packets(50):
            s.sendto(p, ("127.0.0.1", port))
            time.sleep(0.002)
        s.close()
    codes = [d.invite("own-silent-%d" % i)[0] for i in range(silent)]
    print("own: port=%d silent=%s" % (port, tally(codes)), flush=True)


def wait_file(path, seconds=90):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise SystemExit("FAIL: %s never came" % path)
        time.sleep(0.05)


def touch(path):
    open(path, "w").close()


def media(first, addresses, per_address, per_id, size, folder, then=0):
    calls = []  # (device, call id, port)
    codes = []
    for a in range(addresses):
        addr = "127.0.0.%d" % (first + a)
        for k in range(per_address):
            d = Device("34020000001321%02d%04d" % (a, k), addr)
            d.register()
            for i in range(per_id):
                cid = "media-%d-%d-%d" % (a, k, i)
                code, port = d.invite(cid)
                codes.append(code)
                if code == 200 and port:
                    calls.append((d, cid, port))
    print("invites: %s" % tally(codes), flush=True)
    touch(os.path.join(folder, "invited"))
    wait_file(os.path.join(folder, "go"))
    pack = bytes([0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8])
    psm = bytes([0, 0, 1, 0xBC, 0, 18, 0xE0, 0xFF, 0, 0, 0, 8, 0x1B, 0xE0, 0, 0, 0x90, 0xC0, 0, 0, 0, 0, 0, 0])
    pts = 9000
    idr = bytes([0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84])
    senders = {}
    for d, _, _ in calls:
        if d.addr not in senders:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
            s.bind((d.addr, 0))
            senders[d.addr] = s
    seqs = {}

    def rtp(port, payload):
        seqs[port] = (seqs.get(port, 0) + 1) & 0xFFFF
        return struct.pack(">BBHII", 0x80, 96, seqs[port], pts, port) + payload

    filler = bytes([0xAB]) * 60000

    def frame(pts, size, piece):
        t = bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1, (pts >> 7) & 0xFF,
                   ((pts << 1) & 0xFE) | 1])
        pes = bytes([0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5]) + t + idr
        for d, _, port in calls:
            senders[d.addr].sendto(rtp(port, pack + psm + pes), ("127.0.0.1", port))
        sent = 0
        while sent < size:
            for d, _, port in calls:
                senders[d.addr].sendto(rtp(port, filler[:piece]), ("127.0.0.1", port))
            sent += piece
            time.sleep(0.01)
        return sent

    sent = frame(pts, size, len(filler))
    print("flooded: %d ports, %d bytes each" % (len(calls), sent), flush=True)
    touch(os.path.join(folder, "flooded"))
    if then:
        # A new frame to every port, short enough to be held, and then nothing.
        wait_file(os.path.join(folder, "again"))
        sent = frame(pts + 3600, then, 20000)
        print("held: %d ports, %d bytes each" % (len(calls), sent), flush=True)
        touch(os.path.join(folder, "held"))
    wait_file(os.path.join(folder, "bye"))
    codes = []
    for d, cid, _ in calls:
        d.request("BYE", cid)
        codes.append(d.final(cid)[0])
    print("byes: %s" % tally(codes), flush=True)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "catalog":
        catalog(sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    elif cmd == "rows":
        rows(sys.argv[3], sys.argv[4], sys.argv[5])
    elif cmd == "invites":
        invites(int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif cmd == "own":
        own(sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif cmd == "media":
        media(int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]), sys.argv[8],
              int(sys.argv[9]) if len(sys.argv) > 9 else 0)
    else:
        raise SystemExit("unknown command " + cmd)
