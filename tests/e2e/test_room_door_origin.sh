#!/usr/bin/env bash
# The room door acts (a join creates the room), so its upgrade is judged as an act is, without the
# login: a page of another origin, another site by Sec-Fetch-Site, or a name this server does not
# serve gets 403 and creates no room; a client that names no origin (a native app) and a page of
# the server's own origin join as before.
source "$(dirname "$0")/lib.sh"
need_python_module websockets python3-websockets
write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
/usr/bin/python3 - "$HTTP_PORT" <<'PY' || fail "room door origin checks"
import asyncio, json, sys
import websockets
port = int(sys.argv[1])
own = f"http://127.0.0.1:{port}"

async def join(room, origin=None, headers=None):
    uri = f"ws://127.0.0.1:{port}/room/{room}?type=meeting"
    extra = dict(headers or {})
    try:
        async with websockets.connect(uri, origin=origin, extra_headers=extra, open_timeout=5) as ws:
            await ws.send(json.dumps({"type": "join", "room_id": room, "timestamp": "t",
                                      "payload": {"user_id": "u-" + room, "user_name": "n"}}))
            reply = json.loads(await asyncio.wait_for(ws.recv(), 5))
            return reply.get("type", "?")
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code

async def main():
    refused = [
        ("evil-origin", dict(origin="http://evil.example")),
        ("evil-site", dict(headers={"Sec-Fetch-Site": "cross-site"})),
    ]
    for room, kw in refused:
        got = await join(room, **kw)
        if got != 403:
            sys.exit(f"{room}: {got}, wanted 403")
    # A name this server does not serve (a rebound DNS name), on a raw handshake.
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(b"GET /room/evil-host?type=meeting HTTP/1.1\r\nHost: evil.example\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    status = (await asyncio.wait_for(r.readline(), 5)).split(b" ")[1]
    w.close()
    if status != b"403":
        sys.exit(f"evil-host: {status}, wanted 403")
    for room, kw in [("plain", {}), ("own-origin", dict(origin=own, headers={"Sec-Fetch-Site": "same-origin"}))]:
        got = await join(room, **kw)
        if got == 403 or isinstance(got, int):
            sys.exit(f"{room}: {got}, wanted a join")

asyncio.run(main())
PY
rooms="$(curl -s "http://127.0.0.1:${HTTP_PORT}/meeting/api/rooms")"
for r in evil-origin evil-site evil-host; do
  grep -q "\"$r\"" <<<"$rooms" && fail "a refused upgrade created room $r: $rooms"
done
grep -q '"plain"' <<<"$rooms" || fail "the plain join created no room: $rooms"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended"
stop_server
echo "PASS: room door origin"
