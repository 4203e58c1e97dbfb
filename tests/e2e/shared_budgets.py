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
"""
import asyncio
import base64
import http.client
import json
import os
import socket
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


def main():
    kind = sys.argv[1]
    if kind == "bodies":
        sys.exit(asyncio.run(bodies(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])))
    if kind == "logins":
        sys.exit(asyncio.run(logins(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6])))
    if kind == "loginflood":
        statuses = {}
        asyncio.run(login_flood(int(sys.argv[2]), sys.argv[3], sys.argv[4], 24, statuses))
        print(json.dumps(statuses))
        sys.exit(0)
    sys.exit(2)


if __name__ == "__main__":
    main()
