#!/usr/bin/env bash
# Doors at their caps give way to clients that speak: quiet gRPC connections from 11 addresses past
# a small gRPC cap, gRPC calls that never send their message past the waiting places, and silent
# HTTP and RTMP connections from many addresses past small caps. Meanwhile grpcio, the bridged
# /api/task/tree, GET /api/ and an RTMP handshake from other addresses answer within 1 s, ffmpeg
# keeps playing, and the message-less calls are ended by their deadline (door_caps.py).
source "$(dirname "$0")/lib.sh"
need_command ffmpeg ffmpeg
need_command ffprobe ffmpeg
need_python_module grpc python3-grpcio

GRPC_CAP=40 WAITING=100 MESSAGE_SECONDS=4 HTTP_CAP=60 RTMP_CAP=40 RTMP_SHARE=4
E2E_GRPC=1 write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" rtmp "  max_connections: $RTMP_CAP\n  max_connections_per_address: $RTMP_SHARE"
export OSTRIVEL_GRPC_MAX_CONNECTIONS=$GRPC_CAP OSTRIVEL_GRPC_MAX_WAITING_CALLS=$WAITING
export OSTRIVEL_GRPC_MESSAGE_SECONDS=$MESSAGE_SECONDS OSTRIVEL_HTTP_MAX_CONNECTIONS=$HTTP_CAP
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "gRPC server listening" 10 || fail "gRPC not listening"

publish_test_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/caps" 60
wait_for_stream "rtmp://127.0.0.1:${RTMP_PORT}/live/caps" || fail "the test stream never became playable"

cat >"$E2E_TMP/ports.json" <<JSON
{"http": $HTTP_PORT, "rtmp": $RTMP_PORT, "grpc": $GRPC_PORT, "grpc_cap": $GRPC_CAP, "waiting": $WAITING,
 "message_seconds": $MESSAGE_SECONDS, "http_cap": $HTTP_CAP, "rtmp_cap": $RTMP_CAP, "rtmp_share": $RTMP_SHARE,
 "stream": "rtmp://127.0.0.1:${RTMP_PORT}/live/caps", "tmp": "$E2E_TMP"}
JSON
set +e
timeout 120 /usr/bin/python3 "$E2E_DIR/door_caps.py" "$E2E_TMP/ports.json" "$@"
rc=$?
set -e
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
[ "$rc" = 0 ] || fail "door caps (status $rc)"
echo PASS
