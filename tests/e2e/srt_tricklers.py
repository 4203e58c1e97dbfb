#!/usr/bin/env python3
"""SRT publishers that keep their places with a trickle: srt-live-transmit callers, each fed one
null MPEG-TS packet (188 B) every 0.4 s, from the given addresses; a caller that is closed calls
again after half a second, so that the door stays full.

  srt_tricklers.py <port> <seconds> <address>:<count> ...

Prints "closed <address> <n>" for each address whose callers were closed, then "done"; every
process it starts is ended by its PID.
"""
import subprocess
import sys
import time

NULL_PACKET = b"\x47\x1f\xff\x10" + b"\xff" * 184
EVERY_S = 0.4
AGAIN_AFTER_S = 0.5


def spawn(port, address, n):
    url = (f"srt://127.0.0.1:{port}?streamid=publish:live/trickle-{address}-{n}&mode=caller"
           f"&adapter={address}")
    return subprocess.Popen(["srt-live-transmit", "-q", "-a:no", "-chunk:188", "file://con", url], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    callers = []  # [address, n, process, started, ended_at]
    for holder in sys.argv[3:]:
        address, count = holder.split(":")
        for n in range(int(count)):
            callers.append([address, n, spawn(port, address, n), time.monotonic(), None])
    closed = {}
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            now = time.monotonic()
            for c in callers:
                p = c[2]
                if p is None:
                    if now - c[4] >= AGAIN_AFTER_S:
                        c[2], c[3] = spawn(port, c[0], c[1]), now
                    continue
                if p.poll() is not None:
                    # Ended by the server (given way, or refused while its door was full).
                    if now - c[3] > 2:
                        closed[c[0]] = closed.get(c[0], 0) + 1
                    c[2], c[4] = None, now
                    continue
                try:
                    p.stdin.write(NULL_PACKET)
                    p.stdin.flush()
                except (BrokenPipeError, OSError):
                    pass
            time.sleep(EVERY_S)
    finally:
        for c in callers:
            p = c[2]
            if p is None:
                continue
            try:
                p.stdin.close()
            except OSError:
                pass
            p.terminate()
        for c in callers:
            if c[2] is not None:
                try:
                    c[2].wait(timeout=3)
                except subprocess.TimeoutExpired:
                    c[2].kill()
    for address, n in sorted(closed.items()):
        print(f"closed {address} {n}")
    print("done", flush=True)


if __name__ == "__main__":
    main()
