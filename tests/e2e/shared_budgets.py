#!/usr/bin/env python3
"""What a few anonymous sources hold of a shared budget leaves room for everyone else.

  shared_budgets.py bodies <port> <admin user> <admin password> <whep url>
      16 connections from 4 addresses announce 16 MiB bodies, send 8 MiB + 1 byte and then trickle
      one byte a second (coming back when refused). Meanwhile, from the flooding addresses: the
      admin's configuration save answers 200 and takes effect, and an aiortc WHEP offer answers
      201 with an answer aiortc takes, in every probe; an anonymous body to a route that needs
      the login is refused with 401 on its head, without one byte of it sent.
  shared_budgets.py logins <port> <admin user> <admin password> <app user> <app password>
      50 addresses send wrong admin logins and wrong app passwords (a burst of 12, then 2 a
      second each). Meanwhile, from other addresses, the admin's remembered login, a right admin
      login never sent before and the app user's login each pass within 2 s in at least 9 of 10
      tries.
  shared_budgets.py streams <port>
      32 addresses x 8 event streams (/api/summary/sse) that never read hold all 256 places (one
      closed is opened again). Meanwhile, from 5 other addresses, /api/summary/sse and
      /test/sse/cases each open with 200 and bring their first event, and each newcomer's place
      came from a different flooding address (the one holding the most).
  shared_budgets.py smallbodies <port> <admin user> <admin password> <server pid>
      64 addresses x 64 connections each POST a 64 KiB body to a path nothing serves, 1 byte at
      once and then 1 byte every 5 s (opened again when closed). Meanwhile, from another address,
      the admin's configuration save answers 200 and takes effect in 10 of 10 tries.
  shared_budgets.py slowlogins <port> <admin user> <admin password> <app user> <app password>
      249 addresses each send one wrong login (admin and app logins in turn) every 10 s.
      Meanwhile, from other addresses, a right admin login never sent before and the app user's
      login each pass within 2 s in at least 9 of 10 tries.
  shared_budgets.py renewedcalls <grpc port>
      11 addresses x 5 HTTP/2 connections each keep 82 gRPC calls open without their message,
      opening a new one as each ends. Meanwhile grpcio, from another address, is answered within
      1 s in 10 of 10 tries.
  shared_budgets.py assembly <rtmp port> <rtsp port> <server pid> <budget bytes>
      100 RTMP connections from 10 addresses each try to hold two 8 MiB messages (chunk streams
      20 and 21) short of their last chunk, and 20 RTSP RECORD sessions from 5 addresses each an
      8 MiB FU-A picture without its end (coming back when closed). Meanwhile ffmpeg, from
      another address, publishes over RTMP and a player decodes 5 s of it: the server's RSS grows
      by at most the budget in all plus 64 MB, and the player gets its frames without an error.
"""
import asyncio
import base64
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

FLOOD_ADDRS = ["127.0.0.%d" % i for i in range(2, 6)]
ANNOUNCED = 16 * 1024 * 1024


def basic(user, password, pad=0):
    return "Basic " + " " * pad + base64.b64encode(f"{user}:{password}".encode()).decode()


def call(port, method, path, source, headers=None, body=None, timeout=10.0):
    """(status, body bytes, seconds); status 0 when nothing came back in time."""
    start = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=dict(headers or {}))
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, data, time.perf_counter() - start
    except (OSError, http.client.HTTPException):
        return 0, b"", time.perf_counter() - start
    finally:
        conn.close()


# ------------------------------------------------------------------------------------- bodies

def trickler(port, source, stop, counts, lock):
    """One connection at a time: 8 MiB + 1 byte at once, then a byte a second; again when closed."""
    piece = b"x" * 65536
    while not stop.is_set():
        s = socket.socket()
        s.settimeout(5)
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(b"POST /users/api/users/login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (port, ANNOUNCED))
            left = 8 * 1024 * 1024 + 1
            while left > 0:
                k = min(left, len(piece))
                s.sendall(piece[:k])
                left -= k
            with lock:
                counts["held"] += 1
            while not stop.is_set():
                s.sendall(b"x")
                stop.wait(1.0)
        except OSError:
            with lock:
                counts["refused"] += 1
        finally:
            s.close()
        stop.wait(0.2)


async def whep_offer(url, source):
    """201 and an answer aiortc accepts, from `source`; (ok, text)."""
    import aioice.ice
    # Host candidates on loopback only, no STUN server: nothing leaves 127.0.0.0/8.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
    from urllib.parse import urlsplit
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        pc.addTransceiver("video", direction="recvonly")
        pc.addTransceiver("audio", direction="recvonly")
        await pc.setLocalDescription(await pc.createOffer())
        u = urlsplit(url)
        loop = asyncio.get_running_loop()
        status, body, secs = await loop.run_in_executor(
            None, lambda: call(u.port, "POST", u.path, source, {"Content-Type": "application/sdp"},
                               pc.localDescription.sdp.encode()))
        if status != 201:
            return False, f"WHEP offer: {status} {body[:120]!r}"
        await pc.setRemoteDescription(RTCSessionDescription(sdp=body.decode(), type="answer"))
        return True, f"201 in {secs * 1000:.0f} ms"
    except Exception as e:  # noqa: BLE001 - any failure of the peer is the probe's failure
        return False, f"WHEP offer: {e!r}"
    finally:
        await pc.close()


def refused_on_head(port, source):
    """An anonymous PUT announcing 16 MiB and sending none of it: its status and whether the
    server closed the connection afterwards."""
    s = socket.socket()
    s.settimeout(3)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"PUT /api/config/rtmp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % (port, ANNOUNCED))
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        status = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else 0
        closed = False
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    closed = True
                    break
        except OSError:
            closed = False
        return status, closed
    except (OSError, ValueError, IndexError):
        return 0, False
    finally:
        s.close()


async def bodies(port, user, password, whep_url):
    # A peer closed right after its answer leaves aiortc's connect task to fail unseen.
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
    stop = threading.Event()
    lock = threading.Lock()
    counts = {"held": 0, "refused": 0}
    threads = [threading.Thread(target=trickler, args=(port, FLOOD_ADDRS[i % 4], stop, counts, lock), daemon=True)
               for i in range(16)]
    for t in threads:
        t.start()
    await asyncio.sleep(4)
    admin = {"Authorization": basic(user, password), "Content-Type": "application/json"}
    loop = asyncio.get_running_loop()
    failures = []
    probes = 6
    for i in range(probes):
        source = FLOOD_ADDRS[i % 4]
        size = 4096 + 128 * i
        body = json.dumps({"config": {"chunk_size": size}, "persistent": False}).encode()
        status, text, secs = await loop.run_in_executor(
            None, lambda: call(port, "PUT", "/api/config/rtmp", source, admin, body))
        _, view, _ = await loop.run_in_executor(
            None, lambda: call(port, "GET", "/api/config/rtmp", "127.0.0.1", {"Authorization": admin["Authorization"]}))
        try:
            applied = json.loads(view)["config"]["chunk_size"] == size
        except (ValueError, KeyError, TypeError):
            applied = False
        if status != 200 or not applied:
            failures.append(f"save {i} from {source}: {status} {text[:120]!r}, applied {applied}")
        ok, what = await whep_offer(whep_url, FLOOD_ADDRS[(i + 1) % 4])
        if not ok:
            failures.append(f"offer {i}: {what}")
        print(f"probe {i}: save {status} in {secs * 1000:.0f} ms (applied {applied}), offer {what}", flush=True)
        await asyncio.sleep(1)
    head_status, closed = await loop.run_in_executor(None, lambda: refused_on_head(port, "127.0.0.6"))
    stop.set()
    with lock:
        held, refused = counts["held"], counts["refused"]
    print(f"flood: {held} bodies of 8 MiB held, {refused} refused; anonymous 16 MiB PUT on its head: "
          f"{head_status}, closed {closed}", flush=True)
    if refused == 0:
        failures.append("no trickling body was ever refused: the flood held no share")
    if head_status != 401 or not closed:
        failures.append(f"anonymous body to a guarded route: {head_status}, closed {closed}")
    for f in failures:
        print("FAILED " + f, flush=True)
    return 1 if failures else 0


# ------------------------------------------------------------------------------------- logins

async def raw(port, method, path, source, headers, body=b"", timeout=10.0):
    """One request on a connection of its own, from `source`; the status (0: none in time)."""
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), timeout)
    except (OSError, asyncio.TimeoutError):
        return 0
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    for k, v in headers.items():
        head += f"{k}: {v}\r\n"
    if body:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    status = 0
    try:
        writer.write(head.encode() + b"\r\n" + body)
        line = await asyncio.wait_for(reader.readline(), timeout)
        parts = line.split()
        status = int(parts[1]) if len(parts) > 1 else 0
        await asyncio.wait_for(reader.read(), timeout)
    except (OSError, asyncio.TimeoutError, ValueError):
        pass
    finally:
        writer.close()
    return status


async def login_flood(port, user, app_user, seconds, statuses):
    """50 addresses: wrong admin logins and wrong app passwords, 12 at once, then 2 a second."""
    wrong_admin = {"Authorization": basic(user, "wrong-admin-password")}
    wrong_app = json.dumps({"user_id": app_user, "password": "wrong-app-password"}).encode()
    tasks = set()

    def fire(source, n):
        kind = n % 2
        coro = (raw(port, "GET", "/users/api/users", source, wrong_admin) if kind == 0 else
                raw(port, "POST", "/users/api/users/login", source, {}, wrong_app))

        async def one():
            s = await coro
            statuses[s] = statuses.get(s, 0) + 1
        t = asyncio.create_task(one())
        tasks.add(t)
        t.add_done_callback(tasks.discard)

    async def address(source):
        for n in range(12):
            fire(source, n)
        end = time.monotonic() + seconds
        n = 12
        while time.monotonic() < end:
            await asyncio.sleep(0.5)
            fire(source, n)
            n += 1

    await asyncio.gather(*(address("127.0.0.%d" % i) for i in range(100, 150)))
    if tasks:
        await asyncio.wait(tasks, timeout=15)


async def logins(port, user, password, app_user, app_password):
    right = {"Authorization": basic(user, password)}
    # Remembered before the flood starts.
    if await raw(port, "GET", "/users/api/users", "127.0.0.2", right) != 200:
        print("the right admin login was refused before the flood")
        return 1
    # The flood runs in a process of its own, so that its clients do not slow the timing.
    flood = await asyncio.create_subprocess_exec(
        sys.executable, __file__, "loginflood", str(port), user, app_user, stdout=asyncio.subprocess.PIPE)
    await asyncio.sleep(3)
    app_body = json.dumps({"user_id": app_user, "password": app_password}).encode()
    kinds = {
        "remembered admin login": lambda i: raw(port, "GET", "/users/api/users", "127.0.0.2", right),
        # Another spelling of the same login is another value: it is checked, not remembered.
        "fresh admin login": lambda i: raw(port, "GET", "/users/api/users", "127.0.0.3",
                                           {"Authorization": basic(user, password, pad=i + 1)}),
        "app login": lambda i: raw(port, "POST", "/users/api/users/login", "127.0.0.4", {}, app_body),
    }
    passed = {k: 0 for k in kinds}
    worst = {k: 0.0 for k in kinds}
    for i in range(10):
        for name, probe in kinds.items():
            t0 = time.perf_counter()
            status = await probe(i)
            secs = time.perf_counter() - t0
            worst[name] = max(worst[name], secs)
            if status == 200 and secs <= 2.0:
                passed[name] += 1
            else:
                print(f"try {i}: {name}: {status} in {secs:.2f} s", flush=True)
        await asyncio.sleep(0.5)
    out, _ = await asyncio.wait_for(flood.communicate(), 60)
    statuses = {int(k): v for k, v in json.loads(out or b"{}").items()}
    print("during the flood (" + ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items())) + "): " +
          "; ".join(f"{k} {passed[k]}/10 within 2 s (slowest {worst[k]:.2f} s)" for k in kinds), flush=True)
    if 401 not in statuses:
        print("no wrong login was refused with 401: the flood checked nothing")
        return 1
    return 0 if all(v >= 9 for v in passed.values()) else 1


# ------------------------------------------------------------------------------ event streams

def open_stream(port, source, path, rcvbuf=4096):
    """An event stream from `source`: (socket, status); the socket reads no further."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept: text/event-stream\r\n\r\n".encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(1)  # the head only: what follows stays unread
            if not chunk:
                break
            got += chunk
        status = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else 0
        return s, status
    except (OSError, ValueError, IndexError):
        s.close()
        return None, 0


def ended(s):
    """Whether the server has ended a stream that was never read (its unread bytes drained)."""
    s.setblocking(False)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def first_event(s, timeout):
    s.settimeout(timeout)
    got = b""
    end = time.monotonic() + timeout
    try:
        while b"data:" not in got and time.monotonic() < end:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    return b"data:" in got


def streams(port):
    flooders = ["127.0.3.%d" % i for i in range(1, 33)]
    held = {}  # (address, index) -> socket, opened in this order
    order = []
    for a in flooders:
        for i in range(8):
            s, status = open_stream(port, a, "/api/summary/sse")
            if status != 200:
                print(f"flood stream {a} #{i}: {status}")
                return 1
            held[(a, i)] = s
            order.append((a, i))
    extra, status = open_stream(port, flooders[0], "/api/summary/sse")
    if extra:
        extra.close()
    if status not in (429, 503):
        print(f"a ninth stream of a flooding address: {status}")
        return 1
    print(f"flood: {len(held)} streams of 32 addresses open; a ninth of one address {status}", flush=True)
    failures = []
    newcomers = []
    for n, source in enumerate("127.0.3.%d" % i for i in range(100, 105)):
        for path in ("/api/summary/sse", "/test/sse/cases"):
            t0 = time.perf_counter()
            s, status = open_stream(port, source, path, rcvbuf=65536)
            ok = status == 200 and first_event(s, 5.0)
            secs = time.perf_counter() - t0
            print(f"newcomer {source} {path}: {status}, first event {ok} in {secs * 1000:.0f} ms", flush=True)
            if not ok:
                failures.append(f"{source} {path}: {status}")
            if s:
                newcomers.append(s)
    time.sleep(0.5)
    gone = [key for key in order if ended(held[key])]
    givers = {a for a, _ in gone}
    print(f"flood streams ended: {len(gone)}, from {len(givers)} addresses, each its oldest: "
          f"{all(i == 0 for _, i in gone)}", flush=True)
    if len(gone) < len(newcomers):
        failures.append(f"{len(newcomers)} newcomers open but only {len(gone)} flood streams ended")
    elif len(givers) < len(newcomers):
        failures.append(f"the places came from {len(givers)} addresses for {len(newcomers)} newcomers")
    for s in list(held.values()) + newcomers:
        s.close()
    for f in failures:
        print("FAILED " + f, flush=True)
    return 1 if failures else 0


# ------------------------------------------------------------------------------ small bodies

def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    except (OSError, StopIteration):
        return 0


def small_body_flood(port, stop, state):
    """64 addresses x 64 connections, each a 64 KiB body of which 1 byte comes every 5 s."""
    import selectors
    head = (f"POST /nothing/here HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/octet-stream\r\n"
            f"Content-Length: 65536\r\n\r\nx").encode()
    sel = selectors.DefaultSelector()
    slots = [("127.0.2.%d" % (i // 64 + 1)) for i in range(64 * 64)]
    socks = [None] * len(slots)

    def connect(i):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((slots[i], 0))
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            return
        socks[i] = (s, False)
        sel.register(s, selectors.EVENT_WRITE, i)

    for i in range(len(slots)):
        connect(i)
    next_byte = time.monotonic() + 5
    while not stop.is_set():
        for key, mask in sel.select(timeout=0.5):
            i = key.data
            s, sent = socks[i]
            try:
                if not sent:
                    s.send(head)
                    socks[i] = (s, True)
                    sel.modify(s, selectors.EVENT_READ, i)
                else:
                    data = s.recv(4096)
                    if data:
                        continue  # an answer: the connection is ended below as the server closes it
                    raise OSError("closed")
            except OSError:
                sel.unregister(s)
                s.close()
                socks[i] = None
                state["reopened"] += 1
        now = time.monotonic()
        if now >= next_byte:
            next_byte = now + 5
            for i, entry in enumerate(socks):
                if entry is None:
                    connect(i)
                elif entry[1]:
                    try:
                        entry[0].send(b"x")
                    except OSError:
                        pass
        state["open"] = sum(1 for e in socks if e and e[1])
    for e in socks:
        if e:
            e[0].close()


def smallbodies(port, user, password, pid):
    rss0 = rss_kib(pid)
    stop = threading.Event()
    state = {"open": 0, "reopened": 0}
    flood = threading.Thread(target=small_body_flood, args=(port, stop, state), daemon=True)
    flood.start()
    deadline = time.monotonic() + 30
    while state["open"] < 4000 and time.monotonic() < deadline:
        time.sleep(0.5)
    time.sleep(6)  # a trickled byte on each
    print(f"flood: {state['open']} bodies open, RSS {rss0 // 1024} -> {rss_kib(pid) // 1024} MiB", flush=True)
    admin = {"Authorization": basic(user, password), "Content-Type": "application/json"}
    failures = []
    peak = 0
    open_during = []
    for i in range(10):
        size = 4096 + 256 * i
        body = json.dumps({"config": {"chunk_size": size}, "persistent": False}).encode()
        status, text, secs = call(port, "PUT", "/api/config/rtmp", "127.0.0.5", admin, body)
        _, view, _ = call(port, "GET", "/api/config/rtmp", "127.0.0.1", {"Authorization": admin["Authorization"]})
        try:
            applied = json.loads(view)["config"]["chunk_size"] == size
        except (ValueError, KeyError, TypeError):
            applied = False
        peak = max(peak, rss_kib(pid))
        open_during.append(state["open"])
        print(f"save {i}: {status} in {secs * 1000:.0f} ms, applied {applied}", flush=True)
        if status != 200 or not applied:
            failures.append(f"save {i}: {status} {text[:120]!r}, applied {applied}")
        time.sleep(1)
    stop.set()
    flood.join(10)
    print(f"small bodies: {min(open_during)}-{max(open_during)} open during the saves, {state['reopened']} "
          f"closed by the server; RSS before {rss0 // 1024} MiB, peak {peak // 1024} MiB", flush=True)
    if min(open_during) < 3000:
        failures.append(f"the flood held only {min(open_during)} bodies open")
    for f in failures:
        print("FAILED " + f, flush=True)
    return 1 if failures else 0


# ------------------------------------------------------------------------------ slow wrong logins

async def slow_login_flood(port, user, app_user, seconds, statuses):
    """249 addresses, one wrong login each every 10 s (admin and app in turn), spread evenly."""
    wrong_admin = {"Authorization": basic(user, "wrong-admin-password")}
    wrong_app = json.dumps({"user_id": app_user, "password": "wrong-app-password"}).encode()
    sources = ["127.0.1.%d" % i for i in range(2, 251)]
    end = time.monotonic() + seconds

    async def address(n, source):
        await asyncio.sleep(10.0 * n / len(sources))
        k = n
        while time.monotonic() < end:
            t0 = time.monotonic()
            s = await (raw(port, "GET", "/users/api/users", source, wrong_admin, timeout=9) if k % 2 == 0 else
                       raw(port, "POST", "/users/api/users/login", source, {}, wrong_app, timeout=9))
            statuses[s] = statuses.get(s, 0) + 1
            k += 1
            await asyncio.sleep(max(0.0, 10.0 - (time.monotonic() - t0)))

    await asyncio.gather(*(address(n, s) for n, s in enumerate(sources)))


async def slowlogins(port, user, password, app_user, app_password):
    flood = await asyncio.create_subprocess_exec(
        sys.executable, __file__, "slowloginflood", str(port), user, app_user, stdout=asyncio.subprocess.PIPE)
    await asyncio.sleep(15)  # every flooding address has sent one, and the pool is full
    app_body = json.dumps({"user_id": app_user, "password": app_password}).encode()
    kinds = {
        "fresh admin login": lambda i: raw(port, "GET", "/users/api/users", "127.0.0.3",
                                           {"Authorization": basic(user, password, pad=i + 1)}),
        "app login": lambda i: raw(port, "POST", "/users/api/users/login", "127.0.0.4", {}, app_body),
    }
    passed = {k: 0 for k in kinds}
    worst = {k: 0.0 for k in kinds}
    for i in range(10):
        for name, probe in kinds.items():
            t0 = time.perf_counter()
            status = await probe(i)
            secs = time.perf_counter() - t0
            worst[name] = max(worst[name], secs)
            if status == 200 and secs <= 2.0:
                passed[name] += 1
            else:
                print(f"try {i}: {name}: {status} in {secs:.2f} s", flush=True)
        await asyncio.sleep(0.5)
    out, _ = await asyncio.wait_for(flood.communicate(), 60)
    statuses = {int(k): v for k, v in json.loads(out or b"{}").items()}
    print("during 249 addresses of one wrong login per 10 s (" +
          ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items())) + "): " +
          "; ".join(f"{k} {passed[k]}/10 within 2 s (slowest {worst[k]:.2f} s)" for k in kinds), flush=True)
    if 401 not in statuses:
        print("no wrong login was refused with 401: the flood checked nothing")
        return 1
    return 0 if all(v >= 9 for v in passed.values()) else 1


# ------------------------------------------------------------------------------ renewed gRPC calls

def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_literal(name, value):
    """A header field without indexing, a new name, no Huffman coding (lengths under 127)."""
    n, v = name.encode(), value.encode()
    return b"\x00" + bytes([len(n)]) + n + bytes([len(v)]) + v


def renewed_calls_flood(port, state_file, seconds):
    """11 addresses x 5 connections, each keeping 82 calls open that never send their message."""
    import selectors
    block = b"".join(hpack_literal(k, v) for k, v in [
        (":method", "POST"), (":scheme", "http"), (":path", "/global.api/SysInfo"),
        (":authority", f"127.0.0.1:{port}"), ("content-type", "application/grpc"), ("te", "trailers")])
    sel = selectors.DefaultSelector()
    conns = {}
    stats = {"opened": 0, "ended": 0, "ended_at_once": 0, "reconnects": 0}

    def connect(source):
        s = socket.socket()
        try:
            s.bind((source, 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0))
            s.setblocking(False)
        except OSError:
            s.close()
            return
        c = {"sock": s, "source": source, "buf": b"", "next": 1, "open": {}, "topped": 0.0}
        conns[s.fileno()] = c
        sel.register(s, selectors.EVENT_READ, c)
        top_up(c)

    def send(c, data):
        try:
            c["sock"].setblocking(True)
            c["sock"].settimeout(5)
            c["sock"].sendall(data)
            c["sock"].setblocking(False)
            return True
        except OSError:
            return False

    def top_up(c):
        # Once a second at most: a call refused at once is asked for again a second later.
        if time.monotonic() - c["topped"] < 1.0:
            return
        c["topped"] = time.monotonic()
        out = b""
        while len(c["open"]) < 82:
            sid = c["next"]
            c["next"] += 2
            c["open"][sid] = time.monotonic()
            out += h2_frame(1, 0x4, sid, block)  # END_HEADERS, never END_STREAM
            stats["opened"] += 1
        if out:
            send(c, out)

    def drop(c):
        sel.unregister(c["sock"])
        conns.pop(c["sock"].fileno(), None)
        c["sock"].close()
        stats["reconnects"] += 1
        connect(c["source"])

    sources = ["127.0.4.%d" % i for i in range(1, 12)]
    for a in sources:
        for _ in range(5):
            connect(a)
    end = time.monotonic() + seconds
    last_report = 0.0
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            c = key.data
            try:
                data = c["sock"].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                drop(c)
                continue
            c["buf"] += data
            out = b""
            gone = False
            while len(c["buf"]) >= 9:
                n = int.from_bytes(c["buf"][:3], "big")
                if len(c["buf"]) < 9 + n:
                    break
                kind, flags = c["buf"][3], c["buf"][4]
                sid = int.from_bytes(c["buf"][5:9], "big") & 0x7FFFFFFF
                payload = c["buf"][9:9 + n]
                c["buf"] = c["buf"][9 + n:]
                if kind == 4 and not flags & 1:
                    out += h2_frame(4, 1, 0)
                elif kind == 6 and not flags & 1:
                    out += h2_frame(6, 1, 0, payload)
                elif kind == 7:
                    gone = True
                elif sid in c["open"] and (kind == 3 or (kind in (0, 1) and flags & 1)):
                    opened = c["open"].pop(sid)
                    stats["ended"] += 1
                    if time.monotonic() - opened < 1.0:
                        stats["ended_at_once"] += 1
                    if kind != 3:
                        out += h2_frame(3, 0, sid, (8).to_bytes(4, "big"))  # CANCEL our side
            if out:
                send(c, out)
            if gone:
                drop(c)
        for c in list(conns.values()):
            top_up(c)
        now = time.monotonic()
        if now - last_report >= 0.5:
            last_report = now
            waiting = sum(len(c["open"]) for c in conns.values())
            with open(state_file + ".tmp", "w") as f:
                json.dump(dict(stats, waiting=waiting, connections=len(conns)), f)
            os.replace(state_file + ".tmp", state_file)
    for c in list(conns.values()):
        c["sock"].close()
    print(json.dumps(stats), flush=True)


def renewedcalls(port):
    import subprocess
    import tempfile
    import grpc
    state_file = os.path.join(tempfile.mkdtemp(), "flood.json")
    flood = subprocess.Popen([sys.executable, __file__, "renewedcallsflood", str(port), state_file, "40"],
                             stdout=subprocess.PIPE)
    try:
        time.sleep(12)  # past one message deadline: every call held has been renewed once
        with open(state_file) as f:
            before = json.load(f)
        print(f"flood before the calls: {before}", flush=True)
        failures = []
        passed = 0
        for i in range(10):
            t0 = time.perf_counter()
            channel = grpc.insecure_channel(f"127.0.0.1:{port}")
            try:
                reply = channel.unary_unary("/global.api/TaskTree")(b"", timeout=1.0)
                ok = f"gRPC:127.0.0.1:{port}".encode() in reply
                what = f"{len(reply)} bytes, the gRPC listener in the tree {ok}"
            except grpc.RpcError as e:
                ok, what = False, f"{e.code()} {e.details()}"
            finally:
                channel.close()
            secs = time.perf_counter() - t0
            print(f"call {i}: {what} in {secs * 1000:.0f} ms", flush=True)
            if ok and secs <= 1.0:
                passed += 1
            else:
                failures.append(f"call {i}: {what} in {secs:.2f} s")
            time.sleep(1.5)
        with open(state_file) as f:
            after = json.load(f)
    finally:
        try:
            flood.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            flood.kill()
            flood.communicate()
    print(f"grpcio {passed}/10 within 1 s; flood after the calls: {after}", flush=True)
    if before["waiting"] < 4096:
        failures.append(f"the flood held only {before['waiting']} calls waiting")
    if after["ended_at_once"] == 0:
        failures.append("no flood call was ever refused: the waiting calls were not full")
    for f in failures:
        print("FAILED " + f, flush=True)
    return 1 if failures else 0

# ------------------------------------------------------------------------------------- assembly

ASSEMBLY_MESSAGE = 8 * 1024 * 1024
ASSEMBLY_CHUNK = 65536


def rss_bytes(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def rtmp_holder(port, source, stop, counts, lock):
    """Handshake, a 64 KiB chunk size, then two 8 MiB messages short of their last chunk; held
    until closed, then again."""
    chunk = b"v" * ASSEMBLY_CHUNK
    while not stop.is_set():
        s = socket.socket()
        s.settimeout(15)
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(b"\x03" + bytes(1536))
            got = b""
            while len(got) < 1 + 1536 * 2:
                d = s.recv(65536)
                if not d:
                    raise OSError("closed in the handshake")
                got += d
            s.sendall(got[1:1 + 1536])
            s.sendall(b"\x02" + bytes(3) + struct.pack(">I", 4)[1:] + b"\x01" + bytes(4) + struct.pack(">I", ASSEMBLY_CHUNK))
            for csid in (20, 21):
                out = bytes([csid]) + bytes(3) + struct.pack(">I", ASSEMBLY_MESSAGE)[1:] + b"\x09" + struct.pack("<I", 1)
                s.sendall(out + chunk)
                for _ in range(ASSEMBLY_MESSAGE // ASSEMBLY_CHUNK - 2):
                    s.sendall(bytes([0xC0 | csid]) + chunk)
                with lock:
                    counts["rtmp messages sent"] += 1
            s.settimeout(0.5)
            while not stop.is_set():
                try:
                    if not s.recv(65536):
                        break
                except socket.timeout:
                    pass
        except OSError:
            pass
        finally:
            s.close()
            with lock:
                counts["rtmp connections"] += 1
        stop.wait(1.0)


def rtsp_holder(port, source, n, stop, counts, lock):
    """ANNOUNCE, SETUP (interleaved), RECORD, then an 8 MiB FU-A picture without its end."""
    url = "rtsp://127.0.0.1:%d/assembly/rec%d" % (port, n)
    sdp = (b"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           b"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n")
    piece = 60000
    while not stop.is_set():
        s = socket.socket()
        s.settimeout(15)
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            session = ""
            for cseq, (method, target, extra, body) in enumerate((
                    ("ANNOUNCE", url, "", sdp),
                    ("SETUP", url + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", b""),
                    ("RECORD", url, None, b"")), 1):
                if extra is None:
                    extra = "Session: %s\r\n" % session
                head = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s" % (method, target, cseq, extra)
                if body:
                    head += "Content-Type: application/sdp\r\nContent-Length: %d\r\n" % len(body)
                s.sendall((head + "\r\n").encode() + body)
                reply = b""
                while b"\r\n\r\n" not in reply:
                    d = s.recv(4096)
                    if not d:
                        raise OSError("closed")
                    reply += d
                if not reply.startswith(b"RTSP/1.0 200"):
                    raise OSError(reply[:40].decode(errors="replace"))
                for line in reply.split(b"\r\n"):
                    if line.lower().startswith(b"session:"):
                        session = line.split(b":", 1)[1].split(b";")[0].strip().decode()
            seq = 0
            payload = b"p" * piece
            for i in range(ASSEMBLY_MESSAGE // piece - 1):
                fu = b"\x7c" + (b"\x85" if i == 0 else b"\x05") + payload
                rtp = struct.pack(">BBHII", 0x80, 96, seq & 0xFFFF, 9000, 0x1234) + fu
                seq += 1
                s.sendall(b"$\x00" + struct.pack(">H", len(rtp)) + rtp)
            with lock:
                counts["rtsp pictures sent"] += 1
            s.settimeout(0.5)
            while not stop.is_set():
                try:
                    if not s.recv(65536):
                        break
                except socket.timeout:
                    pass
        except OSError:
            pass
        finally:
            s.close()
        stop.wait(1.0)


def assembly(rtmp_port, rtsp_port, pid, budget):
    import collections
    stop = threading.Event()
    counts = collections.Counter()
    lock = threading.Lock()
    rss0 = rss_bytes(pid)
    peak = [rss0]

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_bytes(pid))
            stop.wait(0.2)

    threads = [threading.Thread(target=sample, daemon=True)]
    for a in range(10):
        for _ in range(10):
            threads.append(threading.Thread(target=rtmp_holder, daemon=True,
                                            args=(rtmp_port, "127.0.3.%d" % (a + 1), stop, counts, lock)))
    for n in range(20):
        threads.append(threading.Thread(target=rtsp_holder, daemon=True,
                                        args=(rtsp_port, "127.0.4.%d" % (n % 5 + 1), n, stop, counts, lock)))
    for t in threads:
        t.start()
    time.sleep(4)
    url = "rtmp://127.0.0.1:%d/live/assembly" % rtmp_port
    pub = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "20", "-c:v", "libx264",
                            "-preset", "ultrafast", "-tune", "zerolatency", "-g", "50", "-pix_fmt", "yuv420p",
                            "-c:a", "aac", "-b:a", "64k", "-f", "flv", url],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(4)
    play = subprocess.run(["timeout", "20", "ffmpeg", "-nostdin", "-v", "error", "-i", url, "-t", "5", "-map", "0:v",
                           "-f", "framemd5", "-"], capture_output=True, text=True)
    frames = sum(1 for line in play.stdout.splitlines() if line and not line.startswith("#"))
    time.sleep(2)
    stop.set()
    pub.terminate()
    try:
        _, pub_err = pub.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        pub.kill()
        _, pub_err = pub.communicate()
    for t in threads:
        t.join(timeout=20)
    grown = peak[0] - rss0
    bound = budget + 64 * 1000 * 1000
    print("rss %.1f -> peak %.1f MB (grew %.1f MB, bound %.1f MB); %s" % (
        rss0 / 1e6, peak[0] / 1e6, grown / 1e6, bound / 1e6, dict(counts)), flush=True)
    print("player: %d frames in 5 s, errors: %r; publisher errors: %r" % (
        frames, play.stderr.strip()[:200], (pub_err or "").strip()[:200]), flush=True)
    ok = True
    if grown > bound:
        print("FAIL: the server grew by %.1f MB, past the budget in all plus 64 MB" % (grown / 1e6))
        ok = False
    if counts["rtmp messages sent"] < 100 or counts["rtsp pictures sent"] < 20:
        print("FAIL: the flood did not reach the server whole: %s" % dict(counts))
        ok = False
    if play.returncode != 0 or play.stderr.strip() or frames < 110:
        print("FAIL: the player from another address got %d frames (rc %d)" % (frames, play.returncode))
        ok = False
    return 0 if ok else 1


def main():
    kind = sys.argv[1]
    if kind == "bodies":
        sys.exit(asyncio.run(bodies(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])))
    if kind == "logins":
        sys.exit(asyncio.run(logins(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6])))
    if kind == "streams":
        sys.exit(streams(int(sys.argv[2])))
    if kind == "smallbodies":
        sys.exit(smallbodies(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])))
    if kind == "slowlogins":
        sys.exit(asyncio.run(slowlogins(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6])))
    if kind == "slowloginflood":
        statuses = {}
        asyncio.run(slow_login_flood(int(sys.argv[2]), sys.argv[3], sys.argv[4], 55, statuses))
        print(json.dumps(statuses))
        sys.exit(0)
    if kind == "renewedcalls":
        sys.exit(renewedcalls(int(sys.argv[2])))
    if kind == "assembly":
        sys.exit(assembly(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])))
    if kind == "renewedcallsflood":
        renewed_calls_flood(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
        sys.exit(0)
    if kind == "loginflood":
        statuses = {}
        asyncio.run(login_flood(int(sys.argv[2]), sys.argv[3], sys.argv[4], 24, statuses))
        print(json.dumps(statuses))
        sys.exit(0)
    sys.exit(2)


if __name__ == "__main__":
    main()
