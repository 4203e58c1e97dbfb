#!/usr/bin/env python3
"""Wrong logins must not cost the other clients their latency.

  login_flood.py admin <port> <user> <right password> <server pid>
      128 clients on 127.0.0.1 send wrong Basic credentials as fast as they are answered; an open
      read (from 127.0.0.3) and the right login (from 127.0.0.2) are timed before and during the
      flood. Prints the medians and exits 1 when either is slower by more than the headroom.
  login_flood.py app <port> <user id> <right password> <server pid>
      wrong app-user passwords from 127.0.0.4: the server's CPU per wrong password, and the right
      password from 127.0.0.5 still answers.
  login_flood.py proven <port> <user> <right password> <server pid>
      wrong Basic logins at 20 a second, each from an address used once (127.2.0.0/16), past the
      password pool's capacity; the right login from 127.0.0.2, which matched before, past the
      minute it once was remembered for: answered 200 within 3 s in 9 of 10, never 429.
  login_flood.py remembered <port> <user> <right password> <server pid>
      the admin logs in once, then makes a typo; a minute later wrong Basic logins at 30 a second, each from an
      address never seen (127.3.0.0/16), keep the pool full while the admin's own address sends
      one wrong login a second (a shared NAT): the admin's right login is answered 200 within 1 s,
      10 of 10, never 429.
"""
import asyncio
import base64
import json
import os
import statistics
import sys
import time

HEADROOM_MS = 50.0
FLOOD_CLIENTS = 128


async def request(port, method, path, source, headers=None, body=b"", timeout=5.0):
    """One request on a connection of its own; (status, seconds). Status 0: no answer in time."""
    start = time.perf_counter()
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), timeout)
    except (OSError, asyncio.TimeoutError):
        return 0, time.perf_counter() - start
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    for k, v in (headers or {}).items():
        head += f"{k}: {v}\r\n"
    if body:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    writer.write(head.encode() + b"\r\n" + body)
    status = 0
    try:
        line = await asyncio.wait_for(reader.readline(), timeout)
        parts = line.split()
        status = int(parts[1]) if len(parts) > 1 else 0
        await asyncio.wait_for(reader.read(), timeout)
    except (OSError, asyncio.TimeoutError, ValueError):
        pass
    finally:
        writer.close()
    return status, time.perf_counter() - start


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def timed(port, path, source, headers, want, rounds=15, timeout=5.0):
    out = []
    for _ in range(rounds):
        status, secs = await request(port, "GET", path, source, headers, timeout=timeout)
        if status != want:
            print(f"{path} from {source}: status {status}, expected {want}")
            return None
        out.append(secs * 1000)
        await asyncio.sleep(0.05)
    return out


async def admin(port, user, right, pid):
    good = {"Authorization": basic(user, right)}
    read_path, login_path = "/users/api/settings", "/users/api/users"
    # The right login is checked once before it is timed.
    status, _ = await request(port, "GET", login_path, "127.0.0.2", good)
    if status != 200:
        print(f"the right login: {status}")
        return 1
    quiet_read = await timed(port, read_path, "127.0.0.3", {}, 200)
    quiet_login = await timed(port, login_path, "127.0.0.2", good, 200)
    if quiet_read is None or quiet_login is None:
        return 1

    # The flood comes from a process of its own, so that its clients do not slow the timing.
    cpu0 = cpu_seconds(pid)
    flood = await asyncio.create_subprocess_exec(
        sys.executable, __file__, "flood", str(port), user, "wrong-" + right, "0",
        stdout=asyncio.subprocess.PIPE, stdin=asyncio.subprocess.PIPE)
    await asyncio.sleep(1.5)
    # Time enough to see how slow they are where the flood holds the server up.
    loud_read = await timed(port, read_path, "127.0.0.3", {}, 200, rounds=10, timeout=20)
    loud_login = await timed(port, login_path, "127.0.0.2", good, 200, rounds=10, timeout=20)
    flood.stdin.close()
    out, _ = await asyncio.wait_for(flood.communicate(), 30)
    cpu = cpu_seconds(pid) - cpu0
    statuses = {int(k): v for k, v in json.loads(out or b"{}").items()}
    if loud_read is None or loud_login is None:
        return 1
    m = {k: statistics.median(v) for k, v in
         {"quiet read": quiet_read, "quiet login": quiet_login, "flood read": loud_read,
          "flood login": loud_login}.items()}
    wrong = sum(statuses.values())
    print("medians ms: " + ", ".join(f"{k} {v:.1f}" for k, v in m.items()) +
          f"; flood max read {max(loud_read):.1f} login {max(loud_login):.1f}"
          f"; {wrong} wrong logins answered {dict(sorted(statuses.items()))}; server CPU {cpu:.2f} s")
    if 401 not in statuses:
        print("no wrong login was refused with 401")
        return 1
    if m["flood read"] - m["quiet read"] > HEADROOM_MS or m["flood login"] - m["quiet login"] > HEADROOM_MS:
        print(f"slower by more than {HEADROOM_MS} ms during the flood")
        return 1
    return 0


async def app(port, user_id, right, pid):
    path = "/users/api/users/login"
    wrong_body = json.dumps({"user_id": user_id, "password": "wrong-" + right}).encode()
    right_body = json.dumps({"user_id": user_id, "password": right}).encode()
    attempts = 120
    statuses = {}
    cpu0 = cpu_seconds(pid)
    sem = asyncio.Semaphore(8)

    async def one():
        async with sem:
            status, _ = await request(port, "POST", path, "127.0.0.4", body=wrong_body, timeout=30)
            statuses[status] = statuses.get(status, 0) + 1

    await asyncio.gather(*(one() for _ in range(attempts)))
    cpu = cpu_seconds(pid) - cpu0
    status, secs = await request(port, "POST", path, "127.0.0.5", body=right_body, timeout=10)
    per = cpu / attempts * 1000
    print(f"app login: {attempts} wrong passwords from one address answered {dict(sorted(statuses.items()))}, "
          f"server CPU {cpu:.2f} s ({per:.1f} ms each); the right one from another address: {status} "
          f"in {secs * 1000:.0f} ms")
    if status != 200 or 401 not in statuses:
        return 1
    # One bcrypt costs a few hundred ms on this hardware: most wrong passwords must cost none.
    return 0 if per < 100 else 1


async def flood(port, user, wrong, _):
    """FLOOD_CLIENTS clients with a wrong login until stdin closes; prints the statuses seen."""
    stop = asyncio.Event()
    statuses = {}
    bad = {"Authorization": basic(user, wrong)}

    async def flooder():
        while not stop.is_set():
            status, _ = await request(port, "GET", "/users/api/users", "127.0.0.1", bad, timeout=10)
            statuses[status] = statuses.get(status, 0) + 1

    clients = [asyncio.create_task(flooder()) for _ in range(FLOOD_CLIENTS)]
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    stop.set()
    await asyncio.gather(*clients)
    print(json.dumps(statuses))
    return 0


FRESH_PER_SECOND = 20
LOGIN_REMEMBERED_S = 60


async def proven(port, user, right, _):
    good = {"Authorization": basic(user, right)}
    path = "/users/api/users"
    status, _ = await request(port, "GET", path, "127.0.0.2", good)
    if status != 200:
        print(f"the right login: {status}")
        return 1
    matched_at = time.monotonic()
    stop = asyncio.Event()
    statuses = {}
    bad = {"Authorization": basic(user, "wrong-" + right)}

    async def one(n):
        source = f"127.2.{(n >> 8) & 255}.{n & 255 or 1}"
        status, _ = await request(port, "GET", path, source, bad, timeout=20)
        statuses[status] = statuses.get(status, 0) + 1

    async def fresh_flood():
        n, tasks = 0, []
        while not stop.is_set():
            n += 1
            tasks.append(asyncio.create_task(one(n)))
            await asyncio.sleep(1 / FRESH_PER_SECOND)
        await asyncio.gather(*tasks)

    # The flood fills the pool for a while before the right login's memory has lapsed.
    await asyncio.sleep(max(0, LOGIN_REMEMBERED_S - 6 - (time.monotonic() - matched_at)))
    flooding = asyncio.create_task(fresh_flood())
    await asyncio.sleep(max(0, LOGIN_REMEMBERED_S + 2 - (time.monotonic() - matched_at)))
    answers = []
    for _ in range(10):
        status, took = await request(port, "GET", path, "127.0.0.2", good, timeout=3)
        answers.append((status, round(took, 2)))
        await asyncio.sleep(1.0)
    stop.set()
    await flooding
    ok = sum(1 for s, t in answers if s == 200 and t < 3)
    throttled = sum(1 for s, _ in answers if s == 429)
    print(f"right login (status, s): {answers}; wrong logins from new addresses: {statuses}")
    if ok < 9 or throttled:
        print(f"right login answered 200 within 3 s {ok} of 10, 429 {throttled} times")
        return 1
    if not any(s == 503 for s in statuses):
        print("the wrong logins never found the pool full: the flood did not fill it")
        return 1
    return 0


REMEMBERED_FLOOD_PER_SECOND = 30


async def remembered(port, user, right, _):
    good = {"Authorization": basic(user, right)}
    bad = {"Authorization": basic(user, "wrong-" + right)}
    path = "/users/api/users"
    admin_at = "127.0.0.2"
    status, _ = await request(port, "GET", path, admin_at, good)
    if status != 200:
        print(f"the right login: {status}")
        return 1
    matched_at = time.monotonic()
    typo, _ = await request(port, "GET", path, admin_at, {"Authorization": basic(user, right + "x")})
    # Past the minute a login once was remembered for: only a memory as long as the credential's
    # spares it the pool from here on.
    await asyncio.sleep(max(0, LOGIN_REMEMBERED_S - 4 - (time.monotonic() - matched_at)))
    stop = asyncio.Event()
    statuses, own = {}, {}

    async def one(source, into, timeout):
        status, _ = await request(port, "GET", path, source, bad, timeout=timeout)
        into[status] = into.get(status, 0) + 1

    async def flood():
        n, tasks = 0, []
        while not stop.is_set():
            n += 1
            source = f"127.3.{(n >> 8) & 255}.{n & 255 or 1}"
            tasks.append(asyncio.create_task(one(source, statuses, 20)))
            await asyncio.sleep(1 / REMEMBERED_FLOOD_PER_SECOND)
        await asyncio.gather(*tasks)

    async def shared_address():
        tasks = []
        while not stop.is_set():
            tasks.append(asyncio.create_task(one(admin_at, own, 20)))
            await asyncio.sleep(1.0)
        await asyncio.gather(*tasks)

    flooding = [asyncio.create_task(flood()), asyncio.create_task(shared_address())]
    await asyncio.sleep(5)  # the pool full, the admin's address past a few wrong logins
    answers = []
    for _ in range(10):
        status, took = await request(port, "GET", path, admin_at, good, timeout=3)
        answers.append((status, round(took, 3)))
        await asyncio.sleep(1.0)
    stop.set()
    await asyncio.gather(*flooding)
    ok = sum(1 for s, t in answers if s == 200 and t < 1)
    print(f"typo: {typo}; right login (status, s): {answers}; wrong logins from new addresses: {statuses}; "
          f"from the admin's own address: {own}")
    if ok < 10 or any(s == 429 for s, _ in answers):
        print(f"right login answered 200 within 1 s {ok} of 10")
        return 1
    if not any(s == 503 for s in statuses):
        print("the wrong logins never found the pool full: the flood did not fill it")
        return 1
    return 0


def main():
    kind, port, user, right, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
    run = {"admin": admin, "app": app, "flood": flood, "proven": proven, "remembered": remembered}[kind]
    sys.exit(asyncio.run(run(port, user, right, pid)))


if __name__ == "__main__":
    main()
