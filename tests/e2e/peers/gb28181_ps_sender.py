#!/usr/bin/env python3
"""Sends an MPEG-PS file as RTP (payload type 96) to a GB28181 receiver, as a camera would:
one frame per RTP timestamp, the marker on a frame's last packet, paced by the PTS.

usage: gb28181_ps_sender.py FILE HOST PORT SSRC [SECONDS]
"""
import socket
import struct
import sys
import time


def packs(data):
    """The stream cut at every pack header (00 00 01 BA)."""
    starts = []
    i = data.find(b"\x00\x00\x01\xba")
    while i >= 0:
        starts.append(i)
        i = data.find(b"\x00\x00\x01\xba", i + 4)
    for a, b in zip(starts, starts[1:] + [len(data)]):
        yield data[a:b]


def video_pts(pack):
    """The PTS of the first video PES in the pack (90 kHz), or None."""
    i = pack.find(b"\x00\x00\x01\xe0")
    if i < 0 or i + 14 > len(pack):
        return None
    flags = pack[i + 7]
    if not flags & 0x80:
        return None
    b = pack[i + 9:i + 14]
    return ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1


def frames(data):
    current, pts = b"", None
    for p in packs(data):
        t = video_pts(p)
        if t is not None and current:
            yield pts, current
            current = b""
        if t is not None:
            pts = t
        current += p
    if current:
        yield pts or 0, current


def main():
    path, host, port, ssrc = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    limit = float(sys.argv[5]) if len(sys.argv) > 5 else 1e9
    data = open(path, "rb").read()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    seq, first, start = 0, None, time.monotonic()
    for pts, frame in frames(data):
        if first is None:
            first = pts
        due = (pts - first) / 90000.0
        if due > limit:
            break
        delay = start + due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        chunks = [frame[i:i + 1400] for i in range(0, len(frame), 1400)]
        for n, c in enumerate(chunks):
            marker = 0x80 if n == len(chunks) - 1 else 0
            header = struct.pack("!BBHII", 0x80, marker | 96, seq & 0xFFFF, pts & 0xFFFFFFFF, ssrc)
            sock.sendto(header + c, (host, port))
            seq += 1


if __name__ == "__main__":
    main()
