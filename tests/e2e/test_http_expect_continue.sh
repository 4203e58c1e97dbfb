#!/usr/bin/env bash
# A client that sends `Expect: 100-continue` and waits before its body is told to send it: curl's
# WHIP offer (an aiortc offer) and the admin's configuration save (the login on) each get
# "100 Continue" within 100 ms of their head, then their final reply (201 with the answer, 200
# and the stored row). A save without the login is answered 401 at once, with no 100 before it.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
need_command curl curl
need_command sqlite3 sqlite3
need_python_module aiortc python3-aiortc

pass="e2e-continue-pass-7730"
write_config "$E2E_TMP/config.yaml"
"$PY" - "$E2E_TMP/config.yaml" "$pass" <<'PY'
import sys
p, pw = sys.argv[1], sys.argv[2]
s = open(p).read().replace("global:\n", "global:\n  admin:\n    enable_login: true\n    username: admin\n"
                           "    password: \"%s\"\n" % pw, 1)
open(p, "w").write(s)
PY
start_server "$E2E_TMP/config.yaml"
base="http://127.0.0.1:${HTTP_PORT}"

# An offer as a WHIP publisher sends it (H.264 video and Opus audio, send only).
"$PY" - "$E2E_TMP/offer.sdp" <<'PY'
import asyncio, sys
import aioice.ice
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
from aiortc import RTCConfiguration, RTCPeerConnection
async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="sendonly")
    pc.addTransceiver("audio", direction="sendonly")
    await pc.setLocalDescription(await pc.createOffer())
    open(sys.argv[1], "w").write(pc.localDescription.sdp)
    await pc.close()
asyncio.run(main())
PY

# continue_gap <trace>: milliseconds from the end of the request head to "100 Continue", or "none".
continue_gap() {
  "$PY" - "$1" <<'PY'
import re, sys
def at(line):
    h, m, s = line.split(" ", 1)[0].split(":")
    return (int(h) * 3600 + int(m) * 60 + float(s)) * 1000
head_end = got = None
for line in open(sys.argv[1], errors="replace"):
    if re.match(r"^\S+ => Send header", line):
        head_end = at(line)
    if got is None and re.match(r"^\S+ <= Recv header", line):
        got = at(line)
        continue
    if got is not None and "HTTP/1.1 100 Continue" in line and head_end is not None:
        print("%.0f" % (got - head_end)); sys.exit(0)
    if got is not None:
        break
print("none")
PY
}
# ask <name> <curl args...>: the final status; the trace in $E2E_TMP/<name>.trace.
ask() {
  local name="$1"; shift
  curl -s -o "$E2E_TMP/$name.body" -w '%{http_code}' --max-time 10 --trace-ascii "$E2E_TMP/$name.trace" --trace-time \
    -H 'Expect: 100-continue' "$@"
}

code="$(ask whip -u "admin:$pass" -X POST -H 'Content-Type: application/sdp' --data-binary "@$E2E_TMP/offer.sdp" \
  "$base/webrtc/push/live/cont")"
gap="$(continue_gap "$E2E_TMP/whip.trace")"
[ "$code" = 201 ] || fail "WHIP offer answered $code: $(head -c 300 "$E2E_TMP/whip.body")"
grep -q '^v=0' "$E2E_TMP/whip.body" || fail "the WHIP answer is no SDP"
[ "$gap" != none ] && [ "$gap" -le 100 ] || fail "WHIP offer: 100 Continue after $gap ms"
echo "WHIP offer: 100 Continue after $gap ms, then $code"

body="{\"config\":{\"chunk_size\":4321,\"tcp\":{\"listen_addr\":\"127.0.0.1:${RTMP_PORT}\"}},\"persistent\":true}"
code="$(ask save -u "admin:$pass" -X PUT -H 'Content-Type: application/json' --data "$body" "$base/api/config/rtmp")"
gap="$(continue_gap "$E2E_TMP/save.trace")"
[ "$code" = 200 ] || fail "save answered $code: $(cat "$E2E_TMP/save.body")"
[ "$gap" != none ] && [ "$gap" -le 100 ] || fail "save: 100 Continue after $gap ms"
sqlite3 "$E2E_TMP/test.db" "SELECT config_value FROM config_items WHERE config_key='plugin.rtmp'" | tr -d ' ' |
  grep -q 'chunk_size:4321' || fail "the save was not stored"
echo "configuration save: 100 Continue after $gap ms, then $code, stored"

t0="$(date +%s%N)"
code="$(ask refused -X PUT -H 'Content-Type: application/json' --data "$body" "$base/api/config/rtmp")"
took=$(( ($(date +%s%N) - t0) / 1000000 ))
[ "$code" = 401 ] || fail "a save without the login answered $code"
[ "$(continue_gap "$E2E_TMP/refused.trace")" = none ] || fail "a refused save was told to send its body"
[ "$took" -lt 900 ] || fail "a refused save was answered after $took ms"
echo "save without the login: $code in $took ms, no 100"
stop_server
echo PASS
