#!/usr/bin/env bash
# Hostile peers cost bounded work and memory: RTMP peers that open many partial messages or send a
# connect with thousands of keys are closed with a clear error, HTTP peers that announce large
# bodies and send nothing hold little memory, deeply nested JSON bodies are refused with 400, and a
# normal publisher and player are served after.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status"; }

cat >"$E2E_TMP/rtmp_peer.py" <<'PY'
import socket, struct, sys, time
port, case = int(sys.argv[1]), sys.argv[2]

def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x03" + bytes(1536))
    got = b""
    while len(got) < 3073:
        part = s.recv(65536)
        if not part:
            sys.exit("closed during the handshake")
        got += part
    s.sendall(got[1:1537])  # C2 echoes S1
    return s

def header(csid, length, type_id=9):
    return bytes([csid]) + b"\x00\x00\x00" + struct.pack(">I", length)[1:] + bytes([type_id]) + b"\x01\x00\x00\x00"

def send_case(s):
    if case == "partials":
        # 70 chunk streams, each with the first 128 bytes of a 100,000-byte message.
        for i in range(70):
            csid = 3 + i
            basic = bytes([csid]) if csid < 64 else bytes([0, csid - 64])
            s.sendall(basic + header(csid, 100000)[1:] + bytes(128))
    elif case == "keys":
        def amf_str(t):
            b = t.encode()
            return b"\x02" + struct.pack(">H", len(b)) + b
        body = amf_str("connect") + b"\x00" + struct.pack(">d", 1.0) + b"\x03"
        for i in range(10000):
            k = ("AA%d" % i).encode()
            body += struct.pack(">H", len(k)) + k + b"\x05"
        body += b"\x00\x00\x09"
        # One chunk: a Set Chunk Size first so the whole command fits.
        s.sendall(bytes([2]) + b"\x00\x00\x00" + b"\x00\x00\x04" + b"\x01" + bytes(4) + struct.pack(">I", 1 << 20))
        s.sendall(header(3, len(body), 20) + body)

s = connect()
try:
    send_case(s)
except (ConnectionResetError, BrokenPipeError):
    pass  # closed by the server before everything was sent
start = time.time()
s.settimeout(10)
try:
    while s.recv(65536):
        pass
except (ConnectionResetError, BrokenPipeError, socket.timeout) as e:
    if isinstance(e, socket.timeout):
        sys.exit("not closed by the server")
print("closed after %.2f s" % (time.time() - start))
PY

python3 "$E2E_TMP/rtmp_peer.py" "$RTMP_PORT" partials || fail "peer with many partial messages"
wait_for_log "$E2E_TMP/server.log" "more than 64 chunk streams with a partial message" 5 \
  || fail "no error for the partial messages in the log"
python3 "$E2E_TMP/rtmp_peer.py" "$RTMP_PORT" keys || fail "peer with a 10,000-key connect"
wait_for_log "$E2E_TMP/server.log" "Too many properties in object" 5 || fail "no error for the connect in the log"

# Sixteen HTTP peers announce 16 MiB bodies and send nothing: buffers of the announced size would
# be 256 MiB.
before="$(rss_kb)"
cat >"$E2E_TMP/http_peer.py" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
socks = []
for _ in range(16):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"POST /api/anything HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n" + b"x" * 1000)
    socks.append(s)
time.sleep(float(sys.argv[2]))
PY
python3 "$E2E_TMP/http_peer.py" "$HTTP_PORT" 4 &
peers=$!
track "$peers"
wait_for_log "$E2E_TMP/server.log" "HTTP Request: POST /api/anything" 5 || fail "the HTTP peers were not read"
sleep 1
during="$(rss_kb)"
wait_exit "$peers" 10
grow=$(( (during - before) / 1024 ))
[ "$grow" -lt 64 ] || fail "announced HTTP bodies grew the server by $grow MiB"

# A body of 200,000 nested arrays (the positional form of a record) and the same inside an object
# are refused with 400; the server stays up and answers the next request.
python3 -c 'import sys; sys.stdout.write("[" * 200000 + "]" * 200000)' >"$E2E_TMP/nested.json"
python3 -c 'import sys; sys.stdout.write("{\"speed\":" + "[" * 200000 + "]" * 200000 + "}")' >"$E2E_TMP/nested_obj.json"
api="http://127.0.0.1:${HTTP_PORT}/api"
for route in stream/speed/live/x pull-proxy/add; do
  for f in nested.json nested_obj.json; do
    code="$(curl -s -o "$E2E_TMP/nested.out" -w '%{http_code}' --max-time 10 -H 'Content-Type: application/json' \
      --data-binary "@$E2E_TMP/$f" "$api/$route")" || true
    [ "$code" = 400 ] || fail "$f to /api/$route: $code $(head -c 200 "$E2E_TMP/nested.out")"
    grep -q "recursion limit exceeded" "$E2E_TMP/nested.out" || fail "$f to /api/$route: $(head -c 200 "$E2E_TMP/nested.out")"
    kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended on $f to /api/$route"
  done
done
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$api/")" = 200 ] || fail "/api/ not answered after the nested bodies"

# A normal publisher and player are served.
url="rtmp://127.0.0.1:${RTMP_PORT}/live/test"
publish_test_stream "$url" 20
wait_for_stream "$url" 15 || fail "the normal publisher's stream never became playable"
echo "ok: hostile RTMP peers closed, HTTP peers grew the server by $grow MiB, normal stream played"
