"""A playing RTMP peer that misbehaves, one row per attack, against a live stream.

  rtmp_player_attacks.py PORT STREAM [row...]

  ping        a ping request while playing is answered (a pong with its timestamp)
  spam        2000 pause/resume pairs back to back: still plays, and is sent no more than about
              the stream (at most 3x its bytes over 10 s)
  small       a Set Chunk Size of 1, then `pause` true and false cut into 1-byte chunks: honoured
              (Pause.Notify, then Unpause.Notify and frames again)
  huge        a 7 MiB video message while playing is read and dropped (still plays); a message
              announced past the bound ends the connection
  close       `closeStream`, then more messages: no frame comes after it, and the server ends
              the connection within 5 s
  paused      paused for 40 s, past the stall limit of 30 s: kept, and plays after the resume

Loopback only, bounded; prints one line per row; exit 1 on a failure.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rtmp_peer as rp  # noqa: E402

failures = []


def result(name, ok, text):
    print("%-7s %-4s %s" % (name, "ok" if ok else "FAIL", text), flush=True)
    if not ok:
        failures.append(name)


def player(port, stream, source):
    c = rp.Conn("127.0.0.1", port, source)
    rp.connect(c, "live")
    c.command("play", 3, rp.amf_str(stream), msid=1, csid=8)
    return c


def read_for(c, seconds, on_message=None):
    """Messages for `seconds`: (video frames, statuses, bytes, how it ended)."""
    frames, statuses, size = 0, [], 0
    deadline = time.time() + seconds
    try:
        while time.time() < deadline:
            c.s.settimeout(max(0.05, deadline - time.time()))
            mtype, ts, data = c.read_message()
            size += len(data)
            if mtype == 9:
                frames += 1
            elif mtype == 20:
                code = rp.status_code(data)
                if code:
                    statuses.append(code)
            if on_message:
                on_message(mtype, ts, data)
        return frames, statuses, size, "timeout"
    except socket.timeout:
        return frames, statuses, size, "timeout"
    except EOFError:
        return frames, statuses, size, "fin"
    except ConnectionResetError:
        return frames, statuses, size, "reset"


def pause(c, flag, txn=9):
    c.command("pause", txn, b"\x01" + (b"\x01" if flag else b"\x00"), rp.amf_num(0), msid=1, csid=8)


def row_ping(port, stream):
    c = player(port, stream, "127.0.0.41")
    read_for(c, 1)
    c.send(2, 4, 0, struct.pack(">HI", 6, 123456))
    pongs = []
    read_for(c, 2, lambda t, ts, d: pongs.append(d) if t == 4 and d[:2] == b"\x00\x07" else None)
    ok = any(struct.unpack(">I", d[2:6])[0] == 123456 for d in pongs)
    result("ping", ok, "pongs: %d" % len(pongs))


def row_spam(port, stream):
    ref = player(port, stream, "127.0.0.42")
    c = player(port, stream, "127.0.0.43")
    read_for(c, 1)
    out = b""
    for k in range(2000):
        for flag in (True, False):
            p = rp.amf_str("pause") + rp.amf_num(0) + b"\x05" + b"\x01" + (b"\x01" if flag else b"\x00") + rp.amf_num(0)
            out += bytes([8]) + b"\x00\x00\x00" + struct.pack(">I", len(p))[1:] + bytes([20]) + struct.pack("<I", 1) + p
    c.s.sendall(out)
    frames, statuses, size, end = read_for(c, 10)
    rframes, _, rsize, _ = read_for(ref, 0.5)
    # The reference player read the same stream meanwhile (its socket held it): its rate is the
    # stream's.
    rf2, _, rsize2, _ = read_for(ref, 10)
    ok = end == "timeout" and frames > 100 and size <= 3 * max(rsize2, 1)
    result("spam", ok, "after 2000 pause/resume pairs: %d frames, %d bytes in 10 s (a plain player: %d), %d "
           "statuses, %s" % (frames, size, rsize2, len(statuses), end))


def row_small(port, stream):
    c = player(port, stream, "127.0.0.44")
    read_for(c, 1)
    c.send(2, 1, 0, struct.pack(">I", 1))
    c.out_chunk = 1
    pause(c, True)
    _, st1, _, end1 = read_for(c, 2)
    pause(c, False)
    frames, st2, _, end2 = read_for(c, 5)
    ok = "NetStream.Pause.Notify" in st1 and "NetStream.Unpause.Notify" in st2 and frames > 50 and end2 == "timeout"
    result("small", ok, "1-byte chunks: %s, then %s and %d frames (%s)" % (st1, st2, frames, end2))


def row_huge(port, stream):
    c = player(port, stream, "127.0.0.45")
    read_for(c, 1)
    c.out_chunk = 65536
    c.send(2, 1, 0, struct.pack(">I", 65536))
    c.send(6, 9, 1, b"\x17\x01" + bytes(7 * 1024 * 1024))
    frames, _, _, end = read_for(c, 4)
    kept = end == "timeout" and frames > 50
    d = player(port, stream, "127.0.0.46")
    read_for(d, 1)
    # A header announcing 16 MiB - 1, past the 8 MiB bound.
    d.s.sendall(bytes([6]) + b"\x00\x00\x00" + b"\xff\xff\xff" + bytes([9]) + struct.pack("<I", 1) + bytes(128))
    _, _, _, end2 = read_for(d, 6)
    result("huge", kept and end2 in ("fin", "reset"), "a 7 MiB message: %d frames after it (%s); a message past the "
           "bound: %s" % (frames, end, end2))


def row_close(port, stream):
    c = player(port, stream, "127.0.0.47")
    read_for(c, 1)
    c.command("closeStream", 0, msid=1, csid=8)
    t0 = time.time()
    late = [0]

    def note(t, ts, d):
        if t == 9 and time.time() - t0 > 0.5:
            late[0] += 1

    end = "timeout"
    for _ in range(10):
        try:
            c.command("play", 5, rp.amf_str(stream), msid=1, csid=8)
        except OSError:
            end = "closed"
            break
        _, _, _, end = read_for(c, 0.5, note)
        if end != "timeout":
            break
    took = time.time() - t0
    result("close", late[0] == 0 and end != "timeout" and took <= 5.5,
           "closeStream then more: %d frames later than 0.5 s, connection %s after %.1f s" % (late[0], end, took))


def row_paused(port, stream):
    c = player(port, stream, "127.0.0.48")
    read_for(c, 1)
    pause(c, True)
    time.sleep(40)
    pause(c, False)
    frames, statuses, _, end = read_for(c, 5)
    ok = end == "timeout" and frames > 50 and "NetStream.Unpause.Notify" in statuses
    result("paused", ok, "40 s paused: %s, %d frames after the resume (%s)" % (end, frames, statuses[-3:]))


ROWS = {"ping": row_ping, "spam": row_spam, "small": row_small, "huge": row_huge, "close": row_close,
        "paused": row_paused}

if __name__ == "__main__":
    port, stream = int(sys.argv[1]), sys.argv[2]
    for name in sys.argv[3:] or list(ROWS):
        try:
            ROWS[name](port, stream)
        except Exception as e:  # a row that cannot even run is a failure of that row
            result(name, False, "%s: %s" % (type(e).__name__, e))
    sys.exit(1 if failures else 0)
