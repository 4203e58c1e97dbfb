"""Room and customer-service writes while another program holds the database's write lock.
Usage: db_busy_client.py <http_port> <database> <hold_seconds>. A customer-service room's two
members leave, ten meeting rooms fill and three more fill and empty again, all while a second
connection keeps `BEGIN IMMEDIATE` open; within ten seconds of its release every one of those
writes must be in the database; the filled rooms then stay open for a minute ("all stored" is
printed first). Exit 0 when the server behaved, else a message on stderr and
exit 1. Every wait is bounded."""
import asyncio
import json
import sqlite3
import sys
import time
import urllib.request

import websockets

PORT = int(sys.argv[1])
DB = sys.argv[2]
HOLD = float(sys.argv[3])
FILLED, EMPTIED, MEMBERS = 10, 3, 3


def fail(why):
    print("FAIL:", why, file=sys.stderr)
    sys.exit(1)


def rows(sql, args=()):
    con = sqlite3.connect(f"file:{DB}?mode=ro", uri=True, timeout=5)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def cs_session(sid):
    with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/customer-service/sessions/{sid}", timeout=5) as r:
        return json.loads(r.read())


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


async def join(room, kind, uid):
    ws = await websockets.connect(f"ws://127.0.0.1:{PORT}/room/{room}?type={kind}", ping_interval=None,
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


async def main():
    # Before the lock: the customer-service session is Active in its row and its room's session is open.
    agent = await join("busycs", "customer_service", "agent1")
    customer = await join("busycs", "customer_service", "cust1")
    await until(lambda: rows("SELECT status FROM cs_sessions WHERE id = 'busycs'") == [("Active",)],
                "cs_sessions row never became Active", 5)
    await until(lambda: len(rows("SELECT 1 FROM report_room_sessions WHERE room_id = 'busycs' AND ended_at = 0")) == 1,
                "no open session row for busycs", 5)

    lock = sqlite3.connect(DB, timeout=10, isolation_level=None)
    lock.execute("BEGIN IMMEDIATE")
    locked_at = time.monotonic()

    await leave(customer)
    await leave(agent)
    filled = await asyncio.gather(*(join(f"busym{r}", "meeting", f"busym{r}-u{u}")
                                    for r in range(FILLED) for u in range(MEMBERS)))
    emptied = await asyncio.gather(*(join(f"busye{r}", "meeting", f"busye{r}-u{u}")
                                     for r in range(EMPTIED) for u in range(MEMBERS)))
    await asyncio.sleep(0.5)
    await asyncio.gather(*(leave(ws) for ws in emptied))
    # The server has seen everything while the lock is still held.
    if time.monotonic() - locked_at > HOLD - 1:
        fail(f"the joins and leaves took {time.monotonic() - locked_at:.1f} s, longer than the lock")
    await asyncio.sleep(max(0.0, HOLD - (time.monotonic() - locked_at)))
    lock.execute("COMMIT")
    lock.close()
    released = time.monotonic()
    print(f"lock held {released - locked_at:.1f} s", flush=True)

    def left():
        return max(0.1, released + 10 - time.monotonic())

    # Within ten seconds of the release, everything is stored.
    await until(lambda: rows("SELECT status, ended_at IS NOT NULL FROM cs_sessions WHERE id = 'busycs'")
                == [("Ended", 1)],
                "cs_sessions row of busycs not Ended with ended_at", left())
    print(f"cs session status from the API: {cs_session('busycs')['status']}", flush=True)

    def open_by_room():
        got = rows("SELECT room_id, COUNT(*) FROM report_room_sessions WHERE room_id LIKE 'busym%' AND ended_at = 0 "
                   "GROUP BY room_id")
        return dict(got) == {f"busym{r}": 1 for r in range(FILLED)} and got

    await until(open_by_room, "the filled rooms do not each have one open session row", left())

    def emptied_ended():
        got = rows("SELECT room_id, COUNT(*), SUM(ended_at > 0) FROM report_room_sessions WHERE room_id LIKE 'busye%' "
                   "OR room_id = 'busycs' GROUP BY room_id")
        want = {f"busye{r}": (1, 1) for r in range(EMPTIED)}
        want["busycs"] = (1, 1)
        return {r: (n, e) for r, n, e in got} == want and got

    await until(emptied_ended, "the emptied rooms' sessions are not each one ended row", left())

    def counted():
        ended = rows("SELECT COUNT(*) FROM report_room_sessions WHERE ended_at > 0")[0][0]
        daily = rows("SELECT COALESCE(SUM(live_sessions), 0) FROM report_live_daily_stats")[0][0]
        return ended == daily == EMPTIED + 1 and (ended, daily)

    await until(counted, "the daily statistics do not count every ended session", left())
    print(f"all stored {time.monotonic() - released:.1f} s after the release", flush=True)
    # The filled rooms stay open for the stop that follows (until the server closes them).
    await asyncio.sleep(60)
    del filled


asyncio.run(main())
