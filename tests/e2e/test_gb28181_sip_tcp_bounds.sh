#!/usr/bin/env bash
# What SIP over TCP lets a peer hold. A head whose Content-Length cannot be read (-1, 2^64+4,
# "abc", empty) is answered 400 and the connection closed; a response with such a head is closed
# without an answer. 1,500 connections that send nothing are all closed within 40 s (their first
# message is due within 10 s), the HTTP API answers while they are held, and the server's
# descriptors are back afterwards.
source "$(dirname "$0")/lib.sh"
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 2000 ] || skip "needs 2000 descriptors (ulimit -n is $(ulimit -n))"

write_config "$E2E_TMP/config.yaml"
SIP_PORT="$(free_port)"
/usr/bin/python3 - "$E2E_TMP/config.yaml" "$SIP_PORT" <<'PY'
import re, sys
path, port = sys.argv[1], sys.argv[2]
text = re.sub(r"(?m)^gb28181:\n(?:[ \t].*\n|\n)*", "", open(path).read())
open(path, "w").write(text.rstrip("\n") + f"\ngb28181:\n  sip:\n    - lan_ip: 127.0.0.1\n      port: {port}\n      network: tcp\n")
PY
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 SIP TCP server listening" 10 || fail "SIP TCP not listening"

# The framing table: <Content-Length value>|<request or response>|<expected first line or "close">
/usr/bin/python3 - "$SIP_PORT" <<'PY' || fail "framing table"
import socket, sys, time
port = int(sys.argv[1])
dev = "34020000001320000001"
def head(kind, length):
    start = "REGISTER sip:34020000002000000001@3402000000 SIP/2.0" if kind == "request" else "SIP/2.0 200 OK"
    return (f"{start}\r\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK1\r\nFrom: <sip:{dev}@3402000000>;tag=1\r\n"
            f"To: <sip:{dev}@3402000000>\r\nCall-ID: framing\r\nCSeq: 1 REGISTER\r\nExpires: 3600\r\n"
            f"Content-Length: {length}\r\n\r\n")
cases = [("-1", "request", "SIP/2.0 400"), ("18446744073709551620", "request", "SIP/2.0 400"),
         ("abc", "request", "SIP/2.0 400"), ("", "request", "SIP/2.0 400"), ("1e3", "request", "SIP/2.0 400"),
         ("-1", "response", "close"), ("0", "request", "SIP/2.0 200")]
bad = 0
for length, kind, want in cases:
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(head(kind, length).encode())
    got, closed = b"", False
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            d = s.recv(4096)
        except socket.timeout:
            break
        except ConnectionResetError:
            closed = True
            break
        if not d:
            closed = True
            break
        got += d
        if want == "SIP/2.0 200" and b"\r\n\r\n" in got:
            break
    first = got.split(b"\r\n", 1)[0].decode(errors="replace")
    if want == "close":
        good = closed and not got
    elif want == "SIP/2.0 200":
        good = first.startswith(want) and not closed
    else:
        good = first.startswith(want) and closed
    print(f"Content-Length {length!r} ({kind}): first line {first!r}, closed={closed}: {'ok' if good else 'WRONG'}")
    bad += not good
    s.close()
sys.exit(1 if bad else 0)
PY
# The accepted REGISTER above leaves a device behind; its connection is gone. Let the server
# settle, then count its descriptors.
sleep 1
fds_before="$(ls /proc/"$SERVER_PID"/fd | wc -l)"

# 1,500 silent connections.
/usr/bin/python3 - "$SIP_PORT" "$HTTP_PORT" >"$E2E_TMP/silent.out" 2>&1 <<'PY' || fail "silent connections: $(cat "$E2E_TMP/silent.out")"
import select, socket, sys, time, urllib.request
port, http = int(sys.argv[1]), int(sys.argv[2])
conns = []
t0 = time.monotonic()
for i in range(1500):
    conns.append(socket.create_connection(("127.0.0.1", port), timeout=5))
print(f"opened 1500 in {time.monotonic() - t0:.1f} s", flush=True)
# The HTTP API answers while they are held.
t1 = time.monotonic()
with urllib.request.urlopen(f"http://127.0.0.1:{http}/api/", timeout=5) as r:
    assert r.status == 200, r.status
print(f"/api/ answered in {time.monotonic() - t1:.2f} s", flush=True)
open_ = {c.fileno(): c for c in conns}
poller = select.poll()
for fd in open_:
    poller.register(fd, select.POLLIN)
last = t0
while open_ and time.monotonic() - t0 < 45:
    for fd, _ in poller.poll(1000):
        poller.unregister(fd)
        c = open_.pop(fd)
        try:
            d = c.recv(1)
        except ConnectionResetError:
            d = b""
        if d:
            print("the server sent data to a silent connection", flush=True)
            sys.exit(1)
        c.close()
        last = time.monotonic()
print(f"closed by the server: {1500 - len(open_)} of 1500, the last after {last - t0:.1f} s", flush=True)
sys.exit(0 if not open_ and last - t0 <= 40 else 1)
PY
cat "$E2E_TMP/silent.out"
sleep 1
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
fds_after="$(ls /proc/"$SERVER_PID"/fd | wc -l)"
[ "$fds_after" -le $((fds_before + 10)) ] || fail "descriptors: $fds_before before, $fds_after after"
grep -q "no complete SIP message within 10 s" "$E2E_TMP/server.log" || fail "no line for the silent connections"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$HTTP_PORT/api/")"
[ "$code" = 200 ] || fail "/api/ answered $code"
echo PASS
