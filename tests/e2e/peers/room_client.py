"""Room WebSocket clients for the rooms end-to-end test: one scenario per command, exit 0 when the
server behaved, else a message on stderr and exit 1."""
import asyncio
import json
import sys

import websockets

PORT = int(sys.argv[2])


def url(room, query="type=meeting"):
    return f"ws://127.0.0.1:{PORT}/room/{room}?{query}"


async def connect(room, query="type=meeting"):
    # A WebSocket ping would count as activity: the heartbeat cases need silent clients.
    return await websockets.connect(url(room, query), ping_interval=None)


def join_msg(room, uid, name, **extra):
    payload = {"user_id": uid, "user_name": name}
    payload.update(extra)
    return json.dumps({"type": "join", "room_id": room, "payload": payload, "timestamp": "t"})


async def recv_json(ws, timeout=5.0, skip_pong=True):
    while True:
        m = await asyncio.wait_for(ws.recv(), timeout)
        if skip_pong and m == "pong":
            continue
        return json.loads(m)


async def recv_type(ws, wanted, timeout=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while True:
        m = await recv_json(ws, max(0.05, end - loop.time()))
        if m.get("type") == wanted:
            return m


def check(cond, what):
    if not cond:
        sys.exit(what)


def ts_ok(m):
    return isinstance(m.get("timestamp"), str) and m["timestamp"].endswith("+00:00")


FLAGS = ["hasAudio", "hasVideo", "hasAuxVideo", "audioMuted", "videoMuted", "auxVideoMuted", "smallStream"]


async def basic():
    a = await connect("r1")
    await a.send(join_msg("r1", "u1", "A"))
    up = await recv_type(a, "room_update")
    check(ts_ok(up), f"timestamp: {up}")
    p = up["payload"]
    check(p["user_count"] == 1 and len(p["users"]) == 1, f"first room_update: {p}")
    e = p["users"][0]
    check(e["userId"] == "u1" and e["userName"] == "A" and e["role"] == "host", f"entry: {e}")
    check(e["streamPath"] is None and e["auxStreamPath"] is None and e["raiseHand"] is False, f"entry: {e}")
    check(e["mediaState"] == {k: False for k in FLAGS}, f"media state: {e['mediaState']}")
    await a.send("ping")
    check(await asyncio.wait_for(a.recv(), 5) == "pong", "no pong for text ping")

    b = await connect("r1")
    await b.send(join_msg("r1", "u2", "B"))
    up = await recv_type(b, "room_update")
    roles = {u["userId"]: u["role"] for u in up["payload"]["users"]}
    check(roles == {"u1": "host", "u2": "participant"} and up["payload"]["user_count"] == 2, f"roles: {up}")
    j = await recv_type(a, "join")
    check(j["payload"] == {"user_id": "u2", "user_name": "B"}, f"join event: {j}")

    # Moderation: a participant is refused, the host's change reaches every member.
    mod = {"type": "update_moderation", "room_id": "r1", "payload": [True, True, False, False], "timestamp": "t"}
    await b.send(json.dumps(mod))
    err = await recv_type(b, "error")
    check(err["payload"]["type"] == "permission_denied", f"participant update: {err}")
    await a.send(json.dumps(mod))
    for ws in (a, b):
        m = await recv_type(ws, "moderation_updated")
        s = m["payload"]["moderation"]
        check(s == {"allow_self_unmute": True, "allow_screen_share": True, "allow_private_chat": False,
                    "host_only_recording": False}, f"moderation: {m}")

    # A member that closes reaches the rest as "leave".
    await b.close()
    lv = await recv_type(a, "leave")
    check(lv["payload"] == {"user_id": "u2", "user_name": "B"}, f"leave: {lv}")
    await a.close()


async def crowd():
    async def one(i):
        ws = await connect("r3")
        await ws.send(join_msg("r3", f"c{i}", f"C{i}"))
        up = await recv_type(ws, "room_update", 10)
        me = [u for u in up["payload"]["users"] if u["userId"] == f"c{i}"][0]
        return ws, me["role"]

    res = await asyncio.gather(*(one(i) for i in range(20)))
    roles = [r for _, r in res]
    check(roles.count("host") == 1 and roles.count("participant") == 19, f"roles: {roles}")
    # The last word on the count: a fresh member sees 21.
    ws = await connect("r3")
    await ws.send(join_msg("r3", "late", "L"))
    up = await recv_type(ws, "room_update")
    check(up["payload"]["user_count"] == 21, f"count: {up['payload']['user_count']}")
    for w, _ in res:
        await w.close()
    await ws.close()


async def timeout():
    a = await connect("r1")
    await a.send(join_msg("r1", "u1", "A"))
    await recv_type(a, "room_update")
    b = await connect("r1")
    await b.send(join_msg("r1", "u2", "B"))
    await recv_type(b, "room_update")
    loop = asyncio.get_running_loop()
    end = loop.time() + 5
    got = None
    while loop.time() < end and got is None:
        await a.send("ping")
        try:
            while True:
                m = await asyncio.wait_for(a.recv(), 0.5)
                if m == "pong":
                    continue
                j = json.loads(m)
                if j.get("type") == "user_timeout":
                    got = j
                    break
        except asyncio.TimeoutError:
            pass
    check(got == {"room_id": "r1", "type": "user_timeout", "user_id": "u2"}, f"timeout message: {got}")
    # u1 kept pinging and stays; other room messages (u2's departure) may come before its answer.
    await a.send(json.dumps({"type": "ping", "room_id": "r1", "timestamp": "t"}))

    async def answered():
        while await a.recv() != "pong":
            pass

    try:
        await asyncio.wait_for(answered(), 5)
    except (asyncio.TimeoutError, websockets.ConnectionClosed):
        sys.exit("u1 lost after the time-out")
    print("ok")
    await a.close()
    await b.close()


async def verified(expect):
    a = await connect("r1")
    await a.send(join_msg("r1", "u1", "A", token="t1", password="p"))
    if expect == "admin":
        up = await recv_type(a, "room_update")
        e = up["payload"]["users"][0]
        check(e["userName"] == "Ann" and e["role"] == "admin", f"verified entry: {e}")
        await a.close()
        return
    loop = asyncio.get_running_loop()
    start = loop.time()
    err = await recv_type(a, "error", 8)
    check(err["payload"] == {"type": "verification_error", "message": "Verification service unavailable"},
          f"verification error: {err}")
    try:
        await asyncio.wait_for(a.recv(), 6)
        sys.exit("a message after the verification error")
    except websockets.ConnectionClosed:
        pass
    check(loop.time() - start < 7.5, "no close within 6 s")


async def private():
    a = await connect("r2")
    await a.send(join_msg("r2", "u1", "A", password="wrong"))
    err = await recv_type(a, "error")
    check(err["payload"]["type"] == "invalid_password", f"private room: {err}")
    try:
        await asyncio.wait_for(a.recv(), 5)
        sys.exit("a message after invalid_password")
    except websockets.ConnectionClosed:
        pass
    b = await connect("r2")
    await b.send(join_msg("r2", "u1", "A", password="pw"))
    up = await recv_type(b, "room_update")
    check(up["payload"]["user_count"] == 1, f"right password: {up}")
    await b.close()


cmd = sys.argv[1]
if cmd == "verified":
    asyncio.run(verified(sys.argv[3]))
else:
    asyncio.run({"basic": basic, "crowd": crowd, "timeout": timeout, "private": private}[cmd]())
