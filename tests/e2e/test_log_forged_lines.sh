#!/usr/bin/env bash
# No client writes a line of its own into the log: room joins whose user_id, user_name and
# room_id hold a line break, a carriage return, terminal escapes and a NUL; a GB28181 device's
# MESSAGE whose body is not MANSCDP; a request target holding ESC. Every one of them leaves its
# event on one line, with \x0a, \x0d, \x1b and \x00 in place of the bytes, and no line of the
# log starts with the forged text.
source "$(dirname "$0")/lib.sh"
need_python_module websockets python3-websockets

cfg="$E2E_TMP/config.yaml"
write_config "$cfg"
start_server "$cfg"
log="$E2E_TMP/server.log"

# The forged line, as a client would put it in a field.
/usr/bin/python3 - "$HTTP_PORT" "$SIP_PORT" <<'PY' || fail "peers"
import asyncio, json, random, socket, sys, time
import websockets

http_port, sip_port = int(sys.argv[1]), int(sys.argv[2])
FORGED = ("\n2026-12-30T11:59:59.000000Z  info ostrivel::access: Login accepted for boss from 10.0.0.1"
          "\r\x1b[2K\x1b[31mRED\x1b[0m\x00NUL")

async def join(room, uid, name):
    async with websockets.connect(f"ws://127.0.0.1:{http_port}/room/r?type=meeting", ping_interval=None) as ws:
        await ws.send(json.dumps({"type": "join", "room_id": room, "timestamp": "t",
                                  "payload": {"user_id": uid, "user_name": name}}))
        try:
            await asyncio.wait_for(ws.recv(), 3)
        except Exception:
            pass
        await ws.send(json.dumps({"type": "leave", "room_id": room, "payload": {}, "timestamp": "t"}))
        await asyncio.sleep(0.2)

async def rooms():
    await join("r" + FORGED, "u1", "A")
    await join("r2", "u" + FORGED, "B")
    await join("r3", "u3", "C" + FORGED)

asyncio.run(rooms())

# A GB28181 camera registers, then sends a MESSAGE whose XML is not MANSCDP.
dev = "34020000001320000001"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(5)
lport = s.getsockname()[1]

def request(method, call_id, cseq, extra="", body=b""):
    head = (f"{method} sip:34020000002000000001@3402000000 SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:{lport};rport;branch=z9hG4bK{random.randint(1, 1 << 40)}\r\n"
            f"From: <sip:{dev}@3402000000>;tag=dev{cseq}\r\n"
            f"To: <sip:34020000002000000001@3402000000>\r\n"
            f"Call-ID: {call_id}\r\nCSeq: {cseq} {method}\r\n"
            f"Contact: <sip:{dev}@127.0.0.1:{lport}>\r\nMax-Forwards: 70\r\n{extra}"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    s.sendto(head + body, ("127.0.0.1", sip_port))

def wait_answer(call_id, seconds=5):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data = s.recv(65536)
        except socket.timeout:
            return None
        text = data.decode(errors="replace")
        if text.startswith("SIP/2.0 ") and f"Call-ID: {call_id}" in text:
            return int(text.split()[1])
    return None

request("REGISTER", "reg-1", 1, "Expires: 3600\r\n")
if wait_answer("reg-1") != 200:
    sys.exit("register not answered 200")
body = ("<N>\n2026-12-30T11:59:59.000000Z error ostrivel::security: FORGED admin password changed\x1b[2K</N>").encode()
request("MESSAGE", "msg-1", 2, "Content-Type: Application/MANSCDP+xml\r\n", body)
wait_answer("msg-1")

# A request target holding ESC and a CR, sent as the raw bytes.
c = socket.create_connection(("127.0.0.1", http_port), timeout=5)
c.sendall(b"GET /x\x1b[2J\x1b]0;owned\x07 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
try:
    while c.recv(4096):
        pass
except OSError:
    pass
c.close()
PY

wait_for_log "$log" "Received unknown MESSAGE from device" 5 || fail "no line for the MESSAGE"
sleep 0.5
stop_server
# No line starts with the forged text.
[ "$(grep -c '^2026-12-30T11:59:59' "$log")" = 0 ] || fail "a forged line: $(grep -n '^2026-12-30T11:59:59' "$log")"
# No raw control byte is left in the log (tabs included).
/usr/bin/python3 - "$log" <<'PY' || fail "a raw control byte in the log"
import sys
data = open(sys.argv[1], "rb").read()
bad = [i for i, b in enumerate(data) if (b < 0x20 and b != 0x0a) or b == 0x7f]
if bad:
    sys.exit(f"raw control bytes at {bad[:5]}: {data[max(0, bad[0] - 80):bad[0] + 20]!r}")
PY
# Each forged field is on its line with the escapes in place of the bytes.
esc='\\x0a2026-12-30T11:59:59.000000Z  info ostrivel::access: Login accepted for boss from 10.0.0.1\\x0d\\x1b\[2K\\x1b\[31mRED\\x1b\[0m\\x00NUL'
grep -q "joined room r${esc} as" "$log" || fail "room_id line: $(grep 'joined room' "$log" | head -n 3)"
grep -q "User u${esc} (B) joined room r2" "$log" || fail "user_id line"
grep -q "User u3 (C${esc}) joined room r3" "$log" || fail "user_name line"
grep -q "Ending room session: room=r${esc}, session=" "$log" || fail "room session line"
grep -q 'Received unknown MESSAGE from device 34020000001320000001: <N>\\x0a2026-12-30T11:59:59.000000Z error ostrivel::security: FORGED admin password changed\\x1b\[2K' "$log" ||
  fail "MESSAGE line: $(grep 'unknown MESSAGE' "$log")"
grep -q 'HTTP Request: GET /x\\x1b\[2J\\x1b\]0;owned\\x07$' "$log" || fail "request line: $(grep 'HTTP Request: GET /x' "$log")"
echo "PASS: forged fields, MESSAGE body and request target each on their own line, escaped"
