"""Clients that go away in the middle of a reply: each asks for a segment with a tiny receive
window, takes a little of it and leaves, by reset or by a plain close, sometimes after asking
for a second segment on the same connection. Prints how many replies it left unfinished."""
import socket
import struct
import sys
import time

host, port, playlist, rounds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
base = playlist.rsplit("/", 1)[0]


def get(path):
    s = socket.create_connection((host, port), timeout=5)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    return data.split(b"\r\n\r\n", 1)[1].decode(errors="replace")


left = 0
for i in range(rounds):
    segs = [line for line in get(playlist).splitlines() if line.endswith(".ts")]
    seg = f"{base}/{segs[i % len(segs)]}"
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    s.settimeout(5)
    s.connect((host, port))
    req = f"GET {seg} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    # Every third client asks twice, so the server is still writing when the second one is due.
    s.sendall(req * (2 if i % 3 == 0 else 1))
    s.recv(1000)
    if i % 2 == 0:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    left += 1
    time.sleep(0.05)
print(left)
