#!/usr/bin/env python3
"""A GB28181 camera's media side: sends an MPEG program stream as RTP (PT 96, marker on the
packet that ends a frame, paced by the frames' time stamps) over UDP, over TCP to the server
(tcp_passive) or over TCP from a listening socket the server connects to (tcp_active); TCP
frames carry the RFC 4571 two-byte length.

The stream is either an ffmpeg `-f vob` file (H.264, no stream map), or packed here from
elementary streams with a stream map: H.265 (`-f hevc`) or H.264 (`-f h264`), with G.711 A-law
(`-f alaw`) or AAC (`-f adts`).

  gb_ps_sender.py --mode udp|tcp_passive|tcp_active --port N [--vob F | --hevc F | --h264 F] [--alaw F | --aac F]
                  [--unbounded] [--seconds S]
"""
import argparse
import socket
import struct
import sys
import time

MAX_PAYLOAD = 1400


def nal_units(es):
    """(offset of the start code, offset of the NAL header) of every NAL unit in Annex B bytes."""
    out, i, n = [], 0, len(es)
    while True:
        j = es.find(b"\x00\x00\x01", i)
        if j < 0:
            return out
        start = j - 1 if j > 0 and es[j - 1] == 0 else j
        out.append((start, j + 3))
        i = j + 3


def begins_au(es, h, hevc):
    if h >= len(es):
        return False
    if hevc:
        t = (es[h] >> 1) & 0x3F
        return t in (32, 33, 34, 35, 39) or (t <= 31 and h + 2 < len(es) and es[h + 2] & 0x80)
    t = es[h] & 0x1F
    return t in (6, 7, 8, 9) or (t in (1, 5) and h + 1 < len(es) and es[h + 1] & 0x80)


def access_units(es, hevc):
    """Splits Annex B bytes into access units."""
    # Parameter sets and SEI right before a first slice belong to the same access unit.
    merged, prev_vcl = [], True
    units = nal_units(es)
    for s, h in units:
        t = ((es[h] >> 1) & 0x3F) if hevc else (es[h] & 0x1F)
        vcl = (t <= 31) if hevc else (t in (1, 5))
        if begins_au(es, h, hevc) and prev_vcl:
            merged.append(s)
        prev_vcl = vcl
    starts = merged
    return [es[a:b] for a, b in zip(starts, starts[1:] + [len(es)])]


def ts_bytes(prefix, t):
    return bytes([(prefix << 4) | (((t >> 30) & 7) << 1) | 1, (t >> 22) & 0xFF, (((t >> 15) & 0x7F) << 1) | 1,
                  (t >> 7) & 0xFF, ((t & 0x7F) << 1) | 1])


def pack_header():
    return bytes([0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8])


def psm(video_type, audio_type):
    entries = b""
    if video_type is not None:
        entries += bytes([video_type, 0xE0, 0, 0])
    if audio_type is not None:
        entries += bytes([audio_type, 0xC0, 0, 0])
    body = bytes([0xE0, 0xFF, 0, 0]) + struct.pack(">H", len(entries)) + entries + b"\0\0\0\0"
    return b"\x00\x00\x01\xbc" + struct.pack(">H", len(body)) + body


def pes(sid, pts, payload, unbounded=False):
    out = []
    first = True
    rest = payload
    while first or rest:
        chunk = rest if unbounded else rest[:65000]
        rest = b"" if unbounded else rest[len(chunk):]
        hdr = bytes([0x80, 0x80, 5]) + ts_bytes(2, pts) if first else bytes([0x80, 0, 0])
        length = 0 if unbounded else len(hdr) + len(chunk)
        out.append(b"\x00\x00\x01" + bytes([sid]) + struct.pack(">H", length) + hdr + chunk)
        first = False
    return b"".join(out)


def build_own(args):
    """(pts 90 kHz, PS bytes, is video) units, interleaved by time."""
    units = []
    vtype = atype = None
    if args.hevc or args.h264:
        vtype = 0x24 if args.hevc else 0x1B
        aus = access_units(open(args.hevc or args.h264, "rb").read(), bool(args.hevc))
        for i, au in enumerate(aus):
            units.append((90000 + i * 3600, au, True))
    if args.alaw:
        atype = 0x90
        data = open(args.alaw, "rb").read()
        for i in range(0, len(data), 160):  # 20 ms
            units.append((90000 + (i // 160) * 1800, data[i:i + 160], False))
    if args.aac:
        atype = 0x0F
        data = open(args.aac, "rb").read()
        i = k = 0
        while i + 7 <= len(data):
            n = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
            if n < 7:
                break
            units.append((90000 + k * 1920, data[i:i + n], False))  # 1024 samples at 48 kHz
            i += n
            k += 1
    units.sort(key=lambda u: (u[0], not u[2]))
    out = []
    for pts, data, video in units:
        ps = pack_header()
        param_set = b"\x00\x00\x01\x40" if args.hevc else b"\x00\x00\x01\x67"
        if video and (data.find(param_set) >= 0 or not out):
            ps += psm(vtype, atype)
        elif not out:
            ps += psm(vtype, atype)
        ps += pes(0xE0 if video else 0xC0, pts, data, unbounded=args.unbounded and video)
        out.append((pts, ps, video))
    return out


def build_vob(path):
    """Cuts the program stream where each frame ends, so that the marker can go there."""
    d = open(path, "rb").read()
    es = bytearray()
    where = []  # file offset of every ES byte, by runs: (es_offset, file_offset, length)
    pts_at = []  # (es offset of the PES payload, pts)
    i = 0
    while i + 4 <= len(d):
        if d[i:i + 3] != b"\x00\x00\x01":
            i += 1
            continue
        sid = d[i + 3]
        if sid == 0xBA:
            i += 14 + (d[i + 13] & 7)
            continue
        if sid == 0xB9:
            i += 4
            continue
        length = struct.unpack(">H", d[i + 4:i + 6])[0]
        if 0xE0 <= sid <= 0xEF:
            hl = d[i + 8]
            if d[i + 7] & 0x80:
                p = d[i + 9:i + 14]
                pts = ((p[0] >> 1) & 7) << 30 | p[1] << 22 | (p[2] >> 1) << 15 | p[3] << 7 | p[4] >> 1
                pts_at.append((len(es), pts))
            a, b = i + 9 + hl, i + 6 + length
            where.append((len(es), a, b - a))
            es += d[a:b]
        i += 6 + length
    # End of each access unit in the file.
    aus = access_units(bytes(es), False)
    cuts, pos = [], 0
    for au in aus:
        pos += len(au)
        last = pos - 1
        for eo, fo, n in where:
            if eo <= last < eo + n:
                cuts.append(fo + (last - eo) + 1)
                break
    ptss = [p for _, p in pts_at]
    out, prev = [], 0
    for k, c in enumerate(cuts):
        pts = ptss[k] if k < len(ptss) else (ptss[-1] + 3600 * (k - len(ptss) + 1))
        out.append((pts, d[prev:c], True))
        prev = c
    if prev < len(d):
        out.append((out[-1][0] if out else 0, d[prev:], False))
    return out


def rtp_packets(units, ssrc):
    seq = 0
    for pts, ps, video in units:
        chunks = [ps[i:i + MAX_PAYLOAD] for i in range(0, len(ps), MAX_PAYLOAD)] or [b""]
        for k, c in enumerate(chunks):
            marker = video and k == len(chunks) - 1
            hdr = struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | 96, seq & 0xFFFF, pts & 0xFFFFFFFF, ssrc)
            seq += 1
            yield pts, hdr + c


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", required=True, choices=["udp", "tcp_passive", "tcp_active"])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--vob")
    ap.add_argument("--hevc")
    ap.add_argument("--h264")
    ap.add_argument("--alaw")
    ap.add_argument("--aac")
    ap.add_argument("--unbounded", action="store_true")
    ap.add_argument("--ssrc", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=0)
    ap.add_argument("--source", help="local address to send from")
    args = ap.parse_args()
    for a in (args.host, args.source or "127.0.0.1"):
        if a != "::1" and not a.startswith("127."):
            sys.exit("loopback only")
    ls = None
    if args.mode == "tcp_active":
        # Listening before anything else, as the answer has already named this port.
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((args.host, args.port))
        ls.listen(1)
        print("listening", flush=True)
    units = build_vob(args.vob) if args.vob else build_own(args)

    if args.mode == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if args.source:
            s.bind((args.source, 0))
        send = lambda p: s.sendto(p, (args.host, args.port))
    else:
        if args.mode == "tcp_passive":
            s = socket.create_connection((args.host, args.port), timeout=10,
                                         source_address=(args.source, 0) if args.source else None)
        else:
            ls.settimeout(20)
            s, _ = ls.accept()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        send = lambda p: s.sendall(struct.pack(">H", len(p)) + p)

    start = time.monotonic()
    first = None
    for pts, pkt in rtp_packets(units, args.ssrc):
        if first is None:
            first = pts
        due = start + (pts - first) / 90000.0
        if args.seconds and due - start > args.seconds:
            break
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        send(pkt)
    time.sleep(0.5)
    s.close()


if __name__ == "__main__":
    main()
