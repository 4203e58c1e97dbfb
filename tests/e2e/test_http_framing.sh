#!/usr/bin/env bash
# Requests whose body cannot be delimited, that name no single host or whose lines a proxy may read
# otherwise are answered 400 and their connection closed, though the client keeps its side open:
# an unknown transfer coding with a Content-Length, chunked not last, Transfer-Encoding with
# Content-Length, an HTTP/1.1 request without Host and one with two, a Content-Length that is not
# one number (a control character other than SP and HTAB beside it included), a folded field line,
# white space before a colon, a version other than HTTP/1.0 or HTTP/1.1, two Origin, Sec-Fetch-Site
# or Authorization fields. Nothing of them is acted on (no live room is created) and nothing sent after them is
# served. HTTP/1.0 without Host is still served. A chunked body is read: a configuration change
# sent so takes effect, the request pipelined behind it is served, and one past the body bound is
# answered 413 and changes nothing.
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
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}X-A: a\r\n Content-Length: 2\r\n\r\n{}$next" "a folded field line"
raw 400 "POST /live/rooms HTTP/1.1\r\nHost: x\r\n 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}$next" "a folded Host"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Content-Length : 2\r\n\r\n{}$next" "white space before the colon"
raw 400 "POST /live/rooms HTTP/1.10\r\nContent-Length: 2\r\n\r\n{}$next" "HTTP/1.10 without Host"
raw 400 "POST /live/rooms XTTP/1.1\r\nContent-Length: 2\r\n\r\n{}$next" "XTTP/1.1 without Host"
raw 400 "POST /live/rooms JUNK\r\nContent-Length: 2\r\n\r\n{}$next" "no version"
# Optional white space is SP and HTAB alone: a length or a coding beside another control
# character frames nothing, and the request pipelined behind is not served either.
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Content-Length: 2\x0b\r\n\r\n{}$next" "a vertical tab after the length"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Content-Length: \x0c2\r\n\r\n{}$next" "a form feed before the length"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Transfer-Encoding: \x0cchunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n$next" \
  "a form feed before chunked"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Transfer-Encoding: chunked\x0b\r\n\r\n2\r\n{}\r\n0\r\n\r\n$next" \
  "a vertical tab after chunked"
# Fields of one value that the guard reads come once, whichever order two of them come in.
own="Origin: http://127.0.0.1:$HTTP_PORT\r\n"
evil="Origin: http://evil.example\r\n"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}${evil}${own}Content-Length: 2\r\n\r\n{}$next" "a foreign Origin, then our own"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}${own}${evil}Content-Length: 2\r\n\r\n{}$next" "our own Origin, then a foreign one"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Sec-Fetch-Site: cross-site\r\nSec-Fetch-Site: same-origin\r\nContent-Length: 2\r\n\r\n{}$next" \
  "cross-site, then same-origin"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 2\r\n\r\n{}$next" \
  "same-origin, then cross-site"
raw 400 "POST /live/rooms HTTP/1.1\r\n${H}Authorization: Basic YTpi\r\nAuthorization: Basic YzpkCg==\r\nContent-Length: 2\r\n\r\n{}$next" \
  "two Authorization fields"
raw 400 "GET /debug/env HTTP/1.1\r\n${H}Sec-Fetch-Site: cross-site\r\nSec-Fetch-Site: same-origin\r\n\r\n$next" \
  "a GET with cross-site, then same-origin"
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

# A chunked request body is read whole: the room is created and the request behind it served.
$PY - "$HTTP_PORT" <<'PYEOF' || fail "chunked POST with a request pipelined behind"
import re, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
h = f"Host: 127.0.0.1:{sys.argv[1]}\r\n"
s.sendall(f"POST /live/rooms HTTP/1.1\r\n{h}Transfer-Encoding: chunked\r\n\r\n1;x=y\r\n{{\r\n1\r\n}}\r\n0\r\n\r\n"
          f"GET /live/rooms HTTP/1.1\r\n{h}Connection: close\r\n\r\n".encode())
got = b""
while True:
    part = s.recv(65536)
    if not part:
        break
    got += part
statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", got)
if len(statuses) != 2 or not all(st.startswith(b"2") for st in statuses):
    sys.exit(f"statuses {statuses}: {got[:400]!r}")
PYEOF
[ "$(rooms)" = "$((before + 2))" ] || fail "the chunked request created no room: $before -> $(rooms)"

# curl sends a configuration change chunked: it takes effect (read back).
api="$base/api/config/rtmp"
conf() { printf '{"config":{"enable":true,"chunk_size":%s,"tcp":{"listen_addr":"127.0.0.1:%s"}},"persistent":true%s}' "$@"; }
chunk_size() { curl -s -m 10 "$api" | $PY -c 'import json,sys; print(json.load(sys.stdin)["config"]["chunk_size"])'; }
conf 5555 "$RTMP_PORT" "" >"$E2E_TMP/conf.json"
code="$(curl -s -m 20 -o "$E2E_TMP/put.out" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' \
  -H 'Transfer-Encoding: chunked' --data-binary @"$E2E_TMP/conf.json" "$api")"
[ "$code" = 200 ] || fail "chunked PUT: $code $(cat "$E2E_TMP/put.out")"
[ "$(chunk_size)" = 5555 ] || fail "the chunked PUT left chunk_size at $(chunk_size)"
# Past the body bound (16 MiB): 413, and the value stays.
conf 7777 "$RTMP_PORT" ",\"pad\":\"$(head -c $((16 * 1024 * 1024 + 256 * 1024)) /dev/zero | tr '\0' p)\"" >"$E2E_TMP/big.json"
code="$(curl -s -m 30 -o /dev/null -w '%{http_code}' -X PUT -H 'Content-Type: application/json' \
  -H 'Transfer-Encoding: chunked' --data-binary @"$E2E_TMP/big.json" "$api")"
[ "$code" = 413 ] || fail "chunked PUT past the bound: $code"
[ "$(chunk_size)" = 5555 ] || fail "the refused PUT changed chunk_size to $(chunk_size)"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended"
stop_server
echo "PASS: http framing"
