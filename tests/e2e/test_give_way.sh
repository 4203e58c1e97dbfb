#!/usr/bin/env bash
# A full door gives way from the address that holds the most of it. Small caps; floods from many
# addresses that each stay a little busier than silent: half HTTP heads reopened at once (an
# http.client keep-alive client is answered 10 of 10), RTSP DESCRIBEs and SETUPs never played
# (ffprobe and ffmpeg play within 2 s; the SETUPs kept alive by their own Session stay, those whose
# keep-alives name another session end one session time-out after them), one SIP
# message per TCP connection (a camera registers over TCP). The RTMP checks run in
# test_give_way_rtmp.sh, made-up SIP devices in test_give_way_sip_devices.sh (this script with
# their names). See give_way.py; GIVE_WAY_LOG=<file>
# keeps the server's log there.
#   test_give_way.sh [check...]   (default: http rtsp_describe rtsp_setup sip)
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg
# A small descriptor limit lowers the SIP-over-TCP cap (10,000) to a size a test can fill.
fds=1400
ulimit -n "$fds" 2>/dev/null || skip "cannot set the descriptor limit to $fds"

HTTP_CAP=40 RTSP_CAP=44 RTSP_TIMEOUT=12 RTMP_CAP=40 RTMP_SHARE=8
write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" rtsp "  max_connections: $RTSP_CAP\n  session_timeout_secs: $RTSP_TIMEOUT"
section_config "$E2E_TMP/config.yaml" rtmp "  max_connections: $RTMP_CAP\n  max_connections_per_address: $RTMP_SHARE"
SIP_TCP_PORT="$(free_port)"
/usr/bin/python3 - "$E2E_TMP/config.yaml" "$SIP_TCP_PORT" <<'PY'
import re, sys
path, port = sys.argv[1], sys.argv[2]
text = re.sub(r"(?m)^gb28181:\n(?:[ \t].*\n|\n)*", "", open(path).read())
open(path, "w").write(text.rstrip("\n") + f"\ngb28181:\n  sip:\n    - lan_ip: 127.0.0.1\n      port: {port}\n      network: tcp\n")
PY
export GB28181_LOCAL_IP_TARGETS=127.0.0.1:9 OSTRIVEL_HTTP_MAX_CONNECTIONS=$HTTP_CAP
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "GB28181 SIP TCP server listening" 10 || fail "SIP TCP not listening"
sip_cap="$(grep -m1 "Connection caps lowered to fit the descriptor limit" "$E2E_TMP/server.log" |
  sed -nE 's/.*SIP TCP 10000 -> ([0-9]+).*/\1/p')"
[ -n "$sip_cap" ] || fail "the SIP TCP cap was not lowered to fit $fds descriptors"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/give" 130
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/give" || fail "the test stream never became playable"

cat >"$E2E_TMP/ports.json" <<JSON
{"http": $HTTP_PORT, "http_cap": $HTTP_CAP, "rtsp": $RTSP_PORT, "rtsp_cap": $RTSP_CAP,
 "rtsp_session_timeout": $RTSP_TIMEOUT, "rtsp_url": "rtsp://127.0.0.1:${RTSP_PORT}/live/give",
 "rtmp": $RTMP_PORT, "rtmp_cap": $RTMP_CAP, "rtmp_share": $RTMP_SHARE, "rtmp_stream": "give",
 "rtmp_url": "rtmp://127.0.0.1:${RTMP_PORT}/live/give", "sip": $SIP_TCP_PORT, "sip_cap": $sip_cap}
JSON
set +e
checks=("$@")
[ "${#checks[@]}" -gt 0 ] || checks=(http rtsp_describe rtsp_setup sip)
(cd "$E2E_DIR" && timeout 150 /usr/bin/python3 give_way.py "$E2E_TMP/ports.json" "${checks[@]}")
rc=$?
set -e
[ -z "${GIVE_WAY_LOG:-}" ] || cp "$E2E_TMP/server.log" "$GIVE_WAY_LOG"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
[ "$rc" = 0 ] || fail "give way (status $rc)"
echo PASS
