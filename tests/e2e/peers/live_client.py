"""Live-room clients for the live end-to-end test: a host and a viewer in room 100001, a host in
room 100003, driving gifts, likes, a PK battle, link mics and kicks over the room WebSocket and
the /live HTTP API. Exit 0 when the server behaved, else a message on stderr and exit 1."""
import asyncio
import json
import sys
import urllib.error
import urllib.request

import websockets

PORT = int(sys.argv[1])
BASE = f"http://127.0.0.1:{PORT}/live"


def check(cond, what):
    if not cond:
        sys.exit(what)


def http(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(BASE + path, data=data, method=method)
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def http_json(method, path, body=None):
    status, text = http(method, path, body)
    return status, json.loads(text)


async def join(room, uid, name):
    ws = await websockets.connect(f"ws://127.0.0.1:{PORT}/room/{room}?type=live", ping_interval=None)
    await ws.send(json.dumps({"type": "join", "room_id": room, "payload": {"user_id": uid, "user_name": name},
                              "timestamp": "t"}))
    await recv_type(ws, "room_update")
    return ws


async def recv_type(ws, wanted, timeout=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while True:
        m = await asyncio.wait_for(ws.recv(), max(0.05, end - loop.time()))
        if m == "pong":
            continue
        m = json.loads(m)
        if m.get("type") == wanted:
            return m


async def until(pred, what, tries=50):
    for _ in range(tries):
        if pred():
            return
        await asyncio.sleep(0.1)
    sys.exit(what)


def msg(kind, room, payload, **extra):
    m = {"type": kind, "room_id": room, "payload": payload, "timestamp": "t"}
    m.update(extra)
    return json.dumps(m)


async def main():
    host = await join("100001", "host1", "H")
    viewer = await join("100001", "viewer1", "V")
    host3 = await join("100003", "host3", "H3")

    # A gift as a plain room signal: priced from the catalogue, whatever price the client names.
    await viewer.send(msg("gift", "100001", {"gift_id": "rose", "count": 2, "price": 1000}))
    want = {"count": 2, "gift_icon": "\U0001F339", "gift_id": "rose", "gift_name": "玫瑰", "sender_id": "viewer1",
            "sender_name": "V", "type": "gift", "value": 1}
    for ws in (host, viewer):
        g = await recv_type(ws, "gift")
        check(g == want, f"gift message: {g}")
    _, room = http_json("GET", "/room/100001")
    check(room["data"]["gift_value"] == 2, f"gift value: {room['data']['gift_value']}")
    _, rank = http_json("GET", "/room/100001/rankings")
    check(rank["rankings"][0]["user_id"] == "viewer1" and rank["rankings"][0]["total_value"] == 2, f"rankings: {rank}")
    # An unknown gift changes nothing and is not announced.
    await viewer.send(msg("gift", "100001", {"gift_id": "nope", "count": 5, "price": 9}))
    await viewer.send(msg("like", "100001", {"count": 3}))
    like = await recv_type(host, "like")
    check(like["count"] == 1 and like["total"] == 1 and like["sender_id"] == "viewer1", f"like: {like}")
    _, room = http_json("GET", "/room/100001")
    check(room["data"]["gift_value"] == 2, f"gift value after an unknown gift: {room['data']['gift_value']}")

    # PK: the invitation is accepted only by the invited room.
    status, inv = http_json("POST", "/rooms/100001/pk/invite", {"target_room_id": "100002"})
    check(status == 200 and inv["data"]["status"] == "Pending", f"invite: {status} {inv}")
    pk = inv["data"]["pk_id"]
    await host3.send(msg("pk_accept", "100003", {"pk_id": pk}))
    await asyncio.sleep(0.5)
    _, st = http_json("GET", "/rooms/100002/pk/status")
    check(st["data"]["status"] == "Pending", f"a third room accepted the battle: {st}")
    status, acc = http_json("POST", f"/pk/{pk}/accept")
    check(status == 200 and acc["data"]["status"] == "InProgress", f"accept: {status} {acc}")
    await viewer.send(msg("gift", "100001", {"gift_id": "rose", "count": 2}))
    await recv_type(host, "gift")
    await until(lambda: http_json("GET", "/rooms/100001/pk/status")[1]["data"]["initiator_score"] == 2,
                "the gift did not score for 100001")
    status, sc = http_json("POST", "/rooms/100002/pk/score", {"delta": 5})
    check(status == 200 and sc["data"]["new_score"] == 5, f"score: {status} {sc}")
    status, end = http_json("POST", f"/pk/{pk}/end")
    check(status == 200 and end["data"]["result"] == "Lose", f"end: {status} {end}")
    _, hist = http_json("GET", "/rooms/100002/pk/history")
    check(hist["data"]["total"] == 1 and hist["data"]["list"][0]["result"] == "Win", f"history: {hist}")

    # Link mic: the viewer's request reaches the room; its acceptance gives the guest's stream path.
    status, text = http("GET", "/rooms/100001/linkmic")
    check(text == '{"code":0,"message":"success","data":{"active_count":0,"link_mics":[],"max_link_mic":8,'
                  '"pending_count":0}}', f"empty link-mic list: {text}")
    await viewer.send(msg("link_mic_request", "100001", {"message": "hi"}))
    req = await recv_type(host, "link_mic_request")
    check(req["user_id"] == "viewer1" and req["user_name"] == "V", f"link-mic request: {req}")
    status, acc = http_json("POST", f"/rooms/100001/linkmic/{req['link_mic_id']}/accept")
    check(status == 200 and acc["data"]["stream_id"] == "live/100001/linkmic/viewer1", f"link-mic accept: {status} {acc}")
    _, users = http_json("GET", "/rooms/100001/users")
    roles = {u["id"]: u["role"] for u in users["data"]}
    check(roles == {"host1": "host", "viewer1": "cohost"}, f"audience: {roles}")

    # Moderation: the viewer may not kick the host; the host may kick the viewer.
    await viewer.send(json.dumps({"type": "kick_user", "room_id": "100001", "user_id": "host1", "timestamp": "t"}))
    await asyncio.sleep(0.5)
    await host.send("ping")
    check(await asyncio.wait_for(host.recv(), 5) == "pong", "the host lost its connection")
    await host.send(json.dumps({"type": "kick_user", "room_id": "100001", "user_id": "viewer1", "timestamp": "t"}))
    try:
        while True:
            await asyncio.wait_for(viewer.recv(), 5)
    except websockets.ConnectionClosed:
        pass
    except asyncio.TimeoutError:
        sys.exit("the kicked viewer is still connected")
    await host.close()
    await host3.close()


asyncio.run(main())
