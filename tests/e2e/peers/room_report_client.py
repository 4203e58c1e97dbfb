#!/usr/bin/env python3
"""Room clients for the room report test: joins, publish, pings with and without figures, leave."""
import asyncio
import json
import sys

import websockets


async def recv_until(ws, want, limit=5.0):
    """Reads messages until one satisfies want (text -> bool); at most `limit` seconds."""
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    while True:
        left = end - loop.time()
        if left <= 0:
            raise TimeoutError("no expected message")
        msg = await asyncio.wait_for(ws.recv(), left)
        if want(msg):
            return msg


def signal(kind, room, payload=None):
    m = {"type": kind, "room_id": room, "timestamp": "t"}
    if payload is not None:
        m["payload"] = payload
    return json.dumps(m)


def is_type(t):
    def check(msg):
        try:
            return json.loads(msg).get("type") == t
        except ValueError:
            return False
    return check


async def join(port, room, user):
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/room/{room}?type=live", ping_interval=None)
    await ws.send(signal("join", room, {"user_id": user, "user_name": user, "sdk_version": "2.0.0"}))
    await recv_until(ws, is_type("room_update"))
    return ws


async def main_scenario(port):
    u1 = await join(port, "r1", "u1")
    await u1.send(signal("publish", "r1", {"stream_path": "live/r1/u1", "has_audio": True, "has_video": True}))
    u2 = await join(port, "r1", "u2")
    await asyncio.sleep(0.5)
    # Two pings: the stream's bitrate is measured between two looks at it.
    for _ in range(2):
        await u1.send(signal("ping", "r1", {"upstream": {"rtt": 40, "audio_volume": 0.8}}))
        await recv_until(u1, lambda m: m == "pong")
        await asyncio.sleep(1.0)
    await u2.send("ping")
    await recv_until(u2, lambda m: m == "pong")
    await asyncio.sleep(1.5)
    await u2.send(signal("leave", "r1"))
    await u2.close()
    await asyncio.sleep(0.3)
    await u1.close()


async def hold(port, room, user, secs):
    ws = await join(port, room, user)
    print("joined", flush=True)
    await ws.send(signal("ping", room, {"upstream": {"rtt": 5}}))
    await recv_until(ws, lambda m: m == "pong")
    await asyncio.sleep(secs)
    await ws.close()


if __name__ == "__main__":
    scenario, port = sys.argv[1], int(sys.argv[2])
    if scenario == "main":
        asyncio.run(main_scenario(port))
    else:  # hold <room> <user> <seconds>
        asyncio.run(hold(port, sys.argv[3], sys.argv[4], float(sys.argv[5])))
