"""Room stays whose writes wait for a database another program holds.
Usage: db_locked_stays.py <http_port> <database> stays <hold_seconds>
   or: db_locked_stays.py <http_port> <database> starts <hold_seconds>
   or: db_locked_stays.py <http_port> <database> fill <rooms> <members> <emptied> <hold_seconds>
`stays`: five members join meeting room pk1 while a second connection keeps `BEGIN IMMEDIATE`
open, stay 1 s and leave; once the lock is released the room's session row must hold peak 5 and
a length of about a second (not the time its writes waited), and the day's duration the same.
`fill`: fills the rooms, takes the lock, empties the first `emptied` rooms and prints "emptied"
(with the seconds since the lock was taken) while the lock is held (for a stop under the lock),
then holds the lock until `hold_seconds` after taking it, and the other members.
`starts`: takes BEGIN IMMEDIATE (the write lock; reads, such as the stored bans a join
loads, go on), then rooms ls0 (3 members) and ls1 (2) fill and empty within
0.3 s and ls2 (2) fills and stays, all while the start rows wait for the lock; prints "emptied",
releases the lock `hold_seconds` after taking it and keeps ls2's members until the server closes
them (for a stop under the lock that ends before the stop's deadline).
Exit 0 when the server behaved, else a message on stderr and exit 1. Every wait is bounded."""
import asyncio
import json
import sqlite3
import sys
import time

import websockets

PORT = int(sys.argv[1])
DB = sys.argv[2]
MODE = sys.argv[3]


def fail(why):
    print("FAIL:", why, file=sys.stderr, flush=True)
    sys.exit(1)


def rows(sql, args=()):
    con = sqlite3.connect(f"file:{DB}?mode=ro", uri=True, timeout=5)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


async def until(pred, what, secs):
    last = None
    end = time.monotonic() + secs
    while time.monotonic() < end:
        try:
            last = pred()
            if last:
                return last
        except (sqlite3.Error, OSError, ValueError, KeyError):
            pass
        await asyncio.sleep(0.1)
    fail(f"{what} (last: {last!r})")


async def join(room, uid):
    ws = await websockets.connect(f"ws://127.0.0.1:{PORT}/room/{room}?type=meeting", ping_interval=None,
                                  open_timeout=10, close_timeout=5)
    await ws.send(json.dumps({"type": "join", "room_id": room, "payload": {"user_id": uid, "user_name": uid},
                              "timestamp": "t"}))
    end = time.monotonic() + 10
    while True:
        left = end - time.monotonic()
        if left <= 0:
            fail(f"{uid} never joined {room}")
        text = await asyncio.wait_for(ws.recv(), left)
        if text != "pong" and json.loads(text).get("type") == "room_update":
            return ws


async def leave(ws):
    await ws.close()
    await asyncio.wait_for(ws.wait_closed(), 10)


def lock():
    con = sqlite3.connect(DB, timeout=10, isolation_level=None)
    con.execute("BEGIN IMMEDIATE")
    return con


async def stays(hold):
    held = lock()
    locked_at = time.monotonic()
    members = await asyncio.gather(*(join("pk1", f"pk1-u{u}") for u in range(5)))
    await asyncio.sleep(1.0)
    await asyncio.gather(*(leave(ws) for ws in members))
    await asyncio.sleep(max(0.0, hold - (time.monotonic() - locked_at)))
    held.execute("COMMIT")
    held.close()
    print(f"lock held {time.monotonic() - locked_at:.1f} s", flush=True)

    def ended():
        got = rows("SELECT peak_users, ended_at - started_at FROM report_room_sessions WHERE room_id = 'pk1' "
                   "AND ended_at > 0")
        return len(got) == 1 and got[0]

    peak, length = await until(ended, "no ended session row for pk1", 10)
    daily = rows("SELECT COALESCE(SUM(total_live_duration_ms), 0), COALESCE(SUM(live_sessions), 0) "
                 "FROM report_live_daily_stats")[0]
    print(f"row: peak_users {peak}, {length} ms; day: {daily[0]} ms over {daily[1]} sessions", flush=True)
    if peak != 5:
        fail(f"peak_users {peak}, not 5")
    if not 700 <= length <= 3000:
        fail(f"the stay of about 1 s is stored as {length} ms")
    if daily != (length, 1):
        fail(f"the day holds {daily}, not the one stay of {length} ms")


async def fill(rooms, members, emptied, hold):
    ws = await asyncio.gather(*(join(f"stop{r}", f"stop{r}-u{u}") for r in range(rooms) for u in range(members)))
    held = lock()
    locked_at = time.monotonic()
    await asyncio.gather(*(leave(w) for w in ws[:emptied * members]))
    await asyncio.sleep(0.5)
    print(f"emptied {time.monotonic() - locked_at:.1f} s into the lock", flush=True)
    await asyncio.sleep(max(0.0, hold - (time.monotonic() - locked_at)))
    held.close()
    print(f"lock released after {time.monotonic() - locked_at:.1f} s", flush=True)


async def starts(hold):
    held = lock()
    locked_at = time.monotonic()
    gone = await asyncio.gather(*(join(f"ls{r}", f"ls{r}-u{u}") for r, n in ((0, 3), (1, 2)) for u in range(n)))
    kept = await asyncio.gather(*(join("ls2", f"ls2-u{u}") for u in range(2)))
    await asyncio.sleep(0.3)
    await asyncio.gather(*(leave(w) for w in gone))
    print(f"emptied {time.monotonic() - locked_at:.1f} s into the lock", flush=True)
    await asyncio.sleep(max(0.0, hold - (time.monotonic() - locked_at)))
    held.close()
    print(f"lock released after {time.monotonic() - locked_at:.1f} s", flush=True)
    for w in kept:
        try:
            await asyncio.wait_for(w.wait_closed(), 20)
        except asyncio.TimeoutError:
            pass


if MODE == "stays":
    asyncio.run(stays(float(sys.argv[4])))
elif MODE == "starts":
    asyncio.run(starts(float(sys.argv[4])))
else:
    asyncio.run(fill(int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])))
