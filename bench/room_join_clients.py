"""N room WebSocket clients join one room; prints one join-to-room_update time per line (ms), then
holds the connections for the given seconds while reading what the room sends."""
import asyncio
import json
import sys
import time

import websockets


async def member(url, room, i, out, hold):
    ws = await websockets.connect(url, ping_interval=None, max_size=None, open_timeout=60)
    t0 = time.perf_counter()
    await ws.send(json.dumps({"type": "join", "room_id": room,
                              "payload": {"user_id": f"b{i}", "user_name": f"B{i}"}, "timestamp": "t"}))
    while True:
        m = json.loads(await ws.recv())
        if m.get("type") == "room_update":
            out.append((time.perf_counter() - t0) * 1000)
            break
    end = time.monotonic() + hold
    try:
        while time.monotonic() < end:
            await asyncio.wait_for(ws.recv(), max(0.05, end - time.monotonic()))
    except (asyncio.TimeoutError, websockets.ConnectionClosed):
        pass
    await ws.close()


async def main(url, room, first, n, hold):
    out = []
    await asyncio.gather(*(member(url, room, first + i, out, hold) for i in range(n)), return_exceptions=True)
    for v in out:
        print(f"{v:.3f}")


asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])))
