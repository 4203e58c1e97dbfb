"""Room members over the room WebSocket for the moderation test: roles, media and signalling
relay, room actions against roles, mute-all, the chat limit, the lobby, and a ban over HTTP.

Usage: room_moderation_client.py <scenario> <http_port>; scenarios "main" and "banned".
Every receive waits at most 5 s; an expected silence is watched for a shorter time."""
import asyncio
import json
import subprocess
import sys

import websockets

PORT = int(sys.argv[2])
URL = "ws://127.0.0.1:%d/room/r1" % PORT


def fail(why):
    print("FAIL:", why, file=sys.stderr)
    sys.exit(1)


async def connect():
    return await websockets.connect(URL, ping_interval=None, open_timeout=5, close_timeout=2)


async def send(ws, type_, payload=None):
    m = {"type": type_, "room_id": "r1", "timestamp": "t"}
    if payload is not None:
        m["payload"] = payload
    await ws.send(json.dumps(m))


async def recv_until(ws, pred, what, timeout=5.0):
    """The first message that satisfies pred, within the time."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while True:
        left = end - loop.time()
        if left <= 0:
            fail("no %s in %.1f s" % (what, timeout))
        try:
            text = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            fail("no %s in %.1f s" % (what, timeout))
        m = json.loads(text)
        if pred(m):
            return m


async def silent(ws, pred, what, timeout=1.0):
    """No message that satisfies pred arrives within the time."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while True:
        left = end - loop.time()
        if left <= 0:
            return
        try:
            text = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            return
        if pred(json.loads(text)):
            fail("unexpected %s: %s" % (what, text))


def of_type(t):
    return lambda m: m.get("type") == t


async def join(ws, user, name, token):
    await send(ws, "join", {"user_id": user, "user_name": name, "token": token})


async def joined(user, name, token):
    ws = await connect()
    await join(ws, user, name, token)
    upd = await recv_until(ws, of_type("room_update"), "room_update for " + user)
    return ws, upd


def curl(*args):
    out = subprocess.run(["curl", "-s", "-D", "/dev/stderr", "--max-time", "5", *args], capture_output=True, text=True,
                         check=False)
    return out.stderr, out.stdout


async def main():
    host, _ = await joined("host1", "Host", "t-host")
    mod, _ = await joined("mod1", "Mod", "t-mod")
    view, upd = await joined("viewer1", "Viewer", "t-view")
    roles = {u["userId"]: u["role"] for u in upd["payload"]["users"]}
    if roles != {"host1": "host", "mod1": "cohost", "viewer1": "participant"}:
        fail("roles %r" % roles)

    # Media reaches the others only; an offer reaches its one target.
    await send(view, "publish", {"stream_path": "live/v1", "has_audio": True, "has_video": True})
    for ws in (host, mod):
        m = await recv_until(ws, of_type("publish"), "publish")
        if m["payload"] != {"user_id": "viewer1", "stream_path": "live/v1", "has_audio": True, "has_video": True,
                            "small_stream": False}:
            fail("publish payload %r" % m["payload"])
    await silent(view, of_type("publish"), "own publish echo", 0.5)
    await send(host, "offer", {"target_user_id": "viewer1", "sdp": "v=0"})
    m = await recv_until(view, of_type("offer"), "offer")
    if m["user_id"] != "host1" or m["payload"] != {"target_user_id": "viewer1", "sdp": "v=0"}:
        fail("offer %r" % m)
    await silent(mod, of_type("offer"), "offer at a bystander", 0.5)

    # Room actions against roles.
    await send(view, "execute_action", {"action": "lock_room", "locked": True})
    for ws in (host, mod, view):
        m = await recv_until(ws, of_type("action_result"), "denied action_result")
        want = {"PermissionDenied": {"reason": "User viewer1 with role Participant cannot execute action LockRoom { locked: true }"}}
        if m["payload"]["result"] != want or m["payload"]["success"] is not False:
            fail("denied result %r" % m["payload"])
    await send(mod, "execute_action", {"action": "lock_room", "locked": True})
    for ws in (host, mod, view):
        ev = await recv_until(ws, of_type("room_lock_changed"), "room_lock_changed")
        if ev["locked"] is not True:
            fail("lock event %r" % ev)
        m = await recv_until(ws, of_type("action_result"), "lock action_result")
        if m["payload"]["success"] is not True:
            fail("lock result %r" % m)
    await send(mod, "execute_action", {"action": "lock_room", "locked": False})
    await recv_until(view, lambda m: m.get("type") == "room_lock_changed" and m["locked"] is False, "unlock")

    # Mute-all without self-unmute holds against the viewer's own "mute".
    await send(host, "execute_action", {"action": "mute_all", "muted": True, "allow_unmute_self": False})
    await recv_until(view, of_type("action_result"), "mute_all result")
    await send(view, "mute", {"audio": False})
    await asyncio.sleep(0.2)
    await send(view, "get_user_state", {})
    st = await recv_until(view, of_type("user_state"), "user_state")
    if st["payload"]["media_state"]["audio_muted"] is not True:
        fail("audio unmuted under mute-all: %r" % st["payload"])

    # Chat: ten in a minute pass, the eleventh is penalized; an over-long text is refused.
    for i in range(10):
        await send(view, "chat", {"content": "hello %d" % i})
        await recv_until(view, lambda m: m.get("type") == "chat" and m["payload"]["content"] == "hello %d" % i, "chat %d" % i)
    await send(view, "chat", {"content": "one too many"})
    err = await recv_until(view, of_type("error"), "penalty")
    if err["payload"] != {"type": "penalized", "message": "Rate limit exceeded: 10 messages per 60 seconds", "remaining_secs": 30}:
        fail("penalty %r" % err["payload"])
    await send(view, "chat", {"content": "x" * 1001})
    err = await recv_until(view, of_type("error"), "too long")
    if err["payload"]["type"] != "rate_limited":
        fail("too long %r" % err["payload"])

    # The lobby: a second viewer waits; only the moderator's admission counts.
    await send(host, "execute_action", {"action": "toggle_lobby", "enabled": True})
    await recv_until(host, lambda m: m.get("type") == "action_result" and m["payload"]["action"]["action"] == "toggle_lobby",
                     "toggle result")
    v2 = await connect()
    await join(v2, "viewer2", "Second", "t-view")
    await recv_until(v2, of_type("waiting_in_lobby"), "waiting_in_lobby")
    await send(view, "admit_user", {"user_id": "viewer2"})
    err = await recv_until(view, of_type("error"), "admit refusal")
    if err["payload"]["message"] != "Only host, co-host or admin can admit users":
        fail("admit refusal %r" % err["payload"])
    await send(mod, "admit_user", {"user_id": "viewer2"})
    await recv_until(v2, of_type("you_are_admitted"), "you_are_admitted")
    await join(v2, "viewer2", "Second", "t-view")
    await recv_until(v2, of_type("room_update"), "viewer2 joined")
    stranger = await connect()
    await send(stranger, "get_room_stats", {})
    await silent(stranger, lambda m: True, "answer to an unjoined socket", 2.0)
    await stranger.close()
    await send(host, "execute_action", {"action": "toggle_lobby", "enabled": False})
    await recv_until(host, lambda m: m.get("type") == "action_result" and m["payload"]["action"]["action"] == "toggle_lobby",
                     "toggle off result")

    # A ban over HTTP closes the viewer's connection and refuses the rejoin.
    head, body = curl("-d", '{"room_id":"r1","user_id":"viewer1"}', "http://127.0.0.1:%d/room_moderation/bans" % PORT)
    if json.loads(body) != {"code": 0, "message": "success", "data": "User banned"}:
        fail("ban reply %r" % body)
    # The moderation API answers CORS to configured origins only; this client names none.
    if "access-control-allow-origin" in head.lower():
        fail("ban reply headers %r" % head)
    try:
        while True:
            await asyncio.wait_for(view.recv(), 5)
    except websockets.ConnectionClosed:
        pass
    except asyncio.TimeoutError:
        fail("the banned viewer's connection stayed open")
    again = await connect()
    await join(again, "viewer1", "Viewer", "t-view")
    err = await recv_until(again, of_type("error"), "banned refusal")
    if err["payload"].get("type") != "banned":
        fail("rejoin %r" % err)
    for ws in (host, mod, v2, again):
        await ws.close()


async def banned():
    ws = await connect()
    await join(ws, "viewer1", "Viewer", "t-view")
    err = await recv_until(ws, lambda m: m.get("type") in ("error", "room_update"), "join answer")
    if err["type"] != "error" or err["payload"].get("type") != "banned":
        fail("after restart %r" % err)
    await ws.close()


asyncio.run({"main": main, "banned": banned}[sys.argv[1]]())
print("ok", sys.argv[1])
