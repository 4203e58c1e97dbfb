#!/usr/bin/env python3
"""A minimal RTMP peer for end-to-end tests, standard library only.

  rtmp_peer.py play HOST PORT APP STREAM SECONDS [PAUSE [SOURCE]]
      Plays a stream and prints one line per received message: "msg TYPE TS LEN HEX32" (the
      first 32 payload bytes), "status CODE" for onStatus commands, "eof" for Stream EOF, and
      at the end "end fin" when the server closed the connection cleanly or "end reset" when it
      reset it ("end timeout" when SECONDS passed). PAUSE seconds pass between `connect` and
      `play` (0 by default); SOURCE is the local address to connect from.
  rtmp_peer.py pause HOST PORT APP STREAM PLAY PAUSE AFTER [SOURCE] [TOGGLES]
      Plays PLAY seconds, sends `pause` true and reads nothing for PAUSE seconds, then `pause`
      false and reads AFTER seconds. Prints "paused DTS" (the last video timestamp before the
      pause), "resumed", then after the resume "status CODE" and one "video SECONDS TS KEY" line
      per video message (seconds since the resume), and the end as for play. TOGGLES (0 by
      default) more pause/resume pairs are sent back to back right after the resume.
  rtmp_peer.py publish-hevc HOST PORT APP STREAM FILE.hevc FPS
      Publishes an H.265 Annex-B file as enhanced RTMP ("hvc1" sequence start and coded
      frames), then FCUnpublish and deleteStream, and waits for the server to close.
  rtmp_peer.py publish-big HOST PORT APP STREAM KEY.h264 SIZE COUNT HOLD [SOURCE]
      Publishes the SPS, PPS and first picture of an H.264 Annex-B file as an AVC sequence header
      and key frame, then COUNT P-frames of SIZE bytes each (one slice NAL unit of filler, 25 a
      second of timestamps, sent as fast as the server takes them). Prints "sent N" every 50
      frames and "done" after the last, then holds the connection HOLD seconds.
"""
import os
import socket
import struct
import sys
import time


def amf_str(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_num(v):
    return b"\x00" + struct.pack(">d", v)


def amf_obj(d):
    out = b"\x03"
    for k, v in d.items():
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb
        out += amf_str(v) if isinstance(v, str) else amf_num(v)
    return out + b"\x00\x00\x09"


def amf_read_str(b, i):
    n = struct.unpack(">H", b[i:i + 2])[0]
    return b[i + 2:i + 2 + n].decode(errors="replace"), i + 2 + n


def status_code(payload):
    """The "code" of an onStatus command, or None."""
    if not payload.startswith(b"\x02"):
        return None
    name, _ = amf_read_str(payload, 1)
    if name != "onStatus":
        return None
    k = payload.find(b"\x00\x04code\x02")
    if k < 0:
        return None
    code, _ = amf_read_str(payload, k + 7)
    return code


class Conn:
    def __init__(self, host, port, source=None):
        self.s = socket.create_connection((host, port), timeout=10,
                                          source_address=(source, 0) if source else None)
        self.buf = b""
        self.in_chunk = 128
        self.prev = {}
        self.out_chunk = 128

    def recv_exact(self, n):
        while len(self.buf) < n:
            d = self.s.recv(65536)
            if not d:
                raise EOFError()
            self.buf += d
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def handshake(self):
        self.s.sendall(b"\x03" + bytes(1536))
        s1 = self.recv_exact(1 + 1536)[1:]
        self.recv_exact(1536)
        self.s.sendall(s1)

    def send(self, csid, mtype, msid, payload, ts=0):
        out = bytes([csid & 0x3F]) + struct.pack(">I", ts)[1:] + struct.pack(">I", len(payload))[1:]
        out += bytes([mtype]) + struct.pack("<I", msid)
        pos = 0
        first = True
        while pos < len(payload) or first:
            if not first:
                out += bytes([0xC0 | (csid & 0x3F)])
            out += payload[pos:pos + self.out_chunk]
            pos += self.out_chunk
            first = False
        self.s.sendall(out)

    def command(self, name, txn, *args, msid=0, csid=3, obj=b"\x05"):
        p = amf_str(name) + amf_num(txn) + obj
        for a in args:
            p += a
        self.send(csid, 20, msid, p)

    def read_message(self):
        """One complete message: (type, timestamp, payload)."""
        while True:
            b0 = self.recv_exact(1)[0]
            fmt, csid = b0 >> 6, b0 & 0x3F
            if csid == 0:
                csid = 64 + self.recv_exact(1)[0]
            elif csid == 1:
                x = self.recv_exact(2)
                csid = 64 + x[0] + x[1] * 256
            st = self.prev.setdefault(csid, {"ts": 0, "len": 0, "type": 0, "msid": 0, "delta": 0, "data": b""})
            if fmt <= 2:
                h = self.recv_exact({0: 11, 1: 7, 2: 3}[fmt])
                t = int.from_bytes(h[0:3], "big")
                if fmt <= 1:
                    st["len"] = int.from_bytes(h[3:6], "big")
                    st["type"] = h[6]
                if fmt == 0:
                    st["msid"] = struct.unpack("<I", h[7:11])[0]
                if t == 0xFFFFFF:
                    t = struct.unpack(">I", self.recv_exact(4))[0]
                if fmt == 0:
                    st["ts"] = t
                else:
                    st["delta"] = t
                    if not st["data"]:
                        st["ts"] += t
            elif not st["data"]:
                st["ts"] += st["delta"]
            need = min(self.in_chunk, st["len"] - len(st["data"]))
            st["data"] += self.recv_exact(need)
            if len(st["data"]) >= st["len"]:
                data, st["data"] = st["data"], b""
                if st["type"] == 1:
                    self.in_chunk = struct.unpack(">I", data[:4])[0] & 0x7FFFFFFF
                    continue
                return st["type"], st["ts"], data


def connect(c, app):
    c.handshake()
    c.command("connect", 1, obj=amf_obj({"app": app, "tcUrl": "rtmp://127.0.0.1/" + app}))
    c.command("createStream", 2, msid=0)


def play(host, port, app, stream, seconds, pause=0, source=None):
    c = Conn(host, int(port), source)
    connect(c, app)
    if float(pause) > 0:
        # What the server sent meanwhile (connect's answers) is read after the pause.
        time.sleep(float(pause))
    c.command("play", 3, amf_str(stream), msid=1, csid=8)
    deadline = time.time() + float(seconds)
    try:
        while time.time() < deadline:
            c.s.settimeout(max(0.1, deadline - time.time()))
            mtype, ts, data = c.read_message()
            if mtype == 4 and data[:2] == b"\x00\x01":
                print("eof", flush=True)
            elif mtype == 20:
                code = status_code(data)
                if code:
                    print("status", code, flush=True)
            elif mtype in (8, 9, 18):
                print("msg", mtype, ts, len(data), data[:32].hex(), flush=True)
        print("end timeout", flush=True)
    except EOFError:
        print("end fin", flush=True)
    except ConnectionResetError:
        print("end reset", flush=True)
    except socket.timeout:
        print("end timeout", flush=True)


def pause_play(host, port, app, stream, play_s, pause_s, after_s, source=None, toggles=0):
    c = Conn(host, int(port), source)
    connect(c, app)
    c.command("play", 3, amf_str(stream), msid=1, csid=8)
    last = -1
    t0 = time.time()
    while time.time() - t0 < float(play_s):
        c.s.settimeout(5)
        mtype, ts, data = c.read_message()
        if mtype == 9:
            last = ts
    c.command("pause", 4, b"\x01\x01", amf_num(last), msid=1, csid=8)
    print("paused", last, flush=True)
    time.sleep(float(pause_s))
    c.command("pause", 5, b"\x01\x00", amf_num(last), msid=1, csid=8)
    for k in range(int(toggles)):
        c.command("pause", 6 + 2 * k, b"\x01\x01", amf_num(last), msid=1, csid=8)
        c.command("pause", 7 + 2 * k, b"\x01\x00", amf_num(last), msid=1, csid=8)
    print("resumed", flush=True)
    t0 = time.time()
    deadline = t0 + float(after_s)
    try:
        while time.time() < deadline:
            c.s.settimeout(max(0.1, deadline - time.time()))
            mtype, ts, data = c.read_message()
            if mtype == 20:
                code = status_code(data)
                if code:
                    print("status", code, flush=True)
            elif mtype == 9 and len(data) > 1 and data[1] == 1:
                print("video %.3f %d %d" % (time.time() - t0, ts, 1 if data[0] >> 4 == 1 else 0), flush=True)
        print("end timeout", flush=True)
    except EOFError:
        print("end fin", flush=True)
    except ConnectionResetError:
        print("end reset", flush=True)
    except socket.timeout:
        print("end timeout", flush=True)


def annexb_units(data):
    out = []
    i = 0
    starts = []
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        u = data[s:e]
        while u.endswith(b"\x00"):
            u = u[:-1]
        if u:
            out.append(u)
    return out


def hvcc(vps, sps, pps):
    """A minimal HEVCDecoderConfigurationRecord (general fields taken from the SPS)."""
    ptl = sps[3:15]  # after the 2-byte NAL header and 1 byte of sps ids: profile_tier_level
    rec = bytes([1]) + ptl[0:1] + ptl[1:5] + ptl[5:11] + ptl[11:12]
    rec += b"\xf0\x00\xfc\xfd\xf8\xf8\x00\x00\x0f"
    rec += bytes([3])
    for t, u in ((32, vps), (33, sps), (34, pps)):
        rec += bytes([0x80 | t]) + struct.pack(">H", 1) + struct.pack(">H", len(u)) + u
    return rec


def publish_hevc(host, port, app, stream, path, fps):
    units = annexb_units(open(path, "rb").read())
    ps = {}
    frames = []
    cur = []
    for u in units:
        t = (u[0] >> 1) & 0x3F
        if t in (32, 33, 34):
            ps.setdefault(t, u)
            continue
        if t < 32:
            # first_slice_segment_in_pic_flag starts a new picture
            if cur and (u[2] & 0x80):
                frames.append(cur)
                cur = []
            cur.append(u)
    if cur:
        frames.append(cur)
    c = Conn(host, int(port))
    c.out_chunk = 4096
    connect(c, app)
    c.send(2, 1, 0, struct.pack(">I", 4096))
    c.command("releaseStream", 3, amf_str(stream))
    c.command("FCPublish", 4, amf_str(stream))
    c.command("publish", 5, amf_str(stream), amf_str("live"), msid=1, csid=8)
    time.sleep(0.3)
    record = hvcc(ps[32], ps[33], ps[34])
    print("record", record.hex(), flush=True)
    c.send(6, 9, 1, b"\x90hvc1" + record, ts=0)
    t0 = time.time()
    for n, f in enumerate(frames):
        key = ((f[0][0] >> 1) & 0x3F) in range(16, 22)
        body = b"".join(struct.pack(">I", len(u)) + u for u in f)
        head = bytes([0x80 | ((1 if key else 2) << 4) | 1]) + b"hvc1" + b"\x00\x00\x00"
        ts = int(n * 1000 / float(fps))
        c.send(6, 9, 1, head + body, ts=ts)
        delay = t0 + (n + 1) / float(fps) - time.time()
        if delay > 0:
            time.sleep(delay)
    c.command("FCUnpublish", 6, amf_str(stream))
    c.command("deleteStream", 7, amf_num(1))
    c.s.settimeout(5)
    try:
        while c.s.recv(65536):
            pass
        print("end fin", flush=True)
    except ConnectionResetError:
        print("end reset", flush=True)
    except socket.timeout:
        print("end timeout", flush=True)


def publish_big(host, port, app, stream, path, size, count, hold, source=None):
    size, count, hold = int(size), int(count), float(hold)
    units = annexb_units(open(path, "rb").read())
    sps = next(u for u in units if u[0] & 0x1F == 7)
    pps = next(u for u in units if u[0] & 0x1F == 8)
    key = [u for u in units if u[0] & 0x1F == 5]
    c = Conn(host, int(port), source)
    connect(c, app)
    chunk = 65536
    c.send(2, 1, 0, struct.pack(">I", chunk))
    c.out_chunk = chunk
    c.command("publish", 5, amf_str(stream), amf_str("live"), msid=1, csid=8)
    time.sleep(0.3)
    record = bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + struct.pack(">H", len(sps)) + sps
    record += bytes([1]) + struct.pack(">H", len(pps)) + pps
    c.send(6, 9, 1, b"\x17\x00\x00\x00\x00" + record, ts=0)
    c.send(6, 9, 1, b"\x17\x01\x00\x00\x00" + b"".join(struct.pack(">I", len(u)) + u for u in key), ts=0)
    # One P-frame body, chunked once: only the first chunk's header carries the timestamp.
    nal = b"\x41\x9a" + bytes(size - 9 - 2)
    body = b"\x27\x01\x00\x00\x00" + struct.pack(">I", len(nal)) + nal
    rest = b"".join(bytes([0xC0 | 6]) + body[i:i + chunk] for i in range(chunk, len(body), chunk))
    for n in range(1, count + 1):
        ts = n * 40
        head = bytes([6]) + struct.pack(">I", ts)[1:] + struct.pack(">I", len(body))[1:] + bytes([9])
        head += struct.pack("<I", 1)
        c.s.sendall(head + body[:chunk])
        c.s.sendall(rest)
        if n % 50 == 0:
            print("sent", n, flush=True)
    print("done", flush=True)
    time.sleep(hold)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "play":
        play(*sys.argv[2:9])
    elif cmd == "pause":
        pause_play(*sys.argv[2:12])
    elif cmd == "publish-hevc":
        publish_hevc(*sys.argv[2:8])
    elif cmd == "publish-big":
        publish_big(*sys.argv[2:11])
    else:
        sys.exit("unknown command " + cmd)
