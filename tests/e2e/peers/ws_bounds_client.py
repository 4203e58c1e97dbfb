#!/usr/bin/python3
# Hostile and ordinary clients of the room WebSocket, over raw sockets (the framing is written here,
# so a client can go silent, answer nothing or never join) and python3-websockets (a client that
# answers pings as a browser does).
#   ws_bounds_client.py deadlines <port> <ping_seconds>
#   ws_bounds_client.py flood <port> <count> <server pid>
#   ws_bounds_client.py memory <port> <count> <server pid> <plain|upgrade|bare>
import asyncio, base64, json, os, socket, struct, sys, time

HOST = "127.0.0.1"
# The Host a browser sends: the name with the listening port (set from the command line).
HOST_FIELD = HOST


def fail(why):
    print("FAIL:", why, file=sys.stderr)
    sys.exit(1)


def upgrade_request(path, cookies=0):
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} HTTP/1.1", f"Host: {HOST_FIELD}", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    # Cookies a browser sends with every request to the site: about `cookies` bytes of them.
    for i in range(cookies // 1000):
        lines.append(f"Cookie: c{i}=" + "v" * 990)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def status_of(head):
    try:
        return int(head.split(b" ", 2)[1])
    except Exception:
        return 0


def raw_upgrade(port, path="/room/bounds", cookies=0, timeout=5):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.sendall(upgrade_request(path, cookies))
    return s, status_of(read_head(s))


def masked(opcode, payload):
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    else:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def join_frame(room, user):
    msg = {"type": "join", "room_id": room, "payload": {"user_id": user, "user_name": user}, "timestamp": "t"}
    return masked(0x1, json.dumps(msg).encode())


def closed_after(s, limit):
    """Seconds until the server ends the connection (reading and dropping what it sends), or None."""
    start = time.monotonic()
    s.settimeout(0.2)
    while time.monotonic() - start < limit:
        try:
            if not s.recv(65536):
                return time.monotonic() - start
        except socket.timeout:
            continue
        except OSError:
            return time.monotonic() - start
    return None


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def api_answers(port):
    t0 = time.monotonic()
    try:
        s = socket.create_connection((HOST, port), timeout=1)
        s.settimeout(1)
        s.sendall(f"GET /api/streams HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
        head = read_head(s)
        s.close()
        return status_of(head) != 0 and time.monotonic() - t0 < 1.0
    except OSError:
        return False


async def deadlines(port, ping):
    import websockets
    bound = 2 * ping  # silent for `ping`, then pinged, then silent for `ping` more

    # A raw client that never joins and answers nothing: closed by the quiet bound or the join
    # deadline, whichever comes first.
    async def no_join_silent():
        s, st = raw_upgrade(port, "/room/dl1")
        if st != 101:
            fail(f"upgrade answered {st}")
        return await asyncio.to_thread(closed_after, s, 20)

    # A client that answers pings but never joins: closed by the join deadline (10 s).
    async def no_join_answering():
        t0 = time.monotonic()
        async with websockets.connect(f"ws://{HOST}:{port}/room/dl2", ping_interval=None) as ws:
            try:
                await asyncio.wait_for(ws.wait_closed(), 20)
            except asyncio.TimeoutError:
                return None
        return time.monotonic() - t0

    # A member that joins, then reads nothing and answers nothing: closed by the quiet bound.
    async def joined_silent():
        s, st = raw_upgrade(port, "/room/dl3")
        if st != 101:
            fail(f"upgrade answered {st}")
        s.sendall(join_frame("dl3", "silent"))
        t0 = time.monotonic()
        # What the server says to the join is read once, then nothing more.
        s.settimeout(2)
        try:
            s.recv(65536)
        except socket.timeout:
            pass
        # From now on nothing is read: its answers pile up unread.
        await asyncio.sleep(bound + 4)
        s.setblocking(False)
        try:
            s.send(masked(0x1, b'{"type":"ping"}'))
            gone = False
        except OSError:
            gone = True
        if not gone:
            # The server closed: everything it sent is still readable, then the end.
            s.setblocking(True)
            gone = closed_after(s, 2) is not None
        return time.monotonic() - t0 if gone else None

    # A member that joins and answers the server's pings (the library does): it stays.
    async def joined_answering():
        async with websockets.connect(f"ws://{HOST}:{port}/room/dl4", ping_interval=None) as ws:
            await ws.send(json.dumps({"type": "join", "room_id": "dl4", "payload": {"user_id": "stay"},
                                      "timestamp": "t"}))
            try:
                await asyncio.wait_for(ws.wait_closed(), 3 * bound + 4)
                return False
            except asyncio.TimeoutError:
                return True

    # A WS-FLV player that waits for a stream and answers nothing: closed by the quiet bound, well
    # before the stream wait ends.
    async def flv_silent():
        s, st = raw_upgrade(port, "/flv/live/none.flv")
        if st != 101:
            fail(f"WS-FLV upgrade answered {st}")
        return await asyncio.to_thread(closed_after, s, 40)

    a, b, c, d, e = await asyncio.gather(no_join_silent(), no_join_answering(), joined_silent(), joined_answering(),
                                         flv_silent())
    print(f"silent upgrade closed after {a} s; answering upgrade without a join after {b} s; "
          f"silent member closed by {c} s; answering member stayed {3 * bound + 4} s: {d}; "
          f"silent WS-FLV player closed after {e} s")
    if a is None or a > min(bound, 10) + 2:
        fail(f"a silent upgrade was not closed by {min(bound, 10) + 2} s: {a}")
    if b is None or not 9.0 <= b <= 12.5:
        fail(f"an upgrade that never joined was not closed by its join deadline: {b}")
    if c is None or c > bound + 4 + 2:
        fail(f"a member that stopped answering was not closed by the bound: {c}")
    if not d:
        fail("a member answering pings was closed")
    if e is None or e > bound + 2:
        fail(f"a silent WS-FLV player was not closed by the bound: {e}")


def flood(port, count, pid):
    fd0 = fds(pid)
    held, refused = [], 0
    for _ in range(count):
        s, st = raw_upgrade(port, "/room/flood")
        if st == 101:
            held.append(s)
        else:
            refused += 1
            s.close()
    # The refused upgrade's connection is closed by the server once its 503 is out; under load that
    # can lag the client's own close, and until then it still counts in the address's share. The
    # probe is about the held upgrades, so it waits (bounded) for that one to be gone.
    deadline = time.monotonic() + 2
    while fds(pid) > fd0 + len(held) and time.monotonic() < deadline:
        time.sleep(0.05)
    up = fds(pid)
    ok = all(api_answers(port) for _ in range(3))
    print(f"{len(held)} silent upgrades held, {refused} refused; descriptors {fd0} -> {up}; /api/ answered: {ok}")
    if not held:
        fail("no upgrade was taken")
    if not refused:
        fail("every place of the HTTP cap went to upgrades")
    if not ok:
        fail("/api/ did not answer while the upgrades were held")
    # The server ends them; its descriptors come back.
    t0 = time.monotonic()
    ends = [closed_after(s, 25) for s in held]
    print(f"held upgrades closed within {time.monotonic() - t0:.1f} s")
    if any(e is None for e in ends):
        fail("a held upgrade was never closed")
    for s in held:
        s.close()
    deadline = time.monotonic() + 5
    while fds(pid) > fd0 + 1 and time.monotonic() < deadline:
        time.sleep(0.2)
    if fds(pid) > fd0 + 1:
        fail(f"descriptors not back: {fd0} -> {fds(pid)}")


def memory(port, count, pid, kind):
    time.sleep(1)
    r0 = rss_kb(pid)
    held = []
    for _ in range(count):
        if kind == "plain":
            # A keep-alive connection that sent one request with the same cookies, answered.
            s = socket.create_connection((HOST, port), timeout=5)
            s.sendall(upgrade_request("/api/streams", 15 * 1024).replace(b"Upgrade: websocket\r\n", b"")
                      .replace(b"Connection: Upgrade", b"Connection: keep-alive"))
            read_head(s)
        else:
            s, st = raw_upgrade(port, "/room/mem", cookies=15 * 1024 if kind == "upgrade" else 0)
            if st != 101:
                fail(f"upgrade {len(held)} answered {st}")
        held.append(s)
    time.sleep(1.5)
    r1 = rss_kb(pid)
    print(json.dumps({"kind": kind, "count": len(held), "rss0_kb": r0, "rss1_kb": r1,
                      "per_socket_kb": (r1 - r0) / len(held)}))
    for s in held:
        s.close()


if __name__ == "__main__":
    what, port = sys.argv[1], int(sys.argv[2])
    HOST_FIELD = f"{HOST}:{port}"
    if what == "deadlines":
        asyncio.run(deadlines(port, int(sys.argv[3])))
    elif what == "flood":
        flood(port, int(sys.argv[3]), int(sys.argv[4]))
    elif what == "memory":
        memory(port, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
