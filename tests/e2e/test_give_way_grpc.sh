#!/usr/bin/env bash
# A full gRPC door gives way from the address that holds the most of it: under partial prefaces
# from 10 addresses reopened every 20 ms, a grpcio channel calling every 1.5 s is answered 10 of
# 10; while 11 addresses hold the cap with connections whose one call never sends its message
# (renewed when the server ends it), a new grpcio channel is answered within 1 s, 10 of 10.
# See give_way.py. GIVE_WAY_LOG=<file> keeps the server's log there.
source "$(dirname "$0")/lib.sh"
need_python_module grpc python3-grpcio

GRPC_CAP=20 MESSAGE_SECONDS=3
E2E_GRPC=1 write_config "$E2E_TMP/config.yaml"
export OSTRIVEL_GRPC_MAX_CONNECTIONS=$GRPC_CAP OSTRIVEL_GRPC_MESSAGE_SECONDS=$MESSAGE_SECONDS
start_server "$E2E_TMP/config.yaml"
wait_for_log "$E2E_TMP/server.log" "gRPC server listening" 10 || fail "gRPC not listening"

cat >"$E2E_TMP/ports.json" <<JSON
{"grpc": $GRPC_PORT, "grpc_cap": $GRPC_CAP, "message_seconds": $MESSAGE_SECONDS}
JSON
set +e
(cd "$E2E_DIR" && timeout 120 /usr/bin/python3 give_way.py "$E2E_TMP/ports.json" "$@")
rc=$?
set -e
[ -z "${GIVE_WAY_LOG:-}" ] || cp "$E2E_TMP/server.log" "$GIVE_WAY_LOG"
kill -0 "$SERVER_PID" 2>/dev/null || fail "the server is gone"
[ "$rc" = 0 ] || fail "give way (status $rc)"
echo PASS
