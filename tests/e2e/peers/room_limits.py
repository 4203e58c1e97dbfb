"""Room WebSocket clients for the bounds and departures end-to-end test: one scenario per command,
exit 0 when the server behaved, else a message on stderr and exit 1.

  frames PORT      a deep frame within the size limit is refused and the connection goes on; a
                   deep 400 KB frame and a 10 MB frame end it with the close code 1009
  burst PORT R N   R rooms of N members each join, then every member leaves at once (half of
                   them by a "leave" message, half by closing the socket)
"""
import asyncio
import json
import sys

import websockets

PORT = int(sys.argv[2])


def url(room):
    return f"ws://127.0.0.1:{PORT}/room/{room}?type=meeting"


def fail(what):
    sys.exit(what)


def envelope(payload_text):
    return '{"type":"chat","room_id":"d","timestamp":"t","payload":' + payload_text + "}"


async def pong_after(ws):
    await ws.send("ping")
    while True:
        m = await asyncio.wait_for(ws.recv(), 5)
        if m == "pong":
            return


async def closed_with(ws, text):
    try:
        await ws.send(text)
        while True:
            await asyncio.wait_for(ws.recv(), 10)
    except websockets.ConnectionClosed as e:
        code = e.rcvd.code if e.rcvd is not None else None
        return code
    except asyncio.TimeoutError:
        return "no close"


async def frames():
    ws = await websockets.connect(url("d"), ping_interval=None, max_size=None)
    # 30,000 levels in 60 KB: within the size, beyond the depth.
    await ws.send(envelope("[" * 30000 + "]" * 30000))
    await ws.send(envelope("{\"a\":" * 10000 + "1" + "}" * 10000))
    await pong_after(ws)
    code = await closed_with(ws, envelope("[" * 200000 + "]" * 200000))
    if code != 1009:
        fail(f"deep 400 KB frame: close {code}")
    ws = await websockets.connect(url("d"), ping_interval=None, max_size=None)
    code = await closed_with(ws, envelope('"' + "x" * (10 * 1024 * 1024) + '"'))
    if code != 1009:
        fail(f"10 MB frame: close {code}")
    print("ok")


async def burst(rooms, members):
    async def member(r, u):
        ws = await websockets.connect(url(f"b{r}"), ping_interval=None, open_timeout=20)
        uid = f"b{r}-u{u}"
        await ws.send(json.dumps({"type": "join", "room_id": f"b{r}", "payload": {"user_id": uid, "user_name": uid},
                                  "timestamp": "t"}))
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 20))
            if m.get("type") == "room_update":
                return ws, uid
            if m.get("type") == "error":
                fail(f"{uid}: {m}")

    sem = asyncio.Semaphore(100)

    async def limited(r, u):
        async with sem:
            return await member(r, u)

    joined = await asyncio.gather(*(limited(r, u) for r in range(rooms) for u in range(members)))

    async def leave(i, ws):
        if i % 2 == 0:
            await ws.send(json.dumps({"type": "leave", "room_id": "", "timestamp": "t"}))
            try:
                await asyncio.wait_for(ws.wait_closed(), 10)
            except asyncio.TimeoutError:
                pass
        await ws.close()

    await asyncio.gather(*(leave(i, ws) for i, (ws, _) in enumerate(joined)))
    print("ok")


cmd = sys.argv[1]
if cmd == "frames":
    asyncio.run(frames())
elif cmd == "burst":
    asyncio.run(burst(int(sys.argv[3]), int(sys.argv[4])))
else:
    fail(f"unknown scenario {cmd}")
