#!/usr/bin/env bash
# Requests whose body cannot be delimited or that name no single host are answered 400 and their
# connection closed, though the client keeps its side open: an unknown transfer coding with a
# Content-Length, chunked not last, Transfer-Encoding with Content-Length, an HTTP/1.1 request
# without Host and one with two, a Content-Length that is not one number. Nothing of them is acted on (no live room is created) and
# nothing sent after them is served. HTTP/1.0 without Host is still served.
source "$(dirname "$0")/lib.sh"
need_command curl curl
PY=/usr/bin/python3

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"
rooms() {
  curl -s -m 10 "$base/live/rooms" | $PY -c 'import json,sys; d=json.load(sys.stdin); d=d.get("data",d); print(len(d["rooms"] if isinstance(d,dict) else d))'
}
before="$(rooms)"
[ -n "$before" ] || fail "no room list"

# raw <expected status> <request, with \r\n written as escapes>: one connection, the reply's
# status, and whether the server closed it while the client kept its side open.
cat >"$E2E_TMP/raw.py" <<'PYEOF'
import socket, sys, time
port, want = int(sys.argv[1]), sys.argv[2]
raw = sys.argv[3].encode().decode("unicode_escape").encode("latin-1")
s = socket.create_connection(("127.0.0.1", port), timeout=5)
s.sendall(raw)
got = b""
deadline = time.monotonic() + 5
closed = False
while time.monotonic() < deadline:
    try:
        part = s.recv(65536)
    except socket.timeout:
        break
    if not part:
        closed = True
        break
    got += part
    if want != "400" and b"\r\n\r\n" in got:
        break
status = got.split(b" ", 2)[1].decode() if got.startswith(b"HTTP/1.1 ") else "none"
if status != want:
    sys.exit(f"status {status}, wanted {want}: {got[:300]!r}")
if want == "400":
    if not closed:
        sys.exit(f"the connection was kept open after the 400: {got[:300]!r}")
    if got.count(b"HTTP/1.1 ") != 1:
        sys.exit(f"a request sent after the refused one was served: {got!r}")
PYEOF
raw() { $PY "$E2E_TMP/raw.py" "$HTTP_PORT" "$1" "$2" || fail "$3"; }

next='GET /live/rooms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
H="Host: 127.0.0.1:$HTTP_PORT\r\n"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}$next" \
  "unknown coding with Content-Length"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Transfer-Encoding: chunked, gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n$next" \
  "chunked not last"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}" \
  "chunked with Content-Length"
raw 400 "POST /live/rooms HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}$next" "HTTP/1.1 POST without Host"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}${H}Content-Length: 2\r\n\r\n{}" "two Host fields"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Content-Length: -1\r\n\r\n{}$next" "a negative Content-Length"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Content-Length: 2, 3\r\n\r\n{}$next" "a list as Content-Length"
sleep 0.5
[ "$(rooms)" = "$before" ] || fail "a refused request created a room: $before -> $(rooms)"

# HTTP/1.0 may leave Host out: the same request is served and creates the room.
$PY - "$HTTP_PORT" <<'PYEOF' || fail "HTTP/1.0 without Host"
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"POST /live/rooms HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}")
got = b""
while True:
    part = s.recv(65536)
    if not part:
        break
    got += part
status = got.split(b" ", 2)[1]
if not status.startswith(b"2"):
    sys.exit(f"status {status!r}: {got[:300]!r}")
PYEOF
[ "$(rooms)" = "$((before + 1))" ] || fail "the HTTP/1.0 request created no room: $before -> $(rooms)"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended"
stop_server
echo "PASS: http framing"
