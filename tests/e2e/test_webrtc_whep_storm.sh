#!/usr/bin/env bash
# A crowd of WHEP viewers joining one stream at once, more of them than may be connecting at a time
# but within the sessions bound: every one is answered 201 and decodes pictures. They come from one
# address, so the bounds are set for the default share of a tenth to hold the crowd (8 sessions)
# while it still has more viewers than connecting places (2 an address).
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3  # Debian's interpreter, where python3-aiortc lives
need_python_module aiortc python3-aiortc
M=8

write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" webrtc "  max_sessions: 80\n  max_pending_sessions: 20"
start_server "$E2E_TMP/config.yaml"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/storm" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/storm" 15 || fail "RTMP stream not up"

timeout 90 "$PY" "$(dirname "$0")/webrtc_whep_storm.py" "http://127.0.0.1:${HTTP_PORT}/webrtc/play/live/storm" "$M" \
  >"$E2E_TMP/storm.log" 2>&1 || { cat "$E2E_TMP/storm.log" >&2; fail "not every viewer of the storm played"; }
cat "$E2E_TMP/storm.log"
grep -Eq "WebRTC turned away|WebRTC session share" "$E2E_TMP/server.log" && fail "an offer of the storm was turned away"
kill -0 "$SERVER_PID" || fail "the server died"
echo "PASS"
