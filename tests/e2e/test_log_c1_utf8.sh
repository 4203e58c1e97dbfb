#!/usr/bin/env bash
# The log stays text whatever bytes a client sends: one SIP datagram to the GB28181 UDP listener
# whose request line holds a C1 control as one byte (\x9b, CSI) and as UTF-8 (\xc2\x9b), bytes
# that are not UTF-8 (\xff\xfe) and Chinese text. The log that names the request is read by grep
# as text (no "binary file matches"), is well-formed UTF-8 with no C1 control, shows the bytes that
# are not UTF-8 as U+FFFD (SIP text is read as UTF-8 at parse) and the C1 control as \xNN, and keeps
# the Chinese text as it came.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
[ -x "$PY" ] || skip "/usr/bin/python3 is missing"
LOG="$E2E_TMP/server.log"

write_config "$E2E_TMP/config.yaml"
start_server "$E2E_TMP/config.yaml"
wait_for_log "$LOG" "GB28181 SIP UDP server listening on 127.0.0.1:${SIP_PORT}" 10 || fail "no SIP UDP listener"

"$PY" - "$SIP_PORT" <<'PY' || fail "the datagram could not be sent"
import socket, sys
uri = b"sip:\x9b2J\xc2\x9b\xff\xfe\xe8\xae\xbe\xe5\xa4\x87@127.0.0.1"
msg = (b"MESSAGE " + uri + b" SIP/2.0\r\n"
       b"Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKc1\r\n"
       b"From: <sip:34020000001320000001@3402000000>;tag=c1\r\n"
       b"To: <sip:34020000002000000001@3402000000>\r\n"
       b"Call-ID: c1-utf8\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n")
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(msg, ("127.0.0.1", int(sys.argv[1])))
PY
wait_for_log "$LOG" "Received SIP Message from 127.0.0.1" 10 || fail "the datagram was not logged"
stop_server

found="$(grep "Received SIP Message" "$LOG" 2>&1)" || fail "grep found nothing"
echo "$found"
case "$found" in *"inary file"*) fail "grep reads the log as a binary file" ;; esac
# SIP text is read as UTF-8 at parse: the bytes that are not UTF-8 are U+FFFD from then on, and
# the sink writes the C1 control that is UTF-8 as \xNN.
grep -qF 'sip:�2J\xc2\x9b��设备@127.0.0.1' "$LOG" ||
  fail "the bytes are not written as U+FFFD and \\xNN"
"$PY" - "$LOG" <<'PY' || fail "the log is not clean text"
import re, sys
raw = open(sys.argv[1], "rb").read()
text = raw.decode("utf-8")  # strict: a byte that is not UTF-8 fails here
bad = re.findall("[\x00-\x08\x0b-\x1f\x7f-\x9f]", text)
assert not bad, f"control characters in the log: {bad[:5]}"
PY
echo "PASS"
