"""Many RTMP players in one process, for a stop under load.
Usage: rtmp_players.py <port> <app> <stream> <players> <seconds>
Each player connects, plays the stream, reads what it is sent without decoding it (cheap enough
for hundreds of them on one core) and counts its bytes. Prints "playing <n>" once every player
has been sent at least 4 KiB, then, at the end (the server closed them, or `seconds` passed),
"ended <n> fin <f> reset <r> timeout <t> bytes <b>". Every wait is bounded."""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from rtmp_peer import Conn, amf_str, connect  # noqa: E402

PORT, APP, STREAM = int(sys.argv[1]), sys.argv[2], sys.argv[3]
N, SECS = int(sys.argv[4]), float(sys.argv[5])
lock = threading.Lock()
got = [0] * N
ends = {"fin": 0, "reset": 0, "timeout": 0, "failed": 0}
deadline = time.monotonic() + SECS


def player(i):
    how = "failed"
    try:
        c = Conn("127.0.0.1", PORT)
        connect(c, APP)
        c.command("play", 3, amf_str(STREAM), msid=1, csid=8)
        got[i] = len(c.buf)
        how = "timeout"
        while time.monotonic() < deadline:
            c.s.settimeout(max(0.1, deadline - time.monotonic()))
            d = c.s.recv(65536)
            if not d:
                how = "fin"
                break
            got[i] += len(d)
    except socket.timeout:
        how = "timeout"
    except (ConnectionResetError, BrokenPipeError):
        how = "reset"
    except (OSError, EOFError):
        how = "fin" if got[i] else "failed"
    with lock:
        ends[how] += 1


threads = [threading.Thread(target=player, args=(i,), daemon=True) for i in range(N)]
for t in threads:
    t.start()
    time.sleep(0.002)
said = False
while any(t.is_alive() for t in threads) and time.monotonic() < deadline + 2:
    if not said and all(g >= 4096 for g in got):
        print(f"playing {N}", flush=True)
        said = True
    time.sleep(0.1)
print(f"ended {N} fin {ends['fin']} reset {ends['reset']} timeout {ends['timeout']} failed {ends['failed']} "
      f"bytes {sum(got)}", flush=True)
