"""Meeting room clients on the room WebSocket for the meeting end-to-end test. Each scenario
sends its messages and pauses between steps; the test reads the server log for the effects."""
import asyncio
import json
import sys

import websockets

PORT = int(sys.argv[2])
LOG = sys.argv[3]


def log_has(text):
    with open(LOG, encoding="utf-8", errors="replace") as f:
        return text in f.read()


async def wait_log(text, secs=5.0):
    for _ in range(int(secs * 20)):
        if log_has(text):
            return True
        await asyncio.sleep(0.05)
    return False


def check(cond, what):
    if not cond:
        sys.exit(what)


async def connect(room):
    return await websockets.connect(f"ws://127.0.0.1:{PORT}/room/{room}?type=meeting", ping_interval=None)


def msg(room, **fields):
    # The room service reads every message as a signal, which names its room and time.
    return json.dumps(dict(fields, room_id=room, timestamp="t"))


def join_msg(room, uid):
    return json.dumps({"type": "join", "room_id": room, "payload": {"user_id": uid, "user_name": uid},
                       "timestamp": "t"})


async def moderation():
    h = await connect("m1")
    await h.send(join_msg("m1", "h1"))
    check(await wait_log("User joined meeting room=m1 user=h1 role=Host"), "h1 is not the host")
    p = await connect("m1")
    await p.send(join_msg("m1", "p1"))
    check(await wait_log("User joined meeting room=m1 user=p1 role=Participant"), "p1 not a participant")

    await p.send(msg("m1", type="lock_room", locked=True))
    await p.send(msg("m1", type="recording_start"))
    await asyncio.sleep(0.7)
    check(not log_has("Room lock state changed"), "a participant locked the room")
    check(not log_has("Recording started"), "a participant started the recording")

    await h.send(msg("m1", type="lock_room", locked=True))
    check(await wait_log("Room lock state changed room=m1 locked=true"), "the host could not lock")
    await h.send(msg("m1", type="recording_start"))
    check(await wait_log("Recording started room=m1"), "the host could not record")

    await h.send(msg("m1", type="kick_user", user_id="p1", reason="x"))
    check(await wait_log("User kicked room=m1 target=p1 reason=x"), "no kick")
    check(await wait_log("User p1 left room m1"), "p1 was not removed")
    await h.close()
    await p.close()


async def together():
    async def one(uid):
        ws = await connect("m2")
        await ws.send(join_msg("m2", uid))
        return ws
    socks = await asyncio.gather(one("a1"), one("a2"))
    check(await wait_log("User joined meeting room=m2 user=a1"), "a1 never joined")
    check(await wait_log("User joined meeting room=m2 user=a2"), "a2 never joined")
    await asyncio.sleep(0.3)
    for s in socks:
        await s.close()


asyncio.run({"moderation": moderation, "together": together}[sys.argv[1]]())
