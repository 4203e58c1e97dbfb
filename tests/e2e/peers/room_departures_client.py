"""Members who leave rooms by a kick or a ban, as the meeting, customer-service and live plugins
see it, a timed chat mute in a meeting room, and rooms emptied and filled again at once with their
session rows. Usage: room_departures_client.py <scenario> <http_port> <server_log> [<database>].
Exit 0 when the server behaved, else a message on stderr and exit 1. Every wait is bounded (a few
seconds)."""
import asyncio
import json
import sqlite3
import sys
import urllib.error
import urllib.request

import websockets

SCENARIO = sys.argv[1]
PORT = int(sys.argv[2])
LOG = sys.argv[3]
BASE = f"http://127.0.0.1:{PORT}"


def fail(why):
    print("FAIL:", why, file=sys.stderr)
    sys.exit(1)


def http(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(BASE + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def get_json(path):
    status, text = http("GET", path)
    if status != 200:
        fail(f"GET {path}: {status} {text}")
    return json.loads(text)


def log_text():
    with open(LOG, encoding="utf-8", errors="replace") as f:
        return f.read()


async def until(pred, what, secs=5.0):
    last = None
    for _ in range(int(secs * 20)):
        try:
            last = pred()
            if last:
                return last
        except (KeyError, ValueError, TypeError):
            pass
        await asyncio.sleep(0.05)
    fail(f"{what} (last: {last!r})")


async def join(room, kind, uid):
    ws = await websockets.connect(f"ws://127.0.0.1:{PORT}/room/{room}?type={kind}", ping_interval=None,
                                  open_timeout=5, close_timeout=2)
    await ws.send(json.dumps({"type": "join", "room_id": room, "payload": {"user_id": uid, "user_name": uid},
                              "timestamp": "t"}))
    await recv_until(ws, lambda m: m.get("type") == "room_update", f"{uid} joined {room}")
    return ws


async def recv_until(ws, pred, what, timeout=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while True:
        left = end - loop.time()
        if left <= 0:
            fail(f"no {what} in {timeout} s")
        try:
            text = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            fail(f"no {what} in {timeout} s")
        except websockets.ConnectionClosed:
            fail(f"connection closed while waiting for {what}")
        if text == "pong":
            continue
        m = json.loads(text)
        if pred(m):
            return m


def send(ws, room, type_, **fields):
    return ws.send(json.dumps(dict(fields, type=type_, room_id=room, timestamp="t")))


async def closed(ws, what, secs=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + secs
    try:
        while True:
            await asyncio.wait_for(ws.recv(), max(0.05, end - loop.time()))
    except websockets.ConnectionClosed:
        return
    except asyncio.TimeoutError:
        fail(f"{what}: still connected after {secs} s")


async def meeting():
    """A member kicked over the control route, then the host leaves: the host role goes to the
    member still present, and the room lists one member fewer at each step."""
    room = "kk1"
    h = await join(room, "meeting", "h")
    await until(lambda: "User joined meeting room=kk1 user=h role=Host" in log_text(), "h is not the host")
    p1 = await join(room, "meeting", "p1")
    p2 = await join(room, "meeting", "p2")
    await until(lambda: get_json(f"/meeting/api/rooms/{room}")["user_count"] == 3, "three members")
    status, text = http("POST", "/meeting/api/control/kick", {"room_id": room, "user_id": "p1"})
    if status != 200:
        fail(f"kick: {status} {text}")
    await closed(p1, "the kicked member")
    await until(lambda: get_json(f"/meeting/api/rooms/{room}")["user_count"] == 2, "the kicked member is still counted")
    users = get_json(f"/meeting/api/rooms/{room}/users")
    if "p1" in json.dumps(users):
        fail(f"the kicked member is still listed: {users}")
    await h.close()
    await until(lambda: "New host assigned room=kk1 new_host=p2" in log_text(), "the host role did not go to p2")
    info = await until(lambda: (lambda r: r if r["user_count"] == 1 else None)(get_json(f"/meeting/api/rooms/{room}")),
                       "the host's departure is not counted")
    if info["host_id"] != "p2":
        fail(f"host after the host left: {info}")
    if "new_host=p1" in log_text():
        fail("the host role went to the kicked member")
    await p2.close()


async def meeting_mute():
    """A host's 2 s chat mute in a meeting room holds, then lifts after 2 s."""
    room = "mu1"
    h = await join(room, "meeting", "mh")
    p = await join(room, "meeting", "mp")
    await send(h, room, "chat_mute_user", user_id="mp", duration_secs=2, reason="")
    await until(lambda: "Chat muted room=mu1 target=mp duration_secs=2" in log_text(), "no 2 s mute")
    await asyncio.sleep(0.3)  # every callback of the mute has run
    await send(p, room, "chat", payload={"content": "while muted"})
    err = await recv_until(p, lambda m: m.get("type") in ("error", "chat"), "an answer to the muted chat")
    if err.get("type") != "error" or (err.get("payload") or {}).get("type") != "chat_muted":
        fail(f"a muted member could chat: {err}")
    await asyncio.sleep(2.2)
    await send(p, room, "chat", payload={"content": "after the mute"})
    m = await recv_until(h, lambda m: m.get("type") == "chat", "the chat after the mute lifted")
    if m["payload"]["content"] != "after the mute":
        fail(f"chat after the mute: {m}")
    await h.close()
    await p.close()


def cs_session(sid):
    return get_json(f"/customer-service/sessions/{sid}")


async def cs():
    """The agent banned out of the room ends the session; a second session is left Active for the
    restart."""
    agent = await join("csk1", "customer_service", "a1")
    await until(lambda: cs_session("csk1")["status"] == "Active", "csk1 never became Active")
    customer = await join("csk1", "customer_service", "c1")
    status, text = http("POST", "/room_moderation/bans", {"room_id": "csk1", "user_id": "a1", "reason": "x"})
    if status != 200:
        fail(f"ban: {status} {text}")
    await closed(agent, "the banned agent")
    await until(lambda: cs_session("csk1")["status"] == "Ended", "the removed agent left the session open")
    await customer.close()
    # The agent of csk2 is still in the room when the server stops.
    global HELD
    HELD = await join("csk2", "customer_service", "a2")
    await until(lambda: cs_session("csk2")["status"] == "Active", "csk2 never became Active")
    print("ready", flush=True)
    await asyncio.sleep(30)  # the test stops the server meanwhile


async def live():
    """A kicked viewer is unlisted; the show ends when everyone has left."""
    status, text = http("POST", "/live/rooms", {"title": "departures", "host_id": "lh"})
    if status != 201:
        fail(f"create live room: {status} {text}")
    room = json.loads(text)["data"]["id"]
    host = await join(room, "live", "lh")
    v1 = await join(room, "live", "lv1")
    v2 = await join(room, "live", "lv2")
    ids = lambda: {u["id"] for u in get_json(f"/live/rooms/{room}/users")["data"]}
    await until(lambda: ids() == {"lh", "lv1", "lv2"}, "three members listed")
    await send(host, room, "kick_user", user_id="lv1")
    await closed(v1, "the kicked viewer")
    await until(lambda: ids() == {"lh", "lv2"}, "the kicked viewer is still listed")
    await host.close()
    await v2.close()
    await until(lambda: get_json(f"/live/room/{room}")["data"]["status"] == "Ended", "the show did not end")


async def cs_connects():
    """Thirty connects to fresh customer-service rooms, none of them joining."""
    socks = [await websockets.connect(f"ws://127.0.0.1:{PORT}/room/csidle{i}?type=customer_service",
                                      ping_interval=None, open_timeout=5, close_timeout=2) for i in range(30)]
    await asyncio.sleep(0.5)
    for ws in socks:
        await ws.close()
    await asyncio.sleep(0.5)


async def rejoin():
    """Twenty-five rooms of twenty members, three times over: every member leaves and a member
    joins again at once. While the members are inside, each room has exactly one open row in
    report_room_sessions (the rows of its earlier stays are ended), and that row's peak is 20."""
    rooms, members, rounds = 25, 20, 3
    db = sys.argv[4]

    def open_rows():
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
        try:
            rows = con.execute("SELECT room_id, session_id, peak_users FROM report_room_sessions "
                               "WHERE room_id LIKE 'rj%' AND ended_at = 0").fetchall()
        finally:
            con.close()
        by_room = {}
        for room, sid, peak in rows:
            by_room.setdefault(room, []).append((sid, peak))
        return by_room

    def faults(by_room):
        return {f"rj{r}": by_room.get(f"rj{r}", []) for r in range(rooms)
                if len(by_room.get(f"rj{r}", [])) != 1 or by_room[f"rj{r}"][0][1] != members}

    async def enter(room, uid):
        ws = await websockets.connect(f"ws://127.0.0.1:{PORT}/room/{room}", ping_interval=None,
                                      open_timeout=20, close_timeout=5)
        await ws.send(json.dumps({"type": "join", "room_id": room,
                                  "payload": {"user_id": uid, "user_name": uid}, "timestamp": "t"}))
        await recv_until(ws, lambda m: m.get("type") == "room_update", f"{uid} joined {room}", 20)
        return ws

    async def again(ws, room, uid):
        # The server has removed the member once it closes the connection, so the member who
        # joins next is never counted together with the one who left.
        await send(ws, "", "leave")
        await closed(ws, f"{uid} after its leave", 10)
        return await enter(room, uid)

    sem = asyncio.Semaphore(100)

    async def limited(job):
        async with sem:
            return await job

    slots = [(f"rj{r}", u) for r in range(rooms) for u in range(members)]
    socks = await asyncio.gather(*(limited(enter(room, f"{room}-u{u}-0")) for room, u in slots))
    for n in range(rounds + 1):
        if n > 0:
            socks = await asyncio.gather(*(again(ws, room, f"{room}-u{u}-{n}")
                                           for ws, (room, u) in zip(socks, slots)))
        for _ in range(100):
            by_room = open_rows()
            if not faults(by_room):
                break
            await asyncio.sleep(0.1)
        else:
            fail(f"round {n}: not one open row of peak {members} in these rooms: {faults(by_room)}")
        # Held with everybody inside: the open rows stay what they are.
        await asyncio.sleep(1.5)
        later = open_rows()
        changed = {k: (by_room.get(k), later.get(k)) for k in set(by_room) | set(later) if by_room.get(k) != later.get(k)}
        if changed:
            fail(f"round {n}: open rows changed while the members stayed (before, after): {changed}")
    await asyncio.gather(*(ws.close() for ws in socks))


HELD = None
asyncio.run({"meeting": meeting, "meeting_mute": meeting_mute, "cs": cs, "cs_connects": cs_connects,
             "live": live, "rejoin": rejoin}[SCENARIO]())
