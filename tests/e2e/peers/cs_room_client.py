"""Customer-service room clients: joins over the room WebSocket and checks of the session through
/customer-service. Exit 0 when the server behaved, else a message on stderr and exit 1."""
import asyncio
import json
import sys
import urllib.request

import websockets

PORT = int(sys.argv[1])


def session(sid):
    with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/customer-service/sessions/{sid}", timeout=5) as r:
        return json.loads(r.read())


def check(cond, what):
    if not cond:
        print(what, file=sys.stderr)
        sys.exit(1)


async def wait_for(sid, pred, what, secs=5.0):
    s = None
    for _ in range(int(secs * 20)):
        try:
            s = session(sid)
            if pred(s):
                return s
        except Exception:
            pass
        await asyncio.sleep(0.05)
    check(False, f"{what}: {s}")


async def join(room, uid, name=""):
    ws = await websockets.connect(f"ws://127.0.0.1:{PORT}/room/{room}?type=customer_service", ping_interval=None)
    payload = {"user_id": uid, "user_name": name}
    await ws.send(json.dumps({"type": "join", "room_id": room, "payload": payload, "timestamp": "t"}))
    return ws


async def main():
    # The first joiner of a new room becomes its agent; a later joiner is only logged.
    agent = await join("cs1", "u1", "Agent One")
    s = await wait_for("cs1", lambda s: s["status"] == "Active", "cs1 never became Active")
    check(s["title"] == "客服会话 cs1" and s["customer_name"] == "客户" and s["customer_id"] == "cs1", f"cs1: {s}")
    check(s["agent_id"] == "u1" and s["agent_name"] == "Agent One", f"cs1 agent: {s}")
    customer = await join("cs1", "c1", "Customer")
    await asyncio.sleep(0.3)
    check(session("cs1")["agent_id"] == "u1", "a later joiner took the agent's place")
    await customer.close()
    await asyncio.sleep(0.3)
    check(session("cs1")["status"] == "Active", "the customer's leaving ended the session")
    await agent.close()
    await wait_for("cs1", lambda s: s["status"] == "Ended" and s["ended_at"], "the agent's leaving did not end cs1")

    # Two users joining at the same moment: exactly one agent, who stays.
    a, b = await asyncio.gather(join("cs2", "x1"), join("cs2", "x2"))
    s = await wait_for("cs2", lambda s: s["status"] == "Active", "cs2 never became Active")
    first = s["agent_id"]
    check(first in ("x1", "x2"), f"cs2 agent: {s}")
    await asyncio.sleep(0.3)
    check(session("cs2")["agent_id"] == first, "the agent of cs2 changed")
    other, mine = (b, a) if first == "x1" else (a, b)
    await other.close()
    await asyncio.sleep(0.3)
    check(session("cs2")["status"] == "Active", "the other user's leaving ended cs2")
    await mine.close()
    await wait_for("cs2", lambda s: s["status"] == "Ended", "the agent's leaving did not end cs2")


asyncio.run(main())
