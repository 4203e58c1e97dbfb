#!/usr/bin/env bash
# The WebTransport port against datagrams no QUIC client sends first: empty ones, single bytes, a
# short header shorter than a connection id, long headers cut inside their ids or with an id past
# 20 bytes. None of them ends the server; a real attempt right after (a client Initial built with
# Python's cryptography) is answered with a Retry or a ServerHello, the HTTP API answers, and our
# QUIC client completes a handshake.
source "$(dirname "$0")/lib.sh"
need_python_module cryptography "python3-cryptography"
need_command curl curl

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
log="$E2E_TMP/server.log"
wait_for_log "$log" "WebTransport server listening on 127.0.0.1:${WT_PORT}" 5 || fail "no listening line"

/usr/bin/python3 - "$WT_PORT" "$(dirname "$0")/tools" <<'PY' || fail "the endpoint did not answer as it should"
import os, socket, sys, time
port = int(sys.argv[1])
sys.path.insert(0, sys.argv[2])
import quic_initial

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.3)
junk = [b"", b"\x00", b"\xc0", b"\x40\x01\x02\x03\x04\x05\x06", b"\xc0\x00\x00\x00\x01\x08\x01\x02",
        b"\xc0\x00\x00\x00\x01\x15", b"\xc0\x00\x00\x00\x01"]
for _ in range(3):
    for d in junk:
        s.sendto(d, ("127.0.0.1", port))
time.sleep(0.2)
# Junk gets no answer.
try:
    got = s.recv(65536)
    sys.exit("an answer to junk: %r" % got[:16])
except socket.timeout:
    pass
s.sendto(b"", ("127.0.0.1", port))
dcid, scid = os.urandom(8), os.urandom(8)
s.sendto(quic_initial.initial(dcid, scid), ("127.0.0.1", port))
s.settimeout(3)
kind = quic_initial.answer_kind(s.recv(65536), scid, dcid)
if kind not in ("retry", "server hello"):
    sys.exit("the Initial was not answered with a Retry or a ServerHello")
print("answer:", kind)
PY
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended"
grep -q "Assertion" "$log" && fail "an assertion in the log"
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:${HTTP_PORT}/api/")" = 200 ] ||
  fail "/api/ does not answer 200"
PROBE="$(dirname "$OSTRIVEL_BIN")/quic_probe"
if [ -x "$PROBE" ]; then
  timeout 10 "$PROBE" 127.0.0.1 "$WT_PORT" | grep -qx "handshake: ok" || fail "no handshake after the junk"
fi
stop_server
[ "$SERVER_STATUS" = 0 ] || fail "exit status $SERVER_STATUS at SIGTERM"
echo "PASS: webtransport datagrams"
