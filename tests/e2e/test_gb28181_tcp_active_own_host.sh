#!/usr/bin/env bash
# GB28181 over TCP, active side, with an INVITE answer whose SDP names another host for its media:
# the server connects to the device's own address only. A listener on the named host records any
# connection; the camera's own listener gets the media, which plays.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gb28181_media.sh"

OTHER=127.0.0.7
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 60 -c:v libx264 -g 25 -bf 0 -f vob "$E2E_TMP/v.ps"
gb_server tcp_active
DEV_PORT="$(free_port)"
python3 - "$OTHER" "$DEV_PORT" "$E2E_TMP/other.log" <<'PY' &
import socket, sys, time
host, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((host, port))
ls.listen(8)
ls.settimeout(1)
open(out, "w").write("listening\n")
end = time.monotonic() + 50
while time.monotonic() < end:
    try:
        c, peer = ls.accept()
    except socket.timeout:
        continue
    with open(out, "a") as f:
        f.write("connection from %s:%d\n" % peer)
    c.close()
PY
track $!
wait_for_log "$E2E_TMP/other.log" "listening" 10 || fail "the other host's listener did not open"
GB_MEDIA_IP="$OTHER" gb_camera TCP/RTP/AVP "$DEV_PORT" a=setup:passive
gb_send tcp_active "$DEV_PORT" --vob "$E2E_TMP/v.ps"
wait_for_log "$E2E_TMP/sender.log" "listening" 10 || fail "the camera's media socket did not open"
gb_live_start
! wait_for_log "$E2E_TMP/other.log" "connection from" 3 || fail "the server connected to the host the SDP named: $(cat "$E2E_TMP/other.log")"
gb_check_play h264 width=640 height=360
! grep -q "connection from" "$E2E_TMP/other.log" || fail "the server connected to the host the SDP named: $(cat "$E2E_TMP/other.log")"
wait_for_log "$E2E_TMP/server.log" "named media on another host" 5 || fail "no line about the media host the answer named: $(grep -E "INVITE OK|TCP RTP" "$E2E_TMP/server.log" | head -5)"
echo "PASS"
