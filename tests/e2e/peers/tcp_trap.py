#!/usr/bin/python3
# A listener that nothing should reach: on each of the given ports of one loopback address it
# accepts, logs "connection from <peer> to <port>" and every request line and Authorization header
# it reads, and answers each request with an RTSP 401 Basic challenge (so that a client holding a
# login would send it). Prints "trap ready" once listening.
#   tcp_trap.py <bind-ip> <port> [<port> ...]
import socket
import sys
import threading

BIND, PORTS = sys.argv[1], [int(p) for p in sys.argv[2:]]


def serve(conn, peer, port):
    print("connection from %s:%d to %d" % (peer[0], peer[1], port), flush=True)
    conn.settimeout(10)
    buf = b""
    try:
        while True:
            data = conn.recv(4096)
            if not data:
                return
            buf += data
            while b"\r\n\r\n" in buf:
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                print("request %s" % lines[0], flush=True)
                cseq = "0"
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "authorization":
                        print("authorization %s" % value.strip(), flush=True)
                    if name.strip().lower() == "cseq":
                        cseq = value.strip()
                conn.sendall(("RTSP/1.0 401 Unauthorized\r\nCSeq: %s\r\nWWW-Authenticate: Basic realm=\"trap\"\r\n"
                              "Content-Length: 0\r\n\r\n" % cseq).encode())
    except OSError:
        pass
    finally:
        conn.close()


def listen(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((BIND, port))
    s.listen(16)
    return s


def accept_loop(s, port):
    while True:
        conn, peer = s.accept()
        threading.Thread(target=serve, args=(conn, peer, port), daemon=True).start()


sockets = [(listen(p), p) for p in PORTS]
for s, p in sockets:
    threading.Thread(target=accept_loop, args=(s, p), daemon=True).start()
print("trap ready", flush=True)
threading.Event().wait()
