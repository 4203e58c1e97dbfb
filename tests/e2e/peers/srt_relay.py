#!/usr/bin/python3
"""A UDP relay between one SRT caller and the server that acts as a hostile caller would.

  srt_relay.py LISTEN_PORT SERVER_PORT [--bind ADDRESS] [--seconds S] [--stats FILE]
               [--inject KIND --count N --after S] [--withhold-acks --naks-per-second R --nak-span N]

The caller (srt-live-transmit) calls 127.0.0.1:LISTEN_PORT; the relay forwards each way, from
its own socket bound to ADDRESS. Once the caller's first packet after the handshake names the
server's socket id, the relay can
  --inject KIND   send N control packets of KIND to the server, `--after` seconds after that:
                  dropreq (messages 0 ... 0x3FFFFFFF), reversed (a DROPREQ from 500 to 100),
                  signbit (DROPREQs of the last 3306 numbers the server sent with bit 31 set,
                  in the first word and in the last by turns), cutshort (a keep-alive carrying
                  the words 0 ... 0x7FFFFFFE, then a DROPREQ without its two words), keepalive;
                  shutdown-free kinds only (the connection must stay);
  --withhold-acks drop the caller's ACKs and send NAKs instead, R a second, each naming the last
                  N sequence numbers the server sent.
At the end (after --seconds, or when the caller leaves for 3 s) it writes to --stats a JSON object:
the bytes and packets the server sent per second of the run, the packets injected (and the second
of the run the last one went), the NAKs sent.
Loopback only; every wait is bounded.
"""
import argparse
import json
import select
import socket
import struct
import time

CTRL = 0x8000
ACK, NAK, KEEPALIVE, DROPREQ, HANDSHAKE = 2, 3, 1, 7, 0


def control(kind, dst, cif, info=0):
    return struct.pack(">HHIII", CTRL | kind, 0, info, int(time.monotonic() * 1e6) & 0xFFFFFFFF, dst) + cif


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("listen_port", type=int)
    ap.add_argument("server_port", type=int)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--stats")
    ap.add_argument("--inject", choices=["dropreq", "reversed", "signbit", "cutshort", "keepalive", "none"], default="none")
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--after", type=float, default=2)
    ap.add_argument("--withhold-acks", action="store_true")
    ap.add_argument("--naks-per-second", type=float, default=200)
    ap.add_argument("--nak-span", type=int, default=3000)
    a = ap.parse_args()

    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(("127.0.0.1", a.listen_port))
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.bind((a.bind, 0))
    back.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    server = ("127.0.0.1", a.server_port)
    caller = None
    server_id = 0
    last_seq = None
    connected_at = None
    injected = naks = acks_dropped = 0
    injected_until = None
    per_second = {}
    t0 = time.monotonic()
    last_caller = t0
    next_nak = 0.0
    while True:
        now = time.monotonic()
        if now - t0 >= a.seconds or (caller and now - last_caller > 3):
            break
        if connected_at and a.inject != "none" and injected < a.count and now - connected_at >= a.after:
            if a.inject == "keepalive":
                pkt = control(KEEPALIVE, server_id, b"")
            elif a.inject == "cutshort":
                # A keep-alive carrying the words of a long range, then a drop request without
                # them: libsrt's buffer may still hold the keep-alive's.
                back.sendto(control(KEEPALIVE, server_id, struct.pack(">II", 0, 0x7FFFFFFE)), server)
                pkt = control(DROPREQ, server_id, b"", info=1)
            elif a.inject == "signbit":
                hi = last_seq or 0
                lo = (hi - 3305) & 0x7FFFFFFF
                lo, hi = (0x80000000 | lo, hi) if injected % 2 == 0 else (lo, 0x80000000 | hi)
                pkt = control(DROPREQ, server_id, struct.pack(">II", lo, hi), info=1)
            else:
                lo, hi = (0, 0x3FFFFFFF) if a.inject == "dropreq" else (500, 100)
                pkt = control(DROPREQ, server_id, struct.pack(">II", lo, hi), info=1)
            back.sendto(pkt, server)
            injected += 1
            injected_until = time.monotonic() - t0
        if connected_at and a.withhold_acks and last_seq is not None and now >= next_nak:
            lo = (last_seq - a.nak_span + 1) & 0x7FFFFFFF
            back.sendto(control(NAK, server_id, struct.pack(">II", 0x80000000 | lo, last_seq)), server)
            naks += 1
            next_nak = now + 1.0 / a.naks_per_second
        r, _, _ = select.select([front, back], [], [], 0.002)
        for s in r:
            try:
                d, src = s.recvfrom(65536)
            except BlockingIOError:
                continue
            if s is front:
                caller, last_caller = src, time.monotonic()
                if len(d) >= 16:
                    word0, dst = struct.unpack(">H", d[:2])[0], struct.unpack(">I", d[12:16])[0]
                    kind = word0 & 0x7FFF if word0 & CTRL else None
                    if dst and kind != HANDSHAKE and not server_id:
                        server_id, connected_at = dst, time.monotonic()
                    if a.withhold_acks and kind == ACK:
                        acks_dropped += 1
                        continue
                back.sendto(d, server)
            else:
                sec = int(time.monotonic() - t0)
                b, p = per_second.get(sec, (0, 0))
                per_second[sec] = (b + len(d) + 28, p + 1)
                if len(d) >= 16 and not d[0] & 0x80:
                    last_seq = struct.unpack(">I", d[:4])[0] & 0x7FFFFFFF
                if caller:
                    front.sendto(d, caller)
    out = {"connected": connected_at is not None, "connected_at": (connected_at - t0) if connected_at else None,
           "injected": injected, "injected_until": injected_until, "naks": naks, "acks_dropped": acks_dropped,
           "per_second": [per_second.get(i, (0, 0)) for i in range(int(a.seconds) + 1)]}
    if a.stats:
        with open(a.stats, "w") as f:
            json.dump(out, f)
    else:
        print(json.dumps(out))


if __name__ == "__main__":
    main()
