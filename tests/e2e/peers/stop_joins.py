"""Room joins around a stop.
Usage: stop_joins.py run <http_port> <server_pid> <outcomes.json> <prefix> <early> <late> <seed>
   or: stop_joins.py check <database> <outcomes.json>
`run`: `early` members join room <prefix>-r0 and stay; `late` members upgrade to rooms
<prefix>-r0..r3 (r1-r3 empty, so that a late join there would start a stay) without joining; then the server is sent SIGTERM and each late member sends its join
0-50 ms later (its own random delay). Each member's outcome is written to the JSON file:
"joined" (room_update), "refused" (an error whose type is server_stopping, then a close) or
"closed" (the connection ended unanswered, the process having exited).
`check`: after the server has exited, every room where a member was answered room_update holds
a session row with its end, no row of the prefix is left open, and a room whose members were all
refused holds no row.
Exit 0 when the server behaved, else a message on stderr and exit 1. Every wait is bounded."""
import asyncio
import json
import os
import random
import signal
import sqlite3
import sys
import time

import websockets


def fail(why):
    print("FAIL:", why, file=sys.stderr, flush=True)
    sys.exit(1)


async def connect(port, room):
    return await websockets.connect(f"ws://127.0.0.1:{port}/room/{room}?type=meeting", ping_interval=None,
                                    open_timeout=10, close_timeout=2)


async def send_join(ws, room, uid):
    await ws.send(json.dumps({"type": "join", "room_id": room, "payload": {"user_id": uid, "user_name": uid},
                              "timestamp": "t"}))


async def answer(ws, secs):
    """The first answer to a join: joined, refused (with the error's type) or closed."""
    end = time.monotonic() + secs
    try:
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return "unanswered"
            text = await asyncio.wait_for(ws.recv(), left)
            if text == "pong":
                continue
            msg = json.loads(text)
            if msg.get("type") == "room_update":
                return "joined"
            if msg.get("type") == "error":
                kind = (msg.get("payload") or {}).get("type")
                return "refused" if kind == "server_stopping" else f"error {kind}"
    except (websockets.ConnectionClosed, OSError):
        return "closed"
    except asyncio.TimeoutError:
        return "unanswered"


async def run(port, pid, out, prefix, early, late, seed):
    rng = random.Random(seed)
    rooms = [f"{prefix}-r{k}" for k in range(4)]
    outcomes = []
    stayers = []
    for i in range(early):
        room = rooms[0]
        ws = await connect(port, room)
        await send_join(ws, room, f"{prefix}-e{i}")
        got = await answer(ws, 10)
        if got != "joined":
            fail(f"early member {i} of {room} was not joined before the stop: {got}")
        outcomes.append({"room": room, "user": f"{prefix}-e{i}", "outcome": got, "early": True})
        stayers.append(ws)
    waiting = []
    for i in range(late):
        room = rooms[rng.randrange(4)]
        waiting.append((room, f"{prefix}-l{i}", await connect(port, room), rng.uniform(0.0, 0.05)))

    async def late_join(room, uid, ws, delay):
        await asyncio.sleep(delay)
        try:
            await send_join(ws, room, uid)
        except (websockets.ConnectionClosed, OSError):
            return {"room": room, "user": uid, "outcome": "closed", "delay_ms": round(delay * 1000, 1)}
        return {"room": room, "user": uid, "outcome": await answer(ws, 8), "delay_ms": round(delay * 1000, 1)}

    os.kill(pid, signal.SIGTERM)
    outcomes += await asyncio.gather(*(late_join(*w) for w in waiting))
    for ws in stayers + [w[2] for w in waiting]:
        try:
            await asyncio.wait_for(ws.close(), 3)
        except (asyncio.TimeoutError, websockets.ConnectionClosed, OSError):
            pass
    with open(out, "w") as f:
        json.dump(outcomes, f)
    counts = {}
    for o in outcomes:
        counts[o["outcome"]] = counts.get(o["outcome"], 0) + 1
    print(f"{prefix}: {counts}", flush=True)
    bad = [o for o in outcomes if o["outcome"] not in ("joined", "refused", "closed")]
    if bad:
        fail(f"joins answered otherwise: {bad}")


def check(db, out):
    outcomes = json.load(open(out))
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
    rooms = sorted({o["room"] for o in outcomes})
    rows = {r: con.execute("SELECT ended_at, started_at FROM report_room_sessions WHERE room_id = ?", (r,)).fetchall()
            for r in rooms}
    for room, rs in rows.items():
        still_open = [r for r in rs if r[0] == 0]
        if still_open:
            fail(f"{room}: {len(still_open)} session row(s) left open after the stop")
    for o in outcomes:
        if o["outcome"] == "joined" and not rows[o["room"]]:
            fail(f"{o['user']} was answered room_update in {o['room']} after "
                 f"{o.get('delay_ms', 'before the stop')} ms, and no session row of the room exists")
    for room in rooms:
        members = [o for o in outcomes if o["room"] == room]
        if all(o["outcome"] == "refused" for o in members) and rows[room]:
            fail(f"{room}: every member was refused, yet {len(rows[room])} session row(s) exist")
    print("rows:", {r: len(v) for r, v in rows.items()}, flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "run":
        asyncio.run(run(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]),
                        int(sys.argv[7]), int(sys.argv[8])))
    else:
        check(sys.argv[2], sys.argv[3])
