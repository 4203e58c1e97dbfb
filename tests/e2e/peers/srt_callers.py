#!/usr/bin/python3
"""Many SRT callers at once from one process, through libsrt itself (ctypes).

  srt_callers.py HOST PORT COUNT STREAMID [--passphrase P] [--hold SECONDS] [--bind ADDRESS]

Every caller shares one local UDP port (one libsrt multiplexer), so that thousands of them cost
a handful of threads here. Without --hold the callers only connect: the script waits until each
one is connected or refused and prints "connected=N refused=M". "{i}" in STREAMID is replaced by the caller's number. With --hold the connected
callers stay silent (no data, only libsrt's own keep-alives) for up to SECONDS and the script
prints, per second, how many the server has closed: "t=S open=N".
"""
import argparse
import ctypes
import ctypes.util
import socket
import struct
import sys
import time

SRTO_RCVSYN, SRTO_SNDSYN, SRTO_FC = 2, 1, 4
SRTO_PASSPHRASE, SRTO_STREAMID, SRTO_CONNTIMEO = 26, 46, 36
SRTS_CONNECTED, SRTS_BROKEN = 5, 6


def load():
    for name in ("libsrt-gnutls.so.1.5", "libsrt-openssl.so.1.5", "libsrt.so.1.5"):
        try:
            return ctypes.CDLL(name)
        except OSError:
            pass
    path = ctypes.util.find_library("srt-gnutls") or ctypes.util.find_library("srt")
    if not path:
        print("SKIP: libsrt not found")
        sys.exit(77)
    return ctypes.CDLL(path)


def sockaddr_in(host, port):
    # struct sockaddr_in: family, port (network order), address, padding
    return struct.pack("<H", socket.AF_INET) + struct.pack(">H", port) + socket.inet_aton(host) + b"\0" * 8


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("count", type=int)
    ap.add_argument("streamid")
    ap.add_argument("--passphrase")
    ap.add_argument("--hold", type=float, default=0)
    ap.add_argument("--fc", type=int, help="the flight window the callers announce (packets)")
    ap.add_argument("--bind", default="127.0.0.1", help="local address of every caller")
    ap.add_argument("--timeout", type=float, default=15)
    a = ap.parse_args()

    srt = load()
    srt.srt_getlasterror_str.restype = ctypes.c_char_p
    srt.srt_setloglevel(2)  # critical only: the refusals are what this script expects
    srt.srt_startup()
    target = sockaddr_in(a.host, a.port)
    local = sockaddr_in(a.bind, 0)
    socks = []
    no = ctypes.c_int(0)
    conn_ms = ctypes.c_int(int(a.timeout * 1000))
    for i in range(a.count):
        sid = a.streamid.replace("{i}", str(i)).encode()
        s = srt.srt_create_socket()
        srt.srt_setsockflag(s, SRTO_RCVSYN, ctypes.byref(no), 4)
        srt.srt_setsockflag(s, SRTO_SNDSYN, ctypes.byref(no), 4)
        srt.srt_setsockflag(s, SRTO_CONNTIMEO, ctypes.byref(conn_ms), 4)
        srt.srt_setsockflag(s, SRTO_STREAMID, sid, len(sid))
        if a.fc:
            fc = ctypes.c_int(a.fc)
            srt.srt_setsockflag(s, SRTO_FC, ctypes.byref(fc), 4)
        if a.passphrase:
            p = a.passphrase.encode()
            srt.srt_setsockflag(s, SRTO_PASSPHRASE, p, len(p))
        if srt.srt_bind(s, local, len(local)) != 0:
            print("bind failed:", srt.srt_getlasterror_str().decode(), file=sys.stderr)
            return 1
        if i == 0:
            # The first caller's port: every later one shares it (and its libsrt multiplexer).
            buf = ctypes.create_string_buffer(16)
            n = ctypes.c_int(16)
            srt.srt_getsockname(s, buf, ctypes.byref(n))
            local = sockaddr_in(a.bind, struct.unpack(">H", buf.raw[2:4])[0])
        srt.srt_connect(s, target, len(target))
        socks.append(s)

    deadline = time.monotonic() + a.timeout + 2
    states = {}
    while time.monotonic() < deadline:
        states = {s: srt.srt_getsockstate(s) for s in socks}
        if all(v >= SRTS_CONNECTED for v in states.values()):
            break
        time.sleep(0.2)
    connected = [s for s, v in states.items() if v == SRTS_CONNECTED]
    print(f"connected={len(connected)} refused={len(socks) - len(connected)}", flush=True)
    if a.hold > 0:
        t0 = time.monotonic()
        while time.monotonic() - t0 < a.hold:
            open_ = sum(1 for s in connected if srt.srt_getsockstate(s) == SRTS_CONNECTED)
            print(f"t={time.monotonic() - t0:.0f} open={open_}", flush=True)
            if open_ == 0:
                break
            time.sleep(1)
    for s in socks:
        srt.srt_close(s)
    srt.srt_cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
