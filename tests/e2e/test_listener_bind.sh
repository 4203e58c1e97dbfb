#!/usr/bin/env bash
# One rule for listeners that cannot bind: RTSP on a taken port logs an ERROR naming the plugin
# and the address, and the server runs on without it (RTMP plays) and ends with status 0.
source "$(dirname "$0")/lib.sh"

write_config "$E2E_TMP/config.yaml"
/usr/bin/python3 -c 'import socket,sys,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); print("held", flush=True); time.sleep(60)' "$RTSP_PORT" >"$E2E_TMP/holder.log" 2>&1 &
track $!
wait_for_log "$E2E_TMP/holder.log" "held" 10 || fail "port holder did not start"
start_server "$E2E_TMP/config.yaml"
grep -q "Failed to start plugin 'rtsp': .*127.0.0.1:${RTSP_PORT}" "$E2E_TMP/server.log" || fail "no ERROR naming rtsp and its address"
grep "Failed to start plugin 'rtsp'" "$E2E_TMP/server.log" | grep -q " error " || fail "the bind failure is not an ERROR"
publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/on" 15
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/on" || fail "the server did not run on without RTSP"
stop_server
[ "$SERVER_STATUS" -eq 0 ] || fail "exit status $SERVER_STATUS"

echo "PASS"
