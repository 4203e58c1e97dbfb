#!/usr/bin/env bash
# At a full cap, connections that sent one request and went idle give way to a new client, as
# silent ones do: on HTTP (keep-alives) and RTSP (OPTIONS, nothing set up) curl from another
# address is answered every time, on RTMP (`connect`, no play or publish) a new handshake
# completes every time, on gRPC (one call answered) a grpcio call is answered every time, within
# 2 s (idle_after_one_request.py).
source "$(dirname "$0")/lib.sh"
need_command curl curl
need_python_module grpc python3-grpcio

CAP=30
E2E_GRPC=1 write_config "$E2E_TMP/config.yaml"
section_config "$E2E_TMP/config.yaml" rtsp "  max_connections: $CAP"
section_config "$E2E_TMP/config.yaml" rtmp "  max_connections: $CAP"
export OSTRIVEL_HTTP_MAX_CONNECTIONS=$CAP OSTRIVEL_GRPC_MAX_CONNECTIONS=$CAP
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "gRPC server listening" 10 || fail "gRPC not listening"
for kind in ${@:-http rtsp rtmp grpc}; do
  case $kind in http) port=$HTTP_PORT ;; rtsp) port=$RTSP_PORT ;; rtmp) port=$RTMP_PORT ;; grpc) port=$GRPC_PORT ;; esac
  set +e
  timeout 40 /usr/bin/python3 "$E2E_DIR/idle_after_one_request.py" "$kind" "$port" "$CAP"
  rc=$?
  set -e
  kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
  [ "$rc" = 0 ] || fail "$kind: a new client was kept out by idle connections (status $rc)"
done
echo PASS
